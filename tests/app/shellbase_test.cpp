#include "app/debugtext.h"
#include "app/instanceguard.h"
#include "app/runmode.h"
#include "app/signalwatcher.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lumbrio {
namespace {

/// A fresh folder for lock files, removed with the fixture.
class InstanceGuardFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string templ =
            (std::filesystem::temp_directory_path() / "lumbrio-lock-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        m_dir = templ;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::filesystem::path file() const { return m_dir / ArchivoCandado; }

    std::filesystem::path m_dir;
};

TEST_F(InstanceGuardFile, SecondHolderIsRefusedUntilTheFirstEndsAndNamesIt)
{
    auto first = std::make_unique<InstanceGuard>(file());
    ASSERT_EQ(first->estado(), InstanceGuard::Estado::Adquirido);
    {
        const InstanceGuard second(file());
        EXPECT_EQ(second.estado(), InstanceGuard::Estado::YaExiste);
        EXPECT_EQ(second.titular(), ::getpid());
    }
    // The refused guard released nothing: the first still holds the lock.
    EXPECT_EQ(InstanceGuard(file()).estado(), InstanceGuard::Estado::YaExiste);
    first.reset();
    EXPECT_EQ(InstanceGuard(file()).estado(), InstanceGuard::Estado::Adquirido);
}

// Held by another process: refused with that process named; free again once it ended, killed
// without a word: the kernel drops the lock, and the file left behind is no lock.
TEST_F(InstanceGuardFile, AnotherProcessHoldsItUntilItEnds)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const InstanceGuard held(file());
        const char state = held.estado() == InstanceGuard::Estado::Adquirido ? 'y' : 'n';
        [[maybe_unused]] const ssize_t n = ::write(ready[1], &state, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char state = 0;
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(state, 'y');
    {
        const InstanceGuard refused(file());
        EXPECT_EQ(refused.estado(), InstanceGuard::Estado::YaExiste);
        EXPECT_EQ(refused.titular(), child);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(std::filesystem::exists(file()));
    const InstanceGuard again(file());
    EXPECT_EQ(again.estado(), InstanceGuard::Estado::Adquirido);
}

// The file is for its owner and group whatever the umask, and a lock needs it open for
// writing: a user outside the group can neither open it nor lock it.
TEST_F(InstanceGuardFile, OnlyOwnerAndGroupMayOpenTheFile)
{
    const mode_t old = ::umask(0);
    {
        const InstanceGuard guard(file());
        ASSERT_EQ(guard.estado(), InstanceGuard::Estado::Adquirido);
    }
    ::umask(old);
    struct stat st
    {
    };
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// A symbolic link planted where the lock file goes is not followed; the folder is no file.
TEST_F(InstanceGuardFile, SomethingElseThanAFileIsNoLock)
{
    const std::filesystem::path target = m_dir / "elsewhere";
    std::filesystem::create_symlink(target, file());
    const InstanceGuard linked(file());
    EXPECT_EQ(linked.estado(), InstanceGuard::Estado::NoDisponible);
    EXPECT_FALSE(linked.motivo().empty());
    EXPECT_FALSE(std::filesystem::exists(target));
    const InstanceGuard folder(m_dir);
    EXPECT_EQ(folder.estado(), InstanceGuard::Estado::NoDisponible);
    const InstanceGuard missing(m_dir / "missing" / ArchivoCandado);
    EXPECT_EQ(missing.estado(), InstanceGuard::Estado::NoDisponible);
}

TEST_F(InstanceGuardFile, LockIsNotInheritedByChildPrograms)
{
    const InstanceGuard guard(file());
    ASSERT_EQ(guard.estado(), InstanceGuard::Estado::Adquirido);
    // A child that outlives us must not keep the lock: the descriptor of the lock file is
    // close-on-exec.
    bool sawLock = false;
    for (int fd = 3; fd < 1024; ++fd) {
        char link[64];
        char target[4096] = {};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        if (::readlink(link, target, sizeof target - 1) > 0 && file() == target) {
            sawLock = true;
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
        }
    }
    EXPECT_TRUE(sawLock);
}

// The service (RUNTIME_DIRECTORY, from the unit) and the tray application (the package's
// folder) find the same file; outside the package, the user's runtime folder, else the folder
// of Conf.ini.
TEST_F(InstanceGuardFile, WhereTheLockFileIs)
{
    const std::filesystem::path package = m_dir / "run-lumbrio";
    const std::filesystem::path xdg = m_dir / "run-user";
    const std::filesystem::path conf = m_dir / "etc" / "Conf.ini";
    std::filesystem::create_directories(package);
    std::filesystem::create_directories(xdg);
    const std::string pkg = package.string();
    const std::string both = pkg + ":" + (m_dir / "otra").string();
    const std::string absent = (m_dir / "absent").string();
    const std::string user = xdg.string();
    const std::filesystem::path lock = ArchivoCandado;

    EXPECT_EQ(rutaCandado(pkg.c_str(), package, user.c_str(), conf), package / lock);
    EXPECT_EQ(rutaCandado(both.c_str(), m_dir / "absent", nullptr, conf), package / lock);
    EXPECT_EQ(rutaCandado(nullptr, package, user.c_str(), conf), package / lock);
    EXPECT_EQ(rutaCandado("", package, nullptr, conf), package / lock);
    EXPECT_EQ(rutaCandado(absent.c_str(), m_dir / "absent", user.c_str(), conf), xdg / lock);
    EXPECT_EQ(rutaCandado(nullptr, m_dir / "absent", absent.c_str(), conf), m_dir / "etc" / lock);
    EXPECT_EQ(rutaCandado(nullptr, m_dir / "absent", nullptr, "Conf.ini"), "." / lock);
}

TEST(DebugText, ControlBytesAreNamed)
{
    struct Case
    {
        QString text;
        QString shown;
    };
    const Case cases[] = {
        {QStringLiteral("R\x02"
                        "01|7501\x03"),
         QStringLiteral("R<STX>01|7501<ETX>")},
        {QStringLiteral("\x04\r\n\t\x7f"), QStringLiteral("<EOT><CR><LF><TAB><DEL>")},
        {QString(QChar(0)), QStringLiteral("<NUL>")},
        {QStringLiteral("SE ENVIÓ: JABÓN"), QStringLiteral("SE ENVIÓ: JABÓN")},
        {QString(), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown.toStdString());
        EXPECT_EQ(visibleControls(c.text), c.shown);
    }
}

TEST(DebugText, LineIsWrittenWholeAndFlushed)
{
    std::FILE *out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    writeDebugLine(out, QStringLiteral("SE ENVIÓ:\x02 |\x03\x04"));
    std::rewind(out);
    char buffer[128] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
    std::fclose(out);
    EXPECT_EQ(std::string(buffer, n), "SE ENVIÓ:<STX> |<ETX><EOT>\n");
}

TEST(DebugText, CarriageReturnOfStartMessagesBecomesLineBreak)
{
    EXPECT_EQ(displayText(QStringLiteral("a\r      b")), QStringLiteral("a\n      b"));
}

TEST(RunMode, HeadlessWithoutDisplayOrWhenAsked)
{
    struct Case
    {
        const char *display;
        const char *wayland;
        const char *headless;
        bool expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, true}, {"", "", nullptr, true},
        {":0", nullptr, nullptr, false},   {nullptr, "wayland-0", nullptr, false},
        {":0", nullptr, "1", true},        {":0", nullptr, "0", false},
        {":0", nullptr, "", false},        {nullptr, nullptr, "0", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.display ? c.display : "(unset)") << " "
                                          << (c.wayland ? c.wayland : "(unset)") << " "
                                          << (c.headless ? c.headless : "(unset)"));
        EXPECT_EQ(headlessMode(c.display, c.wayland, c.headless), c.expected);
    }
}

TEST(UnixSignalWatcher, SignalsReachTheEventLoop)
{
    UnixSignalWatcher watcher;
    QSignalSpy spy(&watcher, &UnixSignalWatcher::terminationRequested);
    // Raised before anything waits: the byte waits in the socket pair until the loop runs.
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
    while (spy.count() < 2)
        ASSERT_TRUE(spy.wait(10000));
    EXPECT_EQ(spy.at(0).at(0).toInt(), SIGTERM);
    EXPECT_EQ(spy.at(1).at(0).toInt(), SIGINT);
}

TEST(UnixSignalWatcher, OnlyOneAtATime)
{
    UnixSignalWatcher watcher;
    EXPECT_THROW(UnixSignalWatcher second, std::logic_error);
}

} // namespace
} // namespace lumbrio
