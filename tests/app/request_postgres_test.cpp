// Serving terminals from a PostgreSQL store: the replies of the SQLite suites, and a database
// restart under a running server. Run through scripts/pg-test.sh, which provides a throw-away
// server on 127.0.0.1 (LUMBRIO_PG_*) and the command that restarts it (LUMBRIO_PG_RESTART).
#include "request_harness.h"
#include "request_import.h"
#include "request_web.h"
#include "tests/app/request_labels.h"

#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

namespace lumbrio {
namespace {

using testing::itemReply;
using testing::notFoundReply;
using testing::readLine;
using testing::runDatabaseCommand;
using testing::sentLine;
using testing::ServedStore;
using testing::Terminal;

const QByteArrayList OneUnitEach = testing::oneUnitEach();
const QByteArray Jabon = testing::jabonReply();
const QByteArray Aceite = testing::aceiteReply();

class PostgresServed : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.create());
        testing::fillCatalogue(m_server.writer(), false);
        ASSERT_NO_FATAL_FAILURE(m_server.start());
    }

    ServedStore m_server{test::Backend::Postgres};
};

// A terminal that shuts its sending side right after its requests gets their replies, which a
// database server gives in a later turn, and is closed once they are written.
TEST_F(PostgresServed, HalfClosedTerminalGetsItsRepliesBeforeTheClose)
{
    Terminal terminal(m_server.port());
    ASSERT_TRUE(terminal.connected());
    terminal.send("\x02T01|750\x02T01|751");
    terminal.halfClose();
    EXPECT_TRUE(terminal.waitClosed());
    EXPECT_EQ(terminal.received(), Jabon + Aceite);
    EXPECT_EQ(m_server.form().solicitudesDescartadas(), 0u);
}

TEST_F(PostgresServed, Replies)
{
    struct Exchange
    {
        QByteArray request;
        QByteArray reply;
    };
    const Exchange exchanges[] = {
        {"\x02T01|750", Jabon},
        {"\x02T01|751", Aceite},
        {"\x02T01|ABC123",
         itemReply("ABC123", "ATUN 140 G", {"0", "2", "2.501"}, {"45.00", "80.00", "85.50"})},
        {"\x02T01| 752 ",
         itemReply(" 752 ", "ATUN 140 G", {"0", "2", "2.501"}, {"45.00", "80.00", "95.04"})},
        {"\x02T01|7501000000018", itemReply("7501000000018", "REFRESCO 600 ML", OneUnitEach,
                                            {"12.00", "0.00", "0.00", "0.00", "0.00"})},
        {"\x02T01|999999999999999", itemReply("999999999999999", "TARJETA REGALO", OneUnitEach,
                                              {"100.00", "0.00", "0.00", "0.00", "0.00"})},
        {"\x02T01|761", itemReply("761", "VINO TINTO 750 ML", OneUnitEach,
                                  {"12.53", "1.24", "125.28", "0.00", "0.00"})},
        {"\x02T01|780",
         itemReply("780", "LECHE 1 L", OneUnitEach, {"15.00", "0.00", "0.00", "0.00", "0.00"},
                   "Oferta: 25% De 01/06/2020 12:0 am a 30/06/2020 11:59 pm")},
        {"\x02T01|781",
         itemReply("781", "PAN 680 G", OneUnitEach, {"17.50", "0.00", "0.00", "0.00", "0.00"},
                   "Oferta: 12.5% De 01/06/2020 8:5 am a 30/06/2020 12:5 pm")},
        {"\x02T01|782",
         itemReply("782", "HUEVO 12 PZAS", OneUnitEach, {"20.00", "0.00", "0.00", "0.00", "0.00"})},
        {"\x02T01|790", QByteArray("\x02") + "790||1|1|1|1|1|5.00|0.00|0.00|0.00|0.00| |\x03\x04"},
        {"\x02T01|795", itemReply("795", "PI\321A \323 5\200", OneUnitEach,
                                  {"30.00", "0.00", "0.00", "0.00", "0.00"})},
        {"\x02T01|999", notFoundReply()},
        {"\x02T01|", notFoundReply()},
    };

    Terminal terminal(m_server.port());
    ASSERT_TRUE(terminal.connected());
    QStringList expectedLines;
    for (const Exchange &e : exchanges) {
        SCOPED_TRACE(e.request.toStdString());
        EXPECT_EQ(terminal.exchange(e.request), e.reply);
        expectedLines << readLine(e.request);
        if (e.reply != notFoundReply())
            expectedLines << sentLine(e.reply);
    }
    EXPECT_EQ(m_server.lines(), expectedLines);
    EXPECT_EQ(m_server.form().solicitudesDescartadas(), 0u);
}

