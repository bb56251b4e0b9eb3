#pragma once

// A TCP client on a loopback address over POSIX sockets, for any test folder.

#include <string>
#include <string_view>

#include <netinet/in.h>

namespace lumbrio::testing {

/// 127.0.0.1 and port, for connecting or binding.
sockaddr_in loopback(int port);

/// A connected loopback TCP client socket, closed with the object.
class ClientSocket
{
public:
    struct Options
    {
        /// The local address it connects from (any IPv4 loopback address works on Linux);
        /// empty: the system's choice.
        std::string from = {};
        /// The receive buffer asked for before connecting, in bytes (a small window soon fills
        /// with what the peer sends); 0: the system's.
        int receiveBuffer = 0;
    };

    /// Connects to 127.0.0.1:port; check connected().
    explicit ClientSocket(int port) : ClientSocket(port, Options{}) {}
    ClientSocket(int port, const Options &options);
    ~ClientSocket();
    ClientSocket(const ClientSocket &) = delete;
    ClientSocket &operator=(const ClientSocket &) = delete;

    bool connected() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    /// Hands all the bytes to the system, waiting for room; false when it cannot.
    bool write(std::string_view bytes);
    /// Hands the bytes to the system without waiting; false when they could not all go.
    bool writeNow(std::string_view bytes);
    void shutdownWrite();
    void close();

    /// What has arrived so far, without waiting (for a server on the test's own thread, which
    /// only runs while the test waits in its event loop).
    std::string readAvailable();
    /// Whether the peer has ended the connection (found by a read).
    bool ended() const { return m_ended; }
    /// Everything until the peer closes, or until timeoutMs passes (for a server elsewhere).
    std::string readToEnd(int timeoutMs = 10000);

private:
    int m_fd = -1;
    bool m_ended = false;
};

} // namespace lumbrio::testing
