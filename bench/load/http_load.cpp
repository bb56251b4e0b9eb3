// lumbrio-httpload: keep-alive HTTP clients for the web port's price API (loopback only).
// Closed loop: each connection asks for the next code as soon as the whole response to the
// last one has arrived. With --idle it also holds connections that never send a byte, as
// browsers left open on a kiosk's idle screen do.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/load/loadnet.h"

namespace {

using Clock = std::chrono::steady_clock;

void usage()
{
    std::fputs("usage: lumbrio-httpload [options] [CODE...]\n"
               "  --host ADDR        loopback address of the web port (default 127.0.0.1)\n"
               "  --port P           the web port (default 8080)\n"
               "  --connections N    keep-alive clients in a closed loop (default 16; 0: none)\n"
               "  --idle N           connections that stay open and send nothing (default 0)\n"
               "  --duration S       seconds of asking, or of holding the idle ones (default 10)\n"
               "  --codes-file F     codes to cycle through, one a line\n"
               "  --target PATH      ask for PATH each time instead of a code (a page, /metrics)\n"
               "  --kiosk            ask as a kiosk browser without a cache: the kiosk page of\n"
               "                     each code, then the item's picture (/imagen/CODE)\n"
               "  --requests N       stop asking after N requests (default: no bound)\n"
               "  --pause MS         a client waits MS after each response before it asks again\n"
               "                     (a browser drawing the page; default 0)\n",
               stderr);
}

std::string percentEncoded(const std::string &code)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : code) {
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

int connectTo(const lumbrio::LoopbackAddress &server)
{
    const int fd = ::socket(server.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, server.addr(), server.length) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

struct Client
{
    int fd = -1;
    std::string received;
    Clock::time_point sentAt;
    bool waiting = false;
    std::optional<Clock::time_point> nextAt; ///< with --pause: when it asks again
};

// The length of the first whole response in bytes, 0 while it is not whole; its status too.
std::size_t wholeResponse(const std::string &bytes, int &status)
{
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos)
        return 0;
    status = std::atoi(bytes.c_str() + 9);
    std::size_t length = 0;
    const std::size_t field = bytes.find("Content-Length: ");
    if (field != std::string::npos && field < end)
        length = std::strtoull(bytes.c_str() + field + 16, nullptr, 10);
    return bytes.size() >= end + 4 + length ? end + 4 + length : 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string host = "127.0.0.1";
    std::uint16_t port = 8080;
    int connections = 16;
    int idle = 0;
    double durationS = 10;
    bool kiosk = false;
    std::string target;
    double pauseMs = 0;
    std::uint64_t maxRequests = UINT64_MAX;
    std::vector<std::string> codes;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--host") {
            host = value();
        } else if (arg == "--port") {
            const auto p = lumbrio::parsePort(value());
            if (!p) {
                usage();
                return 2;
            }
            port = *p;
        } else if (arg == "--connections") {
            connections = std::atoi(value().c_str());
        } else if (arg == "--idle") {
            idle = std::atoi(value().c_str());
        } else if (arg == "--duration") {
            durationS = std::atof(value().c_str());
        } else if (arg == "--requests") {
            maxRequests = std::strtoull(value().c_str(), nullptr, 10);
        } else if (arg == "--pause") {
            pauseMs = std::atof(value().c_str());
        } else if (arg == "--target") {
            target = value();
        } else if (arg == "--kiosk") {
            kiosk = true;
        } else if (arg == "--codes-file") {
            std::ifstream in(value());
            std::string line;
            while (std::getline(in, line))
                if (!line.empty())
                    codes.push_back(line);
        } else if (arg.starts_with("--")) {
            usage();
            return 2;
        } else {
            codes.push_back(arg);
        }
    }
    const std::optional<lumbrio::LoopbackAddress> server = lumbrio::loopbackAddress(host, port);
    if (!server || connections < 0 || idle < 0 || durationS <= 0 ||
        (connections > 0 && codes.empty() && target.empty())) {
        usage();
        return 2;
    }
    lumbrio::raiseFileLimit(static_cast<std::uint64_t>(connections + idle) + 64);

    std::vector<int> idlers;
    for (int i = 0; i < idle; ++i) {
        const int fd = connectTo(*server);
        if (fd < 0) {
            std::fprintf(stderr, "lumbrio-httpload: cannot connect to %s: %s\n",
                         server->text.c_str(), std::strerror(errno));
            return 1;
        }
        idlers.push_back(fd);
    }

    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Client> clients(static_cast<std::size_t>(connections));
    std::vector<std::string> requests;
    const auto get = [](const std::string &target) {
        return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    };
    if (!target.empty())
        requests.push_back(get(target));
    for (const std::string &code : codes) {
        if (!target.empty())
            break;
        if (!kiosk) {
            requests.push_back(get("/api/precio?codigo=" + percentEncoded(code)));
            continue;
        }
        requests.push_back(get("/kiosco?codigo=" + percentEncoded(code)));
        requests.push_back(get("/imagen/" + percentEncoded(code)));
    }
    std::size_t next = 0;
    std::uint64_t sent = 0, replies = 0, ok = 0, notFound = 0, other = 0;
    std::vector<std::int64_t> latencies;
    const auto ask = [&](Client &c) {
        const std::string &request = requests[next++ % requests.size()];
        c.sentAt = Clock::now();
        c.waiting = true;
        ++sent;
        return ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(request.size());
    };

    const Clock::time_point start = Clock::now();
    const Clock::time_point stop =
        start + std::chrono::microseconds(static_cast<std::int64_t>(durationS * 1e6));
    for (std::size_t i = 0; i < clients.size(); ++i) {
        Client &c = clients[i];
        c.fd = connectTo(*server);
        if (c.fd < 0) {
            std::fprintf(stderr, "lumbrio-httpload: cannot connect to %s\n", server->text.c_str());
            return 1;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &event);
        ask(c);
    }

    std::vector<epoll_event> events(std::max<std::size_t>(clients.size(), 1));
    char buffer[65536];
    std::size_t lost = 0;
    Clock::time_point last = start;
    for (;;) {
        const bool asking = Clock::now() < stop && sent < maxRequests;
        const bool pending = std::any_of(clients.begin(), clients.end(),
                                         [](const Client &c) { return c.fd >= 0 && c.waiting; });
        if (!asking && !pending)
            break;
        if (clients.empty()) {
            // Only idle connections: nothing to do until the end.
            std::this_thread::sleep_until(stop);
            continue;
        }
        // Clients whose pause is over ask again; the wait lasts until the next one's is.
        int timeoutMs = 100;
        for (Client &c : clients) {
            if (!c.nextAt || c.fd < 0)
                continue;
            const Clock::time_point now = Clock::now();
            if (now >= stop || sent >= maxRequests) {
                c.nextAt.reset();
            } else if (now >= *c.nextAt) {
                c.nextAt.reset();
                ask(c);
            } else {
                timeoutMs = std::min<int>(
                    timeoutMs,
                    static_cast<int>(
                        std::chrono::ceil<std::chrono::milliseconds>(*c.nextAt - now).count()));
            }
        }
        const int n =
            ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), timeoutMs);
        for (int k = 0; k < n; ++k) {
            Client &c = clients[events[static_cast<std::size_t>(k)].data.u64];
            const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    ::close(c.fd);
                    c.fd = -1;
                    ++lost;
                }
                continue;
            }
            c.received.append(buffer, static_cast<std::size_t>(got));
            int status = 0;
            while (const std::size_t length = wholeResponse(c.received, status)) {
                c.received.erase(0, length);
                const Clock::time_point now = Clock::now();
                last = now;
                latencies.push_back(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(now - c.sentAt).count());
                ++replies;
                (status == 200 ? ok : status == 404 ? notFound : other)++;
                c.waiting = false;
                if (now < stop && pauseMs > 0)
                    c.nextAt =
                        now + std::chrono::microseconds(static_cast<std::int64_t>(pauseMs * 1000));
                else if (now < stop && sent < maxRequests)
                    ask(c);
            }
        }
    }
    std::size_t idleOpen = 0;
    for (const int fd : idlers) {
        char byte;
        const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            ++idleOpen;
        ::close(fd);
    }

    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&](double p) {
        if (latencies.empty())
            return 0.0;
        const auto rank = static_cast<std::size_t>(
            std::max(1.0, std::ceil(p / 100.0 * static_cast<double>(latencies.size()))));
        return static_cast<double>(latencies[std::min(rank, latencies.size()) - 1]) / 1e6;
    };
    const double elapsed = std::chrono::duration<double>(last - start).count();
    std::printf("sent: %llu\n", static_cast<unsigned long long>(sent));
    std::printf("replies: %llu (200: %llu, 404: %llu, other: %llu)\n",
                static_cast<unsigned long long>(replies), static_cast<unsigned long long>(ok),
                static_cast<unsigned long long>(notFound), static_cast<unsigned long long>(other));
    std::printf("connections lost: %zu\n", lost);
    if (idle > 0)
        std::printf("idle connections open at the end: %zu of %d\n", idleOpen, idle);
    if (connections > 0) {
        std::printf("elapsed s: %.3f\n", elapsed);
        std::printf("replies/s: %.1f\n", elapsed > 0 ? static_cast<double>(replies) / elapsed : 0);
        std::printf("latency ms: p50 %.3f p99 %.3f max %.3f\n", percentile(50), percentile(99),
                    percentile(100));
    }
    return lost == 0 && other == 0 ? 0 : 1;
}
