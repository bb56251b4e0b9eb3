// The budget of the HTTP ports' bodies: a body counts once however many hold it, room is taken
// before bytes exist and given back when the last hold goes, a share stays free for pages, and
// what a cache keeps gives way when room is short.
#include "net/bodybudget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace lumbrio {
namespace {

std::shared_ptr<const std::string> bytes(std::size_t size)
{
    return std::make_shared<const std::string>(size, 'x');
}

TEST(BodyBudget, ABodyCountsOnceHoweverManyHoldIt)
{
    BodyBudget budget(1000);
    const auto page = bytes(400);
    std::vector<BodyBudget::Hold> holds;
    for (int i = 0; i < 100; ++i) {
        std::optional<BodyBudget::Hold> hold = budget.hold(page);
        ASSERT_TRUE(hold);
        holds.push_back(std::move(*hold));
    }
    EXPECT_EQ(budget.used(), 400u);
    EXPECT_TRUE(budget.hold(bytes(600)));
    EXPECT_EQ(budget.used(), 400u) << "a hold given up at once gives its room back";
    std::optional<BodyBudget::Hold> other = budget.hold(bytes(600));
    ASSERT_TRUE(other);
    EXPECT_EQ(budget.used(), 1000u);
    EXPECT_FALSE(budget.hold(bytes(1)));
    EXPECT_TRUE(budget.hold(page)) << "held already: no more room needed";
    holds.resize(1);
    EXPECT_EQ(budget.used(), 1000u);
    holds.clear();
    EXPECT_EQ(budget.used(), 600u);
    other.reset();
    EXPECT_EQ(budget.used(), 0u);
}

TEST(BodyBudget, RoomIsReservedBeforeTheBytesComeAndSomeKeptFree)
{
    BodyBudget budget(1000);
    std::optional<BodyBudget::Hold> room = budget.reserve(800, 100);
    ASSERT_TRUE(room);
    EXPECT_EQ(room->reserved(), 800u);
    EXPECT_EQ(budget.used(), 800u);
    EXPECT_FALSE(budget.reserve(200, 100)) << "100 are kept free";
    EXPECT_TRUE(budget.reserve(200)) << "within the bound itself";
    // The bytes that came take the reservation's room, fewer or more.
    BodyBudget::Hold held = budget.fill(std::move(*room), bytes(300));
    EXPECT_EQ(budget.used(), 300u);
    EXPECT_EQ(held.bytes()->size(), 300u);
    std::optional<BodyBudget::Hold> small = budget.reserve(100);
    ASSERT_TRUE(small);
    BodyBudget::Hold grown = budget.fill(std::move(*small), bytes(900));
    EXPECT_EQ(budget.used(), 1200u) << "bytes that are here count, whatever the bound";
    grown.reset();
    held.reset();
    EXPECT_EQ(budget.used(), 0u);
}

TEST(BodyBudget, WhatACacheKeepsGivesWayAndRefusalsAreCounted)
{
    BodyBudget budget(1000);
    std::vector<BodyBudget::Hold> cache;
    budget.shed = [&] {
        if (cache.empty())
            return false;
        cache.erase(cache.begin());
        return true;
    };
    for (int i = 0; i < 4; ++i)
        cache.push_back(std::move(*budget.hold(bytes(250))));
    EXPECT_EQ(budget.used(), 1000u);
    std::optional<BodyBudget::Hold> page = budget.hold(bytes(300));
    ASSERT_TRUE(page);
    EXPECT_EQ(cache.size(), 2u) << "the two kept longest went";
    EXPECT_EQ(budget.used(), 800u);
    EXPECT_FALSE(budget.hold(bytes(1200)));
    EXPECT_TRUE(cache.empty());
    EXPECT_EQ(budget.refusals(), 0u);
    budget.countRefusal();
    EXPECT_EQ(budget.refusals(), 1u);
}

} // namespace
} // namespace lumbrio
