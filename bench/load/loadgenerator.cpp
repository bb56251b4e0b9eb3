/*
 * Drives a loopback server with requests and measures it in three ways. runLoad builds a LoadRun,
 * which connects every terminal and then loops on one epoll set. In Closed mode each reply
 * triggers the next request on the same connection; in Rate mode request number s is due at start
 * + s × interval and goes to the terminals in turn. Each terminal keeps the due times of its
 * pending requests in a deque, matched first-in first-out to the reply ends its ReplyEndCounter
 * finds. probeMemory and runFlood read the server's /proc memory, around one answered request per
 * connection and around connections that send without ever reading.
 */
#include "bench/load/loadgenerator.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace lumbrio {
namespace {

// Monotonic nanoseconds. Every due time, deadline and latency here uses this clock, and the timer
// is armed with absolute times on the same CLOCK_MONOTONIC.
std::int64_t nowNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

/// A blocking connect with a time-out, then non-blocking for the run; from the given local
/// address when there is one. Returns -1 on failure.
int connectTo(const LoopbackAddress &server, int timeoutMs, std::string &error,
              const sockaddr_in *from = nullptr, int receiveBuffer = 0)
{
    const int fd = ::socket(server.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // Set before the connect, so that the window the peer is offered is that small.
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (from != nullptr &&
        ::bind(fd, reinterpret_cast<const sockaddr *>(from), sizeof *from) != 0) {
        error = std::string("bind: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // Example: timeoutMs 1500 gives 1 s and 500000 µs. On Linux SO_SNDTIMEO also bounds the
    // blocking connect below.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, server.addr(), server.length) != 0) {
        error = "connect " + server.text + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // Nagle is turned off so each small request leaves at once. The socket becomes non-blocking
    // only after connecting, so connect itself waits.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// One load connection: the id text put into its requests, the due times matched to replies in
// order, the bytes the socket has not yet accepted, and whether EPOLLOUT is currently requested.
struct Terminal
{
    int fd = -1;
    std::string id;
    std::deque<std::int64_t> due; ///< due times of the requests awaiting a reply, in order
    ReplyEndCounter ends;
    std::string unsent;
    bool wantWrite = false;
};

// Holds references to the options and the server address, so both must outlive the run. It owns
// every descriptor it opens and closes them in its destructor.
class LoadRun
{
public:
    LoadRun(const LoadOptions &options, const LoopbackAddress &server)
        : m_options(options), m_server(server),
          m_timeoutNs(std::int64_t{options.timeoutMs} * 1'000'000)
    {
    }

    ~LoadRun()
    {
        for (Terminal &t : m_terminals) {
            if (t.fd >= 0)
                ::close(t.fd);
        }
        if (m_timerFd >= 0)
            ::close(m_timerFd);
        if (m_epollFd >= 0)
            ::close(m_epollFd);
    }

    LoadResult run();

private:
    bool open(Terminal &t);
    void resetConnection(Terminal &t);
    void send(Terminal &t, std::int64_t due);
    void flush(Terminal &t);
    void readFrom(Terminal &t);
    void expireOld(std::int64_t now);
    // New requests are refused once draining has begun or sent has reached maxRequests.
    bool mayStartAnother() const { return !m_stopping && m_result.sent < m_options.maxRequests; }
    std::uint64_t outstanding() const;

    const LoadOptions &m_options;
    const LoopbackAddress &m_server;
    const std::int64_t m_timeoutNs;
    std::vector<Terminal> m_terminals;
    int m_epollFd = -1;
    int m_timerFd = -1;
    bool m_stopping = false;
    std::int64_t m_lastReply = 0;
    LoadResult m_result;
};

// Connects t and registers it for EPOLLIN under its index in m_terminals. Only the first failure's
// message is kept in m_result.error.
bool LoadRun::open(Terminal &t)
{
    std::string error;
    const auto k = static_cast<std::uint32_t>(static_cast<std::size_t>(&t - m_terminals.data()) %
                                              static_cast<std::size_t>(m_options.sources));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | ((k / 254) << 8) | (k % 254 + 1));
    t.fd = connectTo(m_server, m_options.timeoutMs, error, m_options.sources > 1 ? &from : nullptr);
    if (t.fd < 0) {
        if (m_result.error.empty())
            m_result.error = error;
        return false;
    }
    // A new connection restarts the reply-end scan and drops bytes queued for a previous
    // connection.
    t.ends.reset();
    t.unsent.clear();
    t.wantWrite = false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<std::uint64_t>(&t - m_terminals.data());
    ::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, t.fd, &ev);
    return true;
}

void LoadRun::resetConnection(Terminal &t)
{
    // Replies carry no request number, so after a lost reply the rest of this connection's
    // replies could not be matched: count what is pending as unanswered and start afresh.
    m_result.unanswered += t.due.size();
    t.due.clear();
    if (t.fd >= 0) {
        ::epoll_ctl(m_epollFd, EPOLL_CTL_DEL, t.fd, nullptr);
        ::close(t.fd);
        t.fd = -1;
    }
    // No reconnect happens while draining. A failed reopen leaves fd at -1, and send then counts
    // each later request for this terminal as unanswered at once.
    if (!m_stopping) {
        ++m_result.reconnects;
        open(t);
    }
}

void LoadRun::send(Terminal &t, std::int64_t due)
{
    // The code is picked by the global send count before it is incremented, so codes cycle across
    // all terminals together. codes must not be empty.
    const std::string &code = m_options.codes[m_result.sent % m_options.codes.size()];
    ++m_result.sent;
    // A request on a terminal with no connection still counts as sent, so the Rate schedule keeps
    // its times.
    if (t.fd < 0) {
        ++m_result.unanswered;
        return;
    }
    t.due.push_back(due);
    t.unsent += '\x02';
    t.unsent += t.id;
    t.unsent += '|';
    t.unsent += code;
    t.unsent += '\x03';
    flush(t);
}

// Writes as much of unsent as the socket takes. On EAGAIN the rest waits and EPOLLOUT is switched
// on, then switched off again once unsent is empty; epoll_ctl runs only when that need changes.
// After a send error, resetConnection has replaced or closed fd, so the function returns before
// touching epoll.
void LoadRun::flush(Terminal &t)
{
    while (!t.unsent.empty()) {
        const ssize_t n = ::send(t.fd, t.unsent.data(), t.unsent.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        if (n < 0) {
            resetConnection(t);
            return;
        }
        t.unsent.erase(0, static_cast<std::size_t>(n));
    }
    const bool wantWrite = !t.unsent.empty();
    if (wantWrite != t.wantWrite) {
        t.wantWrite = wantWrite;
        epoll_event ev{};
        ev.events = EPOLLIN | (wantWrite ? EPOLLOUT : 0u);
        ev.data.u64 = static_cast<std::uint64_t>(&t - m_terminals.data());
        ::epoll_ctl(m_epollFd, EPOLL_CTL_MOD, t.fd, &ev);
    }
}

// Feeds the bytes it reads to the reply-end counter and pairs each reply with the oldest due time.
// Example: due at 1000 ns and counted at 1500 ns gives a latency of 500 ns. On EOF or an error the
// connection is reset, and in Closed mode the new connection gets a request at once; otherwise
// this terminal would send nothing more.
void LoadRun::readFrom(Terminal &t)
{
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(t.fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        if (n <= 0) {
            resetConnection(t);
            if (m_options.mode == LoadMode::Closed && t.fd >= 0 && mayStartAnother())
                send(t, nowNs());
            return;
        }
        const std::size_t replies =
            t.ends.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        const std::int64_t now = nowNs();
        // All replies found in one read share the same now.
        for (std::size_t i = 0; i < replies; ++i) {
            if (t.due.empty())
                break; // a reply nobody asked for: not counted
            m_result.latencyNs.push_back(now - t.due.front());
            t.due.pop_front();
            ++m_result.replies;
            m_lastReply = now;
            if (m_options.mode == LoadMode::Closed && mayStartAnother())
                send(t, now);
        }
        // A Closed-mode send can reset the connection through flush; reading then stops instead of
        // touching a closed descriptor.
        if (t.fd < 0)
            return;
        // epoll reports what is left on the next round: a second recv that only says EAGAIN
        // would cost a system call per reply, and the generator must outrun the servers.
        if (static_cast<std::size_t>(n) < sizeof buffer)
            return;
    }
}

// Only the oldest pending request is checked, since due times are pushed in increasing order. One
// expired request resets the whole connection and counts everything pending on it as unanswered.
// Example: with a 1000 ms time-out, an oldest due time of t and now at t + 1.001 s, the connection
// is reset.
void LoadRun::expireOld(std::int64_t now)
{
    for (Terminal &t : m_terminals) {
        if (!t.due.empty() && now - t.due.front() > m_timeoutNs) {
            resetConnection(t);
            if (m_options.mode == LoadMode::Closed && t.fd >= 0 && mayStartAnother())
                send(t, nowNs());
        }
    }
}

// Sums the pending requests over all terminals. It runs in O(connections) and is called on every
// round while draining.
std::uint64_t LoadRun::outstanding() const
{
    std::uint64_t n = 0;
    for (const Terminal &t : m_terminals)
        n += t.due.size();
    return n;
}

LoadResult LoadRun::run()
{
    m_epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    m_timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    // The timer's tag is all ones, which no terminal index reaches, so its events are told apart
    // from the terminals'.
    constexpr std::uint64_t kTimerTag = ~std::uint64_t{0};
    epoll_event tev{};
    tev.events = EPOLLIN;
    tev.data.u64 = kTimerTag;
    ::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_timerFd, &tev);

    // Every terminal is connected before the clock starts; the vector never grows after this,
    // so the epoll tags (indexes) stay valid.
    m_terminals.resize(static_cast<std::size_t>(m_options.connections));
    for (std::size_t i = 0; i < m_terminals.size(); ++i) {
        m_terminals[i].id = std::to_string(i + 1);
        // A failed connect ends the run before any request is sent, so the result carries the
        // error message and zero counts.
        if (!open(m_terminals[i]))
            return m_result;
    }
    // Reserves room for up to 20 million latencies so that push_back in the hot loop seldom
    // reallocates.
    m_result.latencyNs.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(m_options.maxRequests, 20'000'000)));

    const std::int64_t start = nowNs();
    const std::int64_t end = start + static_cast<std::int64_t>(m_options.durationS * 1e9);
    // Example: rate 1000 gives 1e6 ns between requests, so request s is due at start + round(s ×
    // 1e6). Closed mode leaves the interval unused.
    const double intervalNs = m_options.mode == LoadMode::Rate ? 1e9 / m_options.rate : 0;
    std::int64_t drainUntil = 0;
    // The expiry sweep runs about every 10 ms.
    std::int64_t nextExpiry = start + 10'000'000;
    std::int64_t timerSetFor = 0;

    // Closed mode primes each terminal with one request. After that, requests come only from
    // replies, resets and expiries.
    if (m_options.mode == LoadMode::Closed) {
        for (Terminal &t : m_terminals) {
            if (mayStartAnother())
                send(t, nowNs());
        }
    }

    epoll_event events[512];
    for (;;) {
        std::int64_t now = nowNs();
        if (m_options.mode == LoadMode::Rate) {
            // Send everything that is due, late or not; lateness shows in the latency.
            for (;;) {
                const auto due = start + static_cast<std::int64_t>(std::llround(
                                             static_cast<double>(m_result.sent) * intervalNs));
                // No request is scheduled at or after end. The requests go round robin, sent %
                // connections.
                if (!mayStartAnother() || due >= end || due > now)
                    break;
                send(m_terminals[m_result.sent % m_terminals.size()], due);
            }
        }
        // Stopping begins once, at the end time or when maxRequests have been sent. Pending
        // replies then get one time-out to arrive.
        if (!m_stopping && (now >= end || m_result.sent >= m_options.maxRequests)) {
            m_stopping = true;
            drainUntil = now + m_timeoutNs;
        }
        // The loop ends when nothing is pending or the drain time has passed; what is still
        // pending is counted unanswered below.
        if (m_stopping && (outstanding() == 0 || now >= drainUntil))
            break;
        if (now >= nextExpiry) {
            expireOld(now);
            nextExpiry = now + 10'000'000;
        }

        // Wake for the next due request (to the nanosecond, via the timer), or within 10 ms.
        std::int64_t wake = std::min(nextExpiry, m_stopping ? drainUntil : end);
        if (m_options.mode == LoadMode::Rate && !m_stopping) {
            const auto due = start + static_cast<std::int64_t>(std::llround(
                                         static_cast<double>(m_result.sent) * intervalNs));
            wake = std::min(wake, due);
        }
        // The timer is set only when the wake-up time changes: a system call per round would
        // slow the generator more than the servers it measures.
        if (wake != timerSetFor) {
            itimerspec its{};
            // wake is a CLOCK_MONOTONIC nanosecond count split into seconds and nanoseconds; for
            // example 5,250,000,000 becomes 5 s and 250,000,000 ns.
            its.it_value.tv_sec = wake / 1'000'000'000;
            its.it_value.tv_nsec = wake % 1'000'000'000;
            ::timerfd_settime(m_timerFd, TFD_TIMER_ABSTIME, &its, nullptr);
            timerSetFor = wake;
        }

        // The 20 ms epoll time-out is a fallback, since the timer normally wakes the loop sooner.
        const int n = ::epoll_wait(m_epollFd, events, 512, 20);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kTimerTag) {
                std::uint64_t expirations = 0;
                // Reading the expiration count clears the timerfd's readable state, so it does not
                // wake every later wait.
                [[maybe_unused]] auto r = ::read(m_timerFd, &expirations, sizeof expirations);
                continue;
            }
            Terminal &t = m_terminals[events[i].data.u64];
            // A terminal whose reconnect failed can still have stale events in this batch.
            if (t.fd < 0)
                continue;
            // Pending writes go first. readFrom runs only if a descriptor is left after flush.
            if (events[i].events & EPOLLOUT)
                flush(t);
            if (t.fd >= 0 && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                readFrom(t);
        }
    }
    m_result.unanswered += outstanding();
    // elapsedS runs to the last reply, so the drain wait after it does not lower repliesPerSecond.
    // With no reply it runs to now.
    m_result.elapsedS =
        static_cast<double>((m_lastReply > start ? m_lastReply : nowNs()) - start) / 1e9;
    // Sorted once here, so that latencyMs can index by rank.
    std::sort(m_result.latencyNs.begin(), m_result.latencyNs.end());
    return std::move(m_result);
}

} // namespace

