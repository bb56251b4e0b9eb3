// The ring of one sample a minute, on times the test makes up.
#include "web/minutehistory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace lumbrio {
namespace {

using namespace std::chrono_literals;
using Clock = MinuteHistory::Clock;
using Minute = MinuteHistory::Minute;
using Sample = MinuteHistory::Sample;

// 2026-12-13 10:00:00 UTC, on a minute boundary.
const Clock::time_point T0 = Clock::time_point{} + 1'781'344'800s;
const Minute M0 = MinuteHistory::minuteOf(T0);

TEST(MinuteHistory, StartsWithTheMinuteOfStartQuiet)
{
    const MinuteHistory history(T0 + 42s);
    const std::vector<Sample> samples = history.samples(T0 + 50s);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].minute, M0);
    EXPECT_EQ(samples[0].requests(), 0u);
    EXPECT_FALSE(samples[0].p50.has_value());
    EXPECT_FALSE(samples[0].p99.has_value());
    EXPECT_EQ(samples[0].terminals, 0u);
    EXPECT_FALSE(samples[0].storeDown);
}

// Events at the last millisecond of a minute count in it; the next millisecond begins the
// next sample. Minutes without events in between are samples with no requests.
TEST(MinuteHistory, MinuteBoundariesAndQuietMinutes)
{
    MinuteHistory history(T0);
    history.requestFinished(RequestResult::Found, 0.001, T0);
    history.requestFinished(RequestResult::NotFound, 0.001, T0 + 59999ms);
    history.requestFinished(RequestResult::Dropped, 0.5, T0 + 60s);
    history.requestFinished(RequestResult::Found, 0.002, T0 + 3min + 1s);

    const std::vector<Sample> samples = history.samples(T0 + 3min + 2s);
    ASSERT_EQ(samples.size(), 4u);
    struct Expected
    {
        std::uint64_t found, notFound, dropped;
    };
    const Expected expected[] = {{1, 1, 0}, {0, 0, 1}, {0, 0, 0}, {1, 0, 0}};
    for (std::size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(samples[i].minute, M0 + std::chrono::minutes(i));
        EXPECT_EQ(samples[i].found, expected[i].found);
        EXPECT_EQ(samples[i].notFound, expected[i].notFound);
        EXPECT_EQ(samples[i].dropped, expected[i].dropped);
        EXPECT_EQ(samples[i].p99.has_value(), samples[i].requests() > 0);
    }
    EXPECT_EQ(samples[1].p99, 0.5);

    // Reading later shows the minutes since as quiet, and does not change the ring.
    const std::vector<Sample> later = history.samples(T0 + 6min);
    ASSERT_EQ(later.size(), 7u);
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), later.begin()));
    for (std::size_t i = 4; i < later.size(); ++i) {
        EXPECT_EQ(later[i].minute, M0 + std::chrono::minutes(i));
        EXPECT_EQ(later[i].requests(), 0u);
        EXPECT_FALSE(later[i].p99.has_value());
    }
    EXPECT_EQ(history.samples(T0 + 3min + 2s), samples);
}

// Minute i gets i + 1 requests. Over 1 500 minutes the ring keeps the last 1 440, the oldest
// first, each with its own count.
TEST(MinuteHistory, KeepsTheLast1440MinutesAndDropsTheOldest)
{
    MinuteHistory history(T0);
    ASSERT_EQ(history.capacity(), 1440u);
    constexpr int Minutes = 1500;
    for (int i = 0; i < Minutes; ++i)
        for (int r = 0; r <= i; r += 50) // a few events a minute, with the count below
            history.requestFinished(RequestResult::Found, 0.001, T0 + std::chrono::minutes(i));
    const std::vector<Sample> samples =
        history.samples(T0 + std::chrono::minutes(Minutes - 1) + 30s);
    ASSERT_EQ(samples.size(), 1440u);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        const int minute = Minutes - 1440 + static_cast<int>(k);
        ASSERT_EQ(samples[k].minute, M0 + std::chrono::minutes(minute)) << k;
        ASSERT_EQ(samples[k].found, static_cast<std::uint64_t>(minute / 50 + 1)) << k;
    }
}

// A gap longer than the ring leaves only quiet samples, the last being now's minute; the
// terminals connected and a lost store carry over.
TEST(MinuteHistory, AGapLongerThanTheRingLeavesQuietSamplesThatCarryTheState)
{
    MinuteHistory history(T0, 10);
    history.terminalsConnected(3, T0 + 1s);
    history.storeState(false, T0 + 2s);
    history.requestFinished(RequestResult::Dropped, 2.0, T0 + 3s);
    const auto expectQuiet = [](const std::vector<Sample> &samples, Clock::time_point now) {
        ASSERT_EQ(samples.size(), 10u);
        EXPECT_EQ(samples.back().minute, MinuteHistory::minuteOf(now));
        for (std::size_t k = 0; k < samples.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(samples[k].requests(), 0u);
            EXPECT_EQ(samples[k].terminals, 3u);
            EXPECT_TRUE(samples[k].storeDown);
            EXPECT_FALSE(samples[k].p99.has_value());
            if (k > 0) {
                EXPECT_EQ(samples[k].minute - samples[k - 1].minute, 1min);
            }
        }
    };
    expectQuiet(history.samples(T0 + 72h), T0 + 72h); // read only
    history.terminalsConnected(3, T0 + 72h + 5min);   // the ring moves on
    expectQuiet(history.samples(T0 + 72h + 5min), T0 + 72h + 5min);
}

