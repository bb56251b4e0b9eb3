// lumbrio-fairness: how long a normal terminal waits beside clients that send far more than
// it does (loopback only).
//
//   lumbrio-fairness greedy [--host ADDR] [--port P] [--duration S] [--interval-ms MS] [CODE]
//     A second process keeps one connection full: it writes 64 KiB blocks of requests without
//     pause and reads its replies only to throw them away. Meanwhile a normal terminal sends one
//     request every MS ms (default 5) and waits for its reply; the figures are its latencies.
//
//   lumbrio-fairness flood [--host ADDR] [--port P] [--connections N] [--bytes B]
//                          [--sources K] [--probes M] [CODE]
//     N connections (default 200, from K addresses 127.1.0.1 on, default 20) each write B bytes
//     of requests (default 256 KiB) and never read. Once they have written them, or after 2 s,
//     M terminals (default 5) connect one after another, each sends one request, and the time
//     to its reply is printed.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bench/load/loadnet.h"

namespace {

using lumbrio::LoopbackAddress;

double seconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A connection to the server, from the given IPv4 loopback source when one is given.
int connectTo(const LoopbackAddress &server, const char *source = nullptr)
{
    const int fd = ::socket(server.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (source != nullptr) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    if (::connect(fd, server.addr(), server.length) != 0) {
        ::close(fd);
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Sends one request and waits for the end of its reply; the seconds it took, or -1.
double ask(int fd, const std::string &request, double timeoutS)
{
    const double start = seconds();
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return -1;
    lumbrio::ReplyEndCounter ends;
    char buffer[4096];
    for (;;) {
        const double left = timeoutS - (seconds() - start);
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0)
            return -1;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return -1;
        if (ends.feed(std::string_view(buffer, static_cast<std::size_t>(n))) > 0)
            return seconds() - start;
    }
}

void printLatencies(const char *what, std::vector<double> ms, std::size_t lost)
{
    std::sort(ms.begin(), ms.end());
    const auto rank = [&](double p) {
        if (ms.empty())
            return 0.0;
        const auto i =
            static_cast<std::size_t>(p / 100.0 * static_cast<double>(ms.size()) + 0.999999);
        return ms[std::clamp<std::size_t>(i, 1, ms.size()) - 1];
    };
    std::printf("%s: replies %zu, unanswered %zu, latency ms: p50 %.3f p99 %.3f max %.3f\n", what,
                ms.size(), lost, rank(50), rank(99), rank(100));
}

// The greedy client: full blocks of requests as fast as the server takes them; replies are read
// and thrown away, so that the server never closes it for not reading.
[[noreturn]] void greedyClient(const LoopbackAddress &server, const std::string &request,
                               double duration)
{
    const int fd = connectTo(server);
    if (fd < 0)
        ::_exit(1);
    std::string block;
    while (block.size() + request.size() <= 65536)
        block += request;
    std::size_t offset = 0;
    std::uint64_t replies = 0;
    lumbrio::ReplyEndCounter ends;
    char buffer[65536];
    const double end = seconds() + duration;
    while (seconds() < end) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 100) < 0)
            break;
        if (p.revents & POLLIN) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0)
                break;
            if (n > 0)
                replies += ends.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
        if (p.revents & POLLOUT) {
            const ssize_t n = ::send(fd, block.data() + offset, block.size() - offset,
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                offset = (offset + static_cast<std::size_t>(n)) % block.size();
        }
        if (p.revents & (POLLERR | POLLHUP))
            break;
    }
    std::printf("greedy client: %llu replies, %.0f/s\n", static_cast<unsigned long long>(replies),
                static_cast<double>(replies) / duration);
    std::fflush(stdout);
    ::_exit(0);
}

int greedy(const LoopbackAddress &server, const std::string &request, double duration,
           int intervalMs)
{
    const pid_t child = ::fork();
    if (child < 0)
        return 1;
    if (child == 0)
        greedyClient(server, request, duration + 0.5);
    ::usleep(300000); // the greedy client is writing when the terminal starts
    const int fd = connectTo(server);
    if (fd < 0) {
        std::perror("lumbrio-fairness: connect");
        ::kill(child, SIGTERM);
        return 1;
    }
    std::vector<double> ms;
    std::size_t lost = 0;
    const double end = seconds() + duration;
    double next = seconds();
    while (next < end) {
        const double wait = next - seconds();
        if (wait > 0)
            ::usleep(static_cast<useconds_t>(wait * 1e6));
        const double took = ask(fd, request, 1.0);
        if (took < 0) {
            ++lost; // the connection is not trusted any more: a late reply would be miscounted
            ::close(fd);
            break;
        }
        ms.push_back(took * 1000);
        next += intervalMs / 1000.0;
    }
    printLatencies("terminal beside the greedy client", ms, lost);
    std::fflush(stdout);
    int status = 0;
    ::waitpid(child, &status, 0);
    return 0;
}

