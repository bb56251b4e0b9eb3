#pragma once

// A program run by a test as a process of its own (a server beside the test, or a tool run to its
// end), over POSIX alone so that every test folder can use it.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace lumbrio::testing {

/// A process beside the test: its standard output and error kept as they come (so that it
/// never blocks on a full pipe), its standard input empty. Killed at the end of the test if it
/// is still running, so that a failing test leaves nothing behind.
class ServerProcess
{
public:
    /// A guard against hanging, not a speed goal.
    static constexpr int WaitMs = 20000;

    /// Starts argv[0] with the arguments after it. environment changes the test's own
    /// environment: "NAME=value" sets a variable, "NAME" alone removes it.
    explicit ServerProcess(const std::vector<std::string> &argv,
                           const std::vector<std::string> &environment = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    /// Whether the program could be started at all.
    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    /// True until it has ended.
    bool running();
    void signal(int sig) const;
    /// Waits until it has ended and what it wrote has been read; false when it still runs after
    /// ms.
    bool finish(int ms = WaitMs);
    /// Sends SIGTERM and waits; the exit status, or -1 when it did not exit normally (within a
    /// few seconds, after which it is killed).
    int stop();

    /// Once it has ended: the status it exited with, -1 when a signal ended it.
    int exitCode() const;
    /// Once it has ended: whether a signal ended it.
    bool crashed() const;

    /// Everything it has written so far.
    std::string standardOutput() const;
    std::string standardError() const;
    /// The next line of its standard output (without the line end), or "" when none comes
    /// within timeoutMs.
    std::string readLine(int timeoutMs = 10000);

    /// Waits until a connection to the loopback port succeeds; false when the process ends
    /// first or it takes too long.
    bool waitListening(int port);

private:
    void drain(int outFd, int errFd);
    bool reap(bool wait);

    pid_t m_pid = -1;
    int m_status = 0;
    bool m_reaped = false;
    int m_stopFds[2] = {-1, -1}; ///< ends the draining thread when the process keeps its pipes
    std::thread m_drain;
    mutable std::mutex m_mutex;
    std::condition_variable m_output;
    std::string m_out;
    std::string m_err;
    std::size_t m_lineStart = 0; ///< where readLine() goes on in m_out
    bool m_outEnded = false;
    bool m_drained = false; ///< both pipes read to their end
};

/// What a finished process left behind.
struct ProcessResult
{
    int exitStatus = -1; ///< -1 when it did not exit normally (or was killed after the time-out)
    std::string out;
    std::string err;
};

/// Runs a program to its end, capturing its output; kills it after timeoutMs.
ProcessResult runProcess(const std::vector<std::string> &argv, int timeoutMs = 30000);

} // namespace lumbrio::testing
