#include "catalogue/fields.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <vector>

#include "dataserver/textscan.h"
#include "protocol/plaintext.h"

namespace lumbrio::fields {

namespace {

using textscan::digits;
using textscan::isDigit;
using textscan::literal;

// The shape of a number with one decimal separator and nothing around it, read exactly.
std::optional<double> plainNumber(std::string_view t, char decimal)
{
    return readDecimal(t, decimal, DecimalRules{.blanks = {}});
}

} // namespace

char separatorShown(std::string_view text)
{
    const bool point = text.find('.') != std::string_view::npos;
    const bool comma = text.find(',') != std::string_view::npos;
    return point && comma ? '*' : point ? '.' : comma ? ',' : 0;
}

std::optional<double> number(std::string_view text, char decimal, std::string *why)
{
    const std::string_view t = trimmed(text);
    if (std::optional<double> value = plainNumber(t, decimal))
        return value;
    if (!why)
        return std::nullopt;
    *why = "not a number";
    const char other = decimal == '.' ? ',' : '.';
    const std::size_t others = static_cast<std::size_t>(std::count(t.begin(), t.end(), other));
    if (others == 0)
        return std::nullopt;
    // The other separator is a thousands separator (the text without it) or a decimal
    // separator of another locale (the text with this file's one instead).
    std::string without, replaced(t);
    for (const char c : t)
        if (c != other)
            without += c;
    std::replace(replaced.begin(), replaced.end(), other, decimal);
    std::vector<std::string> instead;
    if (plainNumber(without, decimal))
        instead.push_back(without);
    if (others == 1 && t.find(decimal) == std::string_view::npos && plainNumber(replaced, decimal))
        instead.push_back(replaced);
    if (instead.empty())
        return std::nullopt;
    *why = std::string(other == '.' ? "the point" : "the comma") +
           " is not this file's decimal separator; write " + instead.front();
    if (instead.size() > 1)
        *why += " or " + instead.back();
    return std::nullopt;
}

std::optional<long long> itemCode(std::string_view text)
{
    const std::string_view t = trimmed(text);
    if (t.empty() || t.size() > 32)
        return std::nullopt;
    long long value = 0;
    for (const char c : t) {
        if (!isDigit(c))
            return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > MaxItemCode)
            return std::nullopt;
    }
    return value;
}

std::optional<std::string> dateTime(std::string_view text, std::string *why)
{
    const std::string_view t = trimmed(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::size_t pos = 0;
    const bool iso = t.size() > 4 && t[4] == '-';
    const bool valid = iso ? digits(t, pos, 4, year, true) && literal(t, pos, '-') &&
                                 digits(t, pos, 2, month, true) && literal(t, pos, '-') &&
                                 digits(t, pos, 2, day, true)
                           : digits(t, pos, 2, day, false) && literal(t, pos, '/') &&
                                 digits(t, pos, 2, month, false) && literal(t, pos, '/') &&
                                 digits(t, pos, 4, year, true);
    if (!valid)
        return std::nullopt;
    std::string fraction;
    if (pos < t.size()) {
        if (!(literal(t, pos, ' ') || (iso && literal(t, pos, 'T'))) ||
            !digits(t, pos, 2, hour, true) || !literal(t, pos, ':') ||
            !digits(t, pos, 2, minute, true))
            return std::nullopt;
        if (literal(t, pos, ':')) {
            if (!digits(t, pos, 2, second, true))
                return std::nullopt;
            if (pos < t.size() && t[pos] == '.') {
                const std::size_t start = pos++;
                while (pos < t.size() && isDigit(t[pos]))
                    ++pos;
                if (pos == start + 1)
                    return std::nullopt;
                if (pos - start - 1 > MaxFractionDigits) {
                    if (why)
                        *why = "more than " + std::to_string(MaxFractionDigits) +
                               " digits after the seconds' point";
                    return std::nullopt;
                }
                fraction.assign(t.substr(start, pos - start));
            }
        }
        if (pos != t.size() || hour > 23 || minute > 59 || second > 59)
            return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok() || year < 1)
        return std::nullopt;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour,
                  minute, second);
    return std::string(buffer) + fraction;
}

std::string shortest(double value)
{
    char buffer[64];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

std::size_t characters(std::string_view utf8)
{
    std::size_t n = 0;
    for (const char c : utf8)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

bool breaksReply(std::string_view utf8)
{
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x20 || b == 0x7F || b == '|')
            return true;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (b == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) < 0xA0)
            return true;
    }
    return false;
}

std::string shown(std::string_view value)
{
    std::string out;
    std::size_t count = 0;
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if ((b & 0xC0) != 0x80 && ++count > 40) {
            out += "...";
            break;
        }
        if (b < 0x20 || b == 0x7F) {
            constexpr char hex[] = "0123456789ABCDEF";
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace lumbrio::fields
