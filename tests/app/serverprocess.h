#pragma once

// A server program run as a process of its own, for the tests that start srv_lumbrio or
// srv_lumbrio_svc: the environment cleared of what would change how it runs, killed at the end
// of the test if still running.

#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTcpSocket>

#include <csignal>

#include <sys/types.h>

namespace lumbrio::testing {

class ServerProcess
{
public:
    /// A guard against hanging, not a speed goal.
    static constexpr int WaitMs = 20000;

    /// Starts the program (srv_lumbrio unless named) without a display, with Conf.ini at
    /// confPath and the given extra variables ("NAME=value"). Its instance lock is in the folder
    /// of Conf.ini unless extraEnv names another RUNTIME_DIRECTORY: servers of other tests, or
    /// a server left running on the machine, take theirs elsewhere.
    ServerProcess(const QString &confPath, QStringList args = {}, const QString &program = {},
                  const QStringList &extraEnv = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LUMBRIO_CONF"), confPath);
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("LUMBRIO_HEADLESS"));
        env.remove(QStringLiteral("NOTIFY_SOCKET"));
        env.remove(QStringLiteral("WATCHDOG_USEC"));
        env.remove(QStringLiteral("WATCHDOG_PID"));
        env.remove(QStringLiteral("CREDENTIALS_DIRECTORY"));
        env.insert(QStringLiteral("RUNTIME_DIRECTORY"), QFileInfo(confPath).absolutePath());
        for (const QString &assignment : extraEnv)
            env.insert(assignment.section(QLatin1Char('='), 0, 0),
                       assignment.section(QLatin1Char('='), 1));
        m_process.setProcessEnvironment(env);
        m_process.start(program.isEmpty() ? QStringLiteral(SRV_LUMBRIO) : program, args);
    }
    ~ServerProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(WaitMs);
        }
    }
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    bool finish(int ms = WaitMs) { return m_process.waitForFinished(ms); }
    int exitCode() const { return m_process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return m_process.exitStatus(); }
    QString standardError() { return QString::fromUtf8(m_process.readAllStandardError()); }
    QString standardOutput() { return QString::fromUtf8(m_process.readAllStandardOutput()); }
    bool running() const { return m_process.state() == QProcess::Running; }
    qint64 pid() const { return m_process.processId(); }
    void signal(int sig) const { ::kill(static_cast<pid_t>(m_process.processId()), sig); }

    /// Waits until a connection to the port succeeds, or the process ends.
    bool waitListening(quint16 port)
    {
        if (!m_process.waitForStarted(WaitMs))
            return false;
        for (int attempt = 0; attempt < 400 && running(); ++attempt) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            if (probe.waitForConnected(WaitMs))
                return true;
            m_process.waitForFinished(50);
        }
        return false;
    }

private:
    QProcess m_process;
};

} // namespace lumbrio::testing
