// Serving terminals from a store file that other programs write: a writer holding the lock, a
// writer that died inside a transaction, a writer working beside the server.
#include "request_harness.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lumbrio {
namespace {

using testing::notFoundReply;
using testing::ServedStore;
using testing::Terminal;
using testing::waitUntil;

const QByteArray Jabon = testing::jabonReply();
const QByteArray Aceite = testing::aceiteReply();

class StoreWriters : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.create());
        testing::fillCatalogue(m_server.writer(), false);
    }

    /// The store in rollback-journal mode, as programs other than lumbrio-db write it.
    void useRollbackJournal()
    {
        const QueryResult mode =
            m_server.writer().query(QStringLiteral("PRAGMA journal_mode = DELETE"));
        ASSERT_EQ(mode.rows.front().front().toString(), QStringLiteral("delete"));
    }

    ServedStore m_server;
};

// While a writer holds the store's lock, the loop goes on: new terminals are taken and empty
// codes answered. A request held by the lock is dropped once ESPERA is up, and one whose lock
// goes in time is answered.
TEST_F(StoreWriters, LockedStoreKeepsTheLoopGoingAndHeldRequestsWaitAtMostEspera)
{
    ASSERT_NO_FATAL_FAILURE(useRollbackJournal());
    testing::ServerOptions options;
    options.srvDrel = QStringList{QStringLiteral("ESPERA=300")};
    ASSERT_NO_FATAL_FAILURE(m_server.start(options));
    DbHandle &writer = m_server.writer();
    Terminal held(m_server.port());
    ASSERT_TRUE(held.connected());
    EXPECT_EQ(held.exchange("\x02T01|750"), Jabon);

    writer.exec(QStringLiteral("BEGIN EXCLUSIVE"));
    held.send("\x02T01|750");
    Terminal other(m_server.port()); // connected while the store is locked
    ASSERT_TRUE(other.connected());
    EXPECT_EQ(other.exchange("\x02T02|"), notFoundReply());
    EXPECT_EQ(held.replies().size(), 1) << "a read of the store answered before the lock went";

    ASSERT_TRUE(waitUntil([&] { return m_server.form().solicitudesDescartadas() == 1; }));
    EXPECT_EQ(m_server.lines().constLast(),
              QStringLiteral("ERROR: no answer from the store within 300 ms"));

    // Held again, and the writer finishes in time: answered.
    held.send("\x02T01|751");
    writer.exec(QStringLiteral("COMMIT"));
    ASSERT_TRUE(held.waitForReplies(2));
    EXPECT_EQ(held.received(), Jabon + Aceite);
    EXPECT_EQ(m_server.form().solicitudesDescartadas(), 1u);
}

// A store in WAL mode (as lumbrio-db writes them) is read while a writer's change is open, and
// the change is served by the next request once it is committed.
TEST_F(StoreWriters, WalStoreIsReadWhileAWriterWorks)
{
    const QueryResult mode = m_server.writer().query(QStringLiteral("PRAGMA journal_mode"));
    ASSERT_EQ(mode.rows.front().front().toString(), QStringLiteral("wal"));
    m_server.start();
    Terminal terminal(m_server.port());
    ASSERT_TRUE(terminal.connected());
    testing::expectReadersNeverWaitForAWriter(m_server.writer(), terminal);
    EXPECT_EQ(m_server.form().solicitudesDescartadas(), 0u);
}

// Runs in a child process: opens the store with SQLite alone, changes every price and adds
// rows in a transaction until its pages spill into the store file, says so on the pipe, and
// waits to be killed.
[[noreturn]] void dieInsideATransaction(const QString &path, int ready)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) != SQLITE_OK)
        _exit(2);
    const char *steps[] = {"PRAGMA cache_size = 10", "BEGIN",
                           "UPDATE Mnlus SET Precio = 99 WHERE Codigo = 750"};
    for (const char *step : steps)
        if (sqlite3_exec(db, step, nullptr, nullptr, nullptr) != SQLITE_OK)
            _exit(3);
    for (int i = 0; i < 3000; ++i) {
        const std::string insert = "INSERT INTO Mnlus (Codigo, Descrip, Precio) VALUES (" +
                                   std::to_string(900000 + i) + ", '" + std::string(50, 'X') +
                                   "', 1)";
        if (sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            _exit(4);
    }
    const char byte = 1;
    if (::write(ready, &byte, 1) != 1)
        _exit(5);
    for (;;)
        ::pause();
}

long long itemCount(const QString &path)
{
    OpenParams params;
    params.sqlitePath = path;
    DbHandle reader(params);
    reader.open();
    return reader.query(QStringLiteral("SELECT count(*) FROM Mnlus"))
        .rows.front()
        .front()
        .toLongLong();
}

// A writer killed inside a transaction leaves a hot journal and half-written pages in the
// store file. The server rolls the journal back as any SQLite reader would, starts, and serves
// the committed prices; nothing else in the store changes.
TEST_F(StoreWriters, HotJournalOfAKilledWriterIsRolledBack)
{
    ASSERT_NO_FATAL_FAILURE(useRollbackJournal());
    m_server.closeWriter();
    const QString path = m_server.storeFile();
    const long long committed = itemCount(path);

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        dieInsideATransaction(path, pipeFds[1]);
    ::close(pipeFds[1]);
    char byte = 0;
    const ssize_t got = ::read(pipeFds[0], &byte, 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipeFds[0]);
    ASSERT_EQ(got, 1) << "the writer failed before its transaction was under way";
    ASSERT_GT(QFileInfo(path + QStringLiteral("-journal")).size(), 0) << "no hot journal left";

    ASSERT_NO_FATAL_FAILURE(m_server.start());
    Terminal terminal(m_server.port());
    ASSERT_TRUE(terminal.connected());
    EXPECT_EQ(terminal.exchange("\x02T01|750"), Jabon);
    EXPECT_EQ(terminal.exchange("\x02T01|900001"), notFoundReply());
    EXPECT_EQ(m_server.form().solicitudesDescartadas(), 0u);
    m_server.stop();
    EXPECT_EQ(itemCount(path), committed);
}

} // namespace
} // namespace lumbrio