// Nearest rank: rank = ceil(p / 100 × n), clamped to 1..n. Example: with 1000 latencies, p 99
// gives rank 990, the 990th smallest, and p 0 gives rank 1, the smallest.
double LoadResult::latencyMs(double percentile) const
{
    if (latencyNs.empty())
        return 0;
    auto rank = static_cast<std::size_t>(
        std::ceil(percentile / 100.0 * static_cast<double>(latencyNs.size())));
    rank = std::clamp<std::size_t>(rank, 1, latencyNs.size());
    return static_cast<double>(latencyNs[rank - 1]) / 1e6;
}

// Each call uses a fresh LoadRun, which closes its descriptors when it goes out of scope.
LoadResult runLoad(const LoadOptions &options, const LoopbackAddress &server)
{
    LoadRun run(options, server);
    return run.run();
}

// Reads the server's memory before connecting, and again once every watched connection has
// answered or the time-out has passed, with all connections still open. A connect failure stops
// further connects and leaves its message in error. A connection whose request was sent short
// stays in fds and in connections but is never watched, so it never counts as answered.
MemoryProbe probeMemory(const LoopbackAddress &server, pid_t pid, int n,
                        const std::vector<std::string> &codes, int timeoutMs)
{
    MemoryProbe probe;
    const auto before = readProcessMemory(pid);
    if (!before) {
        probe.error = "cannot read /proc/" + std::to_string(pid) + "/status";
        return probe;
    }
    probe.before = *before;

    std::vector<int> fds;
    std::vector<ReplyEndCounter> counters(static_cast<std::size_t>(n));
    std::vector<bool> answered(static_cast<std::size_t>(n), false);
    const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < n; ++i) {
        const int fd = connectTo(server, timeoutMs, probe.error);
        if (fd < 0)
            break;
        fds.push_back(fd);
        const std::string &code = codes[static_cast<std::size_t>(i) % codes.size()];
        const std::string request = '\x02' + std::to_string(i + 1) + '|' + code + '\x03';
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
            continue;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = static_cast<std::uint64_t>(i);
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
    }
    probe.connections = fds.size();

    // The time-out applies to all replies together, not to each connection.
    const std::int64_t deadline = nowNs() + std::int64_t{timeoutMs} * 1'000'000;
    epoll_event events[256];
    while (probe.answered < fds.size() && nowNs() < deadline) {
        const int ready = ::epoll_wait(epollFd, events, 256, 20);
        for (int e = 0; e < ready; ++e) {
            const auto i = static_cast<std::size_t>(events[e].data.u64);
            char buffer[4096];
            const ssize_t got = ::recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
            // On EOF or an error the connection stays open in fds but is no longer watched.
            if (got <= 0) {
                ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fds[i], nullptr);
                continue;
            }
            // Only the first reply end on each connection is counted.
            if (!answered[i] &&
                counters[i].feed(std::string_view(buffer, static_cast<std::size_t>(got))) > 0) {
                answered[i] = true;
                ++probe.answered;
            }
        }
    }
    // Still open, all of them: this is the figure wanted.
    if (const auto with = readProcessMemory(pid))
        probe.with = *with;
    else if (probe.error.empty())
        probe.error = "the server process is gone";
    // Connections are closed only after the second memory reading.
    for (int fd : fds)
        ::close(fd);
    ::close(epollFd);
    return probe;
}