// The terminals of a sample are the most connected at once in its minute; the store counts as
// lost in every minute it was lost at some moment.
TEST(MinuteHistory, TerminalsPeakAndStoreOutagesPerMinute)
{
    MinuteHistory history(T0);
    history.terminalsConnected(5, T0 + 10s);
    history.terminalsConnected(2, T0 + 20s);
    history.storeState(false, T0 + 30s);
    history.storeState(true, T0 + 40s); // minute 0: peak 5, lost for 10 s
    history.storeState(false, T0 + 2min + 50s);
    history.terminalsConnected(7, T0 + 3min + 10s);
    history.terminalsConnected(0, T0 + 3min + 11s);
    history.storeState(true, T0 + 4min + 1s); // lost from minute 2 into minute 4

    const std::vector<Sample> samples = history.samples(T0 + 5min);
    struct Expected
    {
        std::size_t terminals;
        bool storeDown;
    };
    const Expected expected[] = {{5, true}, {2, false}, {2, true},
                                 {7, true}, {0, true},  {0, false}};
    ASSERT_EQ(samples.size(), std::size(expected));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(samples[i].terminals, expected[i].terminals);
        EXPECT_EQ(samples[i].storeDown, expected[i].storeDown);
    }
}

// The median and 99th percentile by nearest rank, at most 5 % above the true value and never
// above the longest duration of the minute.
TEST(MinuteHistory, PercentilesOfTheMinute)
{
    struct Case
    {
        const char *name;
        std::vector<double> durations;
        double p50;
        double p99;
    };
    std::vector<double> oneToHundredMs;
    for (int i = 1; i <= 100; ++i)
        oneToHundredMs.push_back(i / 1000.0);
    std::vector<double> twoSlow(98, 0.001);
    twoSlow.insert(twoSlow.end(), {0.5, 0.5});
    std::vector<double> oneSlowInHundred(99, 0.004);
    oneSlowInHundred.push_back(9.0);
    const Case cases[] = {
        {"one request", {0.0037}, 0.0037, 0.0037},
        {"1 to 100 ms", oneToHundredMs, 0.050, 0.099},
        {"two slow in a hundred", twoSlow, 0.001, 0.5},
        {"one slow in a hundred", oneSlowInHundred, 0.004, 0.004},
        {"all equal", std::vector<double>(1000, 0.0123), 0.0123, 0.0123},
        {"minutes long", {200.0, 300.0}, 200.0, 300.0},
        {"longer than the last bucket", {6000.0}, 6000.0, 6000.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MinuteHistory history(T0);
        std::vector<double> shuffled = c.durations;
        std::reverse(shuffled.begin(), shuffled.end());
        for (const double d : shuffled)
            history.requestFinished(RequestResult::Found, d, T0 + 1s);
        const Sample inProgress = history.samples(T0 + 2s).front();
        history.requestFinished(RequestResult::Found, 0.25, T0 + 3min); // closes the minute
        const Sample closed = history.samples(T0 + 3min).front();
        EXPECT_EQ(closed, inProgress);
        ASSERT_TRUE(closed.p50 && closed.p99);
        const double longest = *std::max_element(c.durations.begin(), c.durations.end());
        EXPECT_GE(*closed.p50, c.p50);
        EXPECT_LE(*closed.p50, std::min(c.p50 * 1.05, longest));
        EXPECT_GE(*closed.p99, c.p99);
        EXPECT_LE(*closed.p99, std::min(c.p99 * 1.05, longest));
    }
}

// An event stamped before the minute in progress (the clock set back) counts in it.
TEST(MinuteHistory, ClockSetBackCountsInTheMinuteInProgress)
{
    MinuteHistory history(T0);
    history.requestFinished(RequestResult::Found, 0.001, T0 + 5min);
    history.requestFinished(RequestResult::NotFound, 0.001, T0 + 2min);
    history.terminalsConnected(4, T0 - 1h);
    const std::vector<Sample> samples = history.samples(T0 + 5min);
    ASSERT_EQ(samples.size(), 6u);
    EXPECT_EQ(samples.back().found, 1u);
    EXPECT_EQ(samples.back().notFound, 1u);
    EXPECT_EQ(samples.back().terminals, 4u);
    EXPECT_EQ(samples[2].requests(), 0u);
    // Read with a clock before the last event, the ring is as it is.
    EXPECT_EQ(history.samples(T0), samples);
}

} // namespace
} // namespace lumbrio
