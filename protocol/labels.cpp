#include "protocol/labels.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace lumbrio {
namespace {

constexpr char GroupSeparator = '\x1D';
constexpr std::size_t GtinDigits = 14;
// Whole numbers up to 18 digits fit a long long.
constexpr std::size_t MaxWholeDigits = 18;

bool allDigits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<long long> wholeNumber(std::string_view digits)
{
    if (!allDigits(digits) || digits.size() > MaxWholeDigits)
        return std::nullopt;
    long long value = 0;
    for (const char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

// A GTIN-14 whose check digit verifies, as the key the store knows it by. Fourteen zeros verify
// but name no item, as the code 0 names none.
std::optional<long long> gtinKey(std::string_view gtin)
{
    if (gtin.size() != GtinDigits || !allDigits(gtin))
        return std::nullopt;
    const std::optional<int> check = gs1CheckDigit(gtin.substr(0, GtinDigits - 1));
    if (!check || *check != gtin.back() - '0')
        return std::nullopt;
    const std::optional<long long> key = wholeNumber(gtin);
    if (key == 0)
        return std::nullopt;
    return key;
}

// The measures the server reads: a net weight in kg (3100-3105) and an amount (3920-3923), the
// fourth digit giving the decimals. Weights of other units or more decimals, and the other
// prices, are passed over as any AI is.
bool isReadMeasure(std::string_view ai)
{
    return ai.size() == 4 && allDigits(ai) &&
           ((ai.starts_with("310") && ai[3] <= '5') || (ai.starts_with("392") && ai[3] <= '3'));
}

// A read measure's value into the reading: six digits of weight, or up to 15 of amount; false
// for a value the AI cannot hold.
bool readMeasure(std::string_view ai, std::string_view value, LabelReading &reading)
{
    const int decimals = ai.back() - '0';
    if (ai.starts_with("310")) {
        if (value.size() != 6 || !allDigits(value))
            return false;
        reading.weight = Decimal{*wholeNumber(value), decimals};
    } else {
        if (value.empty() || value.size() > 15 || !allDigits(value))
            return false;
        reading.amount = Decimal{*wholeNumber(value), decimals};
    }
    return true;
}

// How GS1 lays out an element of the raw form (no parentheses) by the AI's first two digits: the
// AI's own digits (the "GS1 Application Identifier lengths" table of the GS1 General
// Specifications; 0 where GS1 defines no AI), and the data's digits for the AIs of predefined
// length, which need no group separator after them (0: the data run to a group separator or the
// end). The predefined table also holds 03, 04, 14, 18 and 19, reserved for AIs GS1 has not
// defined: with no AI length for them they stay unsplittable, as every prefix not listed.
struct AiLayout
{
    std::uint8_t aiDigits = 0;
    std::uint8_t fixedDigits = 0;
};

constexpr std::array<AiLayout, 100> aiLayouts()
{
    std::array<AiLayout, 100> table{};
    const auto set = [&](int first, int last, std::uint8_t aiDigits, std::uint8_t fixedDigits) {
        for (int prefix = first; prefix <= last; ++prefix)
            table[static_cast<std::size_t>(prefix)] = AiLayout{aiDigits, fixedDigits};
    };
    set(0, 0, 2, 18);   // SSCC
    set(1, 2, 2, 14);   // GTIN, GTIN of contained items
    set(10, 10, 2, 0);  // batch or lot
    set(11, 13, 2, 6);  // dates: production, due, packaging
    set(15, 17, 2, 6);  // dates: best before, sell by, expiry
    set(20, 20, 2, 2);  // variant
    set(21, 22, 2, 0);  // serial, consumer product variant
    set(23, 25, 3, 0);  // TPX, additional identifications, secondary serial, GDTI, GCN
    set(30, 30, 2, 0);  // variable count
    set(31, 36, 4, 6);  // measures: the fourth digit is the decimals
    set(37, 37, 2, 0);  // count
    set(39, 39, 4, 0);  // amounts, prices, percentages
    set(40, 40, 3, 0);  // order number, GINC, GSIN, route
    set(41, 41, 3, 13); // GLNs
    set(42, 42, 3, 0);  // postal code, countries
    set(43, 43, 4, 0);  // addresses of a parcel
    set(70, 70, 4, 0);  // NSN, meat cut, expiry time, catch area, processors ...
    set(71, 71, 3, 0);  // national healthcare reimbursement numbers
    set(72, 72, 4, 0);  // certifications, protocol ...
    set(80, 82, 4, 0);  // roll products, GRAI, GIAI, coupons, URL ...
    set(90, 99, 2, 0);  // internal to companies
    return table;
}

constexpr std::array<AiLayout, 100> AiLayouts = aiLayouts();

// The layout of the AI at the start of text; nothing when its first two digits name no AI.
std::optional<AiLayout> aiLayout(std::string_view text)
{
    if (text.size() < 2 || !allDigits(text.substr(0, 2)))
        return std::nullopt;
    const AiLayout layout =
        AiLayouts[static_cast<std::size_t>((text[0] - '0') * 10 + text[1] - '0')];
    if (layout.aiDigits == 0)
        return std::nullopt;
    return layout;
}

// What follows the symbology identifier, if any.
std::string_view withoutSymbology(std::string_view code)
{
    if (code.size() >= 3 && code.front() == ']')
        return code.substr(3);
    return code;
}

// "(01)07501020526066(3103)000750": every element in parentheses, so each AI (2 to 4 digits) is
// delimited and one the reading does not use is passed over, whether GS1 defines it or not. The
// reading ends, keeping what came before, at anything that is no AI in parentheses.
std::optional<LabelReading> readBracketed(std::string_view text)
{
    LabelReading reading;
    bool first = true;
    while (!text.empty()) {
        if (text.front() != '(')
            break;
        const std::size_t close = text.find(')');
        if (close == std::string_view::npos)
            break;
        const std::string_view ai = text.substr(1, close - 1);
        if (ai.size() < 2 || ai.size() > 4 || !allDigits(ai))
            break;
        text.remove_prefix(close + 1);
        std::size_t end = text.find('(');
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view value = text.substr(0, end);
        text.remove_prefix(end);
        if (first) {
            if (ai != "01")
                return std::nullopt;
            const std::optional<long long> key = gtinKey(value);
            if (!key)
                return std::nullopt;
            reading.key = *key;
            first = false;
        } else if (isReadMeasure(ai) && !readMeasure(ai, value, reading)) {
            return std::nullopt;
        }
    }
    if (first)
        return std::nullopt;
    return reading;
}

// "0107501020526066" + "3103000750": AIs and their data back to back, split by GS1's rules: the
// AI's length by its first two digits, then the data of an AI of predefined length (all digits)
// or, for any other, the data up to a group separator or the end. Where these rules cannot split
// the rest (two digits that name no AI, a field of predefined length cut short or not of digits)
// the reading ends, keeping what came before: nothing after that point is taken. A weight or
// amount the server reads whose value the AI cannot hold makes the code no label, as with
// parentheses.
std::optional<LabelReading> readRaw(std::string_view text)
{
    if (!text.starts_with("01"))
        return std::nullopt;
    LabelReading reading;
    const std::optional<long long> key = gtinKey(text.substr(2, GtinDigits));
    if (!key)
        return std::nullopt;
    reading.key = *key;
    text.remove_prefix(2 + GtinDigits);
    while (!text.empty()) {
        // A separator after a field of predefined length is allowed, though not needed.
        if (text.front() == GroupSeparator) {
            text.remove_prefix(1);
            continue;
        }
        const std::optional<AiLayout> layout = aiLayout(text);
        if (!layout || text.size() < layout->aiDigits ||
            !allDigits(text.substr(0, layout->aiDigits)))
            break;
        const std::string_view ai = text.substr(0, layout->aiDigits);
        text.remove_prefix(layout->aiDigits);
        const bool fixed = layout->fixedDigits > 0;
        const std::string_view value =
            fixed ? text.substr(0, layout->fixedDigits) : text.substr(0, text.find(GroupSeparator));
        if (fixed && value.size() < layout->fixedDigits)
            break; // cut by the end
        if (isReadMeasure(ai)) {
            if (!readMeasure(ai, value, reading))
                return std::nullopt;
        } else if (fixed && !allDigits(value)) {
            break;
        }
        text.remove_prefix(value.size());
    }
    return reading;
}

// Digits of an AI's value in a Digital Link: percent-encoded digits are not expected; anything
// but digits is no such value.
std::string_view pathSegment(std::string_view &path)
{
    if (path.starts_with('/'))
        path.remove_prefix(1);
    const std::size_t end = path.find('/');
    const std::string_view segment = path.substr(0, end);
    path.remove_prefix(end == std::string_view::npos ? path.size() : end);
    return segment;
}

} // namespace

std::optional<int> gs1CheckDigit(std::string_view digits)
{
    if (!allDigits(digits))
        return std::nullopt;
    int sum = 0;
    int weight = 3;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        sum += (*it - '0') * weight;
        weight = 4 - weight;
    }
    return (10 - sum % 10) % 10;
}

std::optional<int> priceCheckDigit(std::string_view digits)
{
    if ((digits.size() != 4 && digits.size() != 5) || !allDigits(digits))
        return std::nullopt;
    // The weighting factors' products, units digit only: "2-" doubles and takes the tens digit
    // away, "5+" multiplies by 5 and adds it, "5-" multiplies by 5 and takes it away.
    static constexpr std::array<int, 10> TwoMinus{0, 2, 4, 6, 8, 9, 1, 3, 5, 7};
    static constexpr std::array<int, 10> Three{0, 3, 6, 9, 2, 5, 8, 1, 4, 7};
    static constexpr std::array<int, 10> FivePlus{0, 5, 1, 6, 2, 7, 3, 8, 4, 9};
    static constexpr std::array<int, 10> FiveMinus{0, 5, 9, 4, 8, 3, 7, 2, 6, 1};
    const auto d = [&](std::size_t i) { return digits[i] - '0'; };
    if (digits.size() == 4) {
        const int sum = TwoMinus[d(0)] + TwoMinus[d(1)] + Three[d(2)] + FiveMinus[d(3)];
        return sum * 3 % 10;
    }
    const int sum =
        FivePlus[d(0)] + TwoMinus[d(1)] + FiveMinus[d(2)] + FivePlus[d(3)] + TwoMinus[d(4)];
    // The check digit is the one whose "5-" product completes the sum to a multiple of 10.
    const int wanted = (10 - sum % 10) % 10;
    return static_cast<int>(std::find(FiveMinus.begin(), FiveMinus.end(), wanted) -
                            FiveMinus.begin());
}

std::optional<LabelReading> readElementString(std::string_view code)
{
    const std::string_view text = withoutSymbology(code);
    return text.starts_with('(') ? readBracketed(text) : readRaw(text);
}

std::optional<LabelReading> readDigitalLink(std::string_view code)
{
    // A scanner that sends symbology identifiers puts one before the address too (]Q1 for a QR
    // Code, ]d1 for a Data Matrix).
    code = withoutSymbology(code);
    std::string_view rest;
    if (code.starts_with("https://"))
        rest = code.substr(8);
    else if (code.starts_with("http://"))
        rest = code.substr(7);
    else
        return std::nullopt;
    // The host ends at the first '/', '?' or '#': a path must follow it, and a /01/ in the query
    // or the fragment of an address without one names nothing.
    const std::size_t slash = rest.find_first_of("/?#");
    if (slash == 0 || slash == std::string_view::npos || rest[slash] != '/')
        return std::nullopt;
    std::string_view path = rest.substr(slash);
    std::string_view query;
    if (const std::size_t mark = path.find_first_of("?#"); mark != std::string_view::npos) {
        if (path[mark] == '?')
            query = path.substr(mark + 1, path.find('#', mark) - mark - 1);
        path = path.substr(0, mark);
    }
    // The first /01/ or /gtin/ segment: a brand's own path may stand before it.
    LabelReading reading;
    bool found = false;
    while (!path.empty() && !found) {
        const std::string_view segment = pathSegment(path);
        if (segment != "01" && segment != "gtin")
            continue;
        const std::string_view gtin = pathSegment(path);
        if (gtin.size() < 8 || gtin.size() > GtinDigits || !allDigits(gtin))
            return std::nullopt;
        const std::string padded = std::string(GtinDigits - gtin.size(), '0') + std::string(gtin);
        const std::optional<long long> key = gtinKey(padded);
        if (!key)
            return std::nullopt;
        reading.key = *key;
        found = true;
    }
    if (!found)
        return std::nullopt;
    // Qualifiers and attributes after the GTIN, as AI/value pairs.
    while (!path.empty()) {
        const std::string_view ai = pathSegment(path);
        const std::string_view value = pathSegment(path);
        if (isReadMeasure(ai) && !readMeasure(ai, value, reading))
            return std::nullopt;
    }
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string_view ai = pair.substr(0, eq);
        if (isReadMeasure(ai) && !readMeasure(ai, pair.substr(eq + 1), reading))
            return std::nullopt;
    }
    return reading;
}

