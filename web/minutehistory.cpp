#include "web/minutehistory.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace lumbrio {
namespace {

// The first of the minutes after last, up to until, that a ring of the capacity can keep.
MinuteHistory::Minute firstKept(MinuteHistory::Minute last, MinuteHistory::Minute until,
                                std::size_t capacity)
{
    const auto gap = static_cast<std::size_t>((until - last).count());
    return gap > capacity ? until - std::chrono::minutes(capacity - 1)
                          : last + std::chrono::minutes(1);
}

} // namespace

const std::array<double, MinuteHistory::Buckets> &MinuteHistory::Durations::bounds()
{
    static const std::array<double, Buckets> table = [] {
        std::array<double, Buckets> t{};
        for (std::size_t i = 0; i < Buckets; ++i)
            t[i] = FirstBound * std::pow(Growth, static_cast<double>(i));
        return t;
    }();
    return table;
}

void MinuteHistory::Durations::add(double seconds)
{
    if (!(seconds >= 0)) // NaN or negative: a clock fault, taken as no time at all
        seconds = 0;
    // The first bucket whose bound holds the duration; the last holds anything longer.
    const auto bound = std::lower_bound(bounds().begin(), bounds().end() - 1, seconds);
    ++counts[static_cast<std::size_t>(bound - bounds().begin())];
    shortest = total == 0 ? seconds : std::min(shortest, seconds);
    longest = total == 0 ? seconds : std::max(longest, seconds);
    ++total;
}

std::optional<double> MinuteHistory::Durations::quantile(double q) const
{
    if (total == 0)
        return std::nullopt;
    const auto rank = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total))));
    std::uint64_t seen = 0;
    for (std::size_t bucket = 0; bucket + 1 < Buckets; ++bucket) {
        seen += counts[bucket];
        if (seen >= rank)
            return std::clamp(bounds()[bucket], shortest, longest);
    }
    return longest;
}

MinuteHistory::MinuteHistory(Clock::time_point start, std::size_t capacity)
    : m_capacity(capacity), m_ring(capacity)
{
    if (capacity == 0)
        throw std::invalid_argument("a minute history holds at least one sample");
    push(minuteOf(start));
}

MinuteHistory::Sample MinuteHistory::quiet(Minute minute) const
{
    Sample sample;
    sample.minute = minute;
    sample.terminals = m_terminals;
    sample.storeDown = !m_storeUp;
    return sample;
}

void MinuteHistory::push(Minute minute)
{
    if (m_size < m_capacity)
        ++m_size;
    else
        m_oldest = (m_oldest + 1) % m_capacity;
    newest() = quiet(minute);
}

void MinuteHistory::closeDurations(Sample &sample, const Durations &durations)
{
    sample.p50 = durations.quantile(0.50);
    sample.p99 = durations.quantile(0.99);
}

MinuteHistory::Sample &MinuteHistory::current(Clock::time_point at)
{
    const Minute minute = minuteOf(at);
    if (minute <= newest().minute)
        return newest();
    closeDurations(newest(), m_durations);
    m_durations = Durations{};
    // The quiet minutes between, of which only the last capacity() can stay.
    for (Minute next = firstKept(newest().minute, minute, m_capacity); next <= minute;
         next += std::chrono::minutes(1))
        push(next);
    return newest();
}

void MinuteHistory::requestFinished(RequestResult result, double seconds, Clock::time_point at)
{
    Sample &sample = current(at);
    switch (result) {
    case RequestResult::Found:
        ++sample.found;
        break;
    case RequestResult::NotFound:
        ++sample.notFound;
        break;
    case RequestResult::Dropped:
        ++sample.dropped;
        break;
    }
    m_durations.add(seconds);
}

void MinuteHistory::terminalsConnected(std::size_t count, Clock::time_point at)
{
    Sample &sample = current(at);
    m_terminals = count;
    sample.terminals = std::max(sample.terminals, count);
}

void MinuteHistory::storeState(bool up, Clock::time_point at)
{
    Sample &sample = current(at);
    m_storeUp = up;
    if (!up)
        sample.storeDown = true;
}

std::vector<MinuteHistory::Sample> MinuteHistory::samples(Clock::time_point now) const
{
    std::vector<Sample> out;
    out.reserve(m_size);
    for (std::size_t i = 0; i < m_size; ++i)
        out.push_back(m_ring[(m_oldest + i) % m_capacity]);
    closeDurations(out.back(), m_durations);

    // The minutes since the last event, quiet, without changing the ring.
    const Minute last = out.back().minute;
    const Minute until = minuteOf(now);
    if (until > last) {
        for (Minute next = firstKept(last, until, m_capacity); next <= until;
             next += std::chrono::minutes(1))
            out.push_back(quiet(next));
        if (out.size() > m_capacity)
            out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(m_capacity));
    }
    return out;
}

} // namespace lumbrio
