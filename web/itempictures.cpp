#include "web/itempictures.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace lumbrio {
namespace {

constexpr std::string_view Extensions[] = {".jpg", ".png", ".webp"};
constexpr std::size_t MaxCodeDigits = 20;
/// Enough of a file's start to tell its type.
constexpr std::size_t TypeBytes = 12;

/// A descriptor that closes itself.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    int get() const { return m_fd; }
    void reset()
    {
        if (m_fd >= 0)
            ::close(std::exchange(m_fd, -1));
    }

private:
    int m_fd;
};

// A tag of the file the bytes were read from (64-bit FNV-1a of its identity): a picture written
// anew or replaced gets another, and no byte of a picture is read twice to tell.
std::string identityTag(const FileIdentity &identity)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const std::uint64_t field : {identity.device, identity.inode, identity.size,
                                      static_cast<std::uint64_t>(identity.modifiedNs)})
        for (int shift = 0; shift < 64; shift += 8) {
            hash ^= (field >> shift) & 0xFF;
            hash *= 1099511628211ull;
        }
    char text[24];
    std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(hash));
    return text;
}

// Whether the file opened as fd lies in the folder: its real path, as the system names the
// open file (or, where it cannot, as the name resolves now), begins with the folder's.
bool insideFolder(const std::filesystem::path &folder, int fd, const std::filesystem::path &file)
{
    std::error_code error;
    const std::filesystem::path base = std::filesystem::canonical(folder, error);
    if (error)
        return false;
    std::filesystem::path real =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    if (error)
        real = std::filesystem::canonical(file, error);
    if (error)
        return false;
    const auto [end, ignored] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
    return end == base.end();
}

// The file name in the folder opened for reading, never through a link that leads out of the
// folder, never waiting on a pipe; -1 when there is no such file. The kernel resolves the name
// beneath the folder. Where it cannot (an older kernel, a filter on the call) or will not (a
// link written as an absolute path, which it refuses even when it leads into the folder), the
// real path of the file opened is checked instead.
int openBeneath(int folder, const std::filesystem::path &folderPath, const std::string &name)
{
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != EXDEV))
        return static_cast<int>(fd);
    const int opened = ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (opened >= 0 && !insideFolder(folderPath, opened, folderPath / name)) {
        ::close(opened);
        return -1;
    }
    return opened;
}

FileIdentity identityOf(const struct stat &status)
{
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::uint64_t>(status.st_size),
            static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
                status.st_mtim.tv_nsec};
}

// Reads up to size bytes from the start; fewer at the file's end.
std::size_t readFrom(int fd, char *into, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, into + got, size - got, static_cast<off_t>(got));
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    return got;
}

/// One file of the folder as a picture: its identity, and its type when it is one.
struct Candidate
{
    Descriptor fd{};
    FileIdentity identity;
    std::optional<std::string> type;
};

// The file opened, checked as a regular file within maxBytes, and its type read unless the
// caller knows it already (skipType).
bool examine(int folder, const std::filesystem::path &folderPath, const std::string &name,
             std::size_t maxBytes, bool skipType, Candidate &c)
{
    Descriptor fd(openBeneath(folder, folderPath, name));
    if (fd.get() < 0)
        return false;
    struct stat status
    {
    };
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uintmax_t>(status.st_size) > maxBytes)
        return false;
    c.identity = identityOf(status);
    if (!skipType) {
        char start[TypeBytes];
        c.type = pictureType(std::string_view(start, readFrom(fd.get(), start, sizeof start)));
        if (!c.type)
            return false;
    }
    c.fd = std::move(fd);
    return true;
}

} // namespace

std::optional<std::string> pictureType(std::string_view bytes)
{
    if (bytes.starts_with("\xFF\xD8\xFF"))
        return "image/jpeg";
    if (bytes.starts_with("\x89PNG\r\n\x1A\n"))
        return "image/png";
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP")
        return "image/webp";
    return std::nullopt;
}

