// srv_lumbrio run as a process without a display: single instance, start failures, signals.
#include "app/instanceguard.h"
#include "app/messages.h"

#include "apptestutil.h"
#include "serverprocess.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>

#include <poll.h>
#include <sys/socket.h>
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
        // The lock is machine-wide: any other srv_lumbrio on this machine (a demo left running)
        // would refuse every server these tests start.
        ASSERT_NE(InstanceGuard(NombreMutex).estado(), InstanceGuard::Estado::YaExiste)
            << "another srv_lumbrio runs on this machine; stop it first";
        ASSERT_TRUE(m_store.storeReady()) << m_store.storeMessages().toStdString();
        m_port = testing::freePort();
        ASSERT_NE(m_port, 0);
        m_store.writeConf(QStringLiteral("[TCP]\nPUERTO=%1\n").arg(m_port));
    }

    void expectSecondRefused()
    {
        Server second(m_store.confPath());
        ASSERT_TRUE(second.finish());
        EXPECT_FALSE(second.crashed());
        EXPECT_EQ(second.exitCode(), 0);
        EXPECT_EQ(second.errorText(), secondInstanceText);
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
    expectSecondRefused();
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

    expectSecondRefused();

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

} // namespace
} // namespace lumbrio
