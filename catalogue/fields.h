#pragma once

// The values of a catalogue file's fields as lumbrio-db reads and writes them: numbers, item
// codes, dates and texts. Plain C++; never the C locale.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumbrio::fields {

/// Item codes have at most 15 digits: a longer one could be rounded onto a neighbour's code
/// where a code travels as a Double.
inline constexpr long long MaxItemCode = 999'999'999'999'999LL;

/// The text without the blanks and tabs around it.
std::string_view trimmed(std::string_view text);

/// A number: optional sign, digits with one decimal separator, optional exponent; blanks
/// around it are allowed. The separator is a point, or also a comma when decimalComma is set.
/// No thousands separators, no "inf" or "nan". Read exactly (the nearest double).
std::optional<double> number(std::string_view text, bool decimalComma);

/// An item code: digits only (blanks around them allowed), at most MaxItemCode.
std::optional<long long> itemCode(std::string_view text);

/// A whole number within [low, high], written as a number (see number()).
std::optional<long long> wholeNumber(std::string_view text, bool decimalComma, long long low,
                                     long long high);

/// A local date and time, YYYY-MM-DD[ HH:MM[:SS]] or DD/MM/YYYY[ HH:MM[:SS]] (seconds may
/// carry a fraction), in the store's text form 'YYYY-MM-DD HH:MM:SS'. Nothing when the text is
/// no such date or no day of the calendar.
std::optional<std::string> dateTime(std::string_view text);

/// The shortest text that reads back as the same double.
std::string shortest(double value);

/// The number of characters of UTF-8 text.
std::size_t characters(std::string_view utf8);

/// Whether UTF-8 text holds a control character (C0, DEL, C1) or a bar, which would break a
/// reply to a terminal.
bool breaksReply(std::string_view utf8);

/// A value as a message shows it: control characters as \xHH, cut after 40 characters.
std::string shown(std::string_view value);

} // namespace lumbrio::fields
