#include "net/bodybudget.h"

#include <utility>

namespace lumbrio {

BodyBudget::Hold::Hold(Hold &&other) noexcept
    : m_budget(std::exchange(other.m_budget, nullptr)), m_bytes(std::move(other.m_bytes)),
      m_reserved(std::exchange(other.m_reserved, 0))
{
}

BodyBudget::Hold &BodyBudget::Hold::operator=(Hold &&other) noexcept
{
    if (this != &other) {
        reset();
        m_budget = std::exchange(other.m_budget, nullptr);
        m_bytes = std::move(other.m_bytes);
        m_reserved = std::exchange(other.m_reserved, 0);
    }
    return *this;
}

void BodyBudget::Hold::reset()
{
    if (m_budget)
        m_budget->release(*this);
    m_budget = nullptr;
    m_bytes.reset();
    m_reserved = 0;
}

bool BodyBudget::makeRoom(std::size_t size, std::size_t keepFree)
{
    const std::size_t limit = keepFree < m_bound ? m_bound - keepFree : 0;
    // Shedding may free nothing (what it drops is still being sent): go on while it has more.
    while (m_used + size > limit)
        if (!shed || !shed())
            return false;
    return true;
}

std::optional<BodyBudget::Hold> BodyBudget::hold(std::shared_ptr<const std::string> bytes,
                                                 std::size_t keepFree)
{
    if (!bytes)
        return Hold{};
    const auto it = m_buffers.find(bytes.get());
    if (it == m_buffers.end() && !makeRoom(bytes->size(), keepFree))
        return std::nullopt;
    // makeRoom() may have dropped holds: look again.
    Counted &counted = m_buffers[bytes.get()];
    if (counted.holders++ == 0) {
        counted.size = bytes->size();
        m_used += counted.size;
    }
    Hold h;
    h.m_budget = this;
    h.m_bytes = std::move(bytes);
    return h;
}

std::optional<BodyBudget::Hold> BodyBudget::reserve(std::size_t size, std::size_t keepFree)
{
    if (!makeRoom(size, keepFree))
        return std::nullopt;
    m_used += size;
    Hold h;
    h.m_budget = this;
    h.m_reserved = size;
    return h;
}

BodyBudget::Hold BodyBudget::fill(Hold reservation, std::shared_ptr<const std::string> bytes)
{
    // The bytes are counted before the reservation goes, so that the figure never dips below
    // what is in memory.
    Hold h;
    if (bytes) {
        Counted &counted = m_buffers[bytes.get()];
        if (counted.holders++ == 0) {
            counted.size = bytes->size();
            m_used += counted.size;
        }
        h.m_budget = this;
        h.m_bytes = std::move(bytes);
    }
    reservation.reset();
    return h;
}

void BodyBudget::release(Hold &hold)
{
    m_used -= hold.m_reserved;
    if (!hold.m_bytes)
        return;
    const auto it = m_buffers.find(hold.m_bytes.get());
    if (it == m_buffers.end())
        return;
    if (--it->second.holders == 0) {
        m_used -= it->second.size;
        m_buffers.erase(it);
    }
}

} // namespace lumbrio
