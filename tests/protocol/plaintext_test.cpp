// The plain text helpers every layer shares: blanks at the ends, ASCII case, the numbers of
// Conf.ini and the catalogue files, and one CSV field.
#include "protocol/csvfield.h"
#include "protocol/plaintext.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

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

TEST(EqualIgnoringAsciiCase, OnlyTheLettersAToZFold)
{
    struct Case
    {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    const Case cases[] = {
        {"Host", "host", true},
        {"SRV_DREL", "srv_drel", true},
        {"DECIMALES_IMPORTE", "Decimales_Importe", true},
        {"", "", true},
        {"Host", "Hos", false},
        {"Host", "Host ", false},
        {"@", "`", false}, // 0x40 and 0x60: not letters
        {"[", "{", false},
        {"\xC1", "\xE1", false}, // Latin-1 A and a with acute: not ASCII
        {"I", "\xFD", false},    // the Turkish locale's lower case of I
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " ~ " + std::string(c.b));
        EXPECT_EQ(equalIgnoringAsciiCase(c.a, c.b), c.equal);
        EXPECT_EQ(equalIgnoringAsciiCase(c.b, c.a), c.equal);
    }
}

TEST(WholeNumbers, ConfIniForms)
{
    struct Case
    {
        const char *text;
        std::optional<std::int32_t> value;
        std::optional<std::int32_t> decimalOnly;
    };
    const Case cases[] = {
        {"0", 0, 0},
        {"+15", 15, 15},
        {"-15", -15, -15},
        {"2147483647", 2147483647, 2147483647},
        {"-2147483648", std::numeric_limits<std::int32_t>::min(),
         std::numeric_limits<std::int32_t>::min()},
        {"2147483648", std::nullopt, std::nullopt},
        {"$7FFFFFFF", 2147483647, std::nullopt},
        {"0X10", 16, std::nullopt},
        {"-$10", -16, std::nullopt},
        {"00010", 10, 10},
        {"", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"$", std::nullopt, std::nullopt},
        {"0x", std::nullopt, std::nullopt},
        {"12a", std::nullopt, std::nullopt},
        {" 12", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"99999999999999999999", std::nullopt, std::nullopt},
        {"--1", std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readWholeNumber(c.text), c.value);
        EXPECT_EQ(readWholeNumber(c.text, WholeForms::Decimal), c.decimalOnly);
    }
}

TEST(Ports, OneTo65535)
{
    struct Case
    {
        const char *text;
        std::optional<std::uint16_t> port;
        std::optional<std::uint16_t> decimalOnly;
    };
    const Case cases[] = {
        {"1", 1, 1},
        {"5432", 5432, 5432},
        {"+5432", 5432, 5432},
        {"65535", 65535, 65535},
        {"$1538", 5432, std::nullopt},
        {"0", std::nullopt, std::nullopt},
        {"-5432", std::nullopt, std::nullopt},
        {"65536", std::nullopt, std::nullopt},
        {"70000", std::nullopt, std::nullopt},
        {"4294972728", std::nullopt, std::nullopt}, // 5432 + 2^32
        {"5432 ", std::nullopt, std::nullopt},
        {"cinco", std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readPort(c.text), c.port);
        EXPECT_EQ(readPort(c.text, WholeForms::Decimal), c.decimalOnly);
    }
}

TEST(DecimalNumbers, StrictFormFollowsTheSeparator)
{
    struct Case
    {
        const char *text;
        char separator;
        std::optional<double> value;
    };
    const Case cases[] = {
        {"0.01", '.', 0.01},
        {"0,01", ',', 0.01},
        {"0,01", '.', std::nullopt},
        {"0.01", ',', std::nullopt},
        {"1.", '.', 1.0},
        {".5", '.', 0.5},
        {"-2.5E+1", '.', -25.0},
        {"1e-3", '.', 0.001},
        {"1E", '.', std::nullopt},
        {"E3", '.', std::nullopt},
        {".", '.', std::nullopt},
        {"-", '.', std::nullopt},
        {"1 000", '.', std::nullopt},
        {"1.000,5", ',', std::nullopt},
        {"0x10", '.', std::nullopt},
        {"inf", '.', std::nullopt},
        {"nan", '.', std::nullopt},
        {"", '.', std::nullopt},
        {"  7.5 ", '.', 7.5},
        {"\t7,5\t", ',', 7.5},
        {"1e308", '.', 1e308},
        {"1e309", '.', std::nullopt},
        {"1e-400", '.', std::nullopt},
        {"0e999999999999999999999", '.', 0.0},
        {"0.1000000000000000055511151231257827021181583404541015625", '.', 0.1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " with separator " + c.separator);
        EXPECT_EQ(readDecimal(c.text, c.separator), c.value);
    }
}

