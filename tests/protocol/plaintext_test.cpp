// The plain text helpers every layer shares: blanks at the ends and ASCII case.
#include "protocol/plaintext.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace lumbrio {
namespace {

TEST(Trimmed, EachCallerNamesItsBlanks)
{
    struct Case
    {
        std::string_view text;
        std::string_view blanks;
        std::string_view both;
        std::string_view end;
    };
    const Case cases[] = {
        {" \t7.5\t ", kSpaceAndTab, "7.5", " \t7.5"},
        {"a b", kSpaceAndTab, "a b", "a b"},
        {"", kSpaceAndTab, "", ""},
        {" \t \t", kSpaceAndTab, "", ""},
        // Conf.ini's lines also lose a carriage return, a vertical tab and a form feed.
        {"\r\v\fKEY \r", " \t\r\v\f", "KEY", "\r\v\fKEY"},
        {"\rKEY\r", kSpaceAndTab, "\rKEY\r", "\rKEY\r"},
        // The regional settings' separators lose spaces only.
        {" .\t", " ", ".\t", " .\t"},
        // libpq's messages lose the line break and spaces at their end only.
        {"  FATAL: no\n \n", "\n ", "FATAL: no", "  FATAL: no"},
        // No blanks at all: the text as it is.
        {" x ", "", " x ", " x "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("\"" + std::string(c.text) + "\"");
        EXPECT_EQ(trimmed(c.text, c.blanks), c.both);
        EXPECT_EQ(trimmedEnd(c.text, c.blanks), c.end);
    }
    EXPECT_EQ(trimmed("\t x \t"), "x");
}

TEST(LowerAscii, OnlyTheLettersAToZ)
{
    EXPECT_EQ(lowerAscii("Codigo_ALTERNO 12"), "codigo_alterno 12");
    EXPECT_EQ(lowerAscii("az@[`{"), "az@[`{");
    // Whatever the C library's locale: bytes from 0x80 on stay, as in "AÑO" in UTF-8 and in
    // Latin-1.
    EXPECT_EQ(lowerAscii("A\xC3\x91O"), "a\xC3\x91o");
    EXPECT_EQ(lowerAscii("\xC0\xD1I"), "\xC0\xD1i");
    EXPECT_EQ(lowerAscii(""), "");
}

} // namespace
} // namespace lumbrio
