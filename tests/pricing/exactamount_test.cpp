// Derived amounts worked in whole numbers: the decimals a store writes, exact products and
// quotients, and the rounding to the smallest coin and to the cent, against hand-worked cases.
#include "pricing/exactamount.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tests/support/printers.h"

namespace lumbrio {
namespace {

TEST(ShortestDecimal, IsWhatAPersonWrote)
{
    struct Case
    {
        double value;
        std::optional<Decimal> expected;
    };
    const Case cases[] = {
        {0.1, Decimal{1, 1}},
        {0.01, Decimal{1, 2}},
        {0.05, Decimal{5, 2}},
        {0.005, Decimal{5, 3}},
        {600, Decimal{600, 0}},
        {1e6, Decimal{1000000, 0}},
        {0.355, Decimal{355, 3}},
        {22.2134, Decimal{222134, 4}},
        {-0.01, Decimal{-1, 2}},
        {0, Decimal{0, 0}},
        {1e-12, Decimal{1, 12}},
        // Beyond 18 digits on either side of the point: no decimal of ours.
        {1e-19, std::nullopt},
        {1e19, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {std::nan(""), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(shortestDecimal(c.value), c.expected);
    }
}

ExactAmount times(Decimal a, Decimal b)
{
    return exactProduct(exactAmount(a), exactAmount(b)).value();
}

ExactAmount over(Decimal a, Decimal b)
{
    return exactQuotient(exactAmount(a), exactAmount(b)).value();
}

// The nearest coin, half a coin going up, worked exactly: the cases where the tiers' rounding in
// binary goes the other way (0.025 gives 0.02 there, 12.375 with a coin of 0.05 gives 12.35)
// come out as a customer's sum does.
TEST(RoundToCoinExactly, HalfACoinGoesUp)
{
    struct Case
    {
        const char *name;
        ExactAmount amount;
        double coin;
        double threshold;
        std::optional<Decimal> expected;
    };
    const Case cases[] = {
        {"10.01 x 0.500 kg = 5.005", times({1001, 2}, {500, 3}), 0.01, 0.005, Decimal{501, 2}},
        {"0.10 x 0.250 kg = 0.025", times({10, 2}, {250, 3}), 0.01, 0.005, Decimal{3, 2}},
        {"22.21 x 0.2501 kg = 5.554721", times({2221, 2}, {2501, 4}), 0.01, 0.005, Decimal{555, 2}},
        {"whole cents stay", times({1235, 2}, {1, 0}), 0.01, 0.005, Decimal{1235, 2}},
        {"0.05: 12.37 short of half", times({1237, 2}, {1, 0}), 0.05, 0.025, Decimal{1235, 2}},
        {"0.05: 12.375 is half", times({1250, 2}, {990, 3}), 0.05, 0.025, Decimal{1240, 2}},
        {"0.05: 12.38", times({1238, 2}, {1, 0}), 0.05, 0.025, Decimal{1240, 2}},
        // 3.3333...: the leftover 0.0333 over 3.30 reaches half of 0.05.
        {"a third", over({100, 2}, {3, 1}), 0.05, 0.025, Decimal{335, 2}},
        {"a coin of 1", over({2550, 2}, {2, 0}), 1, 0.5, Decimal{13, 0}},
        {"negative", times({-1001, 2}, {500, 3}), 0.01, 0.005, Decimal{-501, 2}},
        // Threshold 0: every leftover keeps its whole coins (cut down to the coin).
        {"threshold 0", times({1234, 2}, {1999, 3}), 0.01, 0, Decimal{2466, 2}},
        // A threshold equal to the coin: only a whole number of coins keeps its value.
        {"threshold of a coin", times({1235, 2}, {1, 0}), 0.01, 0.01, Decimal{1235, 2}},
        {"threshold of a coin, cut", times({12349, 3}, {1, 0}), 0.01, 0.01, Decimal{1234, 2}},
        // A negative coin: n negative, one coin more lowers the result.
        {"negative coin", times({12345, 3}, {1, 0}), -0.01, 0.005, Decimal{1233, 2}},
        {"coin 0.005", times({12347, 3}, {1, 0}), 0.005, 0.0025, Decimal{12345, 3}},
        {"zero coin", times({1, 0}, {1, 0}), 0, 0.005, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(roundToCoinExactly(c.amount, c.coin, c.threshold), c.expected);
    }
}

TEST(RoundToCentExactly, HalfACentGoesAwayFromZero)
{
    EXPECT_EQ(roundToCentExactly(times({2221, 2}, {4000, 3})), (Decimal{8884, 2}));
    EXPECT_EQ(roundToCentExactly(times({1001, 2}, {500, 3})), (Decimal{501, 2}));
    EXPECT_EQ(roundToCentExactly(times({-1001, 2}, {500, 3})), (Decimal{-501, 2}));
    EXPECT_EQ(roundToCentExactly(over({667, 2}, {2, 0})), (Decimal{334, 2}));
    EXPECT_EQ(roundToCentExactly(over({2221, 2}, {3, 1})), (Decimal{7403, 2}));
    EXPECT_EQ(roundToCentExactly(times({4, 3}, {1, 0})), (Decimal{0, 2}));
}

TEST(ExactAmounts, RefuseWhatDoesNotFitOrDividesByZero)
{
    EXPECT_FALSE(exactQuotient(exactAmount({100, 2}), exactAmount({0, 3})));
    // Nine figures of 10^18 multiply past what 128 bits hold.
    std::optional<ExactAmount> big = exactAmount({999999999999999999, 0});
    for (int i = 0; i < 3 && big; ++i)
        big = exactProduct(*big, exactAmount({999999999999999999, 0}));
    EXPECT_FALSE(big);
    // A quotient keeps its sign in the numerator.
    const ExactAmount q = over({100, 2}, {-4, 0});
    EXPECT_EQ(roundToCentExactly(q), (Decimal{-25, 2}));
}

} // namespace
} // namespace lumbrio
