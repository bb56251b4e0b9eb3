#include "web/kiosks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace lumbrio {
namespace {

constexpr std::uint8_t MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const std::array<std::uint8_t, 16> &bytes)
{
    return std::memcmp(bytes.data(), MappedPrefix, sizeof MappedPrefix) == 0;
}

// The local midnight that ends the day of now.
Kiosks::Clock::time_point nextMidnight(Kiosks::Clock::time_point now)
{
    const std::time_t t = Kiosks::Clock::to_time_t(now);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr)
        return now + std::chrono::hours(24);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_mday += 1;
    local.tm_isdst = -1; // whatever holds on that day
    const std::time_t midnight = std::mktime(&local);
    if (midnight == static_cast<std::time_t>(-1) || midnight <= t)
        return now + std::chrono::hours(24);
    return Kiosks::Clock::from_time_t(midnight);
}

} // namespace

std::optional<KioskAddress> KioskAddress::parse(std::string_view text)
{
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
        return std::nullopt;
    const std::string zeroEnded(text);
    KioskAddress address;
    in_addr v4{};
    if (::inet_pton(AF_INET, zeroEnded.c_str(), &v4) == 1) {
        std::memcpy(address.bytes.data(), MappedPrefix, sizeof MappedPrefix);
        std::memcpy(address.bytes.data() + 12, &v4.s_addr, 4);
        return address;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, zeroEnded.c_str(), &v6) == 1) {
        std::memcpy(address.bytes.data(), v6.s6_addr, 16);
        return address;
    }
    return std::nullopt;
}

KioskAddress KioskAddress::fromIpv6(const std::uint8_t (&bytes)[16])
{
    KioskAddress address;
    std::memcpy(address.bytes.data(), bytes, 16);
    return address;
}

std::string KioskAddress::text() const
{
    char out[INET6_ADDRSTRLEN] = {};
    if (isMapped(bytes)) {
        in_addr v4{};
        std::memcpy(&v4.s_addr, bytes.data() + 12, 4);
        ::inet_ntop(AF_INET, &v4, out, sizeof out);
    } else {
        in6_addr v6{};
        std::memcpy(v6.s6_addr, bytes.data(), 16);
        ::inet_ntop(AF_INET6, &v6, out, sizeof out);
    }
    return out;
}

std::size_t KioskAddressHash::operator()(const KioskAddress &a) const noexcept
{
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, a.bytes.data(), 8);
    std::memcpy(&low, a.bytes.data() + 8, 8);
    return std::hash<std::uint64_t>{}(low ^ (high * 0x9e3779b97f4a7c15ULL));
}

void Kiosks::configure(std::vector<Named> named, int ausenciaMinutes, Clock::time_point start,
                       Clock::duration minute)
{
    m_minute = minute;
    m_kiosks.clear();
    m_free.clear();
    m_byAddress.clear();
    m_quiet.clear();
    m_ausencia = m_minute * ausenciaMinutes;
    m_namedCount = named.size();
    m_kiosks.reserve(named.size());
    for (Named &n : named) {
        Kiosk kiosk;
        kiosk.name = std::move(n.name);
        kiosk.address = n.address;
        kiosk.named = true;
        kiosk.lastSeen = start; // unseen since the start
        kiosk.inUse = true;
        m_byAddress.emplace(kiosk.address, static_cast<Slot>(m_kiosks.size()));
        m_kiosks.push_back(std::move(kiosk));
    }
}

Kiosks::Slot Kiosks::find(const KioskAddress &address) const
{
    const auto it = m_byAddress.find(address);
    return it == m_byAddress.end() ? NoSlot : it->second;
}

Kiosks::Slot Kiosks::slotFor(const KioskAddress &address, Clock::time_point now)
{
    if (const Slot slot = find(address); slot != NoSlot)
        return slot;
    // Full: the address unseen longest of those not connected makes room.
    if (unnamedCount() >= MaxUnnamed && !m_quiet.empty()) {
        forget(m_quiet.back());
        ++m_unnamedForgotten;
    }
    Slot slot;
    if (!m_free.empty()) {
        slot = m_free.back();
        m_free.pop_back();
        m_kiosks[slot] = Kiosk{};
    } else {
        slot = static_cast<Slot>(m_kiosks.size());
        m_kiosks.emplace_back();
    }
    Kiosk &kiosk = m_kiosks[slot];
    kiosk.address = address;
    kiosk.lastSeen = now;
    kiosk.inUse = true;
    m_byAddress.emplace(address, slot);
    placeQuiet(slot);
    return slot;
}

