#include "app/instanceguard.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumbrio {
namespace {

// The process number the holder wrote into the file; 0 while there is none yet.
pid_t holderOf(int fd)
{
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(text, text + n, pid);
    return ec == std::errc() && end != text && pid > 0 ? pid : 0;
}

bool isFolder(const char *path)
{
    std::error_code error;
    return path != nullptr && *path != '\0' && std::filesystem::is_directory(path, error);
}

} // namespace

InstanceGuard::InstanceGuard(std::filesystem::path file) : m_ruta(std::move(file))
{
    // Close-on-exec: a child process must not keep the lock alive after we end. No symbolic
    // link is followed: the lock is this file and no other.
    m_fd = ::open(m_ruta.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0660);
    if (m_fd < 0) {
        m_motivo = std::strerror(errno);
        return;
    }
    struct stat st
    {
    };
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        m_motivo = "not a regular file";
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    // For its owner and group only, whatever the umask: the tray's users reach the service's
    // file through the group, and nobody else may open it at all.
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0660)
        ::fchmod(m_fd, 0660);

    // A lock of the open file, not of the process: a second guard in this same process is
    // refused too, and a child that inherited the descriptor (none does: close-on-exec) would
    // hold it with us.
    struct flock lock
    {
    };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(m_fd, F_OFD_SETLK, &lock) == 0) {
        m_estado = Estado::Adquirido;
        // A file with other names (a hard link) is written nowhere.
        if (st.st_nlink == 1 && ::ftruncate(m_fd, 0) == 0) {
            const std::string pid = std::to_string(::getpid()) + '\n';
            [[maybe_unused]] const ssize_t written = ::pwrite(m_fd, pid.data(), pid.size(), 0);
        }
        return;
    }
    if (errno == EAGAIN || errno == EACCES) {
        m_estado = Estado::YaExiste;
        // The holder writes its number right after it took the lock.
        for (int attempt = 0; attempt < 20 && m_titular == 0; ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            m_titular = holderOf(m_fd);
        }
    } else {
        m_motivo = std::strerror(errno);
    }
    ::close(m_fd);
    m_fd = -1;
}

InstanceGuard::~InstanceGuard()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::filesystem::path rutaCandado(const char *runtimeDirectory,
                                  const std::filesystem::path &packageFolder,
                                  const char *xdgRuntimeDir, const std::filesystem::path &confPath)
{
    if (runtimeDirectory != nullptr) {
        // Several RuntimeDirectory= folders come separated by colons.
        const std::string first(std::string_view(runtimeDirectory)
                                    .substr(0, std::string_view(runtimeDirectory).find(':')));
        if (isFolder(first.c_str()))
            return std::filesystem::path(first) / ArchivoCandado;
    }
    if (isFolder(packageFolder.c_str()))
        return packageFolder / ArchivoCandado;
    if (isFolder(xdgRuntimeDir))
        return std::filesystem::path(xdgRuntimeDir) / ArchivoCandado;
    std::filesystem::path folder = confPath.parent_path();
    if (folder.empty())
        folder = ".";
    return folder / ArchivoCandado;
}

} // namespace lumbrio
