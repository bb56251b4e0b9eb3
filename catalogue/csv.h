#pragma once

// CSV files as lumbrio-db reads and writes them (RFC 4180): plain C++ over UTF-8 text.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumbrio::csv {

/// A file that is not CSV: a quote left open, text after a closing quote, no delimiter in the
/// first row. line is where it was noticed (1-based).
class FormatError : public std::runtime_error
{
public:
    FormatError(std::size_t line, const std::string &what) : std::runtime_error(what), line(line) {}
    std::size_t line;
};

/// One row: the line it starts on and its fields, unquoted.
struct Record
{
    std::size_t line = 0;
    std::vector<std::string> fields;
};

/// A whole file: the delimiter taken from its first row, that row, and the rows after it.
/// Rows whose fields are all empty (blank lines, a spreadsheet's ";;;") are left out.
struct Table
{
    char delimiter = ',';
    Record header;
    std::vector<Record> records;
};

/// Reads CSV text. The delimiter is the one of comma, semicolon and tab that the first row
/// holds outside quotes; a first row holding none or several of them is a FormatError. Quoted
/// fields may hold the delimiter, doubled quotes and line breaks; lines end in LF or CR LF.
Table read(std::string_view text);

/// Appends a field, quoted when it holds the delimiter, a quote, a line break or blanks at an
/// end (which a spreadsheet would drop).
void appendField(std::string &out, std::string_view field, char delimiter);

} // namespace lumbrio::csv
