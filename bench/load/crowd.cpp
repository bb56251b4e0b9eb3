// lumbrio-crowd: crowds of connections from many addresses, for the bounds of the terminals' and
// the web port (the server loopback-only; the crowd's own addresses on the loopback interface,
// 127.0.0.0/8, or IPv6 addresses given to it in a network namespace of the run's own).
//
//   unread     N connections that each ask for one target (HTTP GET) and never read, with the
//              smallest receive window; for --duration seconds the server's resident memory
//              (--pid) is sampled every 100 ms.
//   addresses  N connections, one from each of N addresses (127.64.0.0 on), each asking once
//              and reading its answer: the status page's unnamed addresses.
//   kiosk      a crowd of N connections from S addresses, each asking now and then (every
//              --every ms, the connections spread over that time) and opening again when the
//              server closes it, holds a full port; meanwhile a kiosk from --kiosk-from loses its
//              connection and comes back --rounds times: how many times was it served?
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/load/loadnet.h"

namespace {

using Clock = std::chrono::steady_clock;

void usage()
{
    std::fputs(
        "usage: lumbrio-crowd --mode unread|addresses|kiosk [options]\n"
        "  --host ADDR       the server's loopback address (default 127.0.0.1; ::1 for IPv6)\n"
        "  --port P          the port asked\n"
        "  --connections N   connections of the crowd (unread, kiosk) or addresses (addresses)\n"
        "  --sources S       the crowd's source addresses: 127.2.0.1 on, or PREFIX::1 on with\n"
        "                    --ipv6-prefix (kiosk, unread; default 1)\n"
        "  --ipv6-prefix P   the crowd's addresses are P1, P2, ... (e.g. fd00::1:)\n"
        "  --target T        what an HTTP connection asks (unread: a file of targets, one a line,\n"
        "                    with --targets-file); without it, a terminal's request for code 750\n"
        "  --targets-file F  targets asked in turn (unread)\n"
        "  --http            ask as HTTP (GET --target), else as a terminal\n"
        "  --duration S      seconds the unread crowd is held (default 10)\n"
        "  --pid PID         the server, whose memory is sampled (unread)\n"
        "  --every MS        how often each crowd connection asks (kiosk; default 30000)\n"
        "  --kiosk-from A    the kiosk's address (kiosk)\n"
        "  --rounds R        times the kiosk comes back (kiosk; default 3)\n",
        stderr);
}

struct Options
{
    std::string mode;
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    int connections = 0;
    int sources = 1;
    std::string ipv6Prefix;
    std::string target = "/api/precio?codigo=750";
    std::vector<std::string> targets;
    bool http = false;
    double durationS = 10;
    pid_t pid = 0;
    int everyMs = 30000;
    std::string kioskFrom;
    int rounds = 3;
};

/// A source address: the k-th of the crowd, or a given one.
std::optional<sockaddr_storage> sourceAddress(const std::string &text)
{
    sockaddr_storage a{};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        return a;
    }
    if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        return a;
    }
    return std::nullopt;
}

std::string crowdAddress(const Options &o, std::uint32_t k, std::uint32_t base = 0x7F020001)
{
    if (!o.ipv6Prefix.empty()) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", k + 1);
        return o.ipv6Prefix + hex;
    }
    const std::uint32_t ip = base + k;
    return std::to_string(ip >> 24) + '.' + std::to_string((ip >> 16) & 255) + '.' +
           std::to_string((ip >> 8) & 255) + '.' + std::to_string(ip & 255);
}

