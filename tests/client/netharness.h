#pragma once

// The fakes the client tests run the programs against; the process and socket helpers they
// use are the shared ones of tests/support.

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/clientsocket.h"
#include "tests/support/process.h"

namespace lumbrio::testing {

/// A minimal terminal server on a loopback ephemeral port: for each request (STX id | code ETX)
/// it sends the reply configured for the code, and nothing for any other code. Records every
/// request and counts connections.
class FakeTerminalServer
{
public:
    explicit FakeTerminalServer(std::map<std::string, std::string> replies);
    ~FakeTerminalServer();
    FakeTerminalServer(const FakeTerminalServer &) = delete;
    FakeTerminalServer &operator=(const FakeTerminalServer &) = delete;

    int port() const { return m_port; }
    std::vector<std::string> requests() const;
    int connections() const;

private:
    void serve();

    std::map<std::string, std::string> m_replies;
    int m_listenFd = -1;
    int m_wakeFds[2] = {-1, -1};
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    int m_connections = 0;
    std::thread m_thread;
};

/// A port on which nothing listens: bound, never listening, so connecting is refused.
class RefusingPort
{
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace lumbrio::testing
