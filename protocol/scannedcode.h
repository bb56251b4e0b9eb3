#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/labels.h"
#include "protocol/regional.h"

namespace lumbrio {

/// A scanned code in the one shape it has from where it arrives (a terminal's request, the web
/// port's codigo) to the store's statement: the code as scanned and the keys the store is asked
/// under. Made once, by scanCode(), and carried unchanged.
struct ScannedCode
{
    /// The code as scanned: at most 20 bytes in 0x20..0x7F; an alternate code is looked up
    /// under this text.
    std::string text;
    /// The item code the text names as a number: a whole number other than 0 within the exact
    /// range of a Double (2^53). Nothing for a text that reads as no number, as a fraction, as 0
    /// or as a number beyond that range: such a code names no item by itself.
    std::optional<long long> itemKey;
    /// Whether the text reads as a number at all.
    bool number = false;
    /// A label the code also is (a scale's label, a GS1 element string or Digital Link): the
    /// item is looked up under its key when the code as scanned names none.
    std::optional<LabelReading> label;
    /// A GS1 form longer than text: the code as scanned, for the report of codes not found.
    std::string longForm;

    /// The multiplier an item named by its own code is priced with: 1, or -1 when the text is
    /// no number.
    double multiplier() const { return number ? 1.0 : -1.0; }

    bool operator==(const ScannedCode &) const = default;
};

/// Most bytes of a code area read as a GS1 form (a Digital Link or a 2D code's element string).
inline constexpr std::size_t kMaxLongCode = 512;

/// The code of a code area (what follows the first bar of a terminal's request, or the web
/// port's codigo): its first 20 bytes in 0x20..0x7F as text, read as a number with the regional
/// decimal separator; and the label it is: the whole area as a GS1 form when it is longer than
/// the text (of at most 512 bytes in 0x20..0x7F and the group separator 0x1D; a longer one is
/// never read whole), else the text, by the store's layouts or as a GS1 form.
ScannedCode scanCode(std::string_view area, const RegionalSettings &regional,
                     const LabelRules &labels = LabelRules{});

} // namespace lumbrio
