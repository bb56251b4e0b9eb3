#include "catalogue/csv.h"

#include <algorithm>

namespace lumbrio::csv {

namespace {

// The delimiter of the first row: the text up to its first line end outside quotes.
char findDelimiter(std::string_view text)
{
    bool quoted = false;
    bool comma = false, semicolon = false, tab = false;
    for (const char c : text) {
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && (c == '\n' || c == '\r'))
            break;
        else if (!quoted)
            comma |= c == ',', semicolon |= c == ';', tab |= c == '\t';
    }
    const int found = int(comma) + int(semicolon) + int(tab);
    if (found == 0)
        throw FormatError(1, "the first row holds no delimiter (comma, semicolon or tab) "
                             "between column names");
    if (found > 1)
        throw FormatError(1, "the first row mixes delimiters (comma, semicolon, tab): use one");
    return comma ? ',' : semicolon ? ';' : '\t';
}

bool allEmpty(const Record &record)
{
    return std::all_of(record.fields.begin(), record.fields.end(),
                       [](const std::string &f) { return f.empty(); });
}

} // namespace

Reader::Reader(LineSource source) : m_source(std::move(source))
{
    // The first row may hold quoted line breaks: its lines are gathered until its quotes are
    // closed, so that the delimiter is looked for in the whole row.
    std::string line;
    bool quoted = false;
    while (m_source(line)) {
        m_buffer += line;
        quoted ^= std::count(line.begin(), line.end(), '"') % 2 == 1;
        if (!quoted)
            break;
        if (m_buffer.size() > MaxRowBytes)
            throw FormatError(1, "the first row is longer than 1 MiB");
    }
    m_delimiter = findDelimiter(m_buffer);
    readRecord(m_header);
}

bool Reader::more()
{
    if (m_pos < m_buffer.size())
        return true;
    if (m_ended)
        return false;
    m_buffer.clear();
    m_pos = 0;
    if (!m_source(m_buffer)) {
        m_ended = true;
        return false;
    }
    return !m_buffer.empty() || more();
}

void Reader::readRecord(Record &record)
{
    record.line = m_line;
    std::size_t fields = 0;
    std::size_t bytes = 0;
    const auto grow = [&](std::size_t n) {
        bytes += n;
        if (bytes > MaxRowBytes)
            throw FormatError(record.line, "a row longer than 1 MiB");
    };
    for (;;) {
        if (record.fields.size() <= fields)
            record.fields.emplace_back();
        std::string &field = record.fields[fields++];
        field.clear();
        if (more() && m_buffer[m_pos] == '"') {
            const std::size_t opened = m_line;
            ++m_pos;
            for (;;) {
                if (!more())
                    throw FormatError(opened, "a quoted field is never closed");
                const std::size_t quote = m_buffer.find('"', m_pos);
                const std::size_t stop = quote == std::string::npos ? m_buffer.size() : quote;
                const std::string_view piece(m_buffer.data() + m_pos, stop - m_pos);
                m_line += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
                grow(piece.size());
                field += piece;
                m_pos = stop;
                if (quote == std::string::npos)
                    continue;
                ++m_pos;
                // A doubled quote is one quote of the text; "" never spans two lines.
                if (m_pos < m_buffer.size() && m_buffer[m_pos] == '"') {
                    field += '"';
                    ++m_pos;
                    continue;
                }
                break;
            }
            if (more() && m_buffer[m_pos] != m_delimiter && m_buffer[m_pos] != '\n' &&
                m_buffer[m_pos] != '\r')
                throw FormatError(m_line, "text after the closing quote of a field");
        } else if (more()) {
            const char ends[] = {m_delimiter, '\n', '\r'};
            const std::size_t end = m_buffer.find_first_of(ends, m_pos, sizeof ends);
            const std::size_t stop = end == std::string::npos ? m_buffer.size() : end;
            grow(stop - m_pos);
            field.assign(m_buffer, m_pos, stop - m_pos);
            m_pos = stop;
        }
        if (more() && m_buffer[m_pos] == m_delimiter) {
            ++m_pos;
            continue;
        }
        break;
    }
    record.fields.resize(fields);
    // The line end: LF, CR LF, or a lone CR.
    if (more() && m_buffer[m_pos] == '\r')
        ++m_pos;
    if (more() && m_buffer[m_pos] == '\n')
        ++m_pos;
    ++m_line;
}

bool Reader::next(Record &record)
{
    while (more()) {
        readRecord(record);
        if (!allEmpty(record))
            return true;
    }
    return false;
}

LineSource linesOf(std::string_view text)
{
    return [text](std::string &line) mutable {
        if (text.empty())
            return false;
        const std::size_t end = text.find('\n');
        const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
        line.assign(text.substr(0, length));
        text.remove_prefix(length);
        return true;
    };
}

} // namespace lumbrio::csv
