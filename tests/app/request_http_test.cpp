// The HTTP listener under the web and status ports, on its own: the deadline of a request head,
// on a clock the test moves, and loopback clients that write raw bytes.
#include "net/httplistener.h"
#include "request_web.h"

#include <gtest/gtest.h>

#include <chrono>

namespace lumbrio {
namespace {

using testing::Cliente;
using testing::waitUntil;

using namespace std::chrono_literals;

/// An HTTP listener that answers every request at once, on a clock the test moves, counting
/// the reads it takes.
class MovedClock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_http.onRequest = [this](HttpListener::ConnectionId id, const HttpRequest &) {
            m_http.respond(id, {200, "text/plain", "ok\n", {}});
        };
        TerminalServer &server = m_http.server();
        server.onRead = [this, next = server.onRead](HttpListener::ConnectionId id,
                                                     std::string_view data) {
            ++m_reads;
            next(id, data);
        };
        TerminalServer::Limits limits;
        limits.idleTimeout = HttpListener::Inactividad;
        server.setLimits(limits);
        server.setClock([this] { return TerminalServer::Clock::now() + m_ahead; });
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    }

    quint16 port() { return m_http.server().serverPort(); }
    /// Each client sends its bytes, and the listener reads them all before the test goes on.
    void sendEach(std::initializer_list<std::pair<Cliente *, QByteArray>> sends)
    {
        const int expected = m_reads + static_cast<int>(sends.size());
        for (const auto &[client, bytes] : sends)
            client->send(bytes);
        ASSERT_TRUE(waitUntil([&] { return m_reads >= expected; }));
    }

    HttpListener m_http;
    TerminalServer::Clock::duration m_ahead{0};
    int m_reads = 0;
};

// A head must be whole within 10 s of its first byte, however steadily its bytes come: a
// client sending one byte every 3 s is closed once the 10 s are up, with no answer. One whose
// head ends within them is answered, and its next head has 10 s from that answer; one that
// has sent nothing yet has no head deadline at all (only the idle time-out, 30 s).
TEST_F(MovedClock, AHeadMustBeWholeWithinTenSecondsOfItsFirstByte)
{
    const QByteArray request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    Cliente slow(port());
    Cliente inTime(port());
    Cliente quiet(port());
    ASSERT_TRUE(slow.connected() && inTime.connected() && quiet.connected());

    for (int i = 0; i < 3; ++i) {
        // At 0, 3 and 6 s.
        ASSERT_NO_FATAL_FAILURE(
            sendEach({{&slow, request.mid(i, 1)}, {&inTime, request.mid(i, 1)}}));
        m_ahead += 3s;
    }
    // At 9 s: the one head ends, the other does not.
    ASSERT_NO_FATAL_FAILURE(sendEach({{&slow, request.mid(3, 1)}, {&inTime, request.mid(3)}}));
    EXPECT_EQ(inTime.next().status, 200);
    ASSERT_NO_FATAL_FAILURE(sendEach({{&inTime, request.left(1)}}));

    m_ahead += 2s; // 11 s: the first byte of the slow head came 11 s ago
    EXPECT_TRUE(slow.waitClosed(5000));
    EXPECT_EQ(slow.received(), QByteArray());
    EXPECT_TRUE(inTime.connected());
    EXPECT_TRUE(quiet.connected());

    // The next head of the answered one began at 9 s: whole at 18 s, it is answered.
    m_ahead += 7s;
    ASSERT_NO_FATAL_FAILURE(sendEach({{&inTime, request.mid(1)}}));
    EXPECT_EQ(inTime.next().status, 200);
    // A third head, begun at 18 s and not whole at 29 s, closes it.
    ASSERT_NO_FATAL_FAILURE(sendEach({{&inTime, request.left(20)}}));
    m_ahead += 11s;
    EXPECT_TRUE(inTime.waitClosed(5000));
    EXPECT_EQ(inTime.received(), QByteArray());
}

} // namespace
} // namespace lumbrio
