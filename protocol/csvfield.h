#pragma once

// One field of a CSV file (RFC 4180) as every CSV this system writes has it: the catalogue's
// files and the status page's reports. Plain C++.

#include <string>
#include <string_view>

namespace lumbrio::csv {

/// Whether a field that starts or ends with a space is quoted, so that a spreadsheet keeps the
/// space.
enum class EndBlanks
{
    Quoted,
    AsTheyAre,
};

/// Appends a field, quoted when it holds the delimiter, a quote or a line break (CR or LF), or
/// with EndBlanks::Quoted a space at an end; a quote inside a quoted field is doubled.
void appendField(std::string &out, std::string_view field, char delimiter,
                 EndBlanks endBlanks = EndBlanks::Quoted);

} // namespace lumbrio::csv
