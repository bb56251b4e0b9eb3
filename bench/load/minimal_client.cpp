// The least a closed-loop client can do: N connections on one epoll set, each sending its next
// request as soon as its reply has ended, one recv and one send per reply, nothing measured but
// the count. It shows how fast a server can be driven at all, so that lumbrio-load's figures
// can be checked against it: the generator must reach nearly the same rate on the baseline.
//
//   lumbrio-minclient [--host ADDR] [--port P] [--connections N] [--duration S] [CODE]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "bench/load/loadnet.h"

namespace {

double seconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    std::string host = "127.0.0.1";
    std::string port = "6001";
    int connections = 16;
    double duration = 5;
    std::string code = "750";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool value = i + 1 < argc;
        if (arg == "--host" && value)
            host = argv[++i];
        else if (arg == "--port" && value)
            port = argv[++i];
        else if (arg == "--connections" && value)
            connections = std::atoi(argv[++i]);
        else if (arg == "--duration" && value)
            duration = std::atof(argv[++i]);
        else if (!arg.starts_with("--"))
            code = arg;
        else {
            std::fprintf(stderr, "usage: lumbrio-minclient [--host ADDR] [--port P] "
                                 "[--connections N] [--duration S] [CODE]\n");
            return 2;
        }
    }
    const auto p = lumbrio::parsePort(port);
    const auto server = p ? lumbrio::loopbackAddress(host, *p) : std::nullopt;
    if (!server || connections < 1 || duration <= 0) {
        std::fprintf(stderr, "lumbrio-minclient: a loopback address, a port, N >= 1, S > 0\n");
        return 2;
    }

    const std::string request = "\x02"
                                "1|" +
                                code;
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) {
        const int fd = ::socket(server->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, server->addr(), server->length) != 0) {
            std::perror("lumbrio-minclient: connect");
            return 1;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
        fds.push_back(fd);
    }

    unsigned long long replies = 0;
    const double start = seconds();
    const double end = start + duration;
    for (int fd : fds)
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    epoll_event events[256];
    char buffer[16384];
    while (seconds() < end) {
        const int n = ::epoll_wait(epoll, events, 256, 100);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                std::fprintf(stderr, "lumbrio-minclient: the server closed a connection\n");
                return 1;
            }
            // One request at a time per connection: a reply ends with EOT.
            if (std::memchr(buffer, '\x04', static_cast<std::size_t>(got)) != nullptr) {
                ++replies;
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            }
        }
    }
    const double elapsed = seconds() - start;
    std::printf("replies: %llu\nelapsed s: %.3f\nreplies/s: %.1f\n", replies, elapsed,
                static_cast<double>(replies) / elapsed);
    for (int fd : fds)
        ::close(fd);
    ::close(epoll);
    return 0;
}
