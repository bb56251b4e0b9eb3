// srv_lumbrio and srv_lumbrio_svc as processes against a PostgreSQL store: a stop while the
// backend of the server's session is frozen, requests answered again on a new session, and
// the operational log of a database restart under a steady stream of requests. Run through
// scripts/pg-test.sh, which provides a throw-away server on 127.0.0.1 (LUMBRIO_PG_*) and the
// command that restarts it (LUMBRIO_PG_RESTART).
#include "app/messages.h"

#include "apptestutil.h"
#include "request_harness.h"
#include "serverprocess.h"

#include <QElapsedTimer>
#include <QSet>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace lumbrio {
namespace {

using testing::runDatabaseCommand;
using testing::SrvLumbrio;
using testing::Terminal;
using testing::waitUntil;

const QString Svc = QStringLiteral(SRV_LUMBRIO_SVC);
const QString Tray = QStringLiteral(SRV_LUMBRIO);
const QByteArray Jabon = testing::jabonReply();
const QByteArray Aceite = testing::aceiteReply();
constexpr char AskJabon[] = "\x02T01|750";
constexpr char AskAceite[] = "\x02T01|751";

/// The program's name as the log writes it in front of each line.
QString nameOf(const QString &program)
{
    return program.section(QLatin1Char('/'), -1);
}

/// Bytes that have arrived on the TCP sockets of process pid and that it has not read yet;
/// -1 when its sockets cannot be seen.
qint64 unreadTcpBytes(pid_t pid)
{
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = ::opendir(fdDir.c_str());
    if (dir == nullptr)
        return -1;
    QSet<QByteArray> inodes;
    while (const dirent *entry = ::readdir(dir)) {
        char target[64];
        const std::string link = fdDir + '/' + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        const QByteArray text(target, n > 0 ? n : 0);
        if (text.startsWith("socket:[") && text.endsWith(']'))
            inodes.insert(text.mid(8, text.size() - 9));
    }
    ::closedir(dir);

    qint64 unread = 0;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the column names
        while (std::getline(in, line)) {
            // sl local remote st tx_queue:rx_queue tr:when retrnsmt uid timeout inode ...
            const QList<QByteArray> fields =
                QByteArray::fromStdString(line).simplified().split(' ');
            if (fields.size() > 9 && inodes.contains(fields.at(9)))
                unread += fields.at(4).mid(fields.at(4).indexOf(':') + 1).toLongLong(nullptr, 16);
        }
    }
    return unread;
}

/// Words of the look-up statements and of the store's tables: none belongs in the log.
const char *const SqlWords[] = {"SELECT", "FROM",      "WHERE",           "unnest",
                                "Mnlus",  "Impuestos", "CodigosAlternos", "Parametros"};

/// Checks the operational log of a process that has ended: each line in front with the
/// program's name, one event per line in words (no statement, no tab), at most 300 bytes; the
/// start first and the stop last. Returns the lines without the name in front.
QStringList checkedLog(const QString &standardError, const QString &program)
{
    const QString prefix = nameOf(program) + QStringLiteral(": ");
    QStringList lines = standardError.split(QLatin1Char('\n'));
    EXPECT_TRUE(lines.constLast().isEmpty()) << "the log does not end with a whole line";
    lines.removeLast();
    QStringList events;
    for (const QString &line : std::as_const(lines)) {
        SCOPED_TRACE(line.toStdString());
        EXPECT_TRUE(line.startsWith(prefix));
        EXPECT_FALSE(line.contains(QLatin1Char('\t')));
        EXPECT_FALSE(line.contains(QLatin1Char('\r')));
        EXPECT_LE(line.toUtf8().size(), 300);
        for (const char *word : SqlWords)
            EXPECT_FALSE(line.contains(QLatin1String(word))) << word;
        EXPECT_FALSE(line.contains(test::env("LUMBRIO_PG_PASSWORD")));
        events << line.mid(prefix.size());
    }
    if (events.isEmpty()) {
        ADD_FAILURE() << "nothing logged";
        return events;
    }
    EXPECT_TRUE(events.constFirst().startsWith(QStringLiteral("started: ")))
        << events.constFirst().toStdString();
    EXPECT_EQ(events.constLast(), QStringLiteral("stopped"));
    return events;
}

/// The index of the first event that starts with text, from index from; -1 when none does.
qsizetype eventIndex(const QStringList &events, const QString &text, qsizetype from = 0)
{
    for (qsizetype i = std::max<qsizetype>(from, 0); i < events.size(); ++i)
        if (events.at(i).startsWith(text))
            return i;
    return -1;
}