// Samples the server's resident size every 100 ms while connections push a repeating chunk and
// never read. The initial opening stops at the first connect failure. The loop ends after the
// duration, or at once if no connection was ever opened.
FloodResult runFlood(const FloodOptions &options, const LoopbackAddress &server, pid_t pid)
{
    FloodResult result;
    const auto before = readProcessMemory(pid);
    if (!before) {
        result.error = "cannot read /proc/" + std::to_string(pid) + "/status";
        return result;
    }
    result.before = *before;
    result.rssMaxKiB = before->rssKiB;
    const bool spread = options.sources > 1;
    // The source addresses are IPv4 127.1.x.y, which cannot connect to an IPv6 server.
    if (spread && server.storage.ss_family != AF_INET) {
        result.error = "several source addresses need an IPv4 server address";
        return result;
    }

    // One round of pipelined requests, sent over and over; a connection goes on where its last
    // send stopped.
    std::string chunk;
    // The chunk repeats ids 0 to 99 with the codes in turn until it holds at least 4096 bytes.
    for (std::size_t i = 0; chunk.size() < 4096; ++i)
        chunk += '\x02' + std::to_string(i % 100) + '|' + options.codes[i % options.codes.size()] +
                 '\x03';

    struct Flooder
    {
        int fd = -1;
        std::size_t offset = 0;
    };
    const auto n = static_cast<std::size_t>(options.connections);
    std::vector<Flooder> flooders(n);
    const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    // Uses the same source-address scheme as LoadRun::open. A new connection registers for
    // EPOLLOUT only, since no reply is ever read, and a failure writes its message into
    // result.error.
    const auto open = [&](std::size_t i) {
        const auto k = static_cast<std::uint32_t>(i % static_cast<std::size_t>(options.sources));
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | ((k / 254) << 8) | (k % 254 + 1));
        // The smallest window the system allows: what the terminal never reads then waits on
        // the server, not in this machine's socket buffers.
        const int fd =
            connectTo(server, options.timeoutMs, result.error, spread ? &from : nullptr, 4096);
        if (fd < 0)
            return false;
        flooders[i] = Flooder{fd, 0};
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u64 = i;
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
        ++result.opened;
        return true;
    };
    const auto sample = [&] {
        if (const auto now = readProcessMemory(pid))
            result.rssMaxKiB = std::max(result.rssMaxKiB, now->rssKiB);
    };
    for (std::size_t i = 0; i < n && open(i); ++i) {
    }

    const std::int64_t end = nowNs() + static_cast<std::int64_t>(options.durationS * 1e9);
    // With nextSample at 0, the first round samples at once.
    std::int64_t nextSample = 0;
    epoll_event events[256];
    while (result.opened > 0 && nowNs() < end) {
        if (nowNs() >= nextSample) {
            sample();
            nextSample = nowNs() + 100'000'000;
        }
        const int ready = ::epoll_wait(epollFd, events, 256, 20);
        for (int e = 0; e < ready; ++e) {
            const auto i = static_cast<std::size_t>(events[e].data.u64);
            Flooder &f = flooders[i];
            if (f.fd < 0)
                continue;
            // An error, a hang-up or a hard send error counts as a close by the server, and the
            // slot is reopened at once. EAGAIN or a zero-byte send leaves the slot for its next
            // event.
            bool closed = (events[e].events & (EPOLLERR | EPOLLHUP)) != 0;
            if (!closed) {
                const ssize_t sent = ::send(f.fd, chunk.data() + f.offset, chunk.size() - f.offset,
                                            MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0) {
                    result.bytesSent += static_cast<std::uint64_t>(sent);
                    // Example: for a chunk of 4100 bytes at offset 4000, sending 300 bytes moves
                    // the offset to 200, inside the next copy.
                    f.offset = (f.offset + static_cast<std::size_t>(sent)) % chunk.size();
                } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    closed = true;
                }
            }
            if (closed) {
                ::close(f.fd);
                f.fd = -1;
                ++result.closedByServer;
                // A successful reopen adds to opened. A failure leaves this slot closed for the
                // rest of the run.
                open(i);
            }
        }
    }
    // A final sample is taken, then the memory reading with the connections still open.
    sample();
    if (const auto now = readProcessMemory(pid))
        result.atEnd = *now;
    else if (result.error.empty())
        result.error = "the server process is gone";
    for (const Flooder &f : flooders) {
        if (f.fd >= 0) {
            ++result.openAtEnd;
            ::close(f.fd);
        }
    }
    ::close(epollFd);
    return result;
}

} // namespace lumbrio
