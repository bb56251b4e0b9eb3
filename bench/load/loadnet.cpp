/*
 * Network and /proc helpers shared by the load tools: loopback-only address parsing, port parsing,
 * raising the open-file limit, reading a process's memory figures and counting reply ends in a
 * byte stream. The reply-end counter keeps its last two bytes between calls, so an end marker
 * split over two reads is still found.
 */
#include "bench/load/loadnet.h"

#include <charconv>
#include <cstring>
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include "protocol/protocol.h"

namespace lumbrio {
namespace {

// The static_assert keeps the 50-byte length that notFoundReply returns in step with the literal.
constexpr char kNotFound[] = "\x02 |ARTICULO NO ENCONTRADO| | | | | | | | | | | |\x03\x04";
static_assert(sizeof kNotFound - 1 == 50);

} // namespace

std::string_view notFoundReply()
{
    return {kNotFound, sizeof kNotFound - 1};
}

std::optional<LoopbackAddress> loopbackAddress(const std::string &host, std::uint16_t port)
{
    LoopbackAddress a;
    const std::string name = host == "localhost" ? std::string("127.0.0.1") : host;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&a.storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a.storage);
    if (::inet_pton(AF_INET, name.c_str(), &v4->sin_addr) == 1) {
        if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127)
            return std::nullopt;
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        a.length = sizeof(sockaddr_in);
        a.text = name + ':' + std::to_string(port);
        return a;
    }
    // IPv6 is accepted only as ::1.
    if (::inet_pton(AF_INET6, name.c_str(), &v6->sin6_addr) == 1) {
        if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr))
            return std::nullopt;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        a.length = sizeof(sockaddr_in6);
        a.text = '[' + name + "]:" + std::to_string(port);
        return a;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> parsePort(std::string_view text)
{
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars must consume the whole text: 80 is taken, while 80x, -1, an empty text and 70000
    // are refused.
    if (ec != std::errc() || ptr != text.data() + text.size() || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Returns 0 if the limit cannot be read. Example: soft 1024, hard 4096 and wanted 10000 set the
// soft limit to 4096, which is read back so the result is what the system applied.
std::uint64_t raiseFileLimit(std::uint64_t wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

std::optional<ProcessMemory> readProcessMemory(pid_t pid)
{
    // Returns nullopt if the file cannot be opened or has no VmRSS line, for example once the
    // process is gone.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status)
        return std::nullopt;
    ProcessMemory memory;
    bool seen = false;
    std::string line;
    while (std::getline(status, line)) {
        // Lines read "VmRSS:\t   12345 kB".
        auto valueOf = [&line](std::string_view key) -> std::optional<std::uint64_t> {
            if (line.rfind(key, 0) != 0)
                return std::nullopt;
            // strtoull skips the tab and spaces and stops at " kB".
            return std::strtoull(line.c_str() + key.size(), nullptr, 10);
        };
        if (auto v = valueOf("VmRSS:")) {
            memory.rssKiB = *v;
            seen = true;
        } else if (auto p = valueOf("VmHWM:")) {
            memory.peakKiB = *p;
        } else if (auto f = valueOf("RssFile:")) {
            memory.fileKiB = *f;
        }
    }
    if (!seen)
        return std::nullopt;
    return memory;
}

std::size_t ReplyEndCounter::feed(std::string_view data)
{
    std::size_t ends = 0;
    for (char c : data) {
        // An end is a bar, ETX and EOT in a row. Because m_last and m_beforeLast carry over
        // between calls, a bar and ETX in one read followed by EOT in the next count once.
        if (c == EOT && m_last == ETX && m_beforeLast == Bar)
            ++ends;
        m_beforeLast = m_last;
        m_last = c;
    }
    return ends;
}

} // namespace lumbrio