// What each caller's rules change, one rule at a time against the strict form.
TEST(DecimalNumbers, EachRuleLoosensOneThing)
{
    const DecimalRules strict;
    struct Case
    {
        const char *text;
        DecimalRules rules;
        std::optional<double> strictValue;
        std::optional<double> value;
    };
    const Case cases[] = {
        {" 7 ", DecimalRules{.blanks = ""}, 7.0, std::nullopt},
        {"\t7", DecimalRules{.blanks = " "}, 7.0, std::nullopt},
        {".", DecimalRules{.bareSeparator = true}, std::nullopt, 0.0},
        {"-.", DecimalRules{.bareSeparator = true}, std::nullopt, -0.0},
        {".E5", DecimalRules{.bareSeparator = true}, std::nullopt, 0.0},
        {".E", DecimalRules{.bareSeparator = true}, std::nullopt, std::nullopt},
        {"1E", DecimalRules{.bareExponent = true}, std::nullopt, 1.0},
        {"2e-", DecimalRules{.bareExponent = true}, std::nullopt, 2.0},
        {"1e-400", DecimalRules{.underflowToZero = true}, std::nullopt, 0.0},
        {"-1e-330", DecimalRules{.underflowToZero = true}, std::nullopt, -0.0},
        {"1e-999999999999", DecimalRules{.underflowToZero = true}, std::nullopt, 0.0},
        // Beyond the largest double is never a number.
        {"1e309", DecimalRules{.underflowToZero = true}, std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readDecimal(c.text, '.', strict), c.strictValue);
        const std::optional<double> value = readDecimal(c.text, '.', c.rules);
        ASSERT_EQ(value.has_value(), c.value.has_value());
        if (value) {
            EXPECT_EQ(*value, *c.value);
            EXPECT_EQ(std::signbit(*value), std::signbit(*c.value));
        }
    }
}

// The application object puts the C library in the user's locale; a Spanish one reads numbers
// with a comma. Numbers read from text follow only the separator they are given.
TEST(DecimalNumbers, IgnoreTheCLibraryLocale)
{
    char pattern[] = "/tmp/lumbrio-conf-locale-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    const std::string command =
        "localedef -i es_ES -f UTF-8 " + (dir / "es_ES.UTF-8").string() + " >/dev/null 2>&1";
    const int generated = std::system(command.c_str());
    setenv("LOCPATH", dir.c_str(), 1);
    const char *set = generated == 0 ? std::setlocale(LC_NUMERIC, "es_ES.UTF-8") : nullptr;
    const std::optional<double> point = readDecimal("0.005", '.');
    const std::optional<double> comma = readDecimal("0,01", ',');
    std::setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
    std::filesystem::remove_all(dir);

    ASSERT_NE(set, nullptr) << "the Spanish locale could not be generated or set";
    EXPECT_EQ(point, 0.005);
    EXPECT_EQ(comma, 0.01);
}

TEST(CsvField, QuotedWhenItWouldBreakTheRow)
{
    struct Case
    {
        std::string_view field;
        char delimiter;
        const char *quoted;    // EndBlanks::Quoted
        const char *asTheyAre; // EndBlanks::AsTheyAre
    };
    const Case cases[] = {
        {"plain", ',', "plain", "plain"},
        {"", ',', "", ""},
        {"a,b", ',', "\"a,b\"", "\"a,b\""},
        {"a;b", ',', "a;b", "a;b"},
        {"a;b", ';', "\"a;b\"", "\"a;b\""},
        {"a\tb", '\t', "\"a\tb\"", "\"a\tb\""},
        {"say \"hi\"", ';', "\"say \"\"hi\"\"\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", ';', "\"two\nlines\"", "\"two\nlines\""},
        {"cr\r", ';', "\"cr\r\"", "\"cr\r\""},
        // Blanks at an end are kept by quotes only where the caller asks for it.
        {" 750", ';', "\" 750\"", " 750"},
        {"750 ", ';', "\"750 \"", "750 "},
        {"7 50", ';', "7 50", "7 50"},
        {"\t750", ';', "\t750", "\t750"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("\"" + std::string(c.field) + "\"");
        std::string quoted = "x,";
        csv::appendField(quoted, c.field, c.delimiter);
        EXPECT_EQ(quoted, std::string("x,") + c.quoted);
        std::string asTheyAre;
        csv::appendField(asTheyAre, c.field, c.delimiter, csv::EndBlanks::AsTheyAre);
        EXPECT_EQ(asTheyAre, c.asTheyAre);
    }
}

} // namespace
} // namespace lumbrio
