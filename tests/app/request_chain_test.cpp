// A chain's store: a primary with a hot standby on loopback (scripts/pg-chain-test.sh), the
// server on a list of both, encrypted sessions against a CA made for the test.
#include "request_harness.h"

#include "dataserver/errors.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <cstdlib>

namespace lumbrio {
namespace {

using testing::ServedStore;
using testing::Terminal;
using testing::waitUntil;

QString env(const char *name)
{
    return test::env(name);
}

// A session of the test's own on the primary or the standby.
std::unique_ptr<DbHandle> session(const QString &port)
{
    OpenParams params;
    params.postgres = true;
    params.host = env("LUMBRIO_PG_HOST");
    params.port = port.toInt();
    params.database = env("LUMBRIO_PG_DATABASE");
    params.user = env("LUMBRIO_PG_USER");
    params.password = env("LUMBRIO_PG_PASSWORD");
    params.readOnly = false;
    auto handle = std::make_unique<DbHandle>(params);
    handle->open();
    return handle;
}

// Runs one of the scripts' commands (a server stopped or started); true when it succeeded.
bool run(const char *variable)
{
    const QString command = env(variable);
    if (command.isEmpty())
        return false;
    return QProcess::execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}) == 0;
}

// How many sessions of the server (application "lumbrio", not the one asking) a database
// server has.
long long serverSessions(DbHandle &on)
{
    return on
        .query(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                              "'lumbrio' AND pid <> pg_backend_pid()"))
        .rows.front()
        .front()
        .toLongLong();
}

// Lets the event loop run for a while.
void pause(int ms)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    waitUntil([&] { return !timer.isActive(); });
}

class Chain : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (env("LUMBRIO_PG_STANDBY_PORT").isEmpty())
            GTEST_SKIP() << "run through scripts/pg-chain-test.sh";
        ASSERT_TRUE(m_server.create());
        testing::fillCatalogue(m_server.writer(), false);
        waitForStandby();
    }

    void TearDown() override
    {
        m_server.stop();
        // Both servers run again for the next test, whatever this one did to them.
        run("LUMBRIO_PG_START");
        run("LUMBRIO_PG_STANDBY_START");
    }

    // The standby has replayed everything the primary has written so far.
    void waitForStandby()
    {
        const QString lsn = m_server.writer()
                                .query(QStringLiteral("SELECT CAST(pg_current_wal_lsn() AS TEXT)"))
                                .rows.front()
                                .front()
                                .toString();
        auto standby = session(env("LUMBRIO_PG_STANDBY_PORT"));
        ASSERT_TRUE(waitUntil([&] {
            return standby
                ->query(QStringLiteral("SELECT pg_last_wal_replay_lsn() >= CAST($1 AS pg_lsn)"),
                        {lsn})
                .rows.front()
                .front()
                .toBool();
        }));
    }

    // Both servers, the primary listed first, with standbys preferred.
    void startOnBoth()
    {
        testing::ServerOptions options;
        options.ip = env("LUMBRIO_PG_HOST") + QLatin1Char(',') + env("LUMBRIO_PG_HOST");
        options.puertoBd =
            env("LUMBRIO_PG_PORT") + QLatin1Char(',') + env("LUMBRIO_PG_STANDBY_PORT");
        options.srvDrel = {QStringLiteral("SESION=prefer-standby")};
        ASSERT_NO_FATAL_FAILURE(m_server.start(options));
    }

    // Asks until the reply is the expected one, or the time is up.
    bool answeredWith(Terminal &terminal, const QByteArray &request, const QByteArray &expected,
                      int ms)
    {
        return waitUntil(
            [&] {
                pause(100);
                return terminal.exchange(request) == expected;
            },
            ms);
    }

    ServedStore m_server{test::Backend::Postgres};
};

