// libFuzzer target: Conf.ini as the server reads it. Whatever the bytes, every key the text
// names reads back as a value of at most MaxValueLength bytes taken from the text, names match
// without regard to case, and a missing key gives the default.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/inifile.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

std::string upper(std::string_view name)
{
    std::string out(name);
    for (char &c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const lumbrio::IniFile ini = lumbrio::IniFile::fromText(text);
    // The names the text holds: each line's text before '=' as a key of the last section.
    std::string section;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.front() == '[') {
            section.assign(line.substr(1, line.find(']') - 1));
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string key(line.substr(0, equals));
        const auto value = ini.value(section, key);
        if (value) {
            check(value->size() <= lumbrio::IniFile::MaxValueLength);
            check(text.find(*value) != std::string_view::npos);
        }
        check(ini.value(upper(section), upper(key)) == value);
        check(ini.readString(section, key, "d") == value.value_or("d"));
    }
    check(!ini.value("no such section\n", "no such key\n"));
    return 0;
}
