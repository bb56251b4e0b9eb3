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

// What a number holding the other decimal separator can have meant, in this file's form:
// thousands (groups of three), or another locale's decimal separator (the only separator).
std::vector<std::string> readings(std::string_view text, char decimal)
{
    const std::string_view t = trimmed(text);
    const char other = decimal == '.' ? ',' : '.';
    const std::size_t others = static_cast<std::size_t>(std::count(t.begin(), t.end(), other));
    std::vector<std::string> out;
    if (others == 0)
        return out;

    // Thousands: a sign, a first group of one to three digits that is no zero, then groups of
    // exactly three, each after the other separator; then this file's decimals, if any.
    std::size_t pos = t.empty() || (t[0] != '-' && t[0] != '+') ? 0 : 1;
    std::string grouped(t.substr(0, pos));
    std::size_t group = 0;
    while (pos < t.size() && isDigit(t[pos])) {
        grouped += t[pos++];
        ++group;
    }
    bool thousands = group >= 1 && group <= 3 && t[pos - group] != '0';
    while (thousands && pos < t.size() && t[pos] == other) {
        ++pos;
        group = 0;
        while (pos < t.size() && isDigit(t[pos])) {
            grouped += t[pos++];
            ++group;
        }
        thousands = group == 3;
    }
    if (thousands && pos < t.size() && t[pos] == decimal) {
        grouped += t[pos++];
        while (pos < t.size() && isDigit(t[pos]))
            grouped += t[pos++];
    }
    if (thousands && pos == t.size() && plainNumber(grouped, decimal))
        out.push_back(grouped);

    // Another locale's decimal separator: the only separator of the text.
    if (others == 1 && t.find(decimal) == std::string_view::npos) {
        std::string replaced(t);
        std::replace(replaced.begin(), replaced.end(), other, decimal);
        if (plainNumber(replaced, decimal))
            out.push_back(replaced);
    }
    return out;
}

// Why a day written in a date's form is no day of the calendar; empty when it is one.
std::string notInCalendar(int year, int month, int day, bool iso)
{
    static constexpr const char *MonthNames[] = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};
    if (year < 1)
        return "no year " + std::to_string(year) + ": years go from 1";
    if (month < 1 || month > 12) {
        std::string why = "no month " + std::to_string(month) + ": months go from 1 to 12";
        // Month first, as some locales write it, where the text reads so.
        if (!iso && day >= 1 && day <= 12 && month >= 13 && month <= 31 &&
            notInCalendar(year, day, month, iso).empty()) {
            char instead[32];
            std::snprintf(instead, sizeof instead, "%02d/%02d/%04d", month, day, year);
            why += "; the day comes first: write " + std::string(instead);
        }
        return why;
    }
    const std::chrono::year_month_day_last last{std::chrono::year(year) /
                                                std::chrono::month(static_cast<unsigned>(month)) /
                                                std::chrono::last};
    const int days = static_cast<int>(static_cast<unsigned>(last.day()));
    if (day < 1)
        return "no day 0: days go from 1";
    if (day > days)
        return "no such day: " + std::string(MonthNames[month - 1]) + " " + std::to_string(year) +
               " has " + std::to_string(days) + " days";
    return {};
}

} // namespace

char separatorShown(std::string_view text)
{
    const bool point = text.find('.') != std::string_view::npos;
    const bool comma = text.find(',') != std::string_view::npos;
    return point && comma ? '*' : point ? '.' : comma ? ',' : 0;
}

std::optional<double> number(std::string_view text, char decimal, std::string *why,
                             const std::function<bool(double)> &acceptable)
{
    const std::string_view t = trimmed(text);
    if (std::optional<double> value = plainNumber(t, decimal))
        return value;
    if (!why)
        return std::nullopt;
    *why = "not a number";
    const std::vector<std::string> read = readings(t, decimal);
    if (read.empty())
        return std::nullopt;
    const char other = decimal == '.' ? ',' : '.';
    *why = std::string(other == '.' ? "the point" : "the comma") +
           " is not this file's decimal separator";
    std::vector<std::string> instead;
    for (const std::string &reading : read)
        if (!acceptable || acceptable(*plainNumber(reading, decimal)))
            instead.push_back(reading);
    if (!instead.empty())
        *why += "; write " + instead.front();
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
        if (pos != t.size())
            return std::nullopt;
    }
    // Written as a date: what is left is whether the calendar and the clock have it.
    if (const std::string missing = notInCalendar(year, month, day, iso); !missing.empty()) {
        if (why)
            *why = missing;
        return std::nullopt;
    }
    if (hour > 23 || minute > 59 || second > 59) {
        if (why)
            *why = hour > 23 ? "no hour " + std::to_string(hour) + ": hours go from 0 to 23"
                   : minute > 59
                       ? "no minute " + std::to_string(minute) + ": minutes go from 0 to 59"
                       : "no second " + std::to_string(second) + ": seconds go from 0 to 59";
        return std::nullopt;
    }
    char buffer[64];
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
