#pragma once

// The text encodings lumbrio-db reads files in: UTF-8, or a single-byte code page.

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <QString>

namespace lumbrio {

/// Bytes that are no text of the encoding; line is where (1-based).
class EncodingError : public std::runtime_error
{
public:
    EncodingError(std::size_t line, const std::string &what) : std::runtime_error(what), line(line)
    {
    }
    std::size_t line;
};

/// Turns a file's bytes into UTF-8 text.
class TextDecoder
{
public:
    /// UTF-8 for an empty name or "utf-8"; otherwise a single-byte code page that Qt knows by
    /// that name (windows-1252, iso-8859-15, cp850, ...) and that keeps ASCII as it is.
    /// Nothing for any other name.
    static std::optional<TextDecoder> forName(const QString &name);

    /// The text in UTF-8, without a leading byte-order mark. Throws EncodingError for bytes
    /// that are not UTF-8 or that the code page leaves undefined.
    std::string decode(std::string_view bytes) const;

    const QString &name() const { return m_name; }

private:
    TextDecoder() = default;

    QString m_name;
    bool m_utf8 = true;
    // Each byte's character in UTF-8; empty where the code page has none.
    std::array<std::string, 256> m_table;
};

} // namespace lumbrio
