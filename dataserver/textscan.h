#pragma once

// Small steps for reading fixed text forms (dates and times) one piece at a time: each reads at
// pos and moves pos past what it read.

#include <cstddef>
#include <string_view>

namespace lumbrio::textscan {

inline bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

/// Digits of a run that make up its value: nine never overflow an int. A run may be longer
/// (the fraction of a second that another program wrote); its later digits are read past.
inline constexpr std::size_t MaxValueDigits = 9;

/// Reads exactly count digits (or 1 to count when exact is false); value is the number their
/// first MaxValueDigits digits make.
inline bool digits(std::string_view text, std::size_t &pos, std::size_t count, int &value,
                   bool exact = true)
{
    std::size_t n = 0;
    value = 0;
    while (n < count && pos < text.size() && isDigit(text[pos])) {
        if (n < MaxValueDigits)
            value = value * 10 + (text[pos] - '0');
        ++pos;
        ++n;
    }
    return exact ? n == count : n > 0;
}

/// Reads the character c.
inline bool literal(std::string_view text, std::size_t &pos, char c)
{
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

} // namespace lumbrio::textscan
