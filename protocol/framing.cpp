#include "protocol/framing.h"

#include "protocol/protocol.h"

namespace lumbrio {

void RequestAssembler::push(std::string_view data)
{
    std::string joined;
    if (!m_pending.empty() && (data.empty() || data.front() != STX)) {
        joined = std::move(m_pending);
        joined.append(data);
        data = joined;
    }
    m_pending.clear();
    if (data.empty())
        return;

    // The last piece: from the last STX on (a read without STX is one piece).
    std::size_t last = data.rfind(STX);
    if (last == std::string_view::npos)
        last = 0;
    const std::string_view tail = data.substr(last);
    if (tail.front() == STX && tail.find(Bar) == std::string_view::npos) {
        if (tail.size() <= kMaxPending)
            m_pending = tail;
        data = data.substr(0, last);
    }
    if (!data.empty())
        m_reads.emplace_back(data);
}

std::optional<std::string> RequestAssembler::next()
{
    if (m_reads.empty())
        return std::nullopt;
    const std::string &read = m_reads.front();
    const std::size_t next = read.find(STX, m_position + 1);
    const std::size_t end = next == std::string::npos ? read.size() : next;
    std::string piece = read.substr(m_position, end - m_position);
    m_position = end;
    if (m_position >= read.size()) {
        m_reads.pop_front();
        m_position = 0;
    }
    return piece;
}

} // namespace lumbrio
