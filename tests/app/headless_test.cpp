// srv_lumbrio run as a process without a display: single instance, start failures, signals.
#include "app/messages.h"

#include "apptestutil.h"
#include "serverprocess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace lumbrio {
namespace {

using Server = testing::SrvLumbrio;
using testing::StoreFolder;

constexpr int WaitMs = 20000; // generous: a guard against hanging, not a speed goal

const QString secondInstanceText =
    QStringLiteral("srv_lumbrio: No se permite ejecutar más de una vez en una máquina\n"
                   "srv_lumbrio:       el Servidor lumbrio de precios\n");

class Headless : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each server's instance lock is beside its Conf.ini (ServerProcess), so that a
        // srv_lumbrio left running on this machine refuses none of them.
        ASSERT_TRUE(m_store.storeReady()) << m_store.storeMessages().toStdString();
        m_port = testing::freePort();
        ASSERT_NE(m_port, 0);
        m_store.writeConf(QStringLiteral("[TCP]\nPUERTO=%1\n").arg(m_port));
    }

    /// A second server on the same Conf.ini is refused: the message, then who holds the lock,
    /// and a failure status that a service manager sees.
    void expectSecondRefused(qint64 holder)
    {
        Server second(m_store.confPath());
        ASSERT_TRUE(second.finish());
        EXPECT_FALSE(second.crashed());
        EXPECT_EQ(second.exitCode(), 1);
        EXPECT_EQ(second.errorText(),
                  secondInstanceText +
                      QStringLiteral("srv_lumbrio: the instance lock %1 is held by process %2\n")
                          .arg(m_store.path(QStringLiteral("srv_lumbrio.lock")))
                          .arg(holder));
    }

    /// The start line of the operational log for the store and port of this test.
    QString startLine(const QString &program) const
    {
        return QStringLiteral("%1: started: version %2, port %3, store %4, backend SQLite\n")
            .arg(program, QStringLiteral(LUMBRIO_VERSION))
            .arg(m_port)
            .arg(m_store.storePath());
    }

    StoreFolder m_store;
    quint16 m_port = 0;
};

TEST_F(Headless, SecondInstanceIsRefusedWhileTheFirstServes)
{
    Server first(m_store.confPath());
    ASSERT_TRUE(first.waitListening(m_port)) << first.errorText().toStdString();
    expectSecondRefused(first.pid());
    // The first is undisturbed.
    EXPECT_TRUE(first.waitListening(m_port));
}

TEST_F(Headless, SecondInstanceIsRefusedWhileTheFirstIsStillStarting)
{
    // A database server that accepts and never answers keeps the first inside its start-up.
    QTcpServer silentDatabase;
    ASSERT_TRUE(silentDatabase.listen(QHostAddress::LocalHost, 0));
    m_store.writeConf(QStringLiteral("[SRV_DREL]\nIP=127.0.0.1\nPUERTO_BD=%1\n[TCP]\nPUERTO=%2\n")
                          .arg(silentDatabase.serverPort())
                          .arg(m_port));
    Server first(m_store.confPath());
    ASSERT_TRUE(silentDatabase.waitForNewConnection(WaitMs));
    std::unique_ptr<QTcpSocket> held(silentDatabase.nextPendingConnection());

    expectSecondRefused(first.pid());

    // Now let the first one's start fail: it reports it and ends with a failure status.
    held->abort();
    silentDatabase.close();
    ASSERT_TRUE(first.finish());
    EXPECT_NE(first.exitCode(), 0);
    EXPECT_TRUE(first.errorText().startsWith(QStringLiteral("srv_lumbrio: ") +
                                             QString::fromUtf8(mensajes::SinServidorDatos)));
}

