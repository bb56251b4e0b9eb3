#include "web/kioskstate.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumbrio {
namespace {

constexpr std::string_view FirstLine = "lumbrio kioscos 1";
constexpr std::string_view FieldsLine = "direccion;visto;ms;caido_desde_ms";

long long millis(Kiosks::Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::optional<Kiosks::Clock::time_point> timeOf(std::string_view text)
{
    long long ms = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || ms < 0)
        return std::nullopt;
    return Kiosks::Clock::time_point(std::chrono::milliseconds(ms));
}

std::string systemError(const char *what, const std::filesystem::path &file)
{
    return std::string(what) + " " + file.string() + ": " + std::strerror(errno);
}

} // namespace

std::string kioskStateText(const std::vector<Kiosks::Remembered> &kiosks)
{
    std::string text = std::string(FirstLine) + '\n' + std::string(FieldsLine) + '\n';
    for (const Kiosks::Remembered &k : kiosks) {
        text += k.address.text() + ';' + (k.everSeen ? "si" : "no") + ';' +
                std::to_string(millis(k.lastSeen)) + ';';
        if (k.downSince)
            text += std::to_string(millis(*k.downSince));
        text += '\n';
    }
    return text;
}

std::optional<std::vector<Kiosks::Remembered>> readKioskState(std::string_view text,
                                                              std::string &problem)
{
    std::vector<Kiosks::Remembered> kiosks;
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            problem = "line " + std::to_string(number + 1) + " is cut short";
            return std::nullopt;
        }
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        ++number;
        const auto bad = [&](const char *why) {
            problem = "line " + std::to_string(number) + " " + why;
            return std::nullopt;
        };
        if (number == 1) {
            if (line != FirstLine)
                return bad("is not \"lumbrio kioscos 1\"");
            continue;
        }
        if (number == 2) {
            if (line != FieldsLine)
                return bad("does not name the fields");
            continue;
        }
        std::string_view fields[4];
        std::string_view rest = line;
        for (std::size_t i = 0; i < 4; ++i) {
            const std::size_t semicolon = rest.find(';');
            if ((semicolon == std::string_view::npos) != (i == 3))
                return bad("does not hold 4 fields");
            fields[i] = rest.substr(0, semicolon);
            rest = i == 3 ? std::string_view() : rest.substr(semicolon + 1);
        }
        Kiosks::Remembered k;
        const std::optional<KioskAddress> address = KioskAddress::parse(fields[0]);
        const std::optional<Kiosks::Clock::time_point> seen = timeOf(fields[2]);
        if (!address)
            return bad("holds no address");
        if (fields[1] != "si" && fields[1] != "no")
            return bad("says neither si nor no");
        if (!seen)
            return bad("holds no time");
        k.address = *address;
        k.everSeen = fields[1] == "si";
        k.lastSeen = *seen;
        if (!fields[3].empty()) {
            k.downSince = timeOf(fields[3]);
            if (!k.downSince)
                return bad("holds no time it went down");
        }
        kiosks.push_back(k);
    }
    if (number < 2) {
        problem = "it is empty";
        return std::nullopt;
    }
    return kiosks;
}

std::filesystem::path kioskStateFolder(const char *stateDirectoryEnv,
                                       const std::filesystem::path &confDir)
{
    if (stateDirectoryEnv != nullptr && *stateDirectoryEnv != '\0') {
        const std::string_view list = stateDirectoryEnv;
        return std::filesystem::path(std::string(list.substr(0, list.find(':'))));
    }
    return confDir;
}

std::optional<std::string> readStateFile(const std::filesystem::path &file, std::string &problem)
{
    problem.clear();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT)
            problem = systemError("cannot open", file);
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    // Far more than the 40 kiosks' lines a store has: a file this long is not ours.
    constexpr std::size_t Most = 1024 * 1024;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0 && text.size() + static_cast<std::size_t>(n) <= Most) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n == 0) {
            break;
        } else {
            problem = n < 0 ? systemError("cannot read", file) : file.string() + " is too long";
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

bool writeStateFile(const std::filesystem::path &file, const std::string &text,
                    std::string &problem)
{
    std::filesystem::path temporary = file;
    temporary += ".nuevo";
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        problem = systemError("cannot write", temporary);
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            problem = systemError("cannot write", temporary);
            ::close(fd);
            ::unlink(temporary.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        problem = systemError("cannot flush", temporary);
        ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    }
    ::close(fd);
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        problem = systemError("cannot rename onto", file);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace lumbrio
