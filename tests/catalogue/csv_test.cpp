// The CSV reader and writer, and the text forms of a catalogue's fields.
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "catalogue/csv.h"
#include "catalogue/fields.h"
#include "protocol/csvfield.h"

namespace lumbrio::test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

/// A whole text read with the reader, row by row as an import reads a file.
struct Table
{
    char delimiter = ',';
    csv::Record header;
    std::vector<csv::Record> records;
};

Table readAll(std::string_view text)
{
    csv::Reader reader(csv::linesOf(text));
    Table table{reader.delimiter(), reader.header(), {}};
    csv::Record record;
    while (reader.next(record))
        table.records.push_back(record);
    return table;
}

TEST(CsvTable, ReadsRfc4180)
{
    struct Case
    {
        const char *name;
        std::string_view text;
        char delimiter;
        std::vector<std::string> header;
        Rows rows;
        std::vector<std::size_t> lines;
    };
    const Case cases[] = {
        {"comma, LF", "a,b\n1,2\n", ',', {"a", "b"}, {{"1", "2"}}, {2}},
        {"semicolon, CR LF, no last line end",
         "a;b\r\n1;2\r\n3;4",
         ';',
         {"a", "b"},
         {{"1", "2"}, {"3", "4"}},
         {2, 3}},
        {"tab, commas inside fields", "a\tb\n1,5\t2;3\n", '\t', {"a", "b"}, {{"1,5", "2;3"}}, {2}},
        {"quoted delimiter, doubled quote, line breaks",
         "a;b\n\"x;y\";\"he said \"\"hi\"\"\"\n\"one\r\ntwo\nthree\";z\n4;5\n",
         ';',
         {"a", "b"},
         {{"x;y", "he said \"hi\""}, {"one\r\ntwo\nthree", "z"}, {"4", "5"}},
         {2, 3, 6}},
        {"empty fields and rows of nothing",
         "a,b,c\n,,\n\n1,,\n,,\n",
         ',',
         {"a", "b", "c"},
         {{"1", "", ""}},
         {4}},
        {"quoted delimiter in the first row",
         "\"a,b\";c\n1;2\n",
         ';',
         {"a,b", "c"},
         {{"1", "2"}},
         {2}},
        {"empty quoted field ends a row", "a,b\n1,\"\"\n", ',', {"a", "b"}, {{"1", ""}}, {2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Table t = readAll(c.text);
        EXPECT_EQ(t.delimiter, c.delimiter);
        EXPECT_EQ(t.header.fields, c.header);
        Rows rows;
        std::vector<std::size_t> lines;
        for (const csv::Record &r : t.records) {
            rows.push_back(r.fields);
            lines.push_back(r.line);
        }
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(CsvTable, MalformedTextNamesItsLine)
{
    const struct
    {
        std::string_view text;
        std::size_t line;
        const char *what;
    } cases[] = {
        {"a", 1, "no delimiter"},
        {"", 1, "no delimiter"},
        {"a,b;c\n", 1, "mixes delimiters"},
        {"a,b\n1,2\n\"3\n\n,4\n", 3, "never closed"},
        {"a,b\n\"x\nx\"y,1\n", 3, "after the closing quote"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text));
        try {
            readAll(c.text);
            ADD_FAILURE() << "read";
        } catch (const csv::FormatError &e) {
            EXPECT_EQ(e.line, c.line);
            EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
        }
    }
}

TEST(CsvTable, WrittenFieldsReadBack)
{
    const std::vector<std::string> fields = {"plain",        "",         "a,b",        "say \"x\"",
                                             "two\r\nlines", " padded ", "semi;colon", "ÑANDÚ"};
    std::string text;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        text += i ? "," : "";
        text += "c" + std::to_string(i);
    }
    text += "\r\n";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i)
            text += ',';
        csv::appendField(text, fields[i], ',');
    }
    text += "\r\n";
    const Table t = readAll(text);
    ASSERT_EQ(t.records.size(), 1u);
    EXPECT_EQ(t.records[0].fields, fields);
    EXPECT_NE(text.find("\r\nplain,,\"a,b\",\"say \"\"x\"\"\","), std::string::npos) << text;
}