/// A blocking connect from the given source (none: the system's choice), then non-blocking.
int connectFrom(const lumbrio::LoopbackAddress &server, const std::string &from, int receiveBuffer)
{
    const int fd = ::socket(server.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (!from.empty()) {
        const std::optional<sockaddr_storage> source = sourceAddress(from);
        const socklen_t length =
            source && source->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (!source || source->ss_family != server.storage.ss_family ||
            ::bind(fd, reinterpret_cast<const sockaddr *>(&*source), length) != 0) {
            ::close(fd);
            return -1;
        }
    }
    if (::connect(fd, server.addr(), server.length) != 0) {
        ::close(fd);
        return -1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

std::string request(const Options &o, const std::string &target)
{
    if (o.http)
        return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    return "\x02K|750";
}

/// Whether the bytes hold a whole answer: an HTTP head (enough for the status), or a terminal
/// reply's end.
bool answered(const Options &o, const std::string &bytes)
{
    return o.http ? bytes.find("\r\n\r\n") != std::string::npos
                  : bytes.find("\x03\x04") != std::string::npos;
}

/// Waits up to ms for the fd to have something to read or to end; then reads what there is.
/// Returns false when the peer closed or reset without an answer.
bool awaitAnswer(const Options &o, int fd, int ms, std::string &got)
{
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
    while (!answered(o, got)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR)))
            return false;
        if (n > 0)
            got.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

int unread(const Options &o, const lumbrio::LoopbackAddress &server)
{
    const auto rss = [&]() -> std::uint64_t {
        if (o.pid == 0)
            return 0;
        const auto m = lumbrio::readProcessMemory(o.pid);
        return m ? m->rssKiB : 0;
    };
    const std::uint64_t before = rss();
    std::vector<int> fds;
    int failed = 0;
    for (int i = 0; i < o.connections; ++i) {
        const std::string from =
            o.sources > 1 ? crowdAddress(o, static_cast<std::uint32_t>(i % o.sources)) : "";
        const int fd = connectFrom(server, from, 1);
        if (fd < 0) {
            ++failed;
            continue;
        }
        const std::string &target = o.targets.empty()
                                        ? o.target
                                        : o.targets[static_cast<std::size_t>(i) % o.targets.size()];
        const std::string bytes = request(o, target);
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))
            ++failed;
        fds.push_back(fd);
    }
    std::uint64_t most = before;
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(o.durationS));
    while (Clock::now() < end) {
        most = std::max(most, rss());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // What each got: a status line, a refusal or nothing.
    int ok = 0, busy = 0, closed = 0, nothing = 0;
    for (const int fd : fds) {
        char head[16] = {};
        const ssize_t n = ::recv(fd, head, sizeof head - 1, MSG_PEEK | MSG_DONTWAIT);
        if (n >= 12 && std::strncmp(head, "HTTP/1.1 200", 12) == 0)
            ++ok;
        else if (n >= 12 && std::strncmp(head, "HTTP/1.1 503", 12) == 0)
            ++busy;
        else if (n == 0 || (n < 0 && errno != EAGAIN))
            ++closed;
        else
            ++nothing;
        ::close(fd);
    }
    std::printf("connections: %zu (%d failed to open)\n", fds.size(), failed);
    std::printf("answers: 200 %d, 503 %d, closed %d, none yet %d\n", ok, busy, closed, nothing);
    std::printf("rss KiB: before %llu, most %llu, added %lld\n",
                static_cast<unsigned long long>(before), static_cast<unsigned long long>(most),
                static_cast<long long>(most) - static_cast<long long>(before));
    return 0;
}

int addresses(const Options &o, const lumbrio::LoopbackAddress &server)
{
    const Clock::time_point start = Clock::now();
    int ok = 0, failed = 0;
    for (int i = 0; i < o.connections; ++i) {
        const int fd =
            connectFrom(server, crowdAddress(o, static_cast<std::uint32_t>(i), 0x7F400000), 0);
        if (fd < 0) {
            ++failed;
            continue;
        }
        const std::string bytes = request(o, o.target);
        std::string got;
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()) &&
            awaitAnswer(o, fd, 5000, got))
            ++ok;
        else
            ++failed;
        // A reset, not a close: no TIME_WAIT left behind for each of them.
        const linger now{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        ::close(fd);
    }
    std::printf("addresses: %d answered, %d failed, %.1f s\n", ok, failed,
                std::chrono::duration<double>(Clock::now() - start).count());
    return failed == 0 ? 0 : 1;
}

