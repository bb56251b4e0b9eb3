#include "catalogue/textencoding.h"

#include <cstdio>

#include <QStringDecoder>

namespace lumbrio {

namespace {

constexpr std::string_view Bom = "\xEF\xBB\xBF";

// The length of the UTF-8 sequence at pos, or 0 when it is not well-formed.
std::size_t utf8Sequence(std::string_view s, std::size_t pos)
{
    const auto at = [&](std::size_t i) {
        return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) : 0u;
    };
    const unsigned b = at(0);
    const auto cont = [&](std::size_t i, unsigned low = 0x80, unsigned high = 0xBF) {
        return at(i) >= low && at(i) <= high;
    };
    if (b < 0x80)
        return 1;
    if (b >= 0xC2 && b <= 0xDF)
        return cont(1) ? 2 : 0;
    if (b == 0xE0)
        return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if (b == 0xED)
        return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0; // no surrogates
    if (b >= 0xE1 && b <= 0xEF)
        return cont(1) && cont(2) ? 3 : 0;
    if (b == 0xF0)
        return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b >= 0xF1 && b <= 0xF3)
        return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b == 0xF4)
        return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

bool isUtf8Name(const QString &name)
{
    const QString n = name.toLower().remove(QLatin1Char('-')).remove(QLatin1Char('_'));
    return n.isEmpty() || n == QLatin1String("utf8");
}

} // namespace

std::optional<TextDecoder> TextDecoder::forName(const QString &name)
{
    TextDecoder decoder;
    decoder.m_name = isUtf8Name(name) ? QStringLiteral("UTF-8") : name;
    if (isUtf8Name(name))
        return decoder;
    const QByteArray encoding = name.toLatin1();
    if (!QStringDecoder(encoding.constData()).isValid())
        return std::nullopt;
    decoder.m_utf8 = false;
    for (int b = 0; b < 256; ++b) {
        QStringDecoder one(encoding.constData());
        const char byte = static_cast<char>(b);
        const QString c = one.decode(QByteArrayView(&byte, 1));
        if (one.hasError() || c.size() != 1 || c.front() == QChar::ReplacementCharacter)
            continue; // undefined in this code page
        // Delimiters, quotes and line ends must be where CSV looks for them.
        if (b < 0x80 && c.front().unicode() != b)
            return std::nullopt;
        decoder.m_table[static_cast<std::size_t>(b)] = c.toUtf8().toStdString();
    }
    // A byte that starts a character of two bytes is no single-byte code page.
    for (int b = 0x80; b < 0x100; ++b) {
        for (const char second : {'A', '\xA1'}) {
            QStringDecoder pair(encoding.constData());
            const char bytes[2] = {static_cast<char>(b), second};
            if (QString(pair.decode(QByteArrayView(bytes, 2))).size() < 2)
                return std::nullopt;
        }
    }
    for (int b = 0; b < 0x80; ++b)
        if (decoder.m_table[static_cast<std::size_t>(b)].empty())
            return std::nullopt;
    return decoder;
}

void TextDecoder::decodeLine(std::string_view bytes, std::size_t line, std::string &out) const
{
    out.clear();
    if (m_utf8) {
        if (line == 1 && bytes.substr(0, Bom.size()) == Bom)
            bytes.remove_prefix(Bom.size());
        for (std::size_t pos = 0; pos < bytes.size();) {
            const std::size_t n = utf8Sequence(bytes, pos);
            if (n == 0)
                throw EncodingError(line, "the file is not UTF-8 text; give its code page with "
                                          "--encoding (e.g. --encoding windows-1252)");
            pos += n;
        }
        out.assign(bytes);
        return;
    }
    if (line == 1 && bytes.substr(0, Bom.size()) == Bom)
        throw EncodingError(1, "the file starts with a UTF-8 byte-order mark: it is UTF-8, "
                               "leave --encoding out");
    out.reserve(bytes.size() + bytes.size() / 8);
    for (const char byte : bytes) {
        const auto b = static_cast<unsigned char>(byte);
        if (b < 0x80) {
            out += byte;
            continue;
        }
        const std::string &c = m_table[b];
        if (c.empty()) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", b);
            throw EncodingError(line, std::string("byte ") + hex + " is no character of " +
                                          m_name.toStdString());
        }
        out += c;
    }
}

} // namespace lumbrio