TEST_F(Chain, APreferredStandbyServesAndAPriceChangedOnThePrimaryArrives)
{
    ASSERT_NO_FATAL_FAILURE(startOnBoth());
    ASSERT_FALSE(m_server.logLines().isEmpty());
    EXPECT_TRUE(m_server.logLines().front().contains(
        QStringLiteral(":%1, backend PostgreSQL standby").arg(env("LUMBRIO_PG_STANDBY_PORT"))))
        << m_server.logLines().front().toStdString();
    EXPECT_TRUE(m_server.form().stats.storeStandby());
    auto standby = session(env("LUMBRIO_PG_STANDBY_PORT"));
    EXPECT_EQ(serverSessions(*standby), 1);
    // The metrics name the server in use and, once read, how far it lags.
    const QByteArray info = QStringLiteral("lumbrio_store_info{host=\"%1:%2\",role=\"standby\"} 1")
                                .arg(env("LUMBRIO_PG_HOST"), env("LUMBRIO_PG_STANDBY_PORT"))
                                .toUtf8();
    EXPECT_TRUE(m_server.form().stats.prometheusText().contains(info));
    EXPECT_TRUE(waitUntil([&] { return m_server.form().stats.replayLag().has_value(); }));
    EXPECT_TRUE(
        m_server.form().stats.prometheusText().contains("\nlumbrio_store_replay_lag_seconds "));

    Terminal terminal(m_server.port());
    ASSERT_TRUE(terminal.connected());
    EXPECT_EQ(terminal.exchange("\x02T01|750"), testing::jabonReply());
    m_server.writer().exec(QStringLiteral("UPDATE Mnlus SET Precio = 19.9 WHERE Codigo = 750"));
    EXPECT_TRUE(answeredWith(terminal, "\x02T01|750",
                             testing::itemReply("750", "JABON 150 G", testing::oneUnitEach(),
                                                {"19.90", "18.00", "17.50", "17.00", "16.50"}),
                             10000));
    EXPECT_EQ(m_server.form().solicitudesDescartadas(), 0u);
}

// The standby goes away: the server goes on from the primary. It comes back: the server is on
// it again at its next look for a standby (once a minute, on the server's clock, moved on here
// a second at a time between requests), without a request dropped for the change.
TEST_F(Chain, StandbyStoppedServesFromThePrimaryAndItsReturnTakesTheServerBack)
{
    ASSERT_NO_FATAL_FAILURE(startOnBoth());
    Terminal terminal(m_server.port());
    ASSERT_TRUE(terminal.connected());
    EXPECT_EQ(terminal.exchange("\x02T01|750"), testing::jabonReply());

    ASSERT_TRUE(run("LUMBRIO_PG_STANDBY_STOP"));
    Terminal again(m_server.port());
    ASSERT_TRUE(again.connected());
    EXPECT_TRUE(answeredWith(again, "\x02T01|750", testing::jabonReply(), 15000));
    EXPECT_FALSE(m_server.form().stats.storeStandby());
    const QString toPrimary = QStringLiteral("store session now on %1:%2, primary")
                                  .arg(env("LUMBRIO_PG_HOST"), env("LUMBRIO_PG_PORT"));
    EXPECT_TRUE(waitUntil([&] { return m_server.logLines().filter(toPrimary).size() == 1; }))
        << m_server.logLines().join(QLatin1Char('\n')).toStdString();

    ASSERT_TRUE(run("LUMBRIO_PG_STANDBY_START"));
    const std::uint64_t dropped = m_server.form().solicitudesDescartadas();
    bool allAnswered = true;
    EXPECT_TRUE(waitUntil(
        [&] {
            pause(100);
            m_server.advanceClock(std::chrono::seconds(1));
            allAnswered = allAnswered && again.exchange("\x02T01|750") == testing::jabonReply();
            return m_server.form().stats.storeStandby();
        },
        80000));
    EXPECT_TRUE(allAnswered);
    EXPECT_EQ(m_server.form().solicitudesDescartadas(), dropped);
    auto standby = session(env("LUMBRIO_PG_STANDBY_PORT"));
    EXPECT_EQ(serverSessions(*standby), 1);
}

// A store keeps working through a WAN outage: with the primary gone, the standby goes on
// serving the last catalogue it replayed.
TEST_F(Chain, PrimaryStoppedTheStandbyKeepsServing)
{
    ASSERT_NO_FATAL_FAILURE(startOnBoth());
    Terminal terminal(m_server.port());
    ASSERT_TRUE(terminal.connected());
    EXPECT_EQ(terminal.exchange("\x02T01|750"), testing::jabonReply());
    m_server.closeWriter();
    ASSERT_TRUE(run("LUMBRIO_PG_STOP"));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(terminal.exchange("\x02T01|751"), testing::aceiteReply()) << "request " << i;
    EXPECT_EQ(m_server.form().solicitudesDescartadas(), 0u);
    EXPECT_TRUE(m_server.form().stats.storeStandby());
}

