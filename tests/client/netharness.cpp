#include "tests/client/netharness.h"

#include <cerrno>
#include <cstdint>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumbrio::testing {
namespace {

int boundPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

} // namespace

FakeTerminalServer::FakeTerminalServer(std::map<std::string, std::string> replies)
    : m_replies(std::move(replies))
{
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(0);
    ::bind(m_listenFd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
    ::listen(m_listenFd, 16);
    m_port = boundPort(m_listenFd);
    if (::pipe2(m_wakeFds, O_CLOEXEC) != 0)
        return;
    m_thread = std::thread([this] { serve(); });
}

FakeTerminalServer::~FakeTerminalServer()
{
    if (m_thread.joinable()) {
        [[maybe_unused]] const auto n = ::write(m_wakeFds[1], "x", 1);
        m_thread.join();
    }
    for (int fd : {m_listenFd, m_wakeFds[0], m_wakeFds[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

std::vector<std::string> FakeTerminalServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

int FakeTerminalServer::connections() const
{
    std::lock_guard lock(m_mutex);
    return m_connections;
}

void FakeTerminalServer::serve()
{
    struct Client
    {
        int fd;
        std::string buffer;
    };
    std::vector<Client> clients;
    for (;;) {
        std::vector<pollfd> fds = {{m_wakeFds[0], POLLIN, 0}, {m_listenFd, POLLIN, 0}};
        for (const Client &c : clients)
            fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents != 0)
            break;
        if (fds[1].revents != 0) {
            const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                clients.push_back({fd, {}});
                std::lock_guard lock(m_mutex);
                ++m_connections;
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            Client &c = clients[i - 2];
            char chunk[4096];
            const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                ::close(c.fd);
                c.fd = -1;
                continue;
            }
            c.buffer.append(chunk, static_cast<std::size_t>(n));
            // The clients under test always send whole requests: STX ... ETX.
            for (std::size_t end; (end = c.buffer.find('\x03')) != std::string::npos;) {
                const std::string request = c.buffer.substr(0, end + 1);
                c.buffer.erase(0, end + 1);
                {
                    std::lock_guard lock(m_mutex);
                    m_requests.push_back(request);
                }
                const std::size_t bar = request.find('|');
                if (request.front() != '\x02' || bar == std::string::npos)
                    continue;
                const auto reply = m_replies.find(request.substr(bar + 1, end - bar - 1));
                if (reply != m_replies.end())
                    ::send(c.fd, reply->second.data(), reply->second.size(), MSG_NOSIGNAL);
            }
        }
        std::erase_if(clients, [](const Client &c) { return c.fd < 0; });
    }
    for (const Client &c : clients)
        ::close(c.fd);
}

RefusingPort::RefusingPort()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(0);
    ::bind(m_fd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
    m_port = boundPort(m_fd);
}

RefusingPort::~RefusingPort()
{
    ::close(m_fd);
}

} // namespace lumbrio::testing
