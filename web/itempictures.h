#pragma once

// The items' pictures for the kiosk page: files named by an item's code in one folder, read
// into a bounded cache that follows each file's time and size.

#include <chrono>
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

/// One picture as served: its bytes, its type by its first bytes, and a tag of its contents.
struct ItemPicture
{
    std::shared_ptr<const std::string> bytes;
    std::string type; ///< "image/jpeg", "image/png" or "image/webp"
    std::string etag; ///< quoted, as the ETag field carries it
};

/// The pictures of a folder, by item code or by name: CODE.jpg, CODE.png or CODE.webp (the first of
/// them that is a picture), where CODE is the item code's digits and nothing else, so no name from
/// outside ever becomes a path. A file over maxBytes, or one whose first bytes are no JPEG, PNG or
/// WebP, is no picture. Pictures read are kept, up to cacheBytes in all (the least recently served
/// go first); a file whose modification time or size changed is read again.
class ItemPictures
{
public:
    static constexpr std::size_t kMaxBytes = 2 * 1024 * 1024;
    static constexpr std::size_t kCacheBytes = 64 * 1024 * 1024;

    explicit ItemPictures(std::filesystem::path folder, std::size_t maxBytes = kMaxBytes,
                          std::size_t cacheBytes = kCacheBytes);

    /// The picture of the item whose code is code; nothing for a code that is not digits only,
    /// or an item without a picture.
    std::optional<ItemPicture> find(std::string_view code);

    /// The names of the folder's files with a picture's extension, in name order (bytewise).
    std::vector<std::string> names() const;
    /// The picture in the folder's file of that name: a name names() gave, never one from
    /// outside; nothing when it is no picture (any more).
    std::optional<ItemPicture> named(const std::string &name);

    /// The bytes the cache holds now.
    std::size_t cachedBytes() const { return m_cached; }

private:
    struct Entry
    {
        std::filesystem::path file;
        std::filesystem::file_time_type time;
        std::uintmax_t size = 0;
        ItemPicture picture;
        std::list<std::string>::iterator use;
    };

    /// The picture in file, kept under key: from the cache while the file's time and size stay.
    std::optional<ItemPicture> cached(const std::string &key, const std::filesystem::path &file);
    std::optional<ItemPicture> load(const std::string &code, const std::filesystem::path &file,
                                    std::filesystem::file_time_type time, std::uintmax_t size);
    void forget(const std::string &code);

    std::filesystem::path m_folder;
    std::size_t m_maxBytes;
    std::size_t m_cacheBytes;
    std::size_t m_cached = 0;
    std::unordered_map<std::string, Entry> m_entries;
    std::list<std::string> m_uses; ///< codes, the most recently served first
};

/// The type of a picture by its first bytes: JPEG, PNG or WebP; nothing for anything else.
std::optional<std::string> pictureType(std::string_view bytes);

} // namespace lumbrio