/// The test catalogue in the throw-away database, and a server process on it.
class PostgresProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_store.create());
        testing::fillCatalogue(*m_store.writer, false);
        m_port = testing::freePort();
        ASSERT_NE(m_port, 0);
    }

    /// Writes Conf.ini for the database and starts program on it; ESPERA as given.
    void start(const QString &program, int espera)
    {
        const QString conf = m_store.writeConf(
            QStringLiteral("[SRV_DREL]\nIP=%1\nPUERTO_BD=%2\nBASE=%3\nUSUARIO=%4\n"
                           "CLAVE=%5\nESPERA=%6\n[TCP]\nPUERTO=%7\n")
                .arg(test::env("LUMBRIO_PG_HOST"), test::env("LUMBRIO_PG_PORT"),
                     test::env("LUMBRIO_PG_DATABASE"), test::env("LUMBRIO_PG_USER"),
                     test::env("LUMBRIO_PG_PASSWORD"))
                .arg(espera)
                .arg(m_port));
        ASSERT_FALSE(conf.isEmpty());
        // The C locale: prices with a decimal point, as the expected replies have them.
        m_server = std::make_unique<SrvLumbrio>(conf, QStringList(), program,
                                                QStringList{QStringLiteral("LC_ALL=C")});
        m_program = program;
        ASSERT_TRUE(m_server->waitListening(m_port)) << m_server->errorText().toStdString();
    }

    /// Stops the server with sig; true when it ended by itself within WaitMs.
    bool stop(int sig = SIGTERM)
    {
        m_server->signal(sig);
        return m_server->finish();
    }

    test::StoreFixture m_store{test::Backend::Postgres};
    quint16 m_port = 0;
    QString m_program;
    std::unique_ptr<SrvLumbrio> m_server;
};

/// The backend of the server's session frozen with SIGSTOP after a first request was served:
/// a database host under heavy swap or a paused virtual machine looks the same, and the kernel
/// still answers keepalives. The backend is let go again whatever the outcome.
class FrozenBackend : public PostgresProcess
{
protected:
    void TearDown() override
    {
        if (m_frozen <= 0)
            return;
        ::kill(m_frozen, SIGCONT);
        // It ends once its session is gone (the server's end closes it in any case); the next
        // test counts the sessions again.
        m_server.reset();
        waitUntil([this] { return ::kill(m_frozen, 0) != 0; });
    }

    void startAndFreeze(const QString &program, int espera)
    {
        ASSERT_NO_FATAL_FAILURE(start(program, espera));
        m_terminal = std::make_unique<Terminal>(m_port);
        ASSERT_TRUE(m_terminal->connected());
        ASSERT_EQ(m_terminal->exchange(AskJabon), Jabon);

        // The server's one session; those of servers before it may take a moment to go.
        QueryResult sessions;
        ASSERT_TRUE(waitUntil([&] {
            sessions = m_store.writer->query(
                QStringLiteral("SELECT pid FROM pg_stat_activity WHERE application_name = "
                               "'lumbrio' AND pid <> pg_backend_pid()"));
            return sessions.rows.size() == 1;
        })) << sessions.rows.size()
            << " sessions";
        m_frozen = static_cast<pid_t>(sessions.rows.front().front().toLongLong());
        ASSERT_GT(m_frozen, 0);
        ASSERT_EQ(::kill(m_frozen, SIGSTOP), 0);
    }

    /// Sends a request and waits until its statement has reached the frozen backend.
    void sendHeldRequest()
    {
        ASSERT_EQ(unreadTcpBytes(m_frozen), 0) << "the backend had unread bytes before";
        m_terminal->send(AskAceite);
        EXPECT_TRUE(waitUntil([this] { return unreadTcpBytes(m_frozen) > 0; }))
            << "the statement never reached the backend";
    }

    std::unique_ptr<Terminal> m_terminal;
    pid_t m_frozen = 0;
};

struct StopCase
{
    const char *name;
    const char *program;
    int signal;
};

void PrintTo(const StopCase &c, std::ostream *os)
{
    *os << c.name;
}

class StopWhileFrozen : public FrozenBackend, public ::testing::WithParamInterface<StopCase>
{
};