TEST(CatalogueFields, Numbers)
{
    const struct
    {
        const char *text;
        char decimal;
        std::optional<double> value;
        const char *why; // what the refusal says; nullptr where it is read
    } cases[] = {
        {"18.5", '.', 18.5, nullptr},
        {" 18.5 ", '.', 18.5, nullptr},
        {"18,5", ',', 18.5, nullptr},
        {"-0.25", '.', -0.25, nullptr},
        {"+3", '.', 3, nullptr},
        {".5", '.', 0.5, nullptr},
        {",5", ',', 0.5, nullptr},
        {"5.", '.', 5, nullptr},
        {"1e-05", '.', 1e-05, nullptr},
        {"2,5E+3", ',', 2500, nullptr},
        {"0.30000000000000004", '.', 0.30000000000000004, nullptr},
        // The other separator: a thousands separator, or another locale's decimal separator,
        // each proposed only where the text reads so: thousands come in groups of three.
        {"1.299", ',', std::nullopt,
         "the point is not this file's decimal separator; write 1299 or 1,299"},
        {"-1.299", ',', std::nullopt,
         "the point is not this file's decimal separator; write -1299 or -1,299"},
        {"18.5", ',', std::nullopt, "the point is not this file's decimal separator; write 18,5"},
        {"12,5", '.', std::nullopt, "the comma is not this file's decimal separator; write 12.5"},
        {"129,90", '.', std::nullopt,
         "the comma is not this file's decimal separator; write 129.90"},
        {"0.299", ',', std::nullopt, "the point is not this file's decimal separator; write 0,299"},
        {"12.3456", ',', std::nullopt,
         "the point is not this file's decimal separator; write 12,3456"},
        {"1.2.3", ',', std::nullopt, "not a number"},
        {"1.299.5", ',', std::nullopt, "not a number"},
        {"1.234,50", ',', std::nullopt,
         "the point is not this file's decimal separator; write 1234,50"},
        {"1,234.50", '.', std::nullopt,
         "the comma is not this file's decimal separator; write 1234.50"},
        {"1.234.567", ',', std::nullopt,
         "the point is not this file's decimal separator; write 1234567"},
        {"1,234,567", ',', std::nullopt, "not a number"},
        {"1 234", '.', std::nullopt, "not a number"},
        {"inf", '.', std::nullopt, "not a number"},
        {"nan", '.', std::nullopt, "not a number"},
        {"0x1p3", '.', std::nullopt, "not a number"},
        {"1e", '.', std::nullopt, "not a number"},
        {"1e999", '.', std::nullopt, "not a number"},
        {"", '.', std::nullopt, "not a number"},
        {"-", '.', std::nullopt, "not a number"},
        {"$5", '.', std::nullopt, "not a number"},
        {"a.b", ',', std::nullopt, "not a number"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string why;
        EXPECT_EQ(fields::number(c.text, c.decimal, &why), c.value);
        EXPECT_EQ(why, c.why ? std::string(c.why) : std::string());
        EXPECT_EQ(fields::number(c.text, c.decimal), c.value);
    }
    // A reading the column would refuse is not proposed: a whole number, a price not below 0.
    const auto whole = [](double x) { return x == std::trunc(x); };
    const auto notNegative = [](double x) { return x >= 0; };
    const struct
    {
        const char *text;
        char decimal;
        std::function<bool(double)> acceptable;
        const char *why;
    } filtered[] = {
        {"1.5", ',', whole, "the point is not this file's decimal separator"},
        {"1.000", ',', whole,
         "the point is not this file's decimal separator; write 1000 or 1,000"},
        {"2.500", ',', whole, "the point is not this file's decimal separator; write 2500"},
        {"-1.299", ',', notNegative, "the point is not this file's decimal separator"},
        {"1,299", '.', notNegative,
         "the comma is not this file's decimal separator; write 1299 or 1.299"},
    };
    for (const auto &c : filtered) {
        SCOPED_TRACE(c.text);
        std::string why;
        EXPECT_EQ(fields::number(c.text, c.decimal, &why, c.acceptable), std::nullopt);
        EXPECT_EQ(why, c.why);
    }

    // The shortest form reads back bit for bit.
    for (const double d : {0.1, 1.0 / 3, 5e-324, std::numeric_limits<double>::max(), -0.0,
                           9007199254740993.0, 123456.789}) {
        const std::optional<double> back = fields::number(fields::shortest(d), '.');
        ASSERT_TRUE(back);
        EXPECT_EQ(std::signbit(*back), std::signbit(d));
        EXPECT_EQ(*back, d);
    }
}

TEST(CatalogueFields, CodesAndDates)
{
    EXPECT_EQ(fields::itemCode("7501020526066"), 7501020526066LL);
    EXPECT_EQ(fields::itemCode(" 0750 "), 750LL);
    EXPECT_EQ(fields::itemCode("999999999999999"), 999999999999999LL);
    EXPECT_EQ(fields::itemCode("1000000000000000"), std::nullopt);
    EXPECT_EQ(fields::itemCode("0000000000000000000001"), 1LL); // leading zeros are no digits
    EXPECT_EQ(fields::itemCode("-750"), std::nullopt);
    EXPECT_EQ(fields::itemCode("750.0"), std::nullopt);

    const struct
    {
        const char *text;
        const char *stored; // nullptr: refused
    } dates[] = {
        {"2024-06-01", "2024-06-01 00:00:00"},
        {"2024-06-01 08:05", "2024-06-01 08:05:00"},
        {"2024-06-01 23:59:59", "2024-06-01 23:59:59"},
        {"2024-06-01T08:05:07.25", "2024-06-01 08:05:07.25"},
        {"2024-06-01 08:05:07.123456", "2024-06-01 08:05:07.123456"},
        {"2024-06-01 08:05:07.1234567", nullptr},
        {"2026-01-01 10:00:00.1234567890123", nullptr},
        {"01/06/2024", "2024-06-01 00:00:00"},
        {"1/6/2024 21:30", "2024-06-01 21:30:00"},
        {"29/02/2024", "2024-02-29 00:00:00"},
        {"29/02/2023", nullptr},
        {"2024-13-01", nullptr},
        {"2024-06-01 24:00", nullptr},
        {"2024-06-01 08:60", nullptr},
        {"06/01/24", nullptr},
        {"2024/06/01", nullptr},
        {"01-06-2024", nullptr},
        {"2024-06-01 8:05", nullptr},
        {"ayer", nullptr},
    };
    for (const auto &d : dates) {
        SCOPED_TRACE(d.text);
        const std::optional<std::string> stored = fields::dateTime(d.text);
        if (d.stored)
            EXPECT_EQ(stored, std::string(d.stored));
        else
            EXPECT_EQ(stored, std::nullopt);
    }
    std::string why;
    EXPECT_EQ(fields::dateTime("2024-06-01 08:05:07.1234567", &why), std::nullopt);
    EXPECT_EQ(why, "more than 6 digits after the seconds' point");

    // A date or time written right that the calendar or the clock does not have is named as
    // such; a text not written as a date says nothing here (the caller shows the forms).
    const struct
    {
        const char *text;
        const char *why;
    } missing[] = {
        {"31/02/2026", "no such day: February 2026 has 28 days"},
        {"29/02/2023", "no such day: February 2023 has 28 days"},
        {"30/02/2024", "no such day: February 2024 has 29 days"},
        {"2026-04-31", "no such day: April 2026 has 30 days"},
        {"31/11/2026 10:00", "no such day: November 2026 has 30 days"},
        {"00/01/2026", "no day 0: days go from 1"},
        {"2026-13-01", "no month 13: months go from 1 to 12"},
        {"01/00/2026", "no month 0: months go from 1 to 12"},
        {"02/13/2026", "no month 13: months go from 1 to 12; the day comes first: write "
                       "13/02/2026"},
        {"12/31/2026 23:59", "no month 31: months go from 1 to 12; the day comes first: write "
                             "31/12/2026"},
        {"13/13/2026", "no month 13: months go from 1 to 12"},
        {"0000-06-01", "no year 0: years go from 1"},
        {"2024-06-01 24:00", "no hour 24: hours go from 0 to 23"},
        {"01/06/2024 08:60", "no minute 60: minutes go from 0 to 59"},
        {"2024-06-01 23:59:60", "no second 60: seconds go from 0 to 59"},
        {"06/01/24", ""},
        {"2024-06-01 8:05", ""},
        {"ayer", ""},
    };
    for (const auto &m : missing) {
        SCOPED_TRACE(m.text);
        why.clear();
        EXPECT_EQ(fields::dateTime(m.text, &why), std::nullopt);
        EXPECT_EQ(why, m.why);
    }
}

} // namespace
} // namespace lumbrio::test
