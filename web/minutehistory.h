#pragma once

#include "pipeline/requestresult.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace lumbrio {

/// One sample a minute of how the server did, for the last day: requests by result, the
/// median and 99th percentile of their durations, the terminals connected and whether the
/// store was lost. A fixed-size ring in memory: the newest sample is the minute in progress,
/// and a new minute pushes out the oldest once the ring is full. Nothing survives a restart.
///
/// A minute without any event is still a sample: no requests, and the terminals and the
/// store's state carried over. An event stamped before the minute in progress (the clock set
/// back) counts in the minute in progress.
class MinuteHistory
{
public:
    using Clock = std::chrono::system_clock;
    using Minute = std::chrono::time_point<Clock, std::chrono::minutes>;

    /// Samples kept by default: 24 hours.
    static constexpr std::size_t Capacidad = 1440;

    struct Sample
    {
        Minute minute; ///< when the minute began
        std::uint64_t found = 0;
        std::uint64_t notFound = 0;
        std::uint64_t dropped = 0;
        /// Durations from a request's arrival to its reply or drop, in seconds; none in a
        /// minute without requests. Within 5 % above the true value and never above the longest
        /// (below 10 µs: at most 10 µs).
        std::optional<double> p50;
        std::optional<double> p99;
        std::size_t terminals = 0; ///< the most connected at once during the minute
        bool storeDown = false;    ///< the store was lost at some moment of the minute

        std::uint64_t requests() const { return found + notFound + dropped; }
        bool operator==(const Sample &) const = default;
    };

    /// The first sample is the minute of start, with nothing connected and the store up.
    explicit MinuteHistory(Clock::time_point start, std::size_t capacity = Capacidad);

    /// A request ended at the given time, after the given seconds.
    void requestFinished(RequestResult result, double seconds, Clock::time_point at);
    /// From the given time on, count terminals are connected.
    void terminalsConnected(std::size_t count, Clock::time_point at);
    /// From the given time on, the store serves (true) or is lost (false).
    void storeState(bool up, Clock::time_point at);

    /// The samples up to the minute of now, oldest first, at most capacity() of them; the last
    /// is the minute in progress.
    std::vector<Sample> samples(Clock::time_point now) const;
    std::size_t capacity() const { return m_capacity; }

    static Minute minuteOf(Clock::time_point time)
    {
        return std::chrono::floor<std::chrono::minutes>(time);
    }

private:
    /// Durations fall in buckets growing by 5 % from 10 µs; shorter ones in the first, longer
    /// than the last bound (about 80 minutes) in the last, which reads as the longest.
    static constexpr double FirstBound = 1e-5;
    static constexpr double Growth = 1.05;
    static constexpr std::size_t Buckets = 410;

    struct Durations
    {
        std::array<std::uint32_t, Buckets> counts{};
        std::uint64_t total = 0;
        double shortest = 0;
        double longest = 0;

        /// The upper bound of each bucket.
        static const std::array<double, Buckets> &bounds();
        void add(double seconds);
        /// The nearest-rank quantile q (0 < q <= 1); none without durations.
        std::optional<double> quantile(double q) const;
    };

    /// Makes the minute of at the one in progress, if it is later; returns it.
    Sample &current(Clock::time_point at);
    /// A minute without events: no requests, the terminals and the store as they are now.
    Sample quiet(Minute minute) const;
    void push(Minute minute);
    Sample &newest() { return m_ring[(m_oldest + m_size - 1) % m_capacity]; }
    const Sample &newest() const { return m_ring[(m_oldest + m_size - 1) % m_capacity]; }
    static void closeDurations(Sample &sample, const Durations &durations);

    std::size_t m_capacity;
    std::vector<Sample> m_ring;
    std::size_t m_oldest = 0;
    std::size_t m_size = 0;
    Durations m_durations; // of the minute in progress
    std::size_t m_terminals = 0;
    bool m_storeUp = true;
};

} // namespace lumbrio
