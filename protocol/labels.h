#pragma once

// The codes stores print besides an item's plain code: the variable-measure labels of the
// store's own scales, GS1 element strings (DataBar, GS1-128, DataMatrix, QR) and GS1 Digital
// Link addresses. Each names an item by a key and may carry the package's weight or amount.
// Plain C++ over the scanned bytes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pricing/exactamount.h"

namespace lumbrio {

/// The item a label names, by the whole number the store keys it under, and what the label
/// carries besides: the package's net weight in kilograms, the amount printed on it, or
/// neither.
struct LabelReading
{
    long long key = 0;
    std::optional<Decimal> weight;
    std::optional<Decimal> amount;

    bool operator==(const LabelReading &) const = default;
};

/// The GS1 check digit of digits (the code without its last digit): weights 3 and 1 from the
/// right, the complement of the sum to a multiple of 10. Nothing for a non-digit.
std::optional<int> gs1CheckDigit(std::string_view digits);
/// The check digit of a 4- or 5-digit price or weight on a variable-measure label (GS1's price
/// verifier digit). Nothing for any other length or a non-digit.
std::optional<int> priceCheckDigit(std::string_view digits);

/// A GS1 element string: an optional symbology identifier ("]" and two characters), then AI 01
/// and a GTIN-14 whose check digit verifies, with or without parentheses around the AIs. A net
/// weight in kg (AI 3100 to 3105) and an amount (AI 3920 to 3923) among the elements are read;
/// every other AI is passed over. Without parentheses the elements are split by GS1's rules: the
/// AI's length by its first two digits, the data of an AI of predefined length by that length,
/// any other data up to a group separator (byte 0x1D) or the end. Where the rules cannot split
/// the rest (no AI GS1 defines, a field cut short), the reading keeps what came before.
/// The key is the GTIN as a whole number, so an EAN-13 or UPC-A item is found under its own code.
std::optional<LabelReading> readElementString(std::string_view code);

/// A GS1 Digital Link: an optional symbology identifier, http:// or https://, any host, a path that
/// holds /01/ or /gtin/ and 8 to 14 digits (padded to 14, the check digit verified); weight and
/// amount AIs in the path (as /3103/000750) or the query (as 3103=000750) are read as for element
/// strings, other AIs and keys are passed over, and the fragment (#...) is not read.
std::optional<LabelReading> readDigitalLink(std::string_view code);

/// Either GS1 form.
std::optional<LabelReading> readGs1(std::string_view code);

/// How a store's scales lay out their labels: for codes that begin with a prefix of 2 digits, 13
/// characters: the prefix's digits, then I (item digits), P (amount digits), G (weight digits in
/// grams), V (the check digit of the P or G digits) and C (the code's check digit, last).
struct LabelLayout
{
    std::string prefix;
    std::string pattern;
};

/// How the store keys an item sold by such labels: by the I digits as a whole number
/// (Articulo), by the 13 digits with every P, G and V digit as 0 and the check digit computed
/// again (Codigo), or with those digits and the check digit as 0 (Ceros).
enum class LabelKeying
{
    Articulo,
    Codigo,
    Ceros,
};

struct LabelRules
{
    std::vector<LabelLayout> layouts;
    LabelKeying keying = LabelKeying::Articulo;
    int amountDecimals = 2; ///< decimals of the P digits
};

/// Why a layout cannot be used, or nothing when it can: 13 characters, the prefix's 2 digits
/// first, then only I, P, G, V and C, C last and only there, not P and G together, at least one
/// I digit, and a V only with 4 or 5 P or G digits.
std::optional<std::string> layoutProblem(std::string_view prefix, std::string_view pattern);

/// A variable-measure label: 13 digits (a UPC-A of 12 digits is read with a leading 0) whose
/// first 2 digits have a layout, whose check digit and price check digit (when the layout has
/// one) verify. Nothing otherwise.
std::optional<LabelReading> readScaleLabel(std::string_view code, const LabelRules &rules);

/// A scale label first, then the GS1 forms.
std::optional<LabelReading> readLabel(std::string_view code, const LabelRules &rules);

} // namespace lumbrio
