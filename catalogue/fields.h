#pragma once

// The values of a catalogue file's fields as lumbrio-db reads and writes them: numbers, item
// codes, dates and texts. Plain C++; never the C locale.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumbrio::fields {

/// Item codes have at most 15 digits: a longer one could be rounded onto a neighbour's code
/// where a code travels as a Double.
inline constexpr long long MaxItemCode = 999'999'999'999'999LL;

/// A number: optional sign, digits with at most one decimal separator, optional exponent;
/// blanks around it are allowed. decimal is the file's separator, '.' or ','; the other one is
/// refused, as thousands separators are, and why then says so, with what to write instead
/// where a reading of the text gives it and acceptable takes it: the digits without the other
/// separator where it separates groups of three digits as thousands do (1.299 and 1.234,50
/// with the comma as decimal separator; not 129,90 with the point), and the number with this
/// file's separator instead where it is the only separator in the text (129.90). No "inf" or
/// "nan". Read exactly (the nearest double).
std::optional<double> number(std::string_view text, char decimal, std::string *why = nullptr,
                             const std::function<bool(double)> &acceptable = nullptr);

/// The decimal separator a number's text shows: '.' or ',' when it holds only points or only
/// commas, 0 when it holds neither, and '*' when it holds both.
char separatorShown(std::string_view text);

/// An item code: digits only (blanks around them allowed), at most MaxItemCode.
std::optional<long long> itemCode(std::string_view text);

/// Digits a time's seconds may carry after the point (microseconds).
inline constexpr std::size_t MaxFractionDigits = 6;

/// A local date and time, YYYY-MM-DD[ HH:MM[:SS]] or DD/MM/YYYY[ HH:MM[:SS]] (seconds may
/// carry a fraction of up to MaxFractionDigits digits), in the store's text form
/// 'YYYY-MM-DD HH:MM:SS'. Nothing when the text is not written so, or names a day or a time
/// that does not exist (31/02/2026, 24:00); why then says which for a day or time that does
/// not exist and for a fraction too long, and stays empty for a text not written so.
std::optional<std::string> dateTime(std::string_view text, std::string *why = nullptr);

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
