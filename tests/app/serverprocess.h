#pragma once

// srv_lumbrio or srv_lumbrio_svc run by a test as a process of its own, on the process helper
// every test folder shares: the environment cleared of what would change how it runs, Conf.ini
// given.

#include "tests/support/process.h"

#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace lumbrio::testing {

/// The program (srv_lumbrio unless named) without a display, with Conf.ini at confPath and the
/// given extra variables ("NAME=value"); killed at the end of the test if still running. Its
/// instance lock is in the folder of Conf.ini unless extraEnv names another RUNTIME_DIRECTORY:
/// servers of other tests, or a server left running on the machine, take theirs elsewhere.
class SrvLumbrio : public ServerProcess
{
public:
    SrvLumbrio(const QString &confPath, const QStringList &args = {}, const QString &program = {},
               const QStringList &extraEnv = {})
        : ServerProcess(argvOf(program.isEmpty() ? QStringLiteral(SRV_LUMBRIO) : program, args),
                        environmentOf(confPath, extraEnv))
    {
    }

    /// What it wrote on standard error so far: its operational log and its messages.
    QString errorText() const { return QString::fromUtf8(standardError()); }

private:
    static std::vector<std::string> argvOf(const QString &program, const QStringList &args)
    {
        std::vector<std::string> argv{QFile::encodeName(program).toStdString()};
        for (const QString &arg : args)
            argv.push_back(arg.toStdString());
        return argv;
    }

    static std::vector<std::string> environmentOf(const QString &confPath,
                                                  const QStringList &extraEnv)
    {
        std::vector<std::string> env{
            "LUMBRIO_CONF=" + QFile::encodeName(confPath).toStdString(),
            "DISPLAY",
            "WAYLAND_DISPLAY",
            "LUMBRIO_HEADLESS",
            "NOTIFY_SOCKET",
            "WATCHDOG_USEC",
            "WATCHDOG_PID",
            "CREDENTIALS_DIRECTORY",
            "RUNTIME_DIRECTORY=" +
                QFile::encodeName(QFileInfo(confPath).absolutePath()).toStdString()};
        for (const QString &assignment : extraEnv)
            env.push_back(assignment.toStdString());
        return env;
    }
};

} // namespace lumbrio::testing
