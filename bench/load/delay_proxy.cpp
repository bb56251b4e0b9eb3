// A TCP relay on loopback that holds every byte for a fixed time in each direction: a database
// "1 ms away" for the load runs. It keeps the order of the bytes and closes both ends together.
//
//   lumbrio-delayproxy --listen PORT --to PORT [--delay-us MICROSECONDS]
//
// Loopback only; it prints "listening on 127.0.0.1:PORT" when ready and stops on SIGINT/SIGTERM.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "bench/load/loadnet.h"

namespace {

volatile std::sig_atomic_t stopping = 0;

std::int64_t nowNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

struct Chunk
{
    std::int64_t due;
    std::string bytes;
};

// One relayed connection: what each side sent, waiting for its time to go to the other side.
struct Pair
{
    int fd[2] = {-1, -1};           // 0: the client, 1: the upstream server
    std::deque<Chunk> towards[2];   // towards[i]: bytes to be written to fd[i]
    bool closing = false;
};

class Relay
{
public:
    Relay(int listener, lumbrio::LoopbackAddress upstream, std::int64_t delayNs)
        : m_listener(listener), m_upstream(std::move(upstream)), m_delayNs(delayNs)
    {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        m_timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        watch(m_listener, ListenerTag, EPOLLIN);
        watch(m_timer, TimerTag, EPOLLIN);
    }

    void run()
    {
        epoll_event events[256];
        while (!stopping) {
            const int n = ::epoll_wait(m_epoll, events, 256, 100);
            for (int i = 0; i < n; ++i) {
                const std::uint64_t tag = events[i].data.u64;
                if (tag == ListenerTag)
                    accept();
                else if (tag == TimerTag)
                    drainTimer();
                else
                    readFrom(tag >> 1, static_cast<int>(tag & 1));
            }
            flushDue();
            reap();
        }
    }

private:
    static constexpr std::uint64_t ListenerTag = ~std::uint64_t{0};
    static constexpr std::uint64_t TimerTag = ~std::uint64_t{0} - 1;

    void watch(int fd, std::uint64_t tag, std::uint32_t events)
    {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = tag;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
    }

    void accept()
    {
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0)
            return;
        const int upstream =
            ::socket(m_upstream.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (upstream < 0 || ::connect(upstream, m_upstream.addr(), m_upstream.length) != 0) {
            std::perror("lumbrio-delayproxy: connect upstream");
            ::close(client);
            if (upstream >= 0)
                ::close(upstream);
            return;
        }
        const int on = 1;
        for (int fd : {client, upstream}) {
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        const std::uint64_t id = m_nextId++;
        auto pair = std::make_unique<Pair>();
        pair->fd[0] = client;
        pair->fd[1] = upstream;
        watch(client, id << 1, EPOLLIN);
        watch(upstream, (id << 1) | 1, EPOLLIN);
        m_pairs.emplace(id, std::move(pair));
    }

    void readFrom(std::uint64_t id, int side)
    {
        const auto it = m_pairs.find(id);
        if (it == m_pairs.end())
            return;
        Pair &p = *it->second;
        char buffer[65536];
        const ssize_t n = ::read(p.fd[side], buffer, sizeof buffer);
        if (n > 0) {
            p.towards[1 - side].push_back(
                {nowNs() + m_delayNs, std::string(buffer, static_cast<std::size_t>(n))});
            arm(p.towards[1 - side].back().due);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            p.closing = true;
        }
    }

    void arm(std::int64_t due)
    {
        if (m_armedFor != 0 && m_armedFor <= due && m_armedFor > nowNs())
            return;
        itimerspec its{};
        its.it_value.tv_sec = due / 1'000'000'000;
        its.it_value.tv_nsec = due % 1'000'000'000;
        ::timerfd_settime(m_timer, TFD_TIMER_ABSTIME, &its, nullptr);
        m_armedFor = due;
    }

    void drainTimer()
    {
        std::uint64_t expirations = 0;
        [[maybe_unused]] const auto r = ::read(m_timer, &expirations, sizeof expirations);
        m_armedFor = 0;
    }

    // Writes every chunk whose time has come; a side that cannot take all waits for the next
    // round (the peers here are the load tools and a database, both quick readers).
    void flushDue()
    {
        const std::int64_t now = nowNs();
        std::int64_t next = 0;
        for (auto &[id, pair] : m_pairs) {
            for (int side = 0; side < 2; ++side) {
                auto &queue = pair->towards[side];
                while (!queue.empty() && queue.front().due <= now) {
                    Chunk &c = queue.front();
                    const ssize_t n = ::send(pair->fd[side], c.bytes.data(), c.bytes.size(),
                                             MSG_NOSIGNAL);
                    if (n < 0) {
                        if (errno != EAGAIN)
                            pair->closing = true;
                        break;
                    }
                    c.bytes.erase(0, static_cast<std::size_t>(n));
                    if (!c.bytes.empty())
                        break;
                    queue.pop_front();
                }
                if (!queue.empty() && (next == 0 || queue.front().due < next))
                    next = std::max(queue.front().due, now + 50'000);
            }
        }
        if (next != 0)
            arm(next);
    }

    void reap()
    {
        for (auto it = m_pairs.begin(); it != m_pairs.end();) {
            Pair &p = *it->second;
            if (p.closing && p.towards[0].empty() && p.towards[1].empty()) {
                ::close(p.fd[0]);
                ::close(p.fd[1]);
                it = m_pairs.erase(it);
            } else {
                ++it;
            }
        }
    }

    int m_listener;
    lumbrio::LoopbackAddress m_upstream;
    std::int64_t m_delayNs;
    int m_epoll = -1;
    int m_timer = -1;
    std::int64_t m_armedFor = 0;
    std::uint64_t m_nextId = 1;
    std::map<std::uint64_t, std::unique_ptr<Pair>> m_pairs;
};

} // namespace

int main(int argc, char **argv)
{
    std::string listen;
    std::string to;
    long delayUs = 500;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--listen")
            listen = argv[i + 1];
        else if (arg == "--to")
            to = argv[i + 1];
        else if (arg == "--delay-us")
            delayUs = std::atol(argv[i + 1]);
    }
    const auto listenPort = lumbrio::parsePort(listen);
    const auto toPort = lumbrio::parsePort(to);
    const auto bindAt = listenPort ? lumbrio::loopbackAddress("127.0.0.1", *listenPort)
                                   : std::nullopt;
    const auto upstream = toPort ? lumbrio::loopbackAddress("127.0.0.1", *toPort) : std::nullopt;
    if (!bindAt || !upstream || delayUs < 0 || argc % 2 == 0) {
        std::fprintf(stderr,
                     "usage: lumbrio-delayproxy --listen PORT --to PORT [--delay-us MICROSECONDS]\n");
        return 2;
    }
    std::signal(SIGINT, [](int) { stopping = 1; });
    std::signal(SIGTERM, [](int) { stopping = 1; });
    std::signal(SIGPIPE, SIG_IGN);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener, bindAt->addr(), bindAt->length) != 0 || ::listen(listener, 512) != 0) {
        std::perror("lumbrio-delayproxy: listen");
        return 1;
    }
    std::printf("listening on %s, relaying to %s, %ld us each way\n", bindAt->text.c_str(),
                upstream->text.c_str(), delayUs);
    std::fflush(stdout);
    Relay(listener, *upstream, std::int64_t{delayUs} * 1000).run();
    ::close(listener);
    return 0;
}
