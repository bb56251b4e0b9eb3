#include "app/inifile.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "protocol/plaintext.h"

namespace lumbrio {
namespace {

// Blanks around names, values and lines; the carriage return of a CR LF line end is one of them.
constexpr std::string_view kIniBlanks = " \t\r\v\f";

std::string cleanValue(std::string_view raw)
{
    std::string_view v = trimmed(raw, kIniBlanks);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    if (v.size() > IniFile::MaxValueLength)
        v = v.substr(0, IniFile::MaxValueLength);
    return std::string(v);
}

} // namespace

IniFile IniFile::fromText(std::string_view text)
{
    // Editors on this platform may start the file with a UTF-8 byte order mark; it is not part
    // of the first section's name.
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (text.substr(0, bom.size()) == bom)
        text.remove_prefix(bom.size());

    IniFile ini;
    Section *current = nullptr; // keys before the first section belong to none
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line =
            trimmed(end == std::string_view::npos ? text : text.substr(0, end), kIniBlanks);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        if (line.empty() || line.front() == ';')
            continue;
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            const std::string_view name = trimmed(
                line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1),
                kIniBlanks);
            ini.m_sections.push_back(Section{std::string(name), {}});
            current = &ini.m_sections.back();
            continue;
        }
        const std::size_t eq = line.find('=');
        if (current == nullptr || eq == std::string_view::npos)
            continue;
        current->entries.push_back(Entry{std::string(trimmed(line.substr(0, eq), kIniBlanks)),
                                         cleanValue(line.substr(eq + 1))});
    }
    return ini;
}

IniFile IniFile::fromFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    try {
        const std::string text{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
        return fromText(text);
    } catch (const std::ios_base::failure &) {
        // Opened but unreadable (a folder named Conf.ini, an I/O error): as if missing, not a
        // crash of the start.
        return {};
    }
}

std::optional<std::string> IniFile::value(std::string_view section, std::string_view key) const
{
    for (const Section &s : m_sections) {
        if (!equalIgnoringAsciiCase(s.name, section))
            continue;
        // Only the first section of that name is searched, as the profile functions do.
        for (const Entry &e : s.entries) {
            if (equalIgnoringAsciiCase(e.key, key))
                return e.value;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> IniFile::entries(std::string_view section) const
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const Section &s : m_sections) {
        if (!equalIgnoringAsciiCase(s.name, section))
            continue;
        for (const Entry &e : s.entries) {
            const bool seen = std::any_of(out.begin(), out.end(), [&](const auto &entry) {
                return equalIgnoringAsciiCase(entry.first, e.key);
            });
            if (!seen)
                out.emplace_back(e.key, e.value);
        }
        break;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> IniFile::allEntries(std::string_view section) const
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const Section &s : m_sections) {
        if (!equalIgnoringAsciiCase(s.name, section))
            continue;
        for (const Entry &e : s.entries)
            out.emplace_back(e.key, e.value);
        break;
    }
    return out;
}

std::string IniFile::readString(std::string_view section, std::string_view key,
                                std::string_view defaultValue) const
{
    if (auto v = value(section, key))
        return *std::move(v);
    return std::string(defaultValue);
}

} // namespace lumbrio
