#pragma once

// The items' and the idle screen's pictures: the rules a file must meet to be one, read on the
// disk thread (lookPicture(), listPictures()), and the pictures read, kept on the loop within
// the budget of bodies (PictureCache).

#include "net/bodybudget.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumbrio {

/// One picture as served: its bytes, its type by its first bytes, and a tag of the file they
/// were read from.
struct ItemPicture
{
    std::shared_ptr<const std::string> bytes;
    std::string type; ///< "image/jpeg", "image/png" or "image/webp"
    std::string etag; ///< quoted, as the ETag field carries it
};

/// What tells one file's contents from another's without reading them: the file (device and
/// inode), its size and its modification time. A picture written anew, or replaced by another
/// file, has another.
struct FileIdentity
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    bool operator==(const FileIdentity &) const = default;
};

/// The largest picture served.
inline constexpr std::size_t kMaxPictureBytes = 2 * 1024 * 1024;

/// The names an item's picture may have, in the order they are tried: CODE.jpg, CODE.png,
/// CODE.webp, where CODE is the item code's digits and nothing else (at most 20), so no name
/// from outside ever becomes a path; nothing for any other code.
std::optional<std::vector<std::string>> pictureNames(std::string_view code);

/// What the disk says of a picture.
struct PictureLook
{
    enum class Outcome
    {
        None,      ///< none of the names is a picture
        Unchanged, ///< the file known is still there, as it was
        Found,     ///< a picture of identity.size bytes, not read: no room was given for it
        Read,      ///< a picture, read: picture
        Tagged,    ///< a picture whose tag is the one the client holds: not read (type, etag)
    };
    Outcome outcome = Outcome::None;
    std::string name; ///< the file's name
    FileIdentity identity;
    ItemPicture picture;
};

/// The first of names in folder that is a picture: a regular file of at most maxBytes whose first
/// bytes are a JPEG, PNG or WebP, reached without leaving the folder (a symbolic link that points
/// out of it is none). known: the file a copy was read from (its name and identity): Unchanged
/// while it is still that file. room: bytes the caller set aside to read it: a larger picture
/// is Found and not read. clientTag: the ETag a client holds: a picture that still has it is
/// Tagged and not read. Disk work: for the disk thread.
PictureLook lookPicture(const std::filesystem::path &folder, const std::vector<std::string> &names,
                        const std::optional<std::pair<std::string, FileIdentity>> &known,
                        std::size_t room, std::size_t maxBytes = kMaxPictureBytes,
                        std::string_view clientTag = {});

/// The names of the folder's pictures (.jpg, .png or .webp, not hidden, and a picture by
/// lookPicture()'s rules), in name order (bytewise), having read no more than each file's first
/// bytes. Disk work: for the disk thread.
std::vector<std::string> listPictures(const std::filesystem::path &folder,
                                      std::size_t maxBytes = kMaxPictureBytes);

/// The type of a picture by its first bytes: JPEG, PNG or WebP; nothing for anything else.
std::optional<std::string> pictureType(std::string_view bytes);

/// The pictures read, by key (an item's code, or a file's name under a key no code can be), each
/// with the file it came from, held in the budget of bodies. The budget bounds it: when room is
/// short, the picture served least recently goes first (shed()); its bytes stay counted while a
/// connection still sends them. Everything runs on the loop's thread.
class PictureCache
{
public:
    struct Entry
    {
        std::string name; ///< the file's name
        FileIdentity identity;
        ItemPicture picture;
    };

    /// The picture kept under key, nothing when none; used: it counts as served now.
    const Entry *find(const std::string &key, bool used = true);
    /// Keeps the picture under key, with its hold in the budget, as the one served last.
    void put(const std::string &key, Entry entry, BodyBudget::Hold hold);
    void forget(const std::string &key);
    /// Drops the picture served least recently; false when none is kept.
    bool shed();

    std::size_t size() const { return m_entries.size(); }
    /// The bytes of the pictures kept.
    std::size_t bytes() const { return m_bytes; }

private:
    struct Kept
    {
        Entry entry;
        BodyBudget::Hold hold;
        std::list<std::string>::iterator use;
    };

    std::unordered_map<std::string, Kept> m_entries;
    std::list<std::string> m_uses; ///< keys, the most recently served first
    std::size_t m_bytes = 0;
};

} // namespace lumbrio