std::optional<std::vector<std::string>> pictureNames(std::string_view code)
{
    if (code.empty() || code.size() > MaxCodeDigits ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::vector<std::string> names;
    for (const std::string_view extension : Extensions)
        names.push_back(std::string(code) + std::string(extension));
    return names;
}

PictureLook lookPicture(const std::filesystem::path &folder, const std::vector<std::string> &names,
                        const std::optional<std::pair<std::string, FileIdentity>> &known,
                        std::size_t room, std::size_t maxBytes, std::string_view clientTag)
{
    PictureLook look;
    if (folder.empty())
        return look;
    const Descriptor dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return look;
    for (const std::string &name : names) {
        // The file known was a picture when it was read: the same file still is.
        Candidate c;
        if (known && known->first == name) {
            if (!examine(dir.get(), folder, name, maxBytes, true, c))
                continue;
            if (c.identity == known->second) {
                look.outcome = PictureLook::Outcome::Unchanged;
                look.name = name;
                look.identity = c.identity;
                return look;
            }
            c = Candidate();
        }
        if (!examine(dir.get(), folder, name, maxBytes, false, c))
            continue;
        look.name = name;
        look.identity = c.identity;
        look.picture.type = *c.type;
        look.picture.etag = identityTag(c.identity);
        if (!clientTag.empty() && clientTag == look.picture.etag) {
            look.outcome = PictureLook::Outcome::Tagged;
            return look;
        }
        if (c.identity.size > room) {
            look.outcome = PictureLook::Outcome::Found;
            return look;
        }
        // At most one byte past the room: a file that grew since its size was read is read
        // again with the room it needs now.
        auto bytes =
            std::make_shared<std::string>(static_cast<std::size_t>(c.identity.size) + 1, '\0');
        const std::size_t got = readFrom(c.fd.get(), bytes->data(), bytes->size());
        if (got > c.identity.size) {
            struct stat now
            {
            };
            if (::fstat(c.fd.get(), &now) != 0 ||
                static_cast<std::uintmax_t>(now.st_size) > maxBytes)
                continue;
            look.identity = identityOf(now);
            look.outcome = PictureLook::Outcome::Found;
            return look;
        }
        bytes->resize(got);
        // Written anew since it was opened: what was read must still be a picture.
        const std::optional<std::string> type = pictureType(*bytes);
        if (!type)
            continue;
        look.picture.type = *type;
        look.picture.bytes = std::move(bytes);
        look.outcome = PictureLook::Outcome::Read;
        return look;
    }
    return look;
}

std::vector<std::string> listPictures(const std::filesystem::path &folder, std::size_t maxBytes)
{
    std::vector<std::string> found;
    if (folder.empty())
        return found;
    const Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return found;
    DIR *stream = ::fdopendir(::dup(dir.get()));
    if (stream == nullptr)
        return found;
    while (const dirent *entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        const bool picture =
            std::any_of(std::begin(Extensions), std::end(Extensions),
                        [&](std::string_view extension) { return name.ends_with(extension); });
        Candidate c;
        if (picture && name.front() != '.' && examine(dir.get(), folder, name, maxBytes, false, c))
            found.push_back(name);
    }
    ::closedir(stream);
    std::sort(found.begin(), found.end());
    return found;
}

const PictureCache::Entry *PictureCache::find(const std::string &key, bool used)
{
    const auto it = m_entries.find(key);
    if (it == m_entries.end())
        return nullptr;
    if (used)
        m_uses.splice(m_uses.begin(), m_uses, it->second.use);
    return &it->second.entry;
}

void PictureCache::put(const std::string &key, Entry entry, BodyBudget::Hold hold)
{
    forget(key);
    m_uses.push_front(key);
    m_bytes += entry.picture.bytes ? entry.picture.bytes->size() : 0;
    m_entries.emplace(key, Kept{std::move(entry), std::move(hold), m_uses.begin()});
}

void PictureCache::forget(const std::string &key)
{
    const auto it = m_entries.find(key);
    if (it == m_entries.end())
        return;
    m_bytes -= it->second.entry.picture.bytes ? it->second.entry.picture.bytes->size() : 0;
    m_uses.erase(it->second.use);
    m_entries.erase(it); // its hold goes with it
}

bool PictureCache::shed()
{
    if (m_uses.empty())
        return false;
    forget(m_uses.back());
    return true;
}

} // namespace lumbrio
