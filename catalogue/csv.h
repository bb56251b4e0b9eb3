#pragma once

// CSV files as lumbrio-db reads them (RFC 4180): plain C++ over UTF-8 text, read one row at a
// time so that a file of any size is never held whole. The fields it writes: protocol/csvfield.h.

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumbrio::csv {

/// A file that is not CSV: a quote left open, text after a closing quote, no delimiter in the
/// first row, a row too long to be one. line is where it was noticed (1-based).
class FormatError : public std::runtime_error
{
public:
    FormatError(std::size_t line, const std::string &what) : std::runtime_error(what), line(line) {}
    std::size_t line;
};

/// A row is at most this many bytes: a file without line ends, or a quote never closed, is
/// refused before it fills the memory.
inline constexpr std::size_t MaxRowBytes = 1 << 20;

/// One row: the line it starts on and its fields, unquoted.
struct Record
{
    std::size_t line = 0;
    std::vector<std::string> fields;
};

/// Gives the next line of the text with its line end (LF or CR LF; the last one may have
/// none); false at the end. It may throw (a line that cannot be decoded, a read error).
using LineSource = std::function<bool(std::string &line)>;

/// Reads CSV text row by row. The delimiter is the one of comma, semicolon and tab that the
/// first row holds outside quotes; a first row holding none or several of them is a
/// FormatError. Quoted fields may hold the delimiter, doubled quotes and line breaks; lines end
/// in LF, CR LF or a lone CR. Rows whose fields are all empty (blank lines, a spreadsheet's
/// ";;;") are skipped.
class Reader
{
public:
    /// Reads the first row. Throws FormatError.
    explicit Reader(LineSource source);

    char delimiter() const { return m_delimiter; }
    const Record &header() const { return m_header; }

    /// The next row that holds anything; false at the end of the text. Throws FormatError.
    bool next(Record &record);

private:
    bool more();
    void readRecord(Record &record);

    LineSource m_source;
    std::string m_buffer; // the line being read, or the first row's lines
    std::size_t m_pos = 0;
    std::size_t m_line = 1; // the line m_pos is on
    bool m_ended = false;
    char m_delimiter = ',';
    Record m_header;
};

/// The lines of a text, for Reader.
LineSource linesOf(std::string_view text);

} // namespace lumbrio::csv