std::optional<LabelReading> readGs1(std::string_view code)
{
    if (std::optional<LabelReading> link = readDigitalLink(code))
        return link;
    return readElementString(code);
}

std::optional<std::string> layoutProblem(std::string_view prefix, std::string_view pattern)
{
    if (prefix.size() != 2 || !allDigits(prefix))
        return "the key is no prefix of 2 digits";
    if (pattern.size() != 13)
        return "a layout has 13 characters";
    if (!pattern.starts_with(prefix))
        return "a layout begins with its prefix's digits";
    const std::string_view fields = pattern.substr(2);
    if (fields.find_first_not_of("IPGVC") != std::string_view::npos)
        return "a layout holds only I, P, G, V and C after the prefix";
    if (fields.back() != 'C' || std::count(fields.begin(), fields.end(), 'C') != 1)
        return "the check digit C comes last, once";
    if (fields.find('I') == std::string_view::npos)
        return "a layout has item digits I";
    const auto amount = std::count(fields.begin(), fields.end(), 'P');
    const auto weight = std::count(fields.begin(), fields.end(), 'G');
    if (amount > 0 && weight > 0)
        return "a layout has amount digits P or weight digits G, not both";
    const auto checks = std::count(fields.begin(), fields.end(), 'V');
    const auto measured = amount + weight;
    if (checks > 1 || (checks == 1 && measured != 4 && measured != 5))
        return "a price check digit V goes with 4 or 5 P or G digits";
    return std::nullopt;
}

