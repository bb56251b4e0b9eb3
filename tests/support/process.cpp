#include "tests/support/process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/clientsocket.h"

extern char **environ;

namespace lumbrio::testing {
namespace {

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point deadline)
{
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
}

// The test's environment with the changes: "NAME=value" sets, "NAME" removes.
std::vector<std::string> environmentWith(const std::vector<std::string> &changes)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    for (const std::string &change : changes) {
        const std::string name = change.substr(0, change.find('='));
        std::erase_if(env, [&](const std::string &e) {
            return e.compare(0, name.size() + 1, name + '=') == 0;
        });
        if (change.find('=') != std::string::npos)
            env.push_back(change);
    }
    return env;
}

std::vector<char *> pointers(const std::vector<std::string> &texts)
{
    std::vector<char *> out;
    for (const std::string &t : texts)
        out.push_back(const_cast<char *>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

} // namespace

ServerProcess::ServerProcess(const std::vector<std::string> &argv,
                             const std::vector<std::string> &environment)
{
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (argv.empty() || ::pipe2(outPipe, O_CLOEXEC) != 0)
        return;
    if (::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(m_stopFds, O_CLOEXEC) != 0) {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            if (fd >= 0)
                ::close(fd);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    const std::vector<std::string> env = environmentWith(environment);
    std::vector<char *> args = pointers(argv);
    std::vector<char *> envp = pointers(env);
    if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    m_drain = std::thread([this, out = outPipe[0], err = errPipe[0]] { drain(out, err); });
}

ServerProcess::~ServerProcess()
{
    if (m_pid > 0 && !reap(false)) {
        ::kill(m_pid, SIGKILL);
        reap(true);
    }
    if (m_drain.joinable()) {
        // A process that left its pipes to a child of its own would keep the thread reading.
        [[maybe_unused]] const auto n = ::write(m_stopFds[1], "x", 1);
        m_drain.join();
    }
    for (int fd : m_stopFds)
        if (fd >= 0)
            ::close(fd);
}

void ServerProcess::drain(int outFd, int errFd)
{
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {m_stopFds[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[2].revents != 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            const std::lock_guard lock(m_mutex);
            if (n > 0) {
                (i == 0 ? m_out : m_err).append(buffer, static_cast<std::size_t>(n));
            } else {
                fds[i].fd = -1;
                --open;
                m_outEnded = m_outEnded || i == 0;
            }
            m_output.notify_all();
        }
    }
    ::close(outFd);
    ::close(errFd);
    const std::lock_guard lock(m_mutex);
    m_outEnded = true;
    m_drained = true;
    m_output.notify_all();
}

bool ServerProcess::reap(bool wait)
{
    if (m_reaped)
        return true;
    if (m_pid <= 0)
        return false;
    int status = 0;
    pid_t got = 0;
    do {
        got = ::waitpid(m_pid, &status, wait ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got != m_pid)
        return false;
    m_status = status;
    m_reaped = true;
    return true;
}

bool ServerProcess::running()
{
    return m_pid > 0 && !reap(false);
}

void ServerProcess::signal(int sig) const
{
    if (m_pid > 0 && !m_reaped)
        ::kill(m_pid, sig);
}

bool ServerProcess::finish(int ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (running()) {
        if (msUntil(deadline) == 0)
            return false;
        ::poll(nullptr, 0, std::min(10, msUntil(deadline)));
    }
    // What it wrote last is read too, unless a child of its own still holds its pipes.
    std::unique_lock lock(m_mutex);
    m_output.wait_until(lock, deadline, [this] { return m_drained; });
    return m_pid > 0;
}

int ServerProcess::stop()
{
    if (!running())
        return exitCode();
    signal(SIGTERM);
    if (!finish(5000)) {
        ::kill(m_pid, SIGKILL);
        reap(true);
        return -1;
    }
    return exitCode();
}

int ServerProcess::exitCode() const
{
    return m_reaped && WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
}

bool ServerProcess::crashed() const
{
    return m_reaped && WIFSIGNALED(m_status);
}

std::string ServerProcess::standardOutput() const
{
    const std::lock_guard lock(m_mutex);
    return m_out;
}

std::string ServerProcess::standardError() const
{
    const std::lock_guard lock(m_mutex);
    return m_err;
}

std::string ServerProcess::readLine(int timeoutMs)
{
    std::unique_lock lock(m_mutex);
    std::size_t newline = std::string::npos;
    m_output.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        newline = m_out.find('\n', m_lineStart);
        return newline != std::string::npos || m_outEnded;
    });
    if (newline == std::string::npos)
        return {};
    std::string line = m_out.substr(m_lineStart, newline - m_lineStart);
    m_lineStart = newline + 1;
    return line;
}

bool ServerProcess::waitListening(int port)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(WaitMs);
    while (running() && msUntil(deadline) > 0) {
        if (ClientSocket(port).connected())
            return true;
        ::poll(nullptr, 0, 50);
    }
    return false;
}

ProcessResult runProcess(const std::vector<std::string> &argv, int timeoutMs)
{
    ServerProcess process(argv);
    ProcessResult result;
    if (!process.started())
        return result;
    if (!process.finish(timeoutMs)) {
        process.signal(SIGKILL);
        process.finish();
    } else {
        result.exitStatus = process.exitCode();
    }
    result.out = process.standardOutput();
    result.err = process.standardError();
    return result;
}

} // namespace lumbrio::testing
