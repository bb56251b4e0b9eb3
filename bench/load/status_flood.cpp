// lumbrio-statusflood: the status port under pipelined requests, beside a terminal (loopback
// only). First it asks the terminals' port for --codes unknown codes, so that the server tracks
// them all; then, by --mode:
//   latency: one connection sends --requests pipelined requests for /no-encontrados.csv and
//            reads every response, while a terminal asks a price every 20 ms; prints how long
//            the terminal waited for each reply (the largest, and the 99th percentile).
//   memory:  --connections connections each send --requests such requests and never read;
//            prints the server's resident memory before, after --duration seconds, and the
//            growth (the server's pid is --pid).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/load/loadnet.h"

namespace {

using Clock = std::chrono::steady_clock;

void usage()
{
    std::fputs("usage: lumbrio-statusflood --mode latency|memory [options]\n"
               "  --port P           the terminals' port (default 6001)\n"
               "  --status-port P    the status port (default the terminals' port + 1000)\n"
               "  --codes N          unknown codes asked first (default 10000)\n"
               "  --requests N       pipelined requests per connection (default 300)\n"
               "  --connections N    memory: connections that never read (default 64)\n"
               "  --duration S       seconds the terminal asks, or the flood is held (default 10)\n"
               "  --pid PID          memory: the server's process\n",
               stderr);
}

/// A connection to address, from 127.0.0.from when from is not 0 (the status port takes 16
/// connections from one address).
int connectTo(const lumbrio::LoopbackAddress &address, int from = 0)
{
    const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && from != 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl((127u << 24) | static_cast<unsigned>(from));
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
            std::perror("bind");
            std::exit(1);
        }
    }
    if (fd < 0 || ::connect(fd, address.addr(), address.length) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void writeAll(int fd, const std::string &bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            std::perror("write");
            std::exit(1);
        }
        done += static_cast<std::size_t>(n);
    }
}

/// Reads until count replies of the terminal protocol have arrived.
void readReplies(int fd, std::size_t count)
{
    lumbrio::ReplyEndCounter ends;
    char buffer[65536];
    for (std::size_t got = 0; got < count;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            std::fputs("the terminals' port closed\n", stderr);
            std::exit(1);
        }
        got += ends.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
}

/// The unknown codes, asked in batches of a terminal's pipelined requests.
void askUnknownCodes(const lumbrio::LoopbackAddress &terminals, int codes)
{
    const int fd = connectTo(terminals);
    for (int first = 0; first < codes; first += 100) {
        std::string batch;
        const int last = std::min(codes, first + 100);
        for (int i = first; i < last; ++i)
            batch += "\x02"
                     "F|" +
                     std::to_string(9900000000000LL + i);
        writeAll(fd, batch);
        readReplies(fd, static_cast<std::size_t>(last - first));
    }
    ::close(fd);
}

