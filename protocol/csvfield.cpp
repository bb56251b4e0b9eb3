#include "protocol/csvfield.h"

namespace lumbrio::csv {

void appendField(std::string &out, std::string_view field, char delimiter, EndBlanks endBlanks)
{
    const char special[] = {delimiter, '"', '\n', '\r'};
    const bool quote = field.find_first_of(special, 0, sizeof special) != std::string_view::npos ||
                       (endBlanks == EndBlanks::Quoted && !field.empty() &&
                        (field.front() == ' ' || field.back() == ' '));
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
