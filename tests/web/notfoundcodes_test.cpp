// The record of the codes the store does not know: counts, times and the bound.
#include "web/notfoundcodes.h"

#include <gtest/gtest.h>

namespace lumbrio {
namespace {

using Clock = NotFoundCodes::Clock;

Clock::time_point at(int second)
{
    return Clock::time_point() + std::chrono::hours(24 * 365 * 56) + std::chrono::seconds(second);
}

std::vector<std::string> codesOf(const std::vector<NotFoundCodes::Entry> &entries)
{
    std::vector<std::string> codes;
    for (const NotFoundCodes::Entry &e : entries)
        codes.push_back(e.codigo);
    return codes;
}

TEST(NotFoundCodes, TwoAsksOfOneCodeCountTwiceWithTheirFirstAndLastTime)
{
    NotFoundCodes codes;
    codes.add("7501234", at(10));
    codes.add("7501234", at(25));
    ASSERT_EQ(codes.size(), 1u);
    const NotFoundCodes::Entry e = codes.all().front();
    EXPECT_EQ(e.codigo, "7501234");
    EXPECT_EQ(e.veces, 2u);
    EXPECT_EQ(e.primera, at(10));
    EXPECT_EQ(e.ultima, at(25));
}

TEST(NotFoundCodes, MostAskedComeFirstAndTiesShowTheLatestFirst)
{
    NotFoundCodes codes;
    const std::pair<const char *, int> asks[] = {{"A", 1}, {"B", 2}, {"C", 3}, {"B", 4},
                                                 {"C", 5}, {"C", 6}, {"D", 7}};
    for (const auto &[code, second] : asks)
        codes.add(code, at(second));
    EXPECT_EQ(codesOf(codes.all()), (std::vector<std::string>{"C", "B", "D", "A"}));
    EXPECT_EQ(codesOf(codes.top(2)), (std::vector<std::string>{"C", "B"}));
    EXPECT_EQ(codes.top(50).size(), 4u);
}

TEST(NotFoundCodes, TenThousandCodesAreKeptAndTheLeastAskedGoes)
{
    NotFoundCodes codes;
    ASSERT_EQ(codes.capacity(), 10000u);
    codes.add("FRECUENTE", at(0));
    codes.add("FRECUENTE", at(1));
    for (int i = 0; i < 10000; ++i)
        codes.add("X" + std::to_string(i), at(2 + i));
    EXPECT_EQ(codes.size(), 10000u);
    // The one asked twice stays; of the codes asked once, the oldest went.
    const std::vector<NotFoundCodes::Entry> all = codes.all();
    EXPECT_EQ(all.front().codigo, "FRECUENTE");
    EXPECT_EQ(all.front().veces, 2u);
    EXPECT_EQ(all.back().codigo, "X1");
    for (int i = 0; i < 5000; ++i)
        codes.add("Y" + std::to_string(i), at(20000 + i));
    EXPECT_EQ(codes.size(), 10000u);
    EXPECT_EQ(codes.all().front().codigo, "FRECUENTE");
    EXPECT_EQ(codes.all().back().codigo, "X5001");
}

} // namespace
} // namespace lumbrio