struct TlsCase
{
    const char *name;
    const char *host; ///< LUMBRIO_PG_HOST when empty
    const char *ssl;
    bool withCa;
    bool starts;
    bool encrypted;
    const char *detail; ///< in the start failure's detail
};

class Tls : public Chain, public ::testing::WithParamInterface<TlsCase>
{
};

TEST_P(Tls, EncryptedSessionsAndAWrongHostName)
{
    const TlsCase &c = GetParam();
    testing::ServerOptions options;
    options.ip = *c.host ? QString::fromLatin1(c.host) : env("LUMBRIO_PG_HOST");
    options.srvDrel = {QStringLiteral("SSL=") + QLatin1String(c.ssl)};
    if (c.withCa)
        options.srvDrel << QStringLiteral("SSL_RAIZ=") + env("LUMBRIO_PG_CA");
    if (!c.starts) {
        try {
            m_server.start(options);
            ADD_FAILURE() << "the start did not fail";
        } catch (const StartFailure &e) {
            EXPECT_TRUE(e.detail().contains(QLatin1String(c.detail))) << e.detail().toStdString();
        }
        return;
    }
    ASSERT_NO_FATAL_FAILURE(m_server.start(options));
    const QString kind = c.encrypted ? QStringLiteral("primary, encrypted")
                                     : QStringLiteral("primary, not encrypted");
    EXPECT_TRUE(m_server.logLines().front().contains(kind))
        << m_server.logLines().front().toStdString();
    const QueryResult ssl = m_server.writer().query(
        QStringLiteral("SELECT s.ssl FROM pg_stat_ssl s JOIN pg_stat_activity a USING (pid) "
                       "WHERE a.application_name = 'lumbrio' AND pid <> pg_backend_pid()"));
    ASSERT_EQ(ssl.rows.size(), 1u);
    EXPECT_EQ(ssl.rows.front().front().toBool(), c.encrypted);
    Terminal terminal(m_server.port());
    ASSERT_TRUE(terminal.connected());
    EXPECT_EQ(terminal.exchange("\x02T01|750"), testing::jabonReply());
}

const TlsCase tlsCases[] = {
    {"Disable", "", "disable", false, true, false, ""},
    {"Require", "", "require", false, true, true, ""},
    {"VerifyFullByName", "localhost", "verify-full", true, true, true, ""},
    {"VerifyFullWrongName", "", "verify-full", true, false, false, "does not match host name"},
};

INSTANTIATE_TEST_SUITE_P(Chain, Tls, ::testing::ValuesIn(tlsCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A statement a standby cancels for a recovery conflict is run once more; a second conflict
// fails it. Here a function of the test raises the standby's SQLSTATE as long as a counter says.
TEST_F(Chain, ARecoveryConflictIsRetriedOnce)
{
    DbHandle &db = m_server.writer();
    db.exec(QStringLiteral("CREATE SEQUENCE conflictos"));
    db.exec(QStringLiteral(
        "CREATE FUNCTION conflicto(veces BIGINT) RETURNS INT LANGUAGE plpgsql AS $$ BEGIN "
        "IF nextval('conflictos') <= veces THEN RAISE EXCEPTION 'canceling statement due to "
        "conflict with recovery' USING ERRCODE = '40001'; END IF; RETURN 1; END $$"));
    const auto calls = [&] {
        return db.query(QStringLiteral("SELECT last_value FROM conflictos"))
            .rows.front()
            .front()
            .toLongLong();
    };
    int rows = 0;
    db.readRows("SELECT conflicto(1)", {}, [&](std::span<const Cell>) { ++rows; });
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(calls(), 2);
    db.exec(QStringLiteral("SELECT setval('conflictos', 1, false)"));
    EXPECT_THROW(db.readRows("SELECT conflicto(2)", {}, [&](std::span<const Cell>) { ++rows; }),
                 RecoveryConflict);
    EXPECT_EQ(calls(), 2);
    EXPECT_EQ(rows, 1);
}

} // namespace
} // namespace lumbrio