int flood(const LoopbackAddress &server, const std::string &request, int connections,
          std::size_t bytes, int sources, int probes)
{
    lumbrio::raiseFileLimit(static_cast<std::uint64_t>(connections) + 64);
    std::string block;
    while (block.size() + request.size() <= 65536)
        block += request;
    struct Flooder
    {
        int fd;
        std::size_t sent;
    };
    std::vector<Flooder> flooders;
    for (int i = 0; i < connections; ++i) {
        const std::string source = "127.1.0." + std::to_string(1 + i % sources);
        const int fd = connectTo(server, source.c_str());
        if (fd < 0) {
            std::perror("lumbrio-fairness: connect");
            return 1;
        }
        flooders.push_back({fd, 0});
    }
    // Writes what the sockets take until every flooder has written its bytes, or 2 s passed.
    const auto pump = [&](double until) {
        std::vector<pollfd> polls;
        while (seconds() < until) {
            polls.clear();
            for (const Flooder &f : flooders)
                if (f.fd >= 0 && f.sent < bytes)
                    polls.push_back({f.fd, POLLOUT, 0});
            if (polls.empty() || ::poll(polls.data(), polls.size(), 10) < 0)
                return;
            for (Flooder &f : flooders) {
                if (f.fd < 0 || f.sent >= bytes)
                    continue;
                const std::size_t want = std::min(bytes - f.sent, block.size());
                const ssize_t n = ::send(f.fd, block.data(), want, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0)
                    f.sent += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    ::close(f.fd); // closed by the server
                    f.fd = -1;
                }
            }
        }
    };
    const double start = seconds();
    pump(start + 2.0);
    std::size_t written = 0;
    for (const Flooder &f : flooders)
        written += f.sent;
    std::printf("flood: %d connections wrote %.1f MiB of requests in %.2f s\n", connections,
                static_cast<double>(written) / 1048576.0, seconds() - start);
    std::vector<double> ms;
    std::size_t lost = 0;
    for (int i = 0; i < probes; ++i) {
        const int fd = connectTo(server);
        const double took = fd < 0 ? -1 : ask(fd, request, 60.0);
        if (took < 0)
            ++lost;
        else
            ms.push_back(took * 1000);
        std::printf("terminal %d: first reply after %.3f ms\n", i + 1, took * 1000);
        std::fflush(stdout);
        if (fd >= 0)
            ::close(fd);
        pump(seconds() + 0.2); // the flood goes on between terminals
    }
    printLatencies("terminals that connected during the flood", ms, lost);
    for (const Flooder &f : flooders)
        if (f.fd >= 0)
            ::close(f.fd);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const char *const usage =
        "usage: lumbrio-fairness greedy|flood [--host ADDR] [--port P] [--duration S]\n"
        "       [--interval-ms MS] [--connections N] [--bytes B] [--sources K] [--probes M] "
        "[CODE]\n";
    if (argc < 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    const std::string mode = argv[1];
    std::string host = "127.0.0.1";
    std::string port = "6001";
    std::string code = "750";
    double duration = 3;
    int intervalMs = 5;
    int connections = 200;
    double bytes = 256 * 1024;
    int sources = 20;
    int probes = 5;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool value = i + 1 < argc;
        if (arg == "--host" && value)
            host = argv[++i];
        else if (arg == "--port" && value)
            port = argv[++i];
        else if (arg == "--duration" && value)
            duration = std::atof(argv[++i]);
        else if (arg == "--interval-ms" && value)
            intervalMs = std::atoi(argv[++i]);
        else if (arg == "--connections" && value)
            connections = std::atoi(argv[++i]);
        else if (arg == "--bytes" && value)
            bytes = std::atof(argv[++i]);
        else if (arg == "--sources" && value)
            sources = std::atoi(argv[++i]);
        else if (arg == "--probes" && value)
            probes = std::atoi(argv[++i]);
        else if (!arg.starts_with("--"))
            code = arg;
        else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    const auto p = lumbrio::parsePort(port);
    const auto server = p ? lumbrio::loopbackAddress(host, *p) : std::nullopt;
    if (!server || duration <= 0 || intervalMs < 1 || connections < 1 || bytes < 1 || sources < 1 ||
        sources > 254 || probes < 1) {
        std::fputs(usage, stderr);
        return 2;
    }
    const std::string request = "\x02"
                                "1|" +
                                code;
    if (mode == "greedy")
        return greedy(*server, request, duration, intervalMs);
    if (mode == "flood")
        return flood(*server, request, connections, static_cast<std::size_t>(bytes), sources,
                     probes);
    std::fputs(usage, stderr);
    return 2;
}
