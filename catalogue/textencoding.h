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

/// Turns a file's bytes into UTF-8 text, line by line.
class TextDecoder
{
public:
    /// UTF-8 for an empty name or "utf-8"; otherwise a single-byte code page that Qt knows by
    /// that name (windows-1252, iso-8859-15, cp850, ...) and that keeps ASCII as it is.
    /// Nothing for any other name.
    static std::optional<TextDecoder> forName(const QString &name);

    /// One line of a file (line is its number, 1 for the first, which may start with a
    /// byte-order mark) in UTF-8, into out, without the byte-order mark. Throws EncodingError
    /// for bytes that are not UTF-8 or that the code page leaves undefined.
    void decodeLine(std::string_view bytes, std::size_t line, std::string &out) const;

    const QString &name() const { return m_name; }

private:
    TextDecoder() = default;

    QString m_name;
    bool m_utf8 = true;
    // Each byte's character in UTF-8; empty where the code page has none.
    std::array<std::string, 256> m_table;
};

} // namespace lumbrio
