#include "protocol/plaintext.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace lumbrio {
namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

int hexDigit(char c)
{
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string_view trimmed(std::string_view text, std::string_view blanks)
{
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return text.substr(text.size());
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string_view trimmedEnd(std::string_view text, std::string_view blanks)
{
    const std::size_t last = text.find_last_not_of(blanks);
    return text.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

std::string lowerAscii(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [&](char x, char y) { return lower(x) == lower(y); });
}

std::optional<double> readDecimal(std::string_view text, char separator, const DecimalRules &rules)
{
    text = trimmed(text, rules.blanks);
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';

    std::string digits; // integer and fraction digits, without leading zeros
    long long fractionDigits = 0;
    bool anyDigit = false;
    bool separatorSeen = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (isDigit(c)) {
            anyDigit = true;
            if (!(digits.empty() && c == '0'))
                digits += c;
            if (separatorSeen)
                ++fractionDigits;
        } else if (c == separator && !separatorSeen) {
            separatorSeen = true;
        } else {
            break;
        }
    }
    if (!anyDigit && !(separatorSeen && rules.bareSeparator))
        return std::nullopt;

    // The exponent saturates far beyond the range of double, so a long run of exponent digits
    // cannot overflow it.
    constexpr long long kExponentLimit = 1'000'000'000;
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
        ++i;
        bool negativeExponent = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            negativeExponent = text[i++] == '-';
        const std::size_t start = i;
        for (; i < text.size() && isDigit(text[i]); ++i)
            exponent = std::min(kExponentLimit, exponent * 10 + (text[i] - '0'));
        if (i == start && !rules.bareExponent)
            return std::nullopt;
        if (negativeExponent)
            exponent = -exponent;
    }
    if (i != text.size())
        return std::nullopt;

    if (digits.empty())
        return negative ? -0.0 : 0.0;

    // value = 0.digits x 10^magnitude; decided here so that no text far beyond the range of
    // double reaches the conversion.
    const long long scale = exponent - fractionDigits;
    const long long magnitude = static_cast<long long>(digits.size()) + scale;
    if (magnitude > 400)
        return std::nullopt;
    if (magnitude < -400) {
        if (!rules.underflowToZero)
            return std::nullopt;
        return negative ? -0.0 : 0.0;
    }

    // A normalised text (digits and a decimal exponent): from_chars rounds it correctly and
    // reads no locale.
    const std::string normalised = digits + 'e' + std::to_string(scale);
    double value = 0;
    const auto [end, ec] =
        std::from_chars(normalised.data(), normalised.data() + normalised.size(), value);
    if (ec == std::errc::result_out_of_range) {
        if (magnitude > 0 || !rules.underflowToZero)
            return std::nullopt; // beyond the largest double, or below the smallest one
        value = 0;
    } else if (ec != std::errc() || end != normalised.data() + normalised.size() ||
               !std::isfinite(value)) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<std::int32_t> readWholeNumber(std::string_view text, WholeForms forms)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (forms == WholeForms::DecimalOrHex) {
        if (!text.empty() && text.front() == '$') {
            base = 16;
            text.remove_prefix(1);
        } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            text.remove_prefix(2);
        }
    }
    if (text.empty())
        return std::nullopt;

    // Accumulate the magnitude in 64 bits and stop as soon as it leaves the 32-bit range.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (const char c : text) {
        const int d = base == 16 ? hexDigit(c) : (isDigit(c) ? c - '0' : -1);
        if (d < 0)
            return std::nullopt;
        magnitude = magnitude * base + d;
        if (magnitude > limit)
            return std::nullopt;
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<std::int32_t>::max() ||
        value < std::numeric_limits<std::int32_t>::min())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<std::uint16_t> readPort(std::string_view text, WholeForms forms)
{
    const std::optional<std::int32_t> port = readWholeNumber(text, forms);
    if (!port || *port < 1 || *port > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}

} // namespace lumbrio
