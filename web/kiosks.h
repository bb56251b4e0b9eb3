#pragma once

#include "pipeline/requestresult.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumbrio {

/// A kiosk's address: IPv6, an IPv4 address as its IPv4-mapped form (::ffff:a.b.c.d), so that a
/// terminal reported as IPv4 and the same address written in Conf.ini meet.
struct KioskAddress
{
    std::array<std::uint8_t, 16> bytes{};

    /// An IPv4 or IPv6 address as written ("192.168.1.21", "fd00::21"); nothing for anything
    /// else (a name, a network, a zone, brackets, blanks).
    static std::optional<KioskAddress> parse(std::string_view text);
    /// From the 16 bytes of an IPv6 address (an IPv4 one mapped).
    static KioskAddress fromIpv6(const std::uint8_t (&bytes)[16]);
    /// As inet_ntop writes it; an IPv4-mapped address as IPv4.
    std::string text() const;
    bool operator==(const KioskAddress &) const = default;
};

struct KioskAddressHash
{
    std::size_t operator()(const KioskAddress &a) const noexcept;
};

/// Which kiosk is working: the named ones of Conf.ini and the unnamed addresses that were seen,
/// whether each is seen and since when, and what each asked for today.
///
/// Seen: a terminal while it holds a connection to the terminal port (opened() to closed(),
/// counted per address), a browser when it asks the web port for anything (seen()). A named
/// kiosk unseen for the absence is down: check() finds it, at most once per change, and a
/// kiosk seen again is back at once; each change is one line to onChange. At the start every
/// named kiosk is unseen since then, unless a previous run remembered when it was last seen
/// (remember()). An unnamed address is listed while it is connected or was seen within the
/// absence, and is never down; at most MaxUnnamed of them are kept, and beyond that the one
/// unseen longest of those not connected is forgotten, so that a crowd of addresses cannot make
/// the watch grow without end.
///
/// Every call takes the present time, so that a test runs it on a clock of its own. A terminal
/// connection looks its kiosk up once, at connect time, and keeps the slot for its replies.
/// Counts since the start feed the metrics; counts since the last local midnight the page.
/// Everything runs on one thread.
class Kiosks
{
public:
    using Clock = std::chrono::system_clock;
    using Slot = std::uint32_t;
    static constexpr Slot NoSlot = ~Slot(0);
    /// Unnamed addresses kept at most, besides those connected now.
    static constexpr std::size_t MaxUnnamed = 10000;

    /// How a kiosk was seen last: a connection to the terminal port, or the web port.
    enum class Kind : std::uint8_t
    {
        Unknown, ///< not seen since the start
        Terminal,
        Browser,
    };

    struct Named
    {
        std::string name; ///< as written, UTF-8
        KioskAddress address;
    };

    /// Requests by how they ended, indexed by RequestResult.
    using Counts = std::array<std::uint64_t, 3>;

    struct Kiosk
    {
        std::string name; ///< empty for an unnamed address
        KioskAddress address;
        bool named = false;
        Kind kind = Kind::Unknown;
        std::uint32_t connections = 0; ///< terminal connections open now
        bool everSeen = false;
        /// The last moment it was seen (a connection's close counts); the start before that.
        Clock::time_point lastSeen{};
        bool down = false;
        Clock::time_point downSince{}; ///< when the absence ran out
        Counts total{};                ///< since the start
        Counts today{};                ///< since the local midnight of day
        std::uint32_t day = 0;
        std::optional<Clock::time_point> lastRequest;
        bool inUse = false; ///< a free slot waits for the next unnamed address
        /// An unnamed address not connected: its place among them, the one seen last first.
        std::optional<std::list<Slot>::iterator> quiet;
    };

    /// What a named kiosk's watch keeps across a restart of the server.
    struct Remembered
    {
        KioskAddress address;
        bool everSeen = false;
        /// When it was seen last; when never, since when it is watched unseen.
        Clock::time_point lastSeen{};
        std::optional<Clock::time_point> downSince; ///< when it is down
    };

    /// The kiosks of Conf.ini, unseen since start, and the minutes a named one may go unseen
    /// before it is down; minute is how long a minute of the absence and of the log lines lasts
    /// (a test shortens it). Called once, before the first connection.
    void configure(std::vector<Named> named, int ausenciaMinutes, Clock::time_point start,
                   Clock::duration minute = std::chrono::minutes(1));

