// libFuzzer target: a code area (a terminal's, or the web port's codigo) made into the scanned
// code the store is asked with, under label rules the input chooses, and the GS1 readers on the
// same bytes. The first byte chooses the keying, the amount's decimals, the decimal separator
// and how many layouts follow; each layout takes 12 bytes (the prefix's 2 digits, then 10 that
// spell its fields or, when those spell no usable layout, its shape); the rest is the area.
// Properties, not values: a key found is a whole number above 0 within 2^53, a GS1 key a GTIN
// whose check digit verifies, a scale label's check digits verify, and the same bytes always
// give the same code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/labels.h"
#include "protocol/protocol.h"
#include "protocol/regional.h"
#include "protocol/scannedcode.h"

namespace {

using namespace lumbrio;

constexpr long long ExactLimit = 9007199254740992LL; // 2^53
constexpr long long GtinLimit = 100000000000000LL;   // 10^14
constexpr std::size_t LayoutBytes = 12;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

std::string digitsOf(long long value, std::size_t width)
{
    std::string text(width, '0');
    for (std::size_t i = width; i-- > 0 && value > 0; value /= 10)
        text[i] = static_cast<char>('0' + value % 10);
    return text;
}

// A GS1 key: a GTIN-14 as a whole number whose check digit verifies.
void gtinKey(long long key)
{
    check(key > 0 && key < GtinLimit);
    const std::string gtin = digitsOf(key, 14);
    check(gs1CheckDigit(std::string_view(gtin).substr(0, 13)) == gtin[13] - '0');
}

void gs1Reading(const LabelReading &reading)
{
    gtinKey(reading.key);
    if (reading.weight)
        check(reading.weight->value >= 0 && reading.weight->value <= 999999 &&
              reading.weight->decimals >= 0 && reading.weight->decimals <= 5);
    if (reading.amount)
        check(reading.amount->value >= 0 && reading.amount->value < 1000000000000000LL &&
              reading.amount->decimals >= 0 && reading.amount->decimals <= 3);
}

// A layout from 12 bytes: their own spelling when it is usable, else a shape every store may
// have: item digits, and optionally one block of amount or weight digits with its check digit.
LabelLayout layoutOf(std::string_view bytes)
{
    LabelLayout layout;
    for (std::size_t i = 0; i < 2; ++i)
        layout.prefix += static_cast<char>('0' + static_cast<unsigned char>(bytes[i]) % 10);
    static constexpr char letters[] = "IPGVC";
    std::string spelled = layout.prefix;
    for (std::size_t i = 2; i < LayoutBytes; ++i)
        spelled += letters[static_cast<unsigned char>(bytes[i]) % 5];
    spelled += 'C';
    if (!layoutProblem(layout.prefix, spelled)) {
        layout.pattern = std::move(spelled);
        return layout;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const int kind = byte(2) % 3; // none, amount, weight
    const std::size_t measured = kind == 0 ? 0 : 1 + byte(3) % 6;
    const bool verified = (measured == 4 || measured == 5) && (byte(4) & 1) != 0;
    const std::size_t block = measured + (verified ? 1 : 0);
    const std::size_t at = byte(5) % (10 - block + 1);
    std::string fields(10, 'I');
    if (verified)
        fields[at] = 'V';
    fields.replace(at + (verified ? 1 : 0), measured, measured, kind == 1 ? 'P' : 'G');
    layout.pattern = layout.prefix + fields + 'C';
    // A layout of this shape is one the store may use.
    check(!layoutProblem(layout.prefix, layout.pattern));
    return layout;
}

// A scale label's reading: the code's check digit, and the price check digit where the layout
// has one, verify; the key is the item digits or the code with its measure as zeros.
void scaleReading(const std::string &text, const LabelReading &reading, const LabelRules &rules)
{
    const std::string digits = text.size() == 12 ? '0' + text : text;
    check(digits.size() == 13);
    check(gs1CheckDigit(std::string_view(digits).substr(0, 12)) == digits[12] - '0');
    const LabelLayout *layout = nullptr;
    for (const LabelLayout &l : rules.layouts)
        if (digits.starts_with(l.prefix)) {
            layout = &l;
            break;
        }
    check(layout != nullptr);
    std::string measure;
    int verifier = -1;
    for (std::size_t i = 2; i < 12; ++i) {
        const char field = layout->pattern[i];
        if (field == 'P' || field == 'G')
            measure += digits[i];
        else if (field == 'V')
            verifier = digits[i] - '0';
    }
    if (verifier >= 0)
        check(priceCheckDigit(measure) == verifier);
    check(reading.key > 0 && reading.key < 10000000000000LL);
    if (rules.keying != LabelKeying::Articulo) {
        const std::string keyed = digitsOf(reading.key, 13);
        for (std::size_t i = 2; i < 12; ++i)
            if (layout->pattern[i] != 'I')
                check(keyed[i] == '0');
        if (rules.keying == LabelKeying::Codigo)
            check(gs1CheckDigit(std::string_view(keyed).substr(0, 12)) == keyed[12] - '0');
        else
            check(keyed[12] == '0');
    }
    check(reading.weight.has_value() == (layout->pattern.find('G') != std::string::npos));
    check(reading.amount.has_value() == (layout->pattern.find('P') != std::string::npos));
    if (reading.weight)
        check(reading.weight->decimals == 3);
    if (reading.amount)
        check(reading.amount->decimals == rules.amountDecimals);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    if (input.empty())
        return 0;
    const auto choice = static_cast<unsigned char>(input.front());
    input.remove_prefix(1);
    static constexpr LabelKeying keyings[] = {LabelKeying::Articulo, LabelKeying::Codigo,
                                              LabelKeying::Ceros};
    LabelRules rules;
    rules.keying = keyings[choice % 3];
    rules.amountDecimals = choice / 3 % 5;
    RegionalSettings regional;
    if (choice / 15 % 2)
        regional.decimalSeparator = ',';
    for (int n = choice / 30 % 4; n > 0 && input.size() >= LayoutBytes; --n) {
        rules.layouts.push_back(layoutOf(input.substr(0, LayoutBytes)));
        input.remove_prefix(LayoutBytes);
    }
    const std::string_view area = input;

    const ScannedCode code = scanCode(area, regional, rules);
    check(scanCode(area, regional, rules) == code);
    check(code.text.size() <= kMaxCodeLength);
    for (const char c : code.text)
        check(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7F);
    if (code.itemKey)
        check(code.number && *code.itemKey != 0 && *code.itemKey <= ExactLimit &&
              *code.itemKey >= -ExactLimit);
    check(code.longForm.size() <= kMaxLongCode);
    if (!code.longForm.empty()) {
        // The whole area read as a GS1 form.
        check(code.label && code.longForm.size() > code.text.size());
        check(readGs1(code.longForm) == code.label);
        gs1Reading(*code.label);
    } else if (code.label) {
        check(code.label->key > 0 && code.label->key <= ExactLimit);
        if (const auto scale = readScaleLabel(code.text, rules)) {
            check(scale == code.label);
            scaleReading(code.text, *scale, rules);
        } else {
            check(readGs1(code.text) == code.label);
            gs1Reading(*code.label);
        }
    }

    // The GS1 readers on the bytes as they came.
    const std::optional<LabelReading> link = readDigitalLink(area);
    const std::optional<LabelReading> element = readElementString(area);
    if (link)
        gs1Reading(*link);
    if (element)
        gs1Reading(*element);
    check(readGs1(area) == (link ? link : element));
    return 0;
}
