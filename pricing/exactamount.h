#pragma once

// Amounts a customer works out from what the screen shows: a label's amount (the price per kg
// times the weight), the price per kilogram or litre, a tier's price of one unit. They start
// from prices as shown, decimals that are exact, and are worked in whole numbers, so that they
// come out as the customer's own sum does, to the last coin. Plain C++.

#include <cstdint>
#include <optional>

namespace lumbrio {

/// A decimal quantity held exactly: value units of 10^-decimals (0.750 is 750 with 3 decimals).
struct Decimal
{
    long long value = 0;
    int decimals = 0;

    bool operator==(const Decimal &) const = default;
};

/// The shortest decimal that reads back as the double (0.1 is 1 with 1 decimal, 600 is 600 with
/// none): what a person wrote for a store's setting or column. Nothing for inf, NaN, or a value
/// that needs more than 18 digits before or after the point.
std::optional<Decimal> shortestDecimal(double value);

/// A figure derived from decimals, held exactly as numerator / denominator (the denominator
/// above 0).
struct ExactAmount
{
    __int128 numerator = 0;
    __int128 denominator = 1;
};

/// The decimal as an exact amount (its decimals from -18 to 18, as every figure here has).
ExactAmount exactAmount(Decimal d);
/// a x b, exactly; nothing when it does not fit.
std::optional<ExactAmount> exactProduct(ExactAmount a, ExactAmount b);
/// a / b, exactly; nothing for b = 0 or when it does not fit.
std::optional<ExactAmount> exactQuotient(ExactAmount a, ExactAmount b);

/// The amount rounded to the smallest coin with the tiers' settings, worked exactly: n whole
/// coins (the amount over the coin, truncated toward zero), and one coin more when what is left
/// reaches the threshold (for a threshold of 0 or below: when it falls short of it); the sign of
/// the amount is kept. With the usual settings (a coin of 0.01 and a threshold of 0.005) that is
/// the nearest cent, half a cent going up: 5.005 gives 5.01. The result has the coin's decimals.
/// Nothing for a zero coin, a coin or threshold that is not a short decimal, or a figure that
/// does not fit.
std::optional<Decimal> roundToCoinExactly(ExactAmount amount, double coin, double threshold);

/// The amount to the cent, half a cent going away from zero: how the price form writes a price
/// that is not rounded to a coin (net prices). Nothing when it does not fit.
std::optional<Decimal> roundToCentExactly(ExactAmount amount);

} // namespace lumbrio
