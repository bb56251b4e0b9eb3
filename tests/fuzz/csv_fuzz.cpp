// libFuzzer target: a catalogue file as lumbrio-db reads it. The input is read as CSV row by
// row, and every field goes through the field rules, its number with the point or the comma as
// its column says. Whatever the bytes, reading ends in rows or a FormatError; what a rule reads
// back is what it says, what a refusal proposes to write instead is read, and the rows written
// out as lumbrio-db writes fields read back as the same rows.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/csv.h"
#include "catalogue/fields.h"
#include "protocol/csvfield.h"

namespace {

using namespace lumbrio;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void number(const std::string &text, char decimal)
{
    std::string why;
    const std::optional<double> value = fields::number(text, decimal, &why);
    if (value) {
        check(why.empty() && std::isfinite(*value));
        // The shortest form reads back as the same number.
        const std::optional<double> back = fields::number(fields::shortest(*value), '.');
        check(back && *back == *value);
        return;
    }
    check(!why.empty());
    // "...; write A" or "...; write A or B": each proposal is a number of this file.
    const std::size_t write = why.find("; write ");
    if (write == std::string::npos)
        return;
    std::string_view rest = std::string_view(why).substr(write + 8);
    while (!rest.empty()) {
        const std::size_t orAt = rest.find(" or ");
        const std::string_view proposal = rest.substr(0, orAt);
        check(fields::number(proposal, decimal).has_value());
        rest = orAt == std::string_view::npos ? std::string_view() : rest.substr(orAt + 4);
    }
}

// A field through every rule; its number with the decimal separator its column has (a file
// holds numbers of one separator, and the columns alternate so that both are read).
void field(const std::string &text, char decimal)
{
    number(text, decimal);
    check(fields::separatorShown(text) != 0 ||
          (text.find('.') == std::string::npos && text.find(',') == std::string::npos));
    if (const auto code = fields::itemCode(text))
        check(*code >= 0 && *code <= fields::MaxItemCode);
    std::string why;
    if (const auto date = fields::dateTime(text, &why)) {
        // 'YYYY-MM-DD HH:MM:SS', and at most a point and six digits more.
        check(date->size() >= 19 && date->size() <= 19 + 1 + fields::MaxFractionDigits);
        check((*date)[4] == '-' && (*date)[7] == '-' && (*date)[10] == ' ' && (*date)[13] == ':');
        check(fields::dateTime(*date) == date);
    }
    // At most 40 characters, a control character as four, and "...".
    check(fields::characters(fields::shown(text)) <= 40 * 4 + 3);
    fields::breaksReply(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    // The rows read, written out under a header of plain column names: read back at the end,
    // they are the same rows. One reading of them all instead of a reader per row, which cost
    // more than the rows' own reading. (A row of empty fields only is left out: a reader skips
    // it after the header, and only the header read can be one.)
    std::vector<std::vector<std::string>> rows;
    std::string written;
    char delimiter = ',';
    try {
        csv::Reader reader(csv::linesOf(input));
        delimiter = reader.delimiter();
        check(delimiter == ',' || delimiter == ';' || delimiter == '\t');
        written = std::string("a") + delimiter + "b\r\n";
        csv::Record record = reader.header();
        std::size_t line = record.line;
        do {
            check(record.line >= line);
            line = record.line;
            for (std::size_t i = 0; i < record.fields.size(); ++i)
                field(record.fields[i], i % 2 ? ',' : '.');
            const bool empty = std::all_of(record.fields.begin(), record.fields.end(),
                                           [](const std::string &f) { return f.empty(); });
            if (!empty) {
                for (std::size_t i = 0; i < record.fields.size(); ++i) {
                    if (i)
                        written += delimiter;
                    csv::appendField(written, record.fields[i], delimiter);
                }
                written += "\r\n";
                rows.push_back(record.fields);
            }
        } while (reader.next(record));
    } catch (const csv::FormatError &e) {
        check(e.line >= 1);
    }
    if (rows.empty())
        return 0;
    csv::Reader back(csv::linesOf(written));
    check(back.delimiter() == delimiter);
    csv::Record record;
    for (const std::vector<std::string> &row : rows) {
        check(back.next(record));
        check(record.fields == row);
    }
    check(!back.next(record));
    return 0;
}
