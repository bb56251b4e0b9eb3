#include "web/notfoundcodes.h"

#include <algorithm>

namespace lumbrio {

NotFoundCodes::NotFoundCodes(std::size_t capacity) : m_capacity(std::max<std::size_t>(capacity, 1))
{
}

void NotFoundCodes::add(std::string_view codigo, Clock::time_point at)
{
    const std::string key(codigo);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        if (m_entries.size() >= m_capacity) {
            const auto least = m_ranks.begin();
            const std::string gone(std::get<2>(*least));
            m_ranks.erase(least);
            m_entries.erase(gone);
        }
        it = m_entries.emplace(key, Entry{key, 0, at, at}).first;
    } else {
        m_ranks.erase(Rank{it->second.veces, it->second.ultima, it->first});
    }
    Entry &entry = it->second;
    ++entry.veces;
    entry.ultima = std::max(entry.ultima, at);
    m_ranks.emplace(entry.veces, entry.ultima, it->first);
}

std::vector<NotFoundCodes::Entry> NotFoundCodes::top(std::size_t n) const
{
    std::vector<Entry> out;
    out.reserve(std::min(n, m_entries.size()));
    for (auto rank = m_ranks.rbegin(); rank != m_ranks.rend() && out.size() < n; ++rank)
        out.push_back(m_entries.at(std::string(std::get<2>(*rank))));
    return out;
}

} // namespace lumbrio
