#include "protocol/labels.h"

#include <algorithm>
#include <array>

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

// A weight (3100-3105: six digits, kg) or an amount (3920-3923: up to 15 digits) into the reading;
// false for a value these AIs cannot hold.
bool readMeasure(std::string_view ai, std::string_view value, LabelReading &reading)
{
    const int decimals = ai.back() - '0';
    if (ai.starts_with("310") && decimals <= 5) {
        if (value.size() != 6 || !allDigits(value))
            return false;
        reading.weight = Decimal{*wholeNumber(value), decimals};
    } else if (ai.starts_with("392") && decimals <= 3) {
        if (value.empty() || value.size() > 15 || !allDigits(value))
            return false;
        reading.amount = Decimal{*wholeNumber(value), decimals};
    }
    return true;
}

// How an AI of the raw form (no parentheses) is laid out: its own digits, and its data's digits
// (fixed) or most digits up to a group separator or the end (variable). Only the AIs a pack of
// fresh or weighed goods is seen with; nothing for the others.
struct AiLayout
{
    std::size_t aiDigits = 0;
    std::size_t dataDigits = 0;
    bool variable = false;
};

std::optional<AiLayout> aiLayout(std::string_view rest)
{
    if (rest.size() < 2)
        return std::nullopt;
    const std::string_view two = rest.substr(0, 2);
    if (two == "00")
        return AiLayout{2, 18, false};
    if (two == "01" || two == "02")
        return AiLayout{2, 14, false};
    if (two >= "11" && two <= "17")
        return AiLayout{2, 6, false};
    if (two == "20")
        return AiLayout{2, 2, false};
    if (two == "10" || two == "21" || two == "22")
        return AiLayout{2, 20, true};
    if (two == "30" || two == "37")
        return AiLayout{2, 8, true};
    if (two >= "31" && two <= "36")
        return AiLayout{4, 6, false};
    if (rest.size() >= 3 && (rest.substr(0, 3) >= "390" && rest.substr(0, 3) <= "395"))
        return AiLayout{4, 15, true};
    return std::nullopt;
}

// What follows the symbology identifier, if any.
std::string_view withoutSymbology(std::string_view code)
{
    if (code.size() >= 3 && code.front() == ']')
        return code.substr(3);
    return code;
}

// "(01)07501020526066(3103)000750": every element in parentheses.
std::optional<LabelReading> readBracketed(std::string_view text)
{
    LabelReading reading;
    bool first = true;
    while (!text.empty()) {
        if (text.front() != '(')
            return std::nullopt;
        const std::size_t close = text.find(')');
        if (close == std::string_view::npos)
            return std::nullopt;
        const std::string_view ai = text.substr(1, close - 1);
        if (ai.size() < 2 || ai.size() > 4 || !allDigits(ai))
            return std::nullopt;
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
        } else if (ai.size() == 4 && !readMeasure(ai, value, reading)) {
            return std::nullopt;
        }
    }
    if (first)
        return std::nullopt;
    return reading;
}

// "0107501020526066" + "3103000750": AIs and their data back to back.
std::optional<LabelReading> readRaw(std::string_view text)
{
    if (!text.starts_with("01"))
        return std::nullopt;
    LabelReading reading;
    const std::optional<long long> key = gtinKey(text.substr(2, GtinDigits));
    if (!key)
        return std::nullopt;
    reading.key = *key;
    text.remove_prefix(std::min(text.size(), 2 + GtinDigits));
    while (!text.empty()) {
        if (text.front() == GroupSeparator) {
            text.remove_prefix(1);
            continue;
        }
        const std::optional<AiLayout> layout = aiLayout(text);
        // An element this reading does not know, or an AI cut by a group separator or another
        // byte that is no digit: the rest is left.
        if (!layout || text.size() < layout->aiDigits ||
            !allDigits(text.substr(0, layout->aiDigits)))
            break;
        const std::string_view ai = text.substr(0, layout->aiDigits);
        text.remove_prefix(layout->aiDigits);
        std::size_t length = std::min(layout->dataDigits, text.size());
        if (layout->variable)
            length = std::min(length, text.find(GroupSeparator));
        const std::string_view value = text.substr(0, length);
        if (!layout->variable && value.size() != layout->dataDigits)
            break;
        text.remove_prefix(length);
        if (layout->aiDigits == 4 && !readMeasure(ai, value, reading))
            return std::nullopt;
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
    std::string_view rest;
    if (code.starts_with("https://"))
        rest = code.substr(8);
    else if (code.starts_with("http://"))
        rest = code.substr(7);
    else
        return std::nullopt;
    const std::size_t slash = rest.find('/');
    if (slash == 0 || slash == std::string_view::npos)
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
        if (ai.size() == 4 && allDigits(ai) && !readMeasure(ai, value, reading))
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
        if (ai.size() == 4 && allDigits(ai) && !readMeasure(ai, pair.substr(eq + 1), reading))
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
