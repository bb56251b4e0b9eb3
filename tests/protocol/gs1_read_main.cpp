// Reads GS1 codes, one a line on standard input, and writes what the server reads of each, one
// line each: "none" when it is no GS1 form it knows, else the GTIN as 14 digits, the weight in
// kg and the amount, each as its decimal text or "-" when the code carries none.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "protocol/labels.h"

namespace {

std::string decimalText(const std::optional<lumbrio::Decimal> &d)
{
    if (!d)
        return "-";
    std::string digits = std::to_string(d->value);
    if (d->decimals == 0)
        return digits;
    if (digits.size() <= static_cast<std::size_t>(d->decimals))
        digits.insert(0, static_cast<std::size_t>(d->decimals) + 1 - digits.size(), '0');
    digits.insert(digits.size() - static_cast<std::size_t>(d->decimals), 1, '.');
    return digits;
}

} // namespace

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::optional<lumbrio::LabelReading> r = lumbrio::readGs1(line);
        if (!r) {
            std::cout << "none\n";
            continue;
        }
        char gtin[32];
        std::snprintf(gtin, sizeof gtin, "%014lld", r->key);
        std::cout << gtin << ' ' << decimalText(r->weight) << ' ' << decimalText(r->amount) << '\n';
    }
    return 0;
}