int kiosk(const Options &o, const lumbrio::LoopbackAddress &server)
{
    struct Member
    {
        int fd = -1;
        std::string from;
        Clock::time_point next;
        std::string got;
    };
    std::vector<Member> crowd(static_cast<std::size_t>(o.connections));
    const Clock::time_point start = Clock::now();
    const auto open = [&](Member &m) {
        m.fd = connectFrom(server, m.from, 0);
        m.got.clear();
    };
    for (std::size_t i = 0; i < crowd.size(); ++i) {
        Member &m = crowd[i];
        m.from =
            crowdAddress(o, static_cast<std::uint32_t>(i % static_cast<std::size_t>(o.sources)));
        open(m);
        // Spread over the interval, so that some member of the crowd asks at every moment.
        m.next = start + std::chrono::milliseconds(o.everyMs * static_cast<long long>(i) /
                                                   static_cast<long long>(crowd.size()));
    }
    int served = 0;
    int reconnects = 0;
    const std::string bytes = request(o, o.target);
    // The crowd's turns between the kiosk's: each member asks when due and reads what comes;
    // one the server closed opens again.
    const auto crowdFor = [&](std::chrono::milliseconds span) {
        const Clock::time_point until = Clock::now() + span;
        while (Clock::now() < until) {
            const Clock::time_point now = Clock::now();
            for (Member &m : crowd) {
                if (m.fd >= 0) {
                    char buffer[4096];
                    const ssize_t n = ::read(m.fd, buffer, sizeof buffer);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                        ::close(m.fd);
                        m.fd = -1;
                    }
                }
                if (m.fd < 0) {
                    open(m);
                    ++reconnects;
                    continue;
                }
                if (now >= m.next) {
                    ::send(m.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                    m.next += std::chrono::milliseconds(o.everyMs);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    crowdFor(std::chrono::milliseconds(2000));
    for (int round = 0; round < o.rounds; ++round) {
        const int fd = connectFrom(server, o.kioskFrom, 0);
        std::string got;
        const bool ok =
            fd >= 0 &&
            ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()) &&
            awaitAnswer(o, fd, 3000, got);
        served += ok ? 1 : 0;
        std::printf("round %d: kiosk %s\n", round + 1, ok ? "served" : "refused");
        if (fd >= 0)
            ::close(fd);
        // The crowd takes the place back while the kiosk is away.
        crowdFor(std::chrono::milliseconds(1500));
    }
    int open_ = 0;
    for (Member &m : crowd)
        if (m.fd >= 0) {
            ++open_;
            ::close(m.fd);
        }
    std::printf("kiosk served %d of %d; crowd %d connections open at the end, %d opened again\n",
                served, o.rounds, open_, reconnects);
    return served == o.rounds ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--mode")
            o.mode = value();
        else if (arg == "--host")
            o.host = value();
        else if (arg == "--port") {
            const auto p = lumbrio::parsePort(value());
            if (!p) {
                usage();
                return 2;
            }
            o.port = *p;
        } else if (arg == "--connections")
            o.connections = std::atoi(value().c_str());
        else if (arg == "--sources")
            o.sources = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--ipv6-prefix")
            o.ipv6Prefix = value();
        else if (arg == "--target")
            o.target = value();
        else if (arg == "--targets-file") {
            std::ifstream in(value());
            std::string line;
            while (std::getline(in, line))
                if (!line.empty())
                    o.targets.push_back(line);
        } else if (arg == "--http")
            o.http = true;
        else if (arg == "--duration")
            o.durationS = std::atof(value().c_str());
        else if (arg == "--pid")
            o.pid = static_cast<pid_t>(std::atoi(value().c_str()));
        else if (arg == "--every")
            o.everyMs = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--kiosk-from")
            o.kioskFrom = value();
        else if (arg == "--rounds")
            o.rounds = std::atoi(value().c_str());
        else {
            usage();
            return 2;
        }
    }
    const std::optional<lumbrio::LoopbackAddress> server = lumbrio::loopbackAddress(o.host, o.port);
    if (!server || o.connections < 0) {
        usage();
        return 2;
    }
    lumbrio::raiseFileLimit(static_cast<std::uint64_t>(o.connections) + 256);
    if (o.mode == "unread")
        return unread(o, *server);
    if (o.mode == "addresses")
        return addresses(o, *server);
    if (o.mode == "kiosk" && !o.kioskFrom.empty())
        return kiosk(o, *server);
    usage();
    return 2;
}
