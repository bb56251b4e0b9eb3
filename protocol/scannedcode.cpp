#include "protocol/scannedcode.h"

#include <cmath>

#include "protocol/protocol.h"
#include "protocol/textforms.h"

namespace lumbrio {
namespace {

// Codes read as Doubles: whole numbers up to 2^53 are exact, so a larger one could stand for its
// neighbour.
constexpr double ExactLimit = 9007199254740992.0;

} // namespace

ScannedCode scanCode(std::string_view area, const RegionalSettings &regional,
                     const LabelRules &labels)
{
    ScannedCode code;
    code.text = codeFromArea(area);
    const std::optional<double> number = codeToNumber(code.text, regional);
    code.number = number.has_value();
    if (number && *number != 0 && std::fabs(*number) <= ExactLimit &&
        *number == std::trunc(*number))
        code.itemKey = static_cast<long long>(*number);
    // A GS1 form longer than the text is read whole: its first 20 bytes may read as a shorter
    // form that keeps the item but loses the weight or amount behind it. One longer than any
    // form is not read whole at all: cut, the digits of an amount could read as a smaller one.
    if (area.size() > code.text.size()) {
        std::string whole;
        for (const char c : area) {
            const auto byte = static_cast<unsigned char>(c);
            if ((byte >= 0x20 && byte <= 0x7F) || byte == 0x1D)
                whole += c;
            if (whole.size() > kMaxLongCode)
                break;
        }
        if (whole.size() > code.text.size() && whole.size() <= kMaxLongCode) {
            code.label = readGs1(whole);
            if (code.label)
                code.longForm = std::move(whole);
        }
    }
    if (!code.label)
        code.label = readLabel(code.text, labels);
    return code;
}

} // namespace lumbrio