// ESPERA of 10 s: the stop alone has to free the server from the statement, which a server
// waiting for twice ESPERA before breaking the session off would not do in time.
TEST_P(StopWhileFrozen, EndsWithinThreeSecondsWithStatusZero)
{
    const StopCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startAndFreeze(QString::fromUtf8(c.program), 10000));
    ASSERT_NO_FATAL_FAILURE(sendHeldRequest());

    QElapsedTimer clock;
    clock.start();
    m_server->signal(c.signal);
    ASSERT_TRUE(m_server->finish()) << "still running after " << SrvLumbrio::WaitMs << " ms";
    const qint64 took = clock.elapsed();
    RecordProperty("stop_ms", static_cast<int>(took));
    EXPECT_LE(took, 3000) << "the stop waited for the frozen session";
    EXPECT_FALSE(m_server->crashed());
    EXPECT_EQ(m_server->exitCode(), 0);
    checkedLog(m_server->errorText(), m_program);
    // The terminal's connection was closed; what it got before is whole and right.
    EXPECT_TRUE(m_terminal->waitClosed());
    const QByteArrayList replies = m_terminal->replies();
    EXPECT_EQ(replies.join(), m_terminal->received());
    for (qsizetype i = 0; i < replies.size(); ++i)
        EXPECT_EQ(replies.at(i), i == 0 ? Jabon : Aceite) << "reply " << i;
}

const StopCase stopCases[] = {
    {"ServiceSIGTERM", SRV_LUMBRIO_SVC, SIGTERM},
    {"ServiceSIGINT", SRV_LUMBRIO_SVC, SIGINT},
    {"HeadlessSrvLumbrioSIGTERM", SRV_LUMBRIO, SIGTERM},
};

INSTANTIATE_TEST_SUITE_P(Process, StopWhileFrozen, ::testing::ValuesIn(stopCases),
                         [](const auto &info) { return std::string(info.param.name); });

/// What the frozen backend holds when the terminals ask again: a terminal's request, or a
/// statement the server sends by itself between requests (it reads the replication lag every
/// few seconds, also on a primary), which is all a quiet store's session ever holds.
struct HeldCase
{
    const char *name;
    bool request;
};

void PrintTo(const HeldCase &c, std::ostream *os)
{
    *os << c.name;
}

class AnsweredAgain : public FrozenBackend, public ::testing::WithParamInterface<HeldCase>
{
};

// ESPERA of 0.5 s: requests are dropped, the session is broken off once the statement out on
// it waited twice ESPERA, and a new one serves the terminals again.
TEST_P(AnsweredAgain, ServiceAnswersWithinTenSecondsOnANewSession)
{
    ASSERT_NO_FATAL_FAILURE(startAndFreeze(Svc, 500));
    QElapsedTimer clock;
    if (GetParam().request) {
        clock.start();
        ASSERT_NO_FATAL_FAILURE(sendHeldRequest());
    } else {
        ASSERT_TRUE(waitUntil([this] { return unreadTcpBytes(m_frozen) > 0; }))
            << "the server sent nothing by itself";
        clock.start();
    }
    bool answered = false;
    while (!answered && clock.elapsed() < 10000) {
        const qsizetype before = m_terminal->replies().size();
        m_terminal->send(AskAceite);
        answered = waitUntil([&] { return m_terminal->replies().size() > before; }, 1000);
    }
    ASSERT_TRUE(answered) << "no reply within 10 s";
    RecordProperty("answered_after_ms", static_cast<int>(clock.elapsed()));
    const QByteArrayList replies = m_terminal->replies();
    EXPECT_EQ(replies.constFirst(), Jabon);
    for (qsizetype i = 1; i < replies.size(); ++i)
        EXPECT_EQ(replies.at(i), Aceite) << "reply " << i;

    ASSERT_TRUE(stop());
    EXPECT_EQ(m_server->exitCode(), 0);
    const QStringList events = checkedLog(m_server->errorText(), m_program);
    const qsizetype lost = eventIndex(events, QStringLiteral("store lost: "));
    EXPECT_GE(lost, 0) << events.join(QLatin1Char('\n')).toStdString();
    EXPECT_GT(eventIndex(events, QStringLiteral("store reopened after "), lost), lost)
        << events.join(QLatin1Char('\n')).toStdString();
}

const HeldCase heldCases[] = {
    {"HoldingARequest", true},
    {"HoldingTheServersOwnStatement", false},
};

INSTANTIATE_TEST_SUITE_P(Process, AnsweredAgain, ::testing::ValuesIn(heldCases),
                         [](const auto &info) { return std::string(info.param.name); });

