#include "catalogue/csv.h"

#include <algorithm>

namespace lumbrio::csv {

namespace {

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

Table read(std::string_view text)
{
    Table table;
    table.delimiter = findDelimiter(text);
    const char delimiter = table.delimiter;

    std::size_t line = 1;
    std::size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        Record record;
        record.line = line;
        // One row: fields until a line end outside quotes, or the end of the text.
        for (;;) {
            std::string field;
            if (pos < text.size() && text[pos] == '"') {
                const std::size_t opened = line;
                ++pos;
                for (;;) {
                    if (pos >= text.size())
                        throw FormatError(opened, "a quoted field is never closed");
                    const char c = text[pos++];
                    if (c == '"') {
                        if (pos < text.size() && text[pos] == '"') {
                            field += '"';
                            ++pos;
                            continue;
                        }
                        break;
                    }
                    if (c == '\n')
                        ++line;
                    field += c;
                }
                if (pos < text.size() && text[pos] != delimiter && text[pos] != '\n' &&
                    text[pos] != '\r')
                    throw FormatError(line, "text after the closing quote of a field");
            } else {
                const std::size_t end = text.find_first_of(std::string{delimiter, '\n', '\r'}, pos);
                const std::size_t stop = end == std::string_view::npos ? text.size() : end;
                field.assign(text.substr(pos, stop - pos));
                pos = stop;
            }
            record.fields.push_back(std::move(field));
            if (pos < text.size() && text[pos] == delimiter) {
                ++pos;
                continue;
            }
            break;
        }
        // The line end: LF, CR LF, or a lone CR.
        if (pos < text.size() && text[pos] == '\r')
            ++pos;
        if (pos < text.size() && text[pos] == '\n')
            ++pos;
        ++line;
        if (first) {
            table.header = std::move(record);
            first = false;
        } else if (!allEmpty(record)) {
            table.records.push_back(std::move(record));
        }
    }
    return table;
}

void appendField(std::string &out, std::string_view field, char delimiter)
{
    const bool quote =
        field.find_first_of(std::string{delimiter, '"', '\n', '\r'}) != std::string_view::npos ||
        (!field.empty() && (field.front() == ' ' || field.back() == ' '));
    if (!quote) {
        out += field;
        return;
    }
    out += '"';
    for (const char c : field) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

} // namespace lumbrio::csv