std::optional<LabelReading> readScaleLabel(std::string_view code, const LabelRules &rules)
{
    std::string digits(code);
    if (digits.size() == 12)
        digits.insert(digits.begin(), '0'); // a UPC-A as its 13-digit form
    if (digits.size() != 13 || !allDigits(digits))
        return std::nullopt;
    const auto layout =
        std::find_if(rules.layouts.begin(), rules.layouts.end(),
                     [&](const LabelLayout &l) { return digits.starts_with(l.prefix); });
    if (layout == rules.layouts.end())
        return std::nullopt;
    const std::string &pattern = layout->pattern;
    if (gs1CheckDigit(std::string_view(digits).substr(0, 12)) != digits[12] - '0')
        return std::nullopt;
    std::string item, measure, keyed = digits;
    int check = -1;
    for (std::size_t i = 2; i < 12; ++i) {
        switch (pattern[i]) {
        case 'I':
            item += digits[i];
            break;
        case 'P':
        case 'G':
            measure += digits[i];
            keyed[i] = '0';
            break;
        case 'V':
            check = digits[i] - '0';
            keyed[i] = '0';
            break;
        default:
            break;
        }
    }
    if (check >= 0 && priceCheckDigit(measure) != check)
        return std::nullopt;
    LabelReading reading;
    switch (rules.keying) {
    case LabelKeying::Articulo:
        reading.key = *wholeNumber(item);
        break;
    case LabelKeying::Codigo:
        keyed[12] = static_cast<char>('0' + *gs1CheckDigit(std::string_view(keyed).substr(0, 12)));
        reading.key = *wholeNumber(keyed);
        break;
    case LabelKeying::Ceros:
        keyed[12] = '0';
        reading.key = *wholeNumber(keyed);
        break;
    }
    if (reading.key == 0) // item digits of zeros name no item, as the code 0 names none
        return std::nullopt;
    if (!measure.empty()) {
        const long long value = *wholeNumber(measure);
        if (pattern.find('G') != std::string::npos)
            reading.weight = Decimal{value, 3};
        else
            reading.amount = Decimal{value, rules.amountDecimals};
    }
    return reading;
}

std::optional<LabelReading> readLabel(std::string_view code, const LabelRules &rules)
{
    if (std::optional<LabelReading> label = readScaleLabel(code, rules))
        return label;
    return readGs1(code);
}

} // namespace lumbrio
