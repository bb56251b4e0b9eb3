#pragma once

// The named kiosks' watch kept across restarts of the server: when each was seen last (or since
// when it is watched unseen) and whether it is down, in a small text file of the service's state
// folder, so that a restart neither clears a kiosk that is down nor calls it never seen.

#include "web/kiosks.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumbrio {

/// The file's name in the state folder.
inline constexpr const char *KioskStateFileName = "kioscos.estado";

/// The file's text: a first line naming the format, a line of field names, then one line per
/// kiosk, "address;seen;time_ms;down_since_ms": seen "si" with the time it was seen last, or
/// "no" with the time since when it is watched unseen; down_since_ms empty unless it is down.
/// Times are milliseconds since 1970 (UTC).
std::string kioskStateText(const std::vector<Kiosks::Remembered> &kiosks);

/// The kiosks of such a text; nothing, with the problem (naming the line), when it is damaged.
std::optional<std::vector<Kiosks::Remembered>> readKioskState(std::string_view text,
                                                              std::string &problem);

/// Where the file goes: the first folder of the service manager's STATE_DIRECTORY (a list
/// separated by colons) when it is set, else the folder of Conf.ini.
std::filesystem::path kioskStateFolder(const char *stateDirectoryEnv,
                                       const std::filesystem::path &confDir);

/// Disk work: reads the whole file; nothing when it is not there (problem empty) or cannot be
/// read (problem says why).
std::optional<std::string> readStateFile(const std::filesystem::path &file, std::string &problem);
/// Disk work: writes the text whole or not at all: into a file beside it, flushed to the disk,
/// then renamed over it, so that a stop or a power cut midway leaves the last file as it was.
/// False, with the problem, when it could not.
bool writeStateFile(const std::filesystem::path &file, const std::string &text,
                    std::string &problem);

} // namespace lumbrio
