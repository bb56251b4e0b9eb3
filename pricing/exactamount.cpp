#include "pricing/exactamount.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace lumbrio {
namespace {

// The decimals a figure may carry: enough for any price, weight, content or coin a store writes,
// and few enough that every power of ten of them fits a long long.
constexpr int MaxDecimals = 18;

std::optional<__int128> times(__int128 a, __int128 b)
{
    __int128 product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        return std::nullopt;
    return product;
}

std::optional<__int128> plus(__int128 a, __int128 b)
{
    __int128 sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return std::nullopt;
    return sum;
}

__int128 powerOfTen(int exponent)
{
    __int128 p = 1;
    for (int i = 0; i < exponent; ++i)
        p *= 10;
    return p;
}

// The greatest common divisor of a and b, 1 when both are 0 (so that dividing by it is safe).
__int128 greatestCommonDivisor(__int128 a, __int128 b)
{
    if (a < 0)
        a = -a;
    if (b < 0)
        b = -b;
    while (b != 0) {
        const __int128 r = a % b;
        a = b;
        b = r;
    }
    return a == 0 ? 1 : a;
}

std::optional<Decimal> toDecimal(__int128 value, int decimals)
{
    if (value > INT64_MAX || value < -INT64_MAX)
        return std::nullopt;
    return Decimal{static_cast<long long>(value), decimals};
}

} // namespace

std::optional<Decimal> shortestDecimal(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    if (value == 0)
        return Decimal{0, 0};
    // The shortest digits that read back as the double, as "d.ddde±x".
    char text[64];
    const auto [end, error] =
        std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    if (error != std::errc())
        return std::nullopt;
    const std::string_view written(text, static_cast<std::size_t>(end - text));
    const std::size_t e = written.find('e');
    long long digits = 0;
    int count = 0;
    for (const char c : written.substr(0, e)) {
        if (c >= '0' && c <= '9') {
            digits = digits * 10 + (c - '0');
            ++count;
        }
    }
    // The exponent's text is not followed by a NUL: read within what was written.
    std::string_view exponentText = written.substr(e + 1);
    if (!exponentText.empty() && exponentText.front() == '+')
        exponentText.remove_prefix(1);
    int exponent = 0;
    if (std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent)
            .ec != std::errc())
        return std::nullopt;
    // digits x 10^(exponent - count + 1)
    int decimals = count - 1 - exponent;
    if (decimals < -MaxDecimals || decimals > MaxDecimals)
        return std::nullopt;
    __int128 whole = digits;
    for (; decimals < 0; ++decimals)
        whole *= 10;
    return toDecimal(value < 0 ? -whole : whole, decimals);
}

ExactAmount exactAmount(Decimal d)
{
    // A Decimal of a negative number of decimals is a whole number times a power of ten.
    if (d.decimals < 0)
        return ExactAmount{static_cast<__int128>(d.value) * powerOfTen(-d.decimals), 1};
    return ExactAmount{d.value, powerOfTen(d.decimals)};
}

std::optional<ExactAmount> exactProduct(ExactAmount a, ExactAmount b)
{
    // Cross-reduced first, so that the figures stay as small as the result allows.
    const __int128 g1 = greatestCommonDivisor(a.numerator, b.denominator);
    const __int128 g2 = greatestCommonDivisor(b.numerator, a.denominator);
    const auto numerator = times(a.numerator / g1, b.numerator / g2);
    const auto denominator = times(a.denominator / g2, b.denominator / g1);
    if (!numerator || !denominator)
        return std::nullopt;
    return ExactAmount{*numerator, *denominator};
}

std::optional<ExactAmount> exactQuotient(ExactAmount a, ExactAmount b)
{
    if (b.numerator == 0)
        return std::nullopt;
    const ExactAmount inverse = b.numerator < 0 ? ExactAmount{-b.denominator, -b.numerator}
                                                : ExactAmount{b.denominator, b.numerator};
    return exactProduct(a, inverse);
}

std::optional<Decimal> roundToCoinExactly(ExactAmount amount, double coin, double threshold)
{
    const std::optional<Decimal> c = shortestDecimal(coin);
    const std::optional<Decimal> t = shortestDecimal(threshold);
    if (!c || !t || c->value == 0 || amount.denominator <= 0)
        return std::nullopt;
    const bool negative = amount.numerator < 0;
    const __int128 magnitude = negative ? -amount.numerator : amount.numerator;
    const __int128 d = amount.denominator;
    const __int128 coinScale = powerOfTen(c->decimals);

    // n = magnitude / coin, truncated toward zero (negative for a negative coin).
    const auto dividend = times(magnitude, coinScale);
    const auto divisor = times(d, c->value);
    if (!dividend || !divisor)
        return std::nullopt;
    const __int128 n = *dividend / *divisor;
    // What is left over the n coins, over the denominator d x 10^coin decimals.
    const auto coins = times(n * c->value, d);
    if (!coins)
        return std::nullopt;
    const __int128 left = *dividend - *coins;
    // left / (d x 10^cd) >= t.value / 10^td, both sides over positive denominators.
    const auto leftScaled = times(left, powerOfTen(t->decimals));
    const auto thresholdScaled = times(t->value, d);
    const auto thresholdOverCoin =
        thresholdScaled ? times(*thresholdScaled, coinScale) : std::optional<__int128>{};
    if (!leftScaled || !thresholdOverCoin)
        return std::nullopt;
    const bool reached = *leftScaled >= *thresholdOverCoin;
    const bool addCoin = threshold > 0 ? reached : !reached;
    const auto units = plus(n, addCoin ? 1 : 0);
    const auto value = units ? times(*units, c->value) : std::optional<__int128>{};
    if (!value)
        return std::nullopt;
    return toDecimal(negative ? -*value : *value, c->decimals);
}

std::optional<Decimal> roundToCentExactly(ExactAmount amount)
{
    if (amount.denominator <= 0)
        return std::nullopt;
    const bool negative = amount.numerator < 0;
    const __int128 magnitude = negative ? -amount.numerator : amount.numerator;
    // floor((2 x 100 x magnitude + d) / 2d): the nearest cent, a half going up.
    const auto twice = times(magnitude, 200);
    const auto doubled = times(amount.denominator, 2);
    const auto sum = twice ? plus(*twice, amount.denominator) : std::optional<__int128>{};
    if (!sum || !doubled)
        return std::nullopt;
    const __int128 cents = *sum / *doubled;
    return toDecimal(negative ? -cents : cents, 2);
}

} // namespace lumbrio