void Kiosks::placeQuiet(Slot slot)
{
    Kiosk &kiosk = m_kiosks[slot];
    if (kiosk.named)
        return;
    if (kiosk.quiet) {
        m_quiet.erase(*kiosk.quiet);
        kiosk.quiet.reset();
    }
    if (kiosk.connections == 0) {
        m_quiet.push_front(slot);
        kiosk.quiet = m_quiet.begin();
    }
}

void Kiosks::forget(Slot slot)
{
    Kiosk &kiosk = m_kiosks[slot];
    if (kiosk.quiet)
        m_quiet.erase(*kiosk.quiet);
    m_byAddress.erase(kiosk.address);
    kiosk = Kiosk{};
    m_free.push_back(slot);
}

void Kiosks::back(Kiosk &kiosk, Clock::time_point now)
{
    if (kiosk.down) {
        kiosk.down = false;
        if (onChange)
            onChange(label(kiosk) + " back after " + std::to_string(minutes(now - kiosk.lastSeen)) +
                     " min");
    }
    kiosk.everSeen = true;
    kiosk.lastSeen = now;
    if (!kiosk.named)
        m_unnamedLastSeen = now;
}

Kiosks::Slot Kiosks::opened(const KioskAddress &address, Clock::time_point now)
{
    const Slot slot = slotFor(address, now);
    Kiosk &kiosk = m_kiosks[slot];
    back(kiosk, now);
    ++kiosk.connections;
    kiosk.kind = Kind::Terminal;
    placeQuiet(slot);
    return slot;
}

void Kiosks::closed(Slot slot, Clock::time_point now)
{
    if (slot >= m_kiosks.size())
        return;
    Kiosk &kiosk = m_kiosks[slot];
    if (kiosk.connections == 0)
        return;
    --kiosk.connections;
    kiosk.lastSeen = now; // seen until now
    if (!kiosk.named)
        m_unnamedLastSeen = now;
    placeQuiet(slot);
}

Kiosks::Slot Kiosks::seen(const KioskAddress &address, Clock::time_point now)
{
    const Slot slot = slotFor(address, now);
    Kiosk &kiosk = m_kiosks[slot];
    back(kiosk, now);
    if (kiosk.connections == 0)
        kiosk.kind = Kind::Browser;
    placeQuiet(slot);
    return slot;
}

void Kiosks::finished(Slot slot, RequestResult result, Clock::time_point now)
{
    const auto index = static_cast<std::size_t>(result);
    if (slot >= m_kiosks.size()) {
        ++m_unnamedTotal[index];
        return;
    }
    if (now >= m_nextMidnight)
        rollDay(now);
    Kiosk &kiosk = m_kiosks[slot];
    if (kiosk.day != m_day) {
        kiosk.today = {};
        kiosk.day = m_day;
    }
    ++kiosk.today[index];
    ++kiosk.total[index];
    if (!kiosk.named)
        ++m_unnamedTotal[index];
    kiosk.lastRequest = now;
}

void Kiosks::rollDay(Clock::time_point now)
{
    ++m_day;
    m_nextMidnight = nextMidnight(now);
}

void Kiosks::check(Clock::time_point now)
{
    for (Slot slot = 0; slot < m_namedCount; ++slot) {
        Kiosk &kiosk = m_kiosks[slot];
        if (kiosk.down || kiosk.connections > 0 || now - kiosk.lastSeen < m_ausencia)
            continue;
        kiosk.down = true;
        kiosk.downSince = kiosk.lastSeen + m_ausencia;
        if (onChange)
            onChange(label(kiosk) + " unseen for " + std::to_string(minutes(now - kiosk.lastSeen)) +
                     " min");
    }
    // The unnamed ones not connected, the one seen longest ago last.
    while (!m_quiet.empty() && now - m_kiosks[m_quiet.back()].lastSeen >= m_ausencia)
        forget(m_quiet.back());
}

