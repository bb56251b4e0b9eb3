#pragma once

// Plain text as every layer reads it: blanks around a text and ASCII case. Plain C++; nothing
// here follows the C library's locale.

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

} // namespace lumbrio