/// Kiosks that each ask for one code over and over: the next request as soon as the reply is
/// in, or the same again when none came within resendMs (a dropped request gets no reply).
class SteadyStream
{
public:
    SteadyStream(quint16 port, int kiosks, int resendMs) : m_resendMs(resendMs)
    {
        for (int i = 0; i < kiosks; ++i) {
            Kiosk &k = m_kiosks.emplace_back();
            k.terminal = std::make_unique<Terminal>(port);
            k.request = i % 2 == 0 ? AskJabon : AskAceite;
            k.reply = i % 2 == 0 ? Jabon : Aceite;
        }
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
        m_timer.start(20);
        tick();
    }

    bool connected() const
    {
        for (const Kiosk &k : m_kiosks)
            if (!k.terminal->connected())
                return false;
        return true;
    }
    /// Replies so far, kiosk by kiosk.
    std::vector<qsizetype> answered() const
    {
        std::vector<qsizetype> counts;
        for (const Kiosk &k : m_kiosks)
            counts.push_back(k.answered);
        return counts;
    }
    /// True when every kiosk has had more than more replies since counts were taken.
    bool eachAnsweredSince(const std::vector<qsizetype> &counts, qsizetype more) const
    {
        for (std::size_t i = 0; i < m_kiosks.size(); ++i)
            if (m_kiosks[i].answered < counts.at(i) + more)
                return false;
        return true;
    }
    /// Checks that every reply was the one asked for, whole.
    void expectRepliesRight() const
    {
        for (const Kiosk &k : m_kiosks) {
            const QByteArrayList replies = k.terminal->replies();
            EXPECT_EQ(replies.join().size(), k.terminal->received().size()) << "a partial reply";
            for (const QByteArray &reply : replies)
                EXPECT_EQ(reply, k.reply);
        }
    }
    void stop() { m_timer.stop(); }

private:
    struct Kiosk
    {
        std::unique_ptr<Terminal> terminal;
        QByteArray request;
        QByteArray reply;
        qsizetype answered = 0;
        QElapsedTimer sent;
    };

    void tick()
    {
        for (Kiosk &k : m_kiosks) {
            const qsizetype replies = k.terminal->received().count("\x03\x04");
            const bool due =
                replies > k.answered || !k.sent.isValid() || k.sent.elapsed() >= m_resendMs;
            k.answered = replies;
            if (due && k.terminal->connected()) {
                k.terminal->send(k.request);
                k.sent.start();
            }
        }
    }

    int m_resendMs;
    std::vector<Kiosk> m_kiosks;
    QTimer m_timer;
};

// The database restarted while four kiosks keep asking: the session is found lost and
// reopened, the kiosks are answered again, and the log says so in a few plain lines.
TEST_F(PostgresProcess, ServiceLogOfADatabaseRestartUnderLoad)
{
    ASSERT_NO_FATAL_FAILURE(start(Svc, 1000));
    m_store.writer.reset(); // its session goes with the restart too
    SteadyStream stream(m_port, 4, 1500);
    ASSERT_TRUE(stream.connected());
    ASSERT_TRUE(waitUntil([&] { return stream.eachAnsweredSince({0, 0, 0, 0}, 5); }));

    ASSERT_NO_FATAL_FAILURE(runDatabaseCommand("LUMBRIO_PG_RESTART"));
    const std::vector<qsizetype> atRestart = stream.answered();
    EXPECT_TRUE(waitUntil([&] { return stream.eachAnsweredSince(atRestart, 5); }))
        << "not every kiosk was answered again after the restart";
    stream.stop();
    EXPECT_TRUE(stream.connected()) << "a kiosk's connection was closed";
    stream.expectRepliesRight();

    ASSERT_TRUE(stop());
    EXPECT_FALSE(m_server->crashed());
    EXPECT_EQ(m_server->exitCode(), 0);
    const QStringList events = checkedLog(m_server->errorText(), m_program);
    const QString all = events.join(QLatin1Char('\n'));
    const qsizetype lost = eventIndex(events, QStringLiteral("store lost: "));
    EXPECT_GE(lost, 0) << all.toStdString();
    EXPECT_GT(eventIndex(events, QStringLiteral("store reopened after "), lost), lost)
        << all.toStdString();
    // A few lines for the outage, never one per request.
    EXPECT_LE(events.size(), 10) << all.toStdString();
}

} // namespace
} // namespace lumbrio