TEST_F(PostgresServed, ReadersNeverWaitForAWriter)
{
    Terminal terminal(m_server.port());
    ASSERT_TRUE(terminal.connected());
    testing::expectReadersNeverWaitForAWriter(m_server.writer(), terminal);
    EXPECT_EQ(m_server.form().solicitudesDescartadas(), 0u);
}

TEST_F(PostgresServed, TaxRatesAndSetting13ChangedWhileServingPriceTheNextRequest)
{
    Terminal terminal(m_server.port());
    ASSERT_TRUE(terminal.connected());
    testing::expectStoreDataChangesServed(m_server.writer(), terminal);
    EXPECT_EQ(m_server.form().solicitudesDescartadas(), 0u);
}

TEST(PostgresWebFields, AStoresBarAndControlBytesAreBlanksOnTheWebPortAsOnTheTerminal)
{
    testing::expectStoreTextBlankedOnTheWebPort(test::Backend::Postgres);
}

TEST(PostgresLabels, TheLabelsAStorePrintsAreFoundUnderTheirItem)
{
    testing::expectLabelsServed(test::Backend::Postgres);
}

// While the database is down, the first request finds the session lost, tries once to reopen
// it and is dropped; requests within the next second are dropped at once, without another
// attempt. Once the database is back, a request after that second is answered.
TEST_F(PostgresServed, UnreachableDatabaseIsTriedAtMostOnceASecond)
{
    Terminal terminal(m_server.port());
    ASSERT_TRUE(terminal.connected());
    EXPECT_EQ(terminal.exchange("\x02T01|750"), Jabon);
    m_server.closeWriter();
    ASSERT_NO_FATAL_FAILURE(runDatabaseCommand("LUMBRIO_PG_STOP"));

    const QString unreachable = QStringLiteral("ERROR: the store is unreachable: ");
    for (std::uint64_t dropped = 1; dropped <= 3; ++dropped) {
        terminal.send("\x02T01|750");
        ASSERT_TRUE(testing::waitUntil(
            [&] { return m_server.form().solicitudesDescartadas() == dropped; }));
        EXPECT_TRUE(m_server.lines().constLast().startsWith(unreachable))
            << m_server.lines().constLast().toStdString();
    }
    EXPECT_EQ(terminal.exchange("\x02T01|"), notFoundReply()) << "empty codes need no store";

    ASSERT_NO_FATAL_FAILURE(runDatabaseCommand("LUMBRIO_PG_START"));
    m_server.advanceClock(std::chrono::milliseconds(1100)); // the second since the last attempt
    EXPECT_EQ(terminal.exchange("\x02T01|751"), Aceite);
    EXPECT_EQ(terminal.received(), Jabon + notFoundReply() + Aceite);
    EXPECT_EQ(m_server.form().solicitudesDescartadas(), 3u);
}

