#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace lumbrio {

/// The memory of the HTTP ports' bodies under one bound: every picture and page a connection
/// holds until it is sent, the pictures a cache keeps, and the room set aside for pictures still
/// being read. A body that many connections send, or that a cache keeps while connections send
/// it, counts once. Room is taken before the bytes exist (a reservation), so that a crowd of
/// connections that ask and never read cannot make the server read what it cannot hold.
/// Everything runs on one thread.
class BodyBudget
{
public:
    static constexpr std::size_t DefaultBound = 64 * 1024 * 1024;

    explicit BodyBudget(std::size_t bound = DefaultBound) : m_bound(bound) {}
    BodyBudget(const BodyBudget &) = delete;
    BodyBudget &operator=(const BodyBudget &) = delete;

    /// A share of the budget: the bytes of a body, or room for bytes still to come. It gives its
    /// room back when it goes (the bytes' room once the last hold on them goes). The budget must
    /// outlive its holds.
    class Hold
    {
    public:
        Hold() = default;
        Hold(Hold &&other) noexcept;
        Hold &operator=(Hold &&other) noexcept;
        ~Hold() { reset(); }
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;

        /// The bytes held; null for a reservation.
        const std::shared_ptr<const std::string> &bytes() const { return m_bytes; }
        /// Room reserved for bytes still to come.
        std::size_t reserved() const { return m_reserved; }
        void reset();

    private:
        friend class BodyBudget;
        BodyBudget *m_budget = nullptr;
        std::shared_ptr<const std::string> m_bytes;
        std::size_t m_reserved = 0;
    };

    /// A hold on bytes: free when they are held already; otherwise taken only while the bytes
    /// held, with these, stay within the bound less keepFree (shed() is asked first to make
    /// room). Nothing when there is no room.
    std::optional<Hold> hold(std::shared_ptr<const std::string> bytes, std::size_t keepFree = 0);
    /// Room for size bytes still to be read, on the same terms.
    std::optional<Hold> reserve(std::size_t size, std::size_t keepFree = 0);
    /// The bytes that came for a reservation: they take its room (less, when they are fewer;
    /// more room is taken when they are more, whatever the bound, since they are here already).
    Hold fill(Hold reservation, std::shared_ptr<const std::string> bytes);

    /// Bytes held and reserved now, over all connections and caches.
    std::size_t used() const { return m_used; }
    std::size_t bound() const { return m_bound; }
    /// Sets the bound, before anything is held.
    void setBound(std::size_t bound) { m_bound = bound; }
    /// Responses that found no room: refused, or given up after waiting for it.
    std::uint64_t refusals() const { return m_refusals; }
    void countRefusal() { ++m_refusals; }

    /// Gives back room nobody needs now (a cache's least recently used picture); false when
    /// there is none. Asked when room is short.
    std::function<bool()> shed;

private:
    struct Counted
    {
        std::size_t size = 0;
        std::size_t holders = 0;
    };

    bool makeRoom(std::size_t size, std::size_t keepFree);
    void release(Hold &hold);

    std::size_t m_bound;
    std::size_t m_used = 0;
    std::uint64_t m_refusals = 0;
    std::unordered_map<const std::string *, Counted> m_buffers;
};

} // namespace lumbrio
