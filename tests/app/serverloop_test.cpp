// The loop that owns the turn, on a real terminal listener and loopback sockets, with a store
// of the test's making and a clock the test moves.

#include "app/serverloop.h"
#include "net/terminalserver.h"
#include "tests/app/request_harness.h"
#include "tests/support/clientsocket.h"

#include <QTcpSocket>

#include <gtest/gtest.h>

#include <deque>

#include <sys/socket.h>

namespace lumbrio {
namespace {

using testing::waitUntil;
using Clock = ServerLoop::Clock;

// Answers every code with "not found" once released; held, it keeps the requests, as a
// database server on its thread does, and the test wakes the loop as that thread would.
class HeldStore final : public StoreRunner
{
public:
    void submit(std::vector<PeticionTienda> &&peticiones) override
    {
        for (PeticionTienda &p : peticiones)
            pending.push_back(std::move(p));
    }
    std::vector<ResultadoTienda> take(std::vector<AvisoTienda> *) override
    {
        if (!held)
            release();
        return std::exchange(ready, {});
    }
    bool reconnecting() const override { return false; }
    void release()
    {
        for (const PeticionTienda &p : std::exchange(pending, {})) {
            ResultadoTienda &r = ready.emplace_back();
            r.id = p.id;
            r.respuesta.estado = TRespuestaArticulo::Estado::NoEncontrado;
        }
    }

    bool held = false;
    std::vector<PeticionTienda> pending;
    std::vector<ResultadoTienda> ready;
};

// The loop's link as the pipeline uses it, noting when a send is under way.
class WatchedLink final : public TerminalLink
{
public:
    explicit WatchedLink(TerminalLink &inner) : m_inner(inner) {}
    void send(TerminalId terminal, std::string_view bytes) override
    {
        sending = true;
        m_inner.send(terminal, bytes);
        sending = false;
    }
    void pauseReading(TerminalId terminal) override { m_inner.pauseReading(terminal); }
    void resumeReading(TerminalId terminal) override { m_inner.resumeReading(terminal); }
    void answer(WebClientId client, RequestResult result, const TCampos &campos,
                const CustomerTexts &texts) override
    {
        m_inner.answer(client, result, campos, texts);
    }

    bool sending = false;

private:
    TerminalLink &m_inner;
};

const QByteArray NotFound = testing::notFoundReply();

class Loop : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TerminalServer::Limits limits;
        limits.maxPending = 4096;
        limits.maxRead = 1024;
        terminals.setLimits(limits);
        ASSERT_TRUE(terminals.listen(QHostAddress::LocalHost, 0));
        terminals.onRead = [this](TerminalId id, std::string_view data) {
            pipeline->received(id, data);
        };
        terminals.onClosed = [this](TerminalId id, TerminalServer::CloseReason reason) {
            closedDuringSend = closedDuringSend || link.sending;
            closes.push_back(reason);
            pipeline->closed(id);
        };
        RequestPipeline::Settings settings;
        settings.espera = std::chrono::milliseconds(50);
        settings.codifica = [](std::string_view text) { return std::string(text); };
        settings.reloj = [this] { return now; };
        RequestPipeline::Events events;
        events.finished = [this](const Requester &, RequestResult result, double) {
            results.push_back(result);
        };
        pipeline = std::make_unique<RequestPipeline>(link, store, settings, events);
        loop.serve(pipeline.get());
    }
    void TearDown() override { loop.serve(nullptr); }

    std::unique_ptr<QTcpSocket> connectTerminal()
    {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, terminals.serverPort());
        EXPECT_TRUE(socket->waitForConnected(testing::WaitMs));
        EXPECT_TRUE(waitUntil([&] { return terminals.connectionCount() == opened + 1; }));
        ++opened;
        return socket;
    }

    Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
    TerminalServer terminals;
    ServerLoop loop{terminals, [this] { return now; }};
    WatchedLink link{loop.link()};
    HeldStore store;
    std::unique_ptr<RequestPipeline> pipeline;
    std::vector<RequestResult> results;
    std::vector<TerminalServer::CloseReason> closes;
    bool closedDuringSend = false;
    std::size_t opened = 0;
};

// A terminal that never reads has its connection closed by the send that passes the bound on
// unsent bytes; the pipeline hears of it after its turn, and the other terminal is served.
TEST_F(Loop, ASendThatClosesItsConnectionIsToldAfterTheTurn)
{
    // It never reads, and its small receive window soon fills with its replies.
    testing::ClientSocket deaf(terminals.serverPort(), {.receiveBuffer = 2048});
    ASSERT_TRUE(deaf.connected());
    ASSERT_TRUE(waitUntil([&] { return terminals.connectionCount() == 1; }));
    ++opened;
    auto other = connectTerminal();
    QByteArray burst;
    for (int i = 0; i < 64; ++i)
        burst += "\x02T|999";
    // The kernel's buffers take the first replies; the bound is passed once they are full.
    ASSERT_TRUE(waitUntil([&] {
        deaf.writeNow(burst.toStdString());
        return !closes.empty();
    }));
    EXPECT_EQ(closes.front(), TerminalServer::CloseReason::Unread);
    EXPECT_FALSE(closedDuringSend) << "the close was told from inside the pipeline's send";
    other->write("\x02T|999");
    ASSERT_TRUE(waitUntil([&] { return other->bytesAvailable() >= NotFound.size(); }));
    EXPECT_EQ(other->readAll(), NotFound);
}

// A terminal that goes (a reset: an orderly end only says it sends no more, and it still gets
// its replies) while its request is at the store: its answer is dropped without a send, and the
// terminal beside it in the same batch gets its own.
TEST_F(Loop, ACloseWhileRequestsAreAtTheStore)
{
    auto leaving = connectTerminal();
    auto staying = connectTerminal();
    store.held = true;
    leaving->write("\x02T|998");
    staying->write("\x02T|999");
    ASSERT_TRUE(waitUntil([&] { return store.pending.size() == 2; }));
    const linger now{1, 0}; // lingering for no time makes the close a reset
    ::setsockopt(static_cast<int>(leaving->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now,
                 sizeof now);
    leaving->abort();
    ASSERT_TRUE(waitUntil([&] { return !closes.empty(); }));
    store.held = false;
    loop.wake();
    ASSERT_TRUE(waitUntil([&] { return staying->bytesAvailable() >= NotFound.size(); }));
    EXPECT_EQ(staying->readAll(), NotFound);
    EXPECT_EQ(results, (std::vector<RequestResult>{RequestResult::NotFound}));
    EXPECT_EQ(pipeline->dropped(), 0u);
}

// One turn sees a deadline pass and the store's answers arrive: the late request is dropped
// (no reply) and the one still in time is answered, in request order.
TEST_F(Loop, ADeadlineAndAWakeUpInTheSameTurn)
{
    auto terminal = connectTerminal();
    store.held = true;
    terminal->write("\x02T|998");
    ASSERT_TRUE(waitUntil([&] { return store.pending.size() == 1; }));
    now += std::chrono::milliseconds(30);
    terminal->write("\x02T|999");
    ASSERT_TRUE(waitUntil([&] { return store.pending.size() == 2; }));
    now += std::chrono::milliseconds(30); // the first is 10 ms late, the second 20 ms early
    store.held = false;
    loop.wake();
    ASSERT_TRUE(waitUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(results,
              (std::vector<RequestResult>{RequestResult::Dropped, RequestResult::NotFound}));
    ASSERT_TRUE(waitUntil([&] { return terminal->bytesAvailable() >= NotFound.size(); }));
    EXPECT_EQ(terminal->readAll(), NotFound);
}

} // namespace
} // namespace lumbrio
