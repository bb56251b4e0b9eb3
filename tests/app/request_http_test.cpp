// The HTTP listener under the web and status ports: the deadline of a request head, on a clock
// the test moves; one request per connection at a time, against a client that pipelines and does
// not read; the status port's shared builds. Loopback clients that write raw bytes.
#include "net/httplistener.h"
#include "request_web.h"
#include "tests/app/apptestutil.h"
#include "tests/support/clientsocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace lumbrio {
namespace {

using testing::Cliente;
using testing::ClientSocket;
using testing::Respuesta;
using testing::ServedStore;
using testing::ServerOptions;
using testing::Terminal;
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

/// Bodies of the responses in raw bytes from the wire, each after its head (Content-Length).
std::vector<std::string> bodiesOf(const std::string &wire)
{
    std::vector<std::string> bodies;
    std::size_t at = 0;
    for (std::size_t end = wire.find("\r\n\r\n", at); end != std::string::npos;
         end = wire.find("\r\n\r\n", at)) {
        const std::size_t field = wire.find("Content-Length: ", at);
        if (field == std::string::npos || field > end)
            break;
        const std::size_t length = std::stoul(wire.substr(field + 16));
        if (wire.size() < end + 4 + length)
            break;
        bodies.push_back(wire.substr(end + 4, length));
        at = end + 4 + length;
    }
    return bodies;
}

// A client that pipelines five requests and does not read gets one of them taken: the listener
// reads no further while the response is unwritten, hands the system what it takes of it
// straight from the body, keeps no copy, and counts the body once in the budget until it is
// out; as the client reads, the next request is taken once the previous response is out, and
// the responses come in request order.
TEST(HttpListener, TheNextRequestIsTakenOnlyOnceTheResponseIsWritten)
{
    BodyBudget budget;
    HttpListener http;
    http.setBudget(&budget);
    std::vector<std::string> asked;
    const std::size_t size = 8 * 1024 * 1024; // more than the system holds for a connection
    http.onRequest = [&](HttpListener::ConnectionId id, const HttpRequest &request) {
        asked.push_back(request.path);
        HttpResponse response{200, "text/plain", {}, {}};
        response.sharedBody = std::make_shared<const std::string>(size, request.path.back());
        http.respond(id, response);
    };
    TerminalServer &server = http.server();
    std::vector<HttpListener::ConnectionId> opened;
    server.onOpened = [&, next = server.onOpened](HttpListener::ConnectionId id,
                                                  const QHostAddress &peer) {
        opened.push_back(id);
        next(id, peer);
    };
    TerminalServer::Limits limits;
    limits.idleTimeout = HttpListener::Inactividad;
    server.setLimits(limits);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));

    ClientSocket client(server.serverPort(), ClientSocket::Options{{}, 4096});
    ASSERT_TRUE(client.connected());
    std::string requests;
    for (const char *path : {"/a", "/b", "/c", "/d", "/e"})
        requests += std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_TRUE(client.write(requests));
    ASSERT_TRUE(waitUntil([&] { return !asked.empty(); }));
    waitUntil([] { return false; }, 300); // the loop goes round a while
    ASSERT_EQ(opened.size(), 1u);
    const auto id = opened.front();
    EXPECT_EQ(asked, std::vector<std::string>{"/a"});
    EXPECT_TRUE(server.isReadingPaused(id));
    EXPECT_EQ(server.unsentBytes(id), 0u);
    EXPECT_EQ(server.bufferedBytes(), 0u);
    EXPECT_EQ(budget.used(), size);

    // The client reads now, with room to read fast.
    const int room = 4 * 1024 * 1024;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    std::string wire;
    EXPECT_TRUE(waitUntil([&] {
        wire += client.readAvailable();
        return bodiesOf(wire).size() == 5;
    }));
    EXPECT_EQ(asked, (std::vector<std::string>{"/a", "/b", "/c", "/d", "/e"}));
    const std::vector<std::string> bodies = bodiesOf(wire);
    ASSERT_EQ(bodies.size(), 5u);
    for (std::size_t i = 0; i < bodies.size(); ++i)
        EXPECT_TRUE(bodies[i] == std::string(size, "abcde"[i])) << "response " << i;
    EXPECT_FALSE(server.isReadingPaused(id));
    EXPECT_EQ(server.unsentBytes(id), 0u);
    EXPECT_EQ(budget.used(), 0u);
}

// The status page and its files are built at most once a second, on the server's clock: every
// request of that second gets the same bytes, whatever changed meanwhile, and the first request
// after it sees the change. Pipelined requests are answered in their order.
TEST(StatusPort, FilesAreBuiltAtMostOnceASecondAndShared)
{
    ServedStore server;
    ASSERT_TRUE(server.create());
    testing::fillCatalogue(server.writer(), false);
    const quint16 statusPort = testing::freePort();
    ServerOptions options;
    options.estado = QStringList{QStringLiteral("PUERTO=%1").arg(statusPort)};
    ASSERT_NO_FATAL_FAILURE(server.start(options));
    Terminal terminal(server.port());
    ASSERT_TRUE(terminal.connected());
    Cliente first(statusPort);
    Cliente second(statusPort);
    ASSERT_TRUE(first.connected() && second.connected());

    EXPECT_EQ(terminal.exchange("\x02T|999001"), testing::notFoundReply());
    const Respuesta before = first.get("/no-encontrados.csv");
    EXPECT_EQ(before.status, 200);
    EXPECT_TRUE(before.body.contains("999001;1;")) << before.body.toStdString();
    EXPECT_EQ(terminal.exchange("\x02T|999002"), testing::notFoundReply());
    const Respuesta shared = second.get("/no-encontrados.csv");
    EXPECT_EQ(shared.body, before.body);
    EXPECT_FALSE(shared.body.contains("999002"));

    server.advanceClock(std::chrono::milliseconds(1000));
    second.send("GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n"
                "GET /no-encontrados.csv HTTP/1.1\r\nHost: localhost\r\n\r\n"
                "GET /historial.csv HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const Respuesta metrics = second.next();
    const Respuesta after = second.next();
    const Respuesta history = second.next();
    EXPECT_EQ(metrics.field("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_TRUE(after.field("Content-Disposition").contains("no-encontrados.csv"));
    EXPECT_TRUE(after.body.contains("999002;1;")) << after.body.toStdString();
    EXPECT_TRUE(after.body.contains("999001;1;"));
    EXPECT_TRUE(history.field("Content-Disposition").contains("historial.csv"));
}

} // namespace
} // namespace lumbrio