// The restart drops the server's sessions; the next request finds its session lost, reopens it
// and is answered, with nothing dropped.
TEST_F(PostgresServed, RestartedDatabaseServesTheNextRequest)
{
    Terminal terminal(m_server.port());
    ASSERT_TRUE(terminal.connected());
    EXPECT_EQ(terminal.exchange("\x02T01|750"), Jabon);

    m_server.closeWriter(); // its session goes with the restart too
    ASSERT_NO_FATAL_FAILURE(runDatabaseCommand("LUMBRIO_PG_RESTART"));

    EXPECT_EQ(terminal.exchange("\x02T01|750"), Jabon);
    EXPECT_EQ(terminal.exchange("\x02T01|751"), Aceite);
    EXPECT_EQ(terminal.received(), Jabon + Jabon + Aceite);
    EXPECT_EQ(m_server.form().solicitudesDescartadas(), 0u);

    // The operational log names the database and its host, the loss and the reopen, and never
    // the password.
    const QStringList &log = m_server.logLines();
    ASSERT_EQ(log.size(), 3) << log.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(
        log.at(0).contains(QStringLiteral("store database %1 on %2:%3, backend PostgreSQL")
                               .arg(test::env("LUMBRIO_PG_DATABASE"), test::env("LUMBRIO_PG_HOST"),
                                    test::env("LUMBRIO_PG_PORT"))))
        << log.at(0).toStdString();
    EXPECT_TRUE(log.at(1).startsWith(QStringLiteral("store lost: price look-up failed: ")))
        << log.at(1).toStdString();
    EXPECT_TRUE(log.at(2).startsWith(QStringLiteral("store reopened after ")));
    // One line per event, in words: no password, no statement, no line break.
    for (const QString &line : log) {
        SCOPED_TRACE(line.toStdString());
        EXPECT_FALSE(line.contains(test::env("LUMBRIO_PG_PASSWORD")));
        EXPECT_FALSE(line.contains(QLatin1String("SELECT"), Qt::CaseInsensitive));
        EXPECT_FALSE(line.contains(QLatin1Char('\n')) || line.contains(QLatin1Char('\t')));
    }
}

// The server's session backend frozen (SIGSTOP: a database host under heavy swap or a paused
// VM looks the same, and the kernel still answers keepalives).
class FrozenBackend : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.create());
        testing::fillCatalogue(m_server.writer(), false);
        testing::ServerOptions options;
        options.srvDrel = {QStringLiteral("ESPERA=500")};
        ASSERT_NO_FATAL_FAILURE(m_server.start(options));
        m_terminal = std::make_unique<Terminal>(m_server.port());
        ASSERT_TRUE(m_terminal->connected());
        EXPECT_EQ(m_terminal->exchange("\x02T01|750"), Jabon);
        const QueryResult pid = m_server.writer().query(
            QStringLiteral("SELECT pid FROM pg_stat_activity WHERE application_name = 'lumbrio' "
                           "AND pid <> pg_backend_pid()"));
        ASSERT_EQ(pid.rows.size(), 1u);
        m_pid = static_cast<pid_t>(pid.rows.front().front().toLongLong());
        ASSERT_EQ(::kill(m_pid, SIGSTOP), 0);
    }

    void TearDown() override
    {
        if (m_pid > 0)
            ::kill(m_pid, SIGCONT);
    }

    ServedStore m_server{test::Backend::Postgres};
    std::unique_ptr<Terminal> m_terminal;
    pid_t m_pid = 0;
};

// Requests are dropped after ESPERA; the session that does not answer is broken off and a new
// one opened, and the terminals are answered again.
TEST_F(FrozenBackend, RequestsAreAnsweredAgainOnANewSession)
{
    m_terminal->send("\x02T01|751");
    ASSERT_TRUE(testing::waitUntil([&] { return m_server.form().solicitudesDescartadas() == 1; }));
    bool answered = false;
    QElapsedTimer clock;
    clock.start();
    while (!answered && clock.elapsed() < 10000) {
        const qsizetype before = m_terminal->replies().size();
        m_terminal->send("\x02T01|751");
        answered = testing::waitUntil([&] { return m_terminal->replies().size() > before; }, 1000);
    }
    ASSERT_TRUE(answered) << "no reply within 10 s";
    EXPECT_EQ(m_terminal->replies().constLast(), Aceite);
}

// A stop does not wait for the session: it ends within 3 s.
TEST_F(FrozenBackend, StopDoesNotWaitForTheSession)
{
    m_terminal->send("\x02T01|751"); // held by the frozen backend
    QTest::qWait(100);
    QElapsedTimer clock;
    clock.start();
    m_server.stop();
    EXPECT_LT(clock.elapsed(), 3000);
}

TEST(PostgresImport, TerminalsAreAnsweredThenServedTheNewPrices)
{
    testing::importWhileServing(test::Backend::Postgres);
}

TEST(PostgresImport, AFileOfOnePriceShowsThatPriceInEveryTier)
{
    testing::onePriceImportAndUpdate(test::Backend::Postgres);
}

TEST(PostgresImport, TheSampleFilesServeTheReadmeFigures)
{
    testing::sampleFilesServeTheReadmeFigures(test::Backend::Postgres);
}

} // namespace
} // namespace lumbrio
