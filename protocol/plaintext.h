#pragma once

// Plain text as every layer reads it: blanks around a text, ASCII case, and numbers written
// with a given decimal separator. Plain C++; nothing here follows the C library's locale.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumbrio {

/// The blanks most texts lose at their ends: the space and the tab.
inline constexpr std::string_view kSpaceAndTab = " \t";

/// The text without the characters of blanks at its start and at its end.
std::string_view trimmed(std::string_view text, std::string_view blanks = kSpaceAndTab);
/// The text without the characters of blanks at its end.
std::string_view trimmedEnd(std::string_view text, std::string_view blanks = kSpaceAndTab);

/// The text with A to Z made a to z; every other byte stays as it is.
std::string lowerAscii(std::string_view text);
/// Whether two texts are the same but for the case of the letters A to Z.
bool equalIgnoringAsciiCase(std::string_view a, std::string_view b);

/// What a decimal number may look like besides the one form every reader takes: an optional
/// sign, digits with at most one decimal separator, optionally an exponent ("E" or "e", an
/// optional sign, digits). The defaults are the strict form: Conf.ini's amounts and the
/// catalogue's numbers.
struct DecimalRules
{
    /// The characters allowed around the number.
    std::string_view blanks = kSpaceAndTab;
    /// A separator without any digit ("." or "-,") reads as 0.
    bool bareSeparator = false;
    /// An exponent letter without digits ("1E") reads as the exponent 0.
    bool bareExponent = false;
    /// A value below the range of double reads as 0 (with its sign); otherwise it is nothing.
    bool underflowToZero = false;
};

/// A decimal number written with separator, read exactly (the nearest double). Nothing when the
/// text does not read so under rules, or when the value is beyond the range of double. "inf",
/// "nan", hexadecimal and group separators are never numbers.
std::optional<double> readDecimal(std::string_view text, char separator,
                                  const DecimalRules &rules = {});

/// Which forms a whole number may be written in.
enum class WholeForms
{
    DecimalOrHex, ///< decimal digits, or a hexadecimal number introduced by "$" or "0x"
    Decimal,      ///< decimal digits only
};

/// A 32-bit signed whole number: an optional sign, then digits in one of forms. Nothing for
/// anything else (blanks included), or for a value outside the 32-bit range.
std::optional<std::int32_t> readWholeNumber(std::string_view text,
                                            WholeForms forms = WholeForms::DecimalOrHex);

/// A TCP port: a whole number, as readWholeNumber() reads one, from 1 to 65535.
std::optional<std::uint16_t> readPort(std::string_view text,
                                      WholeForms forms = WholeForms::DecimalOrHex);

} // namespace lumbrio