TEST_F(Headless, NewStartSucceedsAfterTheFirstWasKilled)
{
    {
        Server first(m_store.confPath());
        ASSERT_TRUE(first.waitListening(m_port));
        first.signal(SIGKILL);
        ASSERT_TRUE(first.finish());
        EXPECT_TRUE(first.crashed());
    }
    Server again(m_store.confPath());
    EXPECT_TRUE(again.waitListening(m_port)) << again.errorText().toStdString();
}

class StopSignal : public Headless, public ::testing::WithParamInterface<int>
{
};

TEST_P(StopSignal, StopsCleanlyClosingTerminalConnections)
{
    Server server(m_store.confPath(), {QStringLiteral("DEBUG")});
    ASSERT_TRUE(server.waitListening(m_port));

    QTcpSocket terminals[3];
    for (QTcpSocket &t : terminals) {
        t.connectToHost(QHostAddress::LocalHost, m_port);
        ASSERT_TRUE(t.waitForConnected(WaitMs));
    }
    server.signal(GetParam());
    ASSERT_TRUE(server.finish());
    EXPECT_FALSE(server.crashed());
    EXPECT_EQ(server.exitCode(), 0);
    // The operational log: the start and the stop, nothing else.
    EXPECT_EQ(server.errorText(),
              startLine(QStringLiteral("srv_lumbrio")) + QStringLiteral("srv_lumbrio: stopped\n"));

    for (QTcpSocket &t : terminals) {
        if (t.state() != QAbstractSocket::UnconnectedState) {
            EXPECT_TRUE(t.waitForDisconnected(WaitMs));
        }
    }
    // And the lock went with it.
    Server next(m_store.confPath());
    EXPECT_TRUE(next.waitListening(m_port));
}

