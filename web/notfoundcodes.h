#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace lumbrio {

/// The codes that customers asked for and the store does not know: how often each was asked,
/// and when first and last. It holds at most a bounded number of distinct codes; a new code
/// beyond that pushes out the one asked least often (of those, the one asked longest ago), so
/// a flood of random codes cannot grow it and the codes that matter stay. It keeps nothing
/// across a restart.
class NotFoundCodes
{
public:
    using Clock = std::chrono::system_clock;

    /// Distinct codes kept by default.
    static constexpr std::size_t Capacidad = 10000;

    struct Entry
    {
        std::string codigo;
        std::uint64_t veces = 0;
        Clock::time_point primera;
        Clock::time_point ultima;
    };

    explicit NotFoundCodes(std::size_t capacity = Capacidad);

    /// One more request for codigo was answered "not found" at the given time.
    void add(std::string_view codigo, Clock::time_point at);

    /// The n codes asked most often, most first; of those asked equally often, the one asked
    /// last first.
    std::vector<Entry> top(std::size_t n) const;
    /// Every code kept, in the order of top().
    std::vector<Entry> all() const { return top(m_entries.size()); }
    std::size_t size() const { return m_entries.size(); }
    std::size_t capacity() const { return m_capacity; }

private:
    // The order in which codes go: fewest asks, then asked longest ago, then the code.
    using Rank = std::tuple<std::uint64_t, Clock::time_point, std::string_view>;

    std::size_t m_capacity;
    std::unordered_map<std::string, Entry> m_entries;
    std::set<Rank> m_ranks; // views into the keys of m_entries, which never move
};

} // namespace lumbrio