    /// A terminal connection from address was accepted; the slot is its kiosk's until closed().
    Slot opened(const KioskAddress &address, Clock::time_point now);
    /// The terminal connection holding slot is gone.
    void closed(Slot slot, Clock::time_point now);
    /// The address asked the web port for something.
    Slot seen(const KioskAddress &address, Clock::time_point now);
    /// The slot of address, NoSlot when it is not listed.
    Slot find(const KioskAddress &address) const;
    /// A request of the kiosk at slot ended; NoSlot counts among the unnamed.
    void finished(Slot slot, RequestResult result, Clock::time_point now);

    /// Counts the named kiosks unseen for the absence as down, one line each, and forgets the
    /// unnamed addresses that are neither connected nor seen within it.
    void check(Clock::time_point now);

    /// A line for the operational log at each change: down, back.
    std::function<void(const std::string &line)> onChange;

    /// The kiosks to show: down ones first, then the named ones in Conf.ini's order, then at
    /// most unnamedShown of the unnamed ones, the busiest first (the most requests since they
    /// were first seen, then those connected, then the one seen last).
    std::vector<const Kiosk *> listed(std::size_t unnamedShown = SIZE_MAX) const;
    /// The unnamed addresses listed now.
    std::size_t unnamedCount() const { return size() - m_namedCount; }
    /// Unnamed addresses forgotten before their absence ran out, to keep at most MaxUnnamed.
    std::uint64_t unnamedForgotten() const { return m_unnamedForgotten; }

    /// What the named kiosks' watch is to keep across a restart (the time of now for one that
    /// is connected), in Conf.ini's order.
    std::vector<Remembered> remembered(Clock::time_point now) const;
    /// Takes back what a previous run remembered of the named kiosks, by address (an address no
    /// longer named is passed over), after configure() and before the first connection. A kiosk
    /// that was down and is still unseen stays down without a second line; one that went unseen
    /// for the absence meanwhile is found down by the next check().
    void remember(const std::vector<Remembered> &kiosks, Clock::time_point now);
    /// The named kiosks, in Conf.ini's order.
    std::vector<const Kiosk *> named() const;
    /// When the kiosk was seen last: now while it is connected; nothing when not since the start.
    static std::optional<Clock::time_point> seenAt(const Kiosk &kiosk, Clock::time_point now);
    /// What it asked for since the last local midnight before now.
    Counts todayCounts(const Kiosk &kiosk, Clock::time_point now) const;
    /// The requests of the unnamed addresses since the start, and when one was last seen.
    const Counts &unnamedTotal() const { return m_unnamedTotal; }
    std::optional<Clock::time_point> unnamedLastSeen(Clock::time_point now) const;
    /// How long a named kiosk may go unseen.
    Clock::duration ausencia() const { return m_ausencia; }
    std::size_t size() const { return m_kiosks.size() - m_free.size(); }

private:
    /// The slot of address, a new unnamed one when it is not listed.
    Slot slotFor(const KioskAddress &address, Clock::time_point now);
    void back(Kiosk &kiosk, Clock::time_point now);
    /// An unnamed address's place among those not connected, after a change of it.
    void placeQuiet(Slot slot);
    void forget(Slot slot);
    void rollDay(Clock::time_point now);
    std::string label(const Kiosk &kiosk) const;
    long long minutes(Clock::duration d) const;

    Clock::duration m_minute = std::chrono::minutes(1);
    Clock::duration m_ausencia = std::chrono::minutes(10);
    std::vector<Kiosk> m_kiosks;
    std::size_t m_namedCount = 0; ///< the named ones come first
    std::vector<Slot> m_free;
    std::unordered_map<KioskAddress, Slot, KioskAddressHash> m_byAddress;
    std::list<Slot> m_quiet; ///< unnamed addresses not connected, the one seen last first
    std::uint64_t m_unnamedForgotten = 0;
    Counts m_unnamedTotal{};
    std::optional<Clock::time_point> m_unnamedLastSeen;
    std::uint32_t m_day = 0;
    Clock::time_point m_nextMidnight{};
};

} // namespace lumbrio