INSTANTIATE_TEST_SUITE_P(Headless, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto &info) {
                             return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

struct FailureCase
{
    const char *name;
    const char *conf; // %1: the port
    bool occupyPort;
    const char *firstLine; // %1: the port
};

class StartFailure : public Headless, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(StartFailure, PrintsTheMessageAndExitsWithFailure)
{
    const FailureCase &c = GetParam();
    QTcpServer occupant;
    if (c.occupyPort) {
        ASSERT_TRUE(occupant.listen(QHostAddress::Any, m_port));
    }
    m_store.writeConf(QString::fromUtf8(c.conf).arg(m_port));
    Server server(m_store.confPath());
    ASSERT_TRUE(server.finish());
    EXPECT_FALSE(server.crashed());
    EXPECT_EQ(server.exitCode(), 1);
    const QString err = server.errorText();
    QString expected = QString::fromUtf8(c.firstLine);
    if (expected.contains(QLatin1String("%1")))
        expected = expected.arg(m_port);
    EXPECT_TRUE(err.startsWith(QStringLiteral("srv_lumbrio: ") + expected)) << err.toStdString();
}

const FailureCase failureCases[] = {
    {"NoStoreFile", "[SRV_DREL]\nBASE=missing.db\n[TCP]\nPUERTO=%1\n", false,
     "No se encontro Srv_Drel.exe en ejecución\nsrv_lumbrio: "},
    {"PortInUse", "[TCP]\nPUERTO=%1\n", true, "No se pudo abrir el puerto %1: "},
};

INSTANTIATE_TEST_SUITE_P(Headless, StartFailure, ::testing::ValuesIn(failureCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- srv_lumbrio_svc, the service program --------------------------------------------------

const QString Svc = QStringLiteral(SRV_LUMBRIO_SVC);

/// A datagram socket the test owns, standing in for the service manager's notification socket.
class NotifySocket
{
public:
    NotifySocket() : m_fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        const QByteArray path = QFile::encodeName(m_dir.filePath(QStringLiteral("notify")));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (m_fd < 0 || static_cast<std::size_t>(path.size()) >= sizeof(address.sun_path))
            return;
        std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
        m_bound = ::bind(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
        m_path = QString::fromLocal8Bit(path);
    }
    ~NotifySocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    bool bound() const { return m_bound; }
    const QString &path() const { return m_path; }

    /// The next datagram; empty when none came within WaitMs.
    QByteArray next()
    {
        pollfd ready{m_fd, POLLIN, 0};
        if (::poll(&ready, 1, WaitMs) != 1)
            return {};
        char buffer[4096];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        return n > 0 ? QByteArray(buffer, n) : QByteArray();
    }

    /// Datagrams until one equal to wanted; false when the stream dries up first.
    bool skipUntil(const QByteArray &wanted)
    {
        for (QByteArray d = next(); !d.isEmpty(); d = next())
            if (d == wanted)
                return true;
        return false;
    }

private:
    QTemporaryDir m_dir;
    int m_fd = -1;
    bool m_bound = false;
    QString m_path;
};

TEST_F(Headless, ServiceTellsTheServiceManagerItIsReadyAndPingsTheWatchdog)
{
    NotifySocket notify;
    ASSERT_TRUE(notify.bound());
    // A watchdog of 0.2 s: a ping every 0.1 s from the event loop.
    Server server(
        m_store.confPath(), {}, Svc,
        {QStringLiteral("NOTIFY_SOCKET=") + notify.path(), QStringLiteral("WATCHDOG_USEC=200000")});

    const QByteArray ready = notify.next();
    EXPECT_EQ(ready, QStringLiteral("READY=1\nSTATUS=Serving port %1, store %2 (SQLite)")
                         .arg(m_port)
                         .arg(m_store.storePath())
                         .toUtf8());
    // Ready means listening: the first attempt connects.
    QTcpSocket terminal;
    terminal.connectToHost(QHostAddress::LocalHost, m_port);
    EXPECT_TRUE(terminal.waitForConnected(WaitMs));

    for (int ping = 0; ping < 3; ++ping) {
        SCOPED_TRACE(ping);
        EXPECT_EQ(notify.next(), QByteArray("WATCHDOG=1"));
    }
    server.signal(SIGTERM);
    EXPECT_TRUE(notify.skipUntil("STOPPING=1"));
    ASSERT_TRUE(server.finish());
    EXPECT_EQ(server.exitCode(), 0);
}

TEST_F(Headless, ServiceLogsItsStartRefusedSettingsAndStopOnStandardError)
{
    m_store.writeConf(QStringLiteral("[TCP]\nPUERTO=%1\nCODIFICACION=KLINGON\nMAX_LECTURA=mucho\n"
                                     "TERMINALES=127.0.0.0/8, cocina\n[ESTADO]\nPUERTO=70000\n")
                          .arg(m_port));
    Server server(m_store.confPath(), {}, Svc);
    ASSERT_TRUE(server.waitListening(m_port));
    server.signal(SIGTERM);
    ASSERT_TRUE(server.finish());
    EXPECT_EQ(server.exitCode(), 0);

    const QString conf = QStringLiteral("srv_lumbrio_svc: Conf.ini: ");
    EXPECT_EQ(server.errorText(),
              conf +
                  QStringLiteral("CODIFICACION \"KLINGON\" is no known single-byte code "
                                 "page; using Windows-1252\n") +
                  conf +
                  QStringLiteral("TERMINALES entry \"cocina\" is no address or "
                                 "network; it allows nobody\n") +
                  conf +
                  QStringLiteral("MAX_LECTURA \"mucho\" is no whole number from 1 to "
                                 "2147483647; using 65536\n") +
                  conf +
                  QStringLiteral("[ESTADO] PUERTO \"70000\" is not a port from 1 to "
                                 "65535; using no status page\n") +
                  startLine(QStringLiteral("srv_lumbrio_svc")) +
                  QStringLiteral("srv_lumbrio_svc: stopped\n"));
}

// ---- The instance lock against another user ------------------------------------------------

/// A system user of its own group, made for one test with useradd and removed after it.
class TestUser
{
public:
    explicit TestUser(const QString &name) : m_name(name)
    {
        if (::getpwnam(m_name.toLocal8Bit().constData()) != nullptr)
            QProcess::execute(QStringLiteral("userdel"), {m_name}); // left by a test that died
        if (QProcess::execute(QStringLiteral("useradd"),
                              {QStringLiteral("--system"), QStringLiteral("--user-group"),
                               QStringLiteral("--no-create-home"), QStringLiteral("--shell"),
                               QStringLiteral("/usr/sbin/nologin"), m_name}) != 0)
            return;
        if (const passwd *user = ::getpwnam(m_name.toLocal8Bit().constData())) {
            m_uid = user->pw_uid;
            m_gid = user->pw_gid;
        }
    }
    ~TestUser()
    {
        if (m_uid != 0)
            QProcess::execute(QStringLiteral("userdel"), {m_name});
    }
    TestUser(const TestUser &) = delete;
    TestUser &operator=(const TestUser &) = delete;

    bool made() const { return m_uid != 0; }
    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }
    /// The arguments of setpriv that run program as this user, in its group only.
    QStringList runs(const QString &program) const
    {
        return {QStringLiteral("--reuid=%1").arg(m_uid), QStringLiteral("--regid=%1").arg(m_gid),
                QStringLiteral("--clear-groups"), QStringLiteral("--"), program};
    }

private:
    QString m_name;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

bool chownAll(const QString &path, uid_t uid, gid_t gid)
{
    for (const QString &name : QDir(path).entryList(QDir::Files | QDir::Hidden))
        if (::chown(QFile::encodeName(QDir(path).filePath(name)).constData(), uid, gid) != 0)
            return false;
    return ::chown(QFile::encodeName(path).constData(), uid, gid) == 0;
}

// The lock folder of the service may be written by the service's user and the group allowed to
// run the tray, nobody else. Another user outside that group who starts a server first (its
// own store, its own port) cannot take the lock, says so, and keeps no service from starting.
// Once that user is in the folder's group, the lock it holds refuses the service, which ends
// with status 1 and names the process that holds the lock.
TEST_F(Headless, AnotherUserHoldsTheLockOnlyThroughTheFoldersGroup)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a user with useradd and run a server as that user";
    TestUser intruder(QStringLiteral("lumbrio-intruso"));
    ASSERT_TRUE(intruder.made()) << "useradd failed";

    // The intruder's own store, Conf.ini and copy of the program, in a folder of its own under
    // /tmp: it need not reach the build folder or the test's TMPDIR.
    QTemporaryDir theirs(QStringLiteral("/tmp/lumbrio-intruso-XXXXXX"));
    ASSERT_TRUE(theirs.isValid());
    const QString theirConf = theirs.filePath(QStringLiteral("Conf.ini"));
    const QString theirProgram = theirs.filePath(QStringLiteral("srv_lumbrio_svc"));
    QString out, err;
    QTextStream outStream(&out), errStream(&err);
    ASSERT_EQ(runStoreTool({QStringLiteral("demo"), theirs.filePath(QStringLiteral("Srv_Drel.db"))},
                           outStream, errStream),
              0)
        << QString(out + err).toStdString();
    const quint16 theirPort = testing::freePort();
    {
        QFile conf(theirConf);
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
        conf.write(QStringLiteral("[TCP]\nPUERTO=%1\n").arg(theirPort).toUtf8());
    }
    ASSERT_TRUE(QFile::copy(Svc, theirProgram));
    ASSERT_EQ(::chmod(QFile::encodeName(theirs.path()).constData(), 0755), 0);
    ASSERT_TRUE(chownAll(theirs.path(), intruder.uid(), intruder.gid()));

    // The service's lock folder: root's, closed to others.
    QTemporaryDir run(QStringLiteral("/tmp/lumbrio-run-XXXXXX"));
    ASSERT_TRUE(run.isValid());
    const QByteArray runPath = QFile::encodeName(run.path());
    ASSERT_EQ(::chmod(runPath.constData(), 0770), 0);
    const QStringList lockedIn = {QStringLiteral("RUNTIME_DIRECTORY=") + run.path()};
    const QString lockFile = QDir(run.path()).filePath(QStringLiteral("srv_lumbrio.lock"));

    {
        Server theirServer(theirConf, intruder.runs(theirProgram),
                           QStringLiteral("/usr/bin/setpriv"), lockedIn);
        ASSERT_TRUE(theirServer.waitListening(theirPort)) << theirServer.errorText().toStdString();
        Server service(m_store.confPath(), {}, Svc, lockedIn);
        EXPECT_TRUE(service.waitListening(m_port)) << service.errorText().toStdString();
        EXPECT_TRUE(theirServer.errorText().startsWith(
            QStringLiteral("srv_lumbrio_svc: the instance lock %1 cannot be taken (Permission "
                           "denied); starting without it\n")
                .arg(lockFile)));
    }

    // The intruder's group is now the group allowed to run the tray: the folder's and that of
    // the lock file the service left (chgrp -R).
    ASSERT_EQ(::chown(runPath.constData(), 0, intruder.gid()), 0);
    ASSERT_EQ(::chmod(runPath.constData(), 02770), 0);
    ASSERT_EQ(::chown(QFile::encodeName(lockFile).constData(), 0, intruder.gid()), 0);
    Server theirServer(theirConf, intruder.runs(theirProgram), QStringLiteral("/usr/bin/setpriv"),
                       lockedIn);
    ASSERT_TRUE(theirServer.waitListening(theirPort)) << theirServer.errorText().toStdString();
    Server service(m_store.confPath(), {}, Svc, lockedIn);
    ASSERT_TRUE(service.finish());
    EXPECT_FALSE(service.crashed());
    EXPECT_EQ(service.exitCode(), 1);
    EXPECT_EQ(service.errorText(),
              QString(secondInstanceText)
                      .replace(QStringLiteral("srv_lumbrio:"), QStringLiteral("srv_lumbrio_svc:")) +
                  QStringLiteral("srv_lumbrio_svc: the instance lock %1 is held by process %2\n")
                      .arg(lockFile)
                      .arg(theirServer.pid()));
    // The lock file: for its owner and the folder's group, nobody else.
    struct stat st
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(lockFile).constData(), &st), 0);
    EXPECT_EQ(st.st_gid, intruder.gid());
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// ---- The store's session --------------------------------------------------------------------

// A database on another machine with SSL left to libpq's prefer: the start warns before it
// connects (here it never does: PUERTO_BD 0 stops it first). With verify-full it does not.
TEST_F(Headless, ServiceWarnsOfAnUnverifiedSessionToAnotherMachine)
{
    struct Case
    {
        const char *ssl;
        bool warned;
    };
    for (const Case c : {Case{"", true}, Case{"require", true}, Case{"verify-full", false}}) {
        SCOPED_TRACE(c.ssl);
        m_store.writeConf(QStringLiteral("[SRV_DREL]\nIP=db.tienda.example\nPUERTO_BD=0\nSSL=%1\n"
                                         "[TCP]\nPUERTO=%2\n")
                              .arg(QString::fromUtf8(c.ssl))
                              .arg(m_port));
        Server server(m_store.confPath(), {}, Svc, {QStringLiteral("PGSSLMODE=")});
        ASSERT_TRUE(server.finish());
        EXPECT_EQ(server.exitCode(), 1);
        const QString err = server.errorText();
        const QString warning =
            QStringLiteral("srv_lumbrio_svc: Conf.ini: [SRV_DREL] IP names db.tienda.example, not "
                           "this machine, and SSL is ");
        EXPECT_EQ(err.startsWith(warning), c.warned) << err.toStdString();
        EXPECT_TRUE(err.contains(QStringLiteral("PUERTO_BD"))) << err.toStdString();
    }
}

} // namespace
} // namespace lumbrio
