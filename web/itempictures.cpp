#include "web/itempictures.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace lumbrio {
namespace {

constexpr std::string_view Extensions[] = {".jpg", ".png", ".webp"};
constexpr std::size_t MaxCodeDigits = 20;

bool digitsOnly(std::string_view code)
{
    return !code.empty() && code.size() <= MaxCodeDigits &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A tag of the contents (64-bit FNV-1a), so that a file written again with the same bytes keeps
// its tag and one with other bytes gets another.
std::string contentTag(std::string_view bytes)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char text[24];
    std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(hash));
    return text;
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

ItemPictures::ItemPictures(std::filesystem::path folder, std::size_t maxBytes,
                           std::size_t cacheBytes)
    : m_folder(std::move(folder)), m_maxBytes(maxBytes), m_cacheBytes(cacheBytes)
{
}

std::optional<ItemPicture> ItemPictures::find(std::string_view code)
{
    if (!digitsOnly(code) || m_folder.empty())
        return std::nullopt;
    const std::string key(code);
    for (const std::string_view extension : Extensions)
        if (std::optional<ItemPicture> picture =
                cached(key, m_folder / (key + std::string(extension))))
            return picture;
    forget(key);
    return std::nullopt;
}

std::vector<std::string> ItemPictures::names() const
{
    std::vector<std::string> found;
    std::error_code error;
    if (m_folder.empty())
        return found;
    for (std::filesystem::directory_iterator it(m_folder, error), end; !error && it != end;
         it.increment(error)) {
        std::string name = it->path().filename().string();
        const bool picture =
            std::any_of(std::begin(Extensions), std::end(Extensions),
                        [&](std::string_view extension) { return name.ends_with(extension); });
        if (picture && name.front() != '.' && it->is_regular_file(error))
            found.push_back(std::move(name));
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::optional<ItemPicture> ItemPictures::named(const std::string &name)
{
    // Under a key no item code can be, so that an item and a file share no entry.
    const std::string key = "/" + name;
    if (std::optional<ItemPicture> picture = cached(key, m_folder / name))
        return picture;
    forget(key);
    return std::nullopt;
}

std::optional<ItemPicture> ItemPictures::cached(const std::string &key,
                                                const std::filesystem::path &file)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(file, error);
    if (error || !std::filesystem::is_regular_file(status))
        return std::nullopt;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error)
        return std::nullopt;
    const std::filesystem::file_time_type time = std::filesystem::last_write_time(file, error);
    if (error)
        return std::nullopt;
    const auto it = m_entries.find(key);
    if (it != m_entries.end() && it->second.file == file && it->second.time == time &&
        it->second.size == size) {
        m_uses.splice(m_uses.begin(), m_uses, it->second.use);
        return it->second.picture;
    }
    return load(key, file, time, size);
}

std::optional<ItemPicture> ItemPictures::load(const std::string &code,
                                              const std::filesystem::path &file,
                                              std::filesystem::file_time_type time,
                                              std::uintmax_t size)
{
    forget(code);
    if (size > m_maxBytes)
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    // At most one byte past the bound: a file that grew since its size was read is no picture
    // either.
    auto bytes = std::make_shared<std::string>(m_maxBytes + 1, '\0');
    in.read(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > m_maxBytes || in.bad())
        return std::nullopt;
    bytes->resize(got);
    bytes->shrink_to_fit();
    const std::optional<std::string> type = pictureType(*bytes);
    if (!type)
        return std::nullopt;
    ItemPicture picture{std::move(bytes), *type, ""};
    picture.etag = contentTag(*picture.bytes);

    const std::size_t length = picture.bytes->size();
    if (length <= m_cacheBytes) {
        while (m_cached + length > m_cacheBytes && !m_uses.empty())
            forget(m_uses.back());
        m_uses.push_front(code);
        m_entries[code] = Entry{file, time, size, picture, m_uses.begin()};
        m_cached += length;
    }
    return picture;
}

void ItemPictures::forget(const std::string &code)
{
    const auto it = m_entries.find(code);
    if (it == m_entries.end())
        return;
    m_cached -= it->second.picture.bytes->size();
    m_uses.erase(it->second.use);
    m_entries.erase(it);
}

} // namespace lumbrio
