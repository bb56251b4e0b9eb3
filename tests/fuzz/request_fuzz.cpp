// libFuzzer target: the path of untrusted terminal bytes up to the number conversion. The input
// is cut into reads at every 0xFF byte and fed to one connection's assembler; every piece goes
// through recognition, and its code area is made into the scanned code the store is asked with,
// under scale layouts of each kind and keying, so the reading of scale labels, GS1 element
// strings and Digital Links gets the same bytes. The code's text then goes through the number
// conversion and the short general form, with the decimal separator the input chooses.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/framing.h"
#include "protocol/protocol.h"
#include "protocol/regional.h"
#include "protocol/scannedcode.h"
#include "protocol/textforms.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Whether the code reads as a number; every number it reads as is finite and can be written in
// the short general form.
bool convert(const std::string &code, const lumbrio::RegionalSettings &settings)
{
    const auto number = lumbrio::codeToNumber(code, settings);
    if (!number)
        return false;
    check(std::isfinite(*number));
    const std::string text = lumbrio::formatShortGeneral(*number, settings);
    check(!text.empty());
    return true;
}

// Scale layouts of amount, weight and price check digits, under each keying and number of
// amount decimals: made once, and one of them chosen by the input.
const lumbrio::LabelRules &labelRules(std::string_view input)
{
    static const std::vector<lumbrio::LabelRules> all = [] {
        static constexpr lumbrio::LabelKeying keyings[] = {lumbrio::LabelKeying::Articulo,
                                                           lumbrio::LabelKeying::Codigo,
                                                           lumbrio::LabelKeying::Ceros};
        std::vector<lumbrio::LabelRules> rules;
        for (int decimals = 0; decimals < 4; ++decimals)
            for (const lumbrio::LabelKeying keying : keyings) {
                lumbrio::LabelRules r;
                r.layouts = {{"20", "20IIIIIPPPPPC"},
                             {"21", "21IIIIIGGGGGC"},
                             {"02", "02IIIIIVPPPPC"},
                             {"23", "23IIIIVGGGGGC"}};
                r.keying = keying;
                r.amountDecimals = decimals;
                rules.push_back(std::move(r));
            }
        return rules;
    }();
    return all[input.size() % 3 + 3 * (input.size() % 4)];
}

// A request's code area made into the scanned code the store is asked with. Its text is the
// code extractCode() takes from the request (the same bytes of the same area): the text is
// checked, converted and written here once instead of being taken a second time.
void scan(std::string_view request, const lumbrio::RegionalSettings &settings,
          const lumbrio::LabelRules &rules)
{
    const auto area = lumbrio::requestCodeArea(request);
    if (!area)
        return;
    const lumbrio::ScannedCode code = lumbrio::scanCode(*area, settings, rules);
    check(code.text.size() <= lumbrio::kMaxCodeLength);
    for (const char c : code.text)
        check(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7F);
    check(code.longForm.size() <= lumbrio::kMaxLongCode);
    if (code.itemKey)
        check(code.number && *code.itemKey != 0);
    if (code.label) {
        check(code.label->key > 0);
        for (const auto &measure : {code.label->weight, code.label->amount})
            if (measure)
                check(measure->value >= 0 && measure->decimals >= 0 && measure->decimals <= 9);
    }
    check(convert(code.text, settings) == code.number);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The decimal separator is a setting of the whole server: one per input, as the rules.
    static const lumbrio::RegionalSettings point;
    static const lumbrio::RegionalSettings comma = [] {
        lumbrio::RegionalSettings settings;
        settings.decimalSeparator = ',';
        return settings;
    }();

    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const lumbrio::LabelRules &rules = labelRules(input);
    const lumbrio::RegionalSettings &settings = size / 12 % 2 ? comma : point;
    lumbrio::RequestAssembler assembler;
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('\xFF', start);
        if (end == std::string_view::npos)
            end = input.size();
        assembler.push(input.substr(start, end - start));
        while (const std::optional<std::string> piece = assembler.next())
            scan(*piece, settings, rules);
        start = end + 1;
    }
    return 0;
}