std::vector<const Kiosks::Kiosk *> Kiosks::listed(std::size_t unnamedShown) const
{
    std::vector<const Kiosk *> out;
    out.reserve(m_kiosks.size());
    for (const Kiosk &kiosk : m_kiosks)
        if (kiosk.inUse)
            out.push_back(&kiosk);
    // The named ones come first in their order; the busiest of the others follow.
    const auto total = [](const Kiosk *k) { return k->total[0] + k->total[1] + k->total[2]; };
    const auto busier = [&](const Kiosk *a, const Kiosk *b) {
        if (total(a) != total(b))
            return total(a) > total(b);
        if ((a->connections > 0) != (b->connections > 0))
            return a->connections > 0;
        if (a->lastSeen != b->lastSeen)
            return a->lastSeen > b->lastSeen;
        return a->address.bytes < b->address.bytes;
    };
    const auto unnamed = out.begin() + static_cast<std::ptrdiff_t>(m_namedCount);
    const std::size_t shown = std::min(unnamedShown, static_cast<std::size_t>(out.end() - unnamed));
    std::partial_sort(unnamed, unnamed + static_cast<std::ptrdiff_t>(shown), out.end(), busier);
    out.erase(unnamed + static_cast<std::ptrdiff_t>(shown), out.end());
    std::stable_partition(out.begin(), out.end(), [](const Kiosk *k) { return k->down; });
    return out;
}

std::vector<Kiosks::Remembered> Kiosks::remembered(Clock::time_point now) const
{
    std::vector<Remembered> out;
    for (std::size_t i = 0; i < m_namedCount; ++i) {
        const Kiosk &k = m_kiosks[i];
        Remembered r{k.address, k.everSeen || k.connections > 0,
                     k.connections > 0 ? now : k.lastSeen, std::nullopt};
        if (k.down)
            r.downSince = k.downSince;
        out.push_back(r);
    }
    return out;
}

void Kiosks::remember(const std::vector<Remembered> &kiosks, Clock::time_point now)
{
    for (const Remembered &r : kiosks) {
        const Slot slot = find(r.address);
        if (slot == NoSlot || slot >= m_namedCount)
            continue;
        Kiosk &k = m_kiosks[slot];
        if (k.connections > 0)
            continue;
        // A clock set back since is no reason to call the kiosk seen in the future.
        k.everSeen = r.everSeen;
        k.lastSeen = std::min(r.lastSeen, now);
        k.down = r.downSince.has_value() && now - k.lastSeen >= m_ausencia;
        if (k.down)
            k.downSince = std::min(*r.downSince, now);
    }
}

std::vector<const Kiosks::Kiosk *> Kiosks::named() const
{
    std::vector<const Kiosk *> out;
    out.reserve(m_namedCount);
    for (std::size_t i = 0; i < m_namedCount; ++i)
        out.push_back(&m_kiosks[i]);
    return out;
}

std::optional<Kiosks::Clock::time_point> Kiosks::seenAt(const Kiosk &kiosk, Clock::time_point now)
{
    if (kiosk.connections > 0)
        return now;
    if (!kiosk.everSeen)
        return std::nullopt;
    return kiosk.lastSeen;
}

Kiosks::Counts Kiosks::todayCounts(const Kiosk &kiosk, Clock::time_point now) const
{
    if (kiosk.day != m_day || now >= m_nextMidnight)
        return {};
    return kiosk.today;
}

std::optional<Kiosks::Clock::time_point> Kiosks::unnamedLastSeen(Clock::time_point now) const
{
    for (std::size_t i = m_namedCount; i < m_kiosks.size(); ++i)
        if (m_kiosks[i].inUse && m_kiosks[i].connections > 0)
            return now;
    return m_unnamedLastSeen;
}

std::string Kiosks::label(const Kiosk &kiosk) const
{
    return "kiosk " + (kiosk.named ? kiosk.name : std::string("without a name")) + " (" +
           kiosk.address.text() + ")";
}

long long Kiosks::minutes(Clock::duration d) const
{
    return static_cast<long long>(d / m_minute);
}

} // namespace lumbrio
