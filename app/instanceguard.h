#pragma once

#include <filesystem>
#include <string>

#include <sys/types.h>

namespace lumbrio {

/// The single-instance lock: a write lock on a file, which the kernel drops when the process
/// ends, however it ends, so the lock never goes stale. A write lock needs the right to open
/// the file for writing, and the file lives in a folder that only the users allowed to run the
/// server may write (see rutaCandado()): nobody else can take the lock and keep the server from
/// starting. The holder writes its process number into the file, so that a start that finds the
/// lock taken can say who holds it.
class InstanceGuard
{
public:
    enum class Estado
    {
        Adquirido,    ///< this process holds the lock
        YaExiste,     ///< another process holds it
        NoDisponible, ///< the lock could not be created for another reason
    };

    explicit InstanceGuard(std::filesystem::path file);
    ~InstanceGuard();
    InstanceGuard(const InstanceGuard &) = delete;
    InstanceGuard &operator=(const InstanceGuard &) = delete;

    Estado estado() const { return m_estado; }
    /// With YaExiste: the process that holds the lock, as its file says; 0 when not known.
    pid_t titular() const { return m_titular; }
    /// With NoDisponible: why, in the system's words.
    const std::string &motivo() const { return m_motivo; }
    const std::filesystem::path &ruta() const { return m_ruta; }

private:
    std::filesystem::path m_ruta;
    int m_fd = -1;
    Estado m_estado = Estado::NoDisponible;
    pid_t m_titular = 0;
    std::string m_motivo;
};

/// The name of the lock file.
inline constexpr const char *ArchivoCandado = "srv_lumbrio.lock";

/// The folder the Debian package keeps for the lock (its tmpfiles.d entry and the unit's
/// RuntimeDirectory=): mode 2770, owned by the service's user and its group, the group of the
/// users who may run the tray application.
inline constexpr const char *CarpetaCandadoPaquete = "/run/lumbrio";

/// The lock file of this start, in the first of these folders: RUNTIME_DIRECTORY (the unit's
/// RuntimeDirectory=, which systemd names to the service; the first of several), the package's
/// folder when it exists, XDG_RUNTIME_DIR (the user's own runtime folder, made at login) when it
/// exists, and else the folder of Conf.ini. The environment values are null when unset.
std::filesystem::path rutaCandado(const char *runtimeDirectory,
                                  const std::filesystem::path &packageFolder,
                                  const char *xdgRuntimeDir, const std::filesystem::path &confPath);

} // namespace lumbrio
