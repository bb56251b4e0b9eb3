// The JSON strings of the price API: escaped as JSON and as inert text in a page, and text from
// outside made valid UTF-8 exactly as Qt makes it, whether it takes the plain path or Qt's.
#include "web/webserver.h"

#include <QString>

#include <string>

#include <gtest/gtest.h>

namespace lumbrio {
namespace {

// What Qt makes of the bytes, escaped as the API escapes: the reference.
std::string throughQt(const std::string &bytes)
{
    const QByteArray utf8 =
        QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toUtf8();
    return jsonString(std::string(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

TEST(JsonString, EscapesForJsonAndForAPage)
{
    EXPECT_EQ(jsonString("PIÑA \"EN\" ALMÍBAR\\ <b>&"),
              "\"PIÑA \\\"EN\\\" ALMÍBAR\\\\ \\u003cb\\u003e\\u0026\"");
    EXPECT_EQ(jsonString(std::string("a\0b\x1F\x7F", 5)), "\"a\\u0000b\\u001f\\u007f\"");
    EXPECT_EQ(jsonString(""), "\"\"");
}

// Every kind of byte sequence: plain ASCII, two-, three- and four-byte characters, and what is
// not well formed or is left to Qt (stray and cut sequences, overlong forms, surrogates, beyond
// U+10FFFF, a byte-order mark, noncharacters). Each gives what Qt gives.
TEST(JsonString, RepairsTextFromOutsideAsQtDoes)
{
    const std::string cases[] = {
        "LECHE ENTERA 1 L",
        "CAFÉ SOLUBLE 200 G",
        "€ 5",
        "\xF0\x9F\x8D\x8B LIMÓN",
        "\xC3",
        "A\xC3",
        "\xE2\x82",
        "\x80\x80 continuation bytes",
        "\xC0\xAF overlong",
        "\xE0\x80\xAF overlong",
        "\xED\xA0\x80 surrogate",
        "\xF4\x90\x80\x80 beyond",
        "\xF5\x80\x80\x80",
        "\xFF\xFE",
        "\xEF\xBB\xBF"
        "BOM first",
        "in \xEF\xBB\xBF"
        "the middle",
        "\xEF\xBF\xBE nonchar",
        "\xEF\xB7\x90 nonchar",
        "\xF0\x9F\xBF\xBF nonchar",
        "ok \xC3\xB1 then \xC3 bad",
    };
    for (const std::string &bytes : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(jsonString(bytes), throughQt(bytes));
    }
}

} // namespace
} // namespace lumbrio