std::string pipelined(int requests)
{
    std::string out;
    for (int i = 0; i < requests; ++i)
        out += "GET /no-encontrados.csv HTTP/1.1\r\nHost: localhost\r\n\r\n";
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    std::string mode;
    std::uint16_t port = 6001;
    int statusPort = -1;
    int codes = 10000;
    int requests = 300;
    int connections = 64;
    int duration = 10;
    pid_t pid = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value) {
            usage();
            return 2;
        }
        ++i;
        if (arg == "--mode")
            mode = value;
        else if (arg == "--port")
            port = static_cast<std::uint16_t>(std::atoi(value));
        else if (arg == "--status-port")
            statusPort = std::atoi(value);
        else if (arg == "--codes")
            codes = std::atoi(value);
        else if (arg == "--requests")
            requests = std::atoi(value);
        else if (arg == "--connections")
            connections = std::atoi(value);
        else if (arg == "--duration")
            duration = std::atoi(value);
        else if (arg == "--pid")
            pid = static_cast<pid_t>(std::atoi(value));
        else {
            usage();
            return 2;
        }
    }
    if (statusPort < 0)
        statusPort = port + 1000;
    const auto terminals = lumbrio::loopbackAddress("127.0.0.1", port);
    const auto status =
        lumbrio::loopbackAddress("127.0.0.1", static_cast<std::uint16_t>(statusPort));
    if (!terminals || !status || (mode != "latency" && mode != "memory") ||
        (mode == "memory" && pid <= 0)) {
        usage();
        return 2;
    }
    lumbrio::raiseFileLimit(4096);
    askUnknownCodes(*terminals, codes);
    std::printf("unknown codes asked: %d\n", codes);

    if (mode == "memory") {
        const auto before = lumbrio::readProcessMemory(pid);
        std::vector<int> held;
        const std::string flood = pipelined(requests);
        for (int i = 0; i < connections; ++i) {
            const int fd = connectTo(*status, 2 + i / 16);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            // As much of the flood as the system takes: the rest stays with us, as it would
            // with a client held back by its window.
            (void)::write(fd, flood.data(), flood.size());
            held.push_back(fd);
        }
        std::uint64_t peak = 0;
        const auto end = Clock::now() + std::chrono::seconds(duration);
        while (Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            if (const auto now = lumbrio::readProcessMemory(pid))
                peak = std::max(peak, now->rssKiB);
        }
        const auto after = lumbrio::readProcessMemory(pid);
        if (!before || !after) {
            std::fputs("cannot read the server's memory\n", stderr);
            return 1;
        }
        std::printf("rss before KiB: %llu\nrss after KiB: %llu\nrss peak KiB: %llu\n"
                    "rss growth MiB: %.1f\n",
                    static_cast<unsigned long long>(before->rssKiB),
                    static_cast<unsigned long long>(after->rssKiB),
                    static_cast<unsigned long long>(peak),
                    (static_cast<double>(std::max(peak, after->rssKiB)) -
                     static_cast<double>(before->rssKiB)) /
                        1024.0);
        for (const int fd : held)
            ::close(fd);
        return 0;
    }

    // latency: the flood reads on a thread of its own, the terminal asks every 20 ms.
    const int flood = connectTo(*status);
    std::thread reader([flood, requests] {
        const std::string bytes = pipelined(requests);
        writeAll(flood, bytes);
        std::string data;
        int responses = 0;
        char buffer[65536];
        std::size_t bodyLeft = 0;
        bool inBody = false;
        while (responses < requests) {
            const ssize_t n = ::read(flood, buffer, sizeof buffer);
            if (n <= 0)
                break;
            data.append(buffer, static_cast<std::size_t>(n));
            std::size_t at = 0;
            for (;;) {
                if (inBody) {
                    const std::size_t take = std::min(bodyLeft, data.size() - at);
                    bodyLeft -= take;
                    at += take;
                    if (bodyLeft > 0)
                        break;
                    inBody = false;
                    ++responses;
                    continue;
                }
                const std::size_t end = data.find("\r\n\r\n", at);
                if (end == std::string::npos)
                    break;
                const std::size_t field = data.find("Content-Length: ", at);
                bodyLeft = std::stoul(data.substr(field + 16, 20));
                inBody = true;
                at = end + 4;
            }
            data.erase(0, at);
        }
        std::printf("status responses read: %d\n", responses);
    });

    const int terminal = connectTo(*terminals);
    std::vector<double> waits;
    const auto end = Clock::now() + std::chrono::seconds(duration);
    auto next = Clock::now();
    while (Clock::now() < end) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(20);
        const auto asked = Clock::now();
        writeAll(terminal, "\x02T|750");
        readReplies(terminal, 1);
        waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    }
    reader.join();
    std::sort(waits.begin(), waits.end());
    std::printf("terminal requests: %zu\nwait max ms: %.2f\nwait p99 ms: %.2f\nwait p50 ms: %.2f\n",
                waits.size(), waits.back(), waits[waits.size() * 99 / 100],
                waits[waits.size() / 2]);
    ::close(terminal);
    ::close(flood);
    return 0;
}
