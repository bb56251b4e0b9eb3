// lumbrio-db import and export on real stores: malformed files leave the store as it was, both
// delimiters and code pages, replacing against updating, and the round trip of the demo
// catalogue.
#include <bit>
#include <charconv>
#include <cstdint>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include "catalogue/catalogue.h"
#include "dataserver/drelconnection.h"
#include "dataserver/store.h"
#include "tests/support/storefixture.h"
#include "tests/support/toolrun.h"

namespace lumbrio::test {
namespace {

class CatalogueTest : public ::testing::TestWithParam<Backend>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_store.create());
        m_destination = m_store.destination();
        DbHandle &w = *m_store.writer;
        w.begin();
        insertItem(w, item(750, QStringLiteral("JABON"), 18.5));
        insertItem(w, item(751, QStringLiteral("ACEITE"), 10));
        StoreItem atun = item(752, QStringLiteral("ATUN"), 20);
        atun.Imps_Act = 4;
        insertItem(w, atun);
        insertAlternate(w, QStringLiteral("ABC"), 750, 2);
        insertTax(w, 1, 16.0);
        insertSetting(w, 13, 0.0);
        w.commit();
    }

    /// Writes a file of the test and returns its path.
    QString file(const char *name, const QByteArray &bytes) const
    {
        const QString path = QDir(m_files.path()).filePath(QString::fromUtf8(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        return path;
    }

    ToolRun import(const QStringList &args) const
    {
        return runTool(QStringList{QStringLiteral("import"), m_destination} + args);
    }

    /// Every row of the store, values with their kind and doubles in their exact shortest form.
    QString dump() const
    {
        QString text;
        for (const char *table :
             {"Mnlus", "CodigosAlternos", "Impuestos", "Parametros", "Contenidos"}) {
            const QueryResult rows = m_store.writer->query(
                QStringLiteral("SELECT * FROM %1 ORDER BY 1").arg(QLatin1String(table)));
            text += QLatin1String(table) + QLatin1Char('\n');
            for (const auto &row : rows.rows) {
                for (const QVariant &v : row) {
                    if (v.isNull()) {
                        text += QStringLiteral("null");
                    } else if (v.typeId() == QMetaType::Double) {
                        char buffer[64];
                        const double d = v.toDouble();
                        text += QStringLiteral("r:") +
                                QString::fromLatin1(
                                    buffer, std::to_chars(buffer, buffer + 64, d).ptr - buffer) +
                                QStringLiteral("/%1").arg(std::bit_cast<std::uint64_t>(d), 0, 16);
                    } else {
                        text += QLatin1String(v.typeName()) + QLatin1Char(':') + v.toString();
                    }
                    text += QLatin1Char('|');
                }
                text += QLatin1Char('\n');
            }
        }
        return text;
    }

    /// Opens the writable handle again: --force replaced the store under it.
    void reopen()
    {
        m_store.writer->close();
        m_store.writer->open();
    }

    /// One row of Mnlus: the description, the first two prices, the discount and the dates.
    std::vector<QVariant> itemRow(qint64 codigo) const
    {
        const QueryResult r = m_store.writer->query(
            QStringLiteral("SELECT Descrip, Precio, Precio2, Pct_ofer, CAST(Fec_ini_ofer AS TEXT), "
                           "CAST(Fec_fin_ofer AS TEXT), Imps_Act FROM Mnlus WHERE Codigo = $1"),
            {codigo});
        return r.rows.empty() ? std::vector<QVariant>{} : r.rows.front();
    }

    StoreFixture m_store{GetParam()};
    QString m_destination;
    QTemporaryDir m_files;
};

const QByteArray GoodItems = "Codigo,Descrip,Precio\n750,JABON,18.5\n751,ACEITE,10\n752,ATUN,20\n";

TEST_P(CatalogueTest, MalformedFilesAreReportedAndLeaveTheStoreUntouched)
{
    struct Case
    {
        const char *name;
        QByteArray items;
        QByteArray alternates; // empty: not given
        QByteArray taxes;      // empty: not given
        std::vector<const char *> expected;
    };
    QByteArray many = "Codigo,Descrip,Precio\n";
    for (int i = 0; i < 25; ++i)
        many += QByteArray::number(750 + i) + ",X,-" + QByteArray::number(i + 1) + "\n";
    QByteArray twiceAmongMany = "Codigo,Descrip,Precio\n";
    for (int i = 0; i < 25; ++i)
        twiceAmongMany +=
            QByteArray::number(i == 1 ? 750 : 750 + i) + ",X,-" + QByteArray::number(i + 1) + "\n";
    const Case cases[] = {
        {"unknown column",
         "Codigo,Descrip,Precio,Color\n750,A,1,rojo\n",
         {},
         {},
         {"items.csv:1: column 'Color': unknown column; ITEMS has Codigo, Descrip, Precio"}},
        {"missing column",
         "codigo,DESCRIP\n750,A\n",
         {},
         {},
         {"items.csv:1: no column Precio, which ITEMS needs"}},
        {"number",
         "Codigo,Descrip,Precio\n750,A,12.5x\n",
         {},
         {},
         {"items.csv:2: Precio '12.5x': not a number"}},
        {"decimal comma in a comma file",
         "Codigo,Descrip,Precio\n750,A,\"12,5\"\n",
         {},
         {},
         {"items.csv:2: Precio '12,5': the comma is not this file's decimal separator; write "
          "12.5\n"}},
        {"a price in cents with a decimal comma in a comma file, which no thousands have",
         "Codigo,Descrip,Precio\n750,A,\"129,90\"\n",
         {},
         {},
         {"items.csv:2: Precio '129,90': the comma is not this file's decimal separator; write "
          "129.90\n"}},
        {"thousands separator",
         "Codigo;Descrip;Precio\n750;A;1.234,50\n",
         {},
         {},
         {"items.csv:2: Precio '1.234,50': the point is not this file's decimal separator; "
          "write 1234,50"}},
        {"a point in a semicolon file, which a Spanish spreadsheet means as thousands",
         "Codigo;Descrip;Precio\n750;A;1.299\n",
         {},
         {},
         {"items.csv:2: Precio '1.299': the point is not this file's decimal separator; write "
          "1299 or 1,299"}},
        {"a tab file whose numbers use both separators",
         "Codigo\tDescrip\tPrecio\tPrecio2\n750\tA\t18,5\t1\n751\tB\t2\t17.25\n",
         {},
         {},
         {"items.csv:3: Precio2 '17.25': the point is not this file's decimal separator; write "
          "17,25 (line 2 uses the comma)"}},
        {"a point in a whole number, which no reading makes whole",
         "Codigo;Descrip;Precio;Imps_Act\n750;A;1;1.5\n",
         {},
         {},
         {"items.csv:2: Imps_Act '1.5': the point is not this file's decimal separator\n"}},
        {"a tab file's number holding both separators",
         "Codigo\tDescrip\tPrecio\n750\tA\t1.299,50\n",
         {},
         {},
         {"items.csv:2: Precio '1.299,50': holds both a point and a comma"}},
        {"a whole number with the other separator",
         "Codigo;Descrip;Precio;Imps_Act\n750;A;1;1.000\n",
         {},
         {},
         {"items.csv:2: Imps_Act '1.000': the point is not this file's decimal separator; write "
          "1000 or 1,000"}},
        {"seven digits of a second",
         "Codigo,Descrip,Precio,Fec_ini_ofer\n750,A,1,2026-01-01 10:00:00.1234567\n",
         {},
         {},
         {"items.csv:2: Fec_ini_ofer '2026-01-01 10:00:00.1234567': more than 6 digits after "
          "the seconds' point"}},
        {"thirteen digits of a second",
         "Codigo,Descrip,Precio,Fec_fin_ofer\n750,A,1,2026-01-01 10:00:00.1234567890123\n",
         {},
         {},
         {"items.csv:2: Fec_fin_ofer '2026-01-01 10:00:00.1234567890123': more than 6 digits"}},
        {"code with a fraction",
         "Codigo,Descrip,Precio\n750.5,A,1\n",
         {},
         {},
         {"items.csv:2: Codigo '750.5': not a whole number of at most 15 digits"}},
        {"code of 16 digits",
         "Codigo,Descrip,Precio\n1234567890123456,A,1\n",
         {},
         {},
         {"items.csv:2: Codigo '1234567890123456': not a whole number of at most 15 digits"}},
        {"code a spreadsheet wrote as a float",
         "Codigo,Descrip,Precio\n7.50102E+12,A,1\n",
         {},
         {},
         {"items.csv:2: Codigo '7.50102E+12': not a whole number"}},
        {"duplicate code",
         "Codigo,Descrip,Precio\n750,A,1\n751,B,2\n750,C,3\n",
         {},
         {},
         {"items.csv:4: Codigo '750': given twice, first on line 2"}},
        {"negative price",
         "Codigo,Descrip,Precio,Precio2\n750,A,1,-0.5\n",
         {},
         {},
         {"items.csv:2: Precio2 '-0.5': a negative price"}},
        {"empty first price",
         "Codigo,Descrip,Precio\n750,A,\n",
         {},
         {},
         {"items.csv:2: Precio '': empty"}},
        {"Ban_imps beyond 8 bits",
         "Codigo,Descrip,Precio,Ban_imps\n750,A,1,256\n",
         {},
         {},
         {"items.csv:2: Ban_imps '256': not a whole number from 0 to 255"}},
        {"Imps_Act beyond 16 bits",
         "Codigo,Descrip,Precio,Imps_Act\n750,A,1,32768\n",
         {},
         {},
         {"items.csv:2: Imps_Act '32768': not a whole number from -32768 to 32767"}},
        {"offer without dates",
         "Codigo,Descrip,Precio,Tiene_Ofer,Fec_ini_ofer\n750,A,1,1,2024-01-01\n",
         {},
         {},
         {"items.csv:2: Tiene_Ofer '1': an offer without its dates"}},
        {"no such day",
         "Codigo,Descrip,Precio,Fec_ini_ofer\n750,A,1,31/02/2026\n",
         {},
         {},
         {"items.csv:2: Fec_ini_ofer '31/02/2026': no such day: February 2026 has 28 days\n"}},
        {"no such time",
         "Codigo,Descrip,Precio,Fec_fin_ofer\n750,A,1,2026-06-30 24:00\n",
         {},
         {},
         {"items.csv:2: Fec_fin_ofer '2026-06-30 24:00': no hour 24: hours go from 0 to 23\n"}},
        {"not written as a date",
         "Codigo,Descrip,Precio,Fec_fin_ofer\n750,A,1,30-06-2026\n",
         {},
         {},
         {"items.csv:2: Fec_fin_ofer '30-06-2026': not a date YYYY-MM-DD[ HH:MM[:SS]] or "
          "DD/MM/YYYY[ HH:MM[:SS]]\n"}},
        {"discount written as a percentage",
         "Codigo,Descrip,Precio,Pct_ofer\n750,A,1,10\n",
         {},
         {},
         {"items.csv:2: Pct_ofer '10': outside 0 to 1"}},
        {"bar in a description",
         "Codigo,Descrip,Precio\n750,A|B,1\n",
         {},
         {},
         {"items.csv:2: Descrip 'A|B': holds a line break, a control character or '|'"}},
        {"line break in a description, and the lines after it",
         "Codigo;Descrip;Precio\n750;\"LINEA\r\nDOS\";1\n751;\"X;Y\";-1\n",
         {},
         {},
         {"items.csv:2: Descrip 'LINEA\\x0D\\x0ADOS': holds a line break",
          "items.csv:4: Precio '-1': a negative price"}},
        {"quote never closed",
         "Codigo,Descrip,Precio\n750,\"A,1\n751,B,2\n",
         {},
         {},
         {"items.csv:2: a quoted field is never closed"}},
        {"text after a closing quote",
         "Codigo,Descrip,Precio\n750,\"A\"B,1\n",
         {},
         {},
         {"items.csv:2: text after the closing quote of a field"}},
        {"missing fields",
         "Codigo,Descrip,Precio\n750,A\n",
         {},
         {},
         {"items.csv:2: has 2 fields; the first row names 3 columns"}},
        {"mixed delimiters",
         "Codigo;Descrip,Precio\n750;A,1\n",
         {},
         {},
         {"items.csv:1: the first row mixes delimiters"}},
        {"not UTF-8",
         "Codigo,Descrip,Precio\n750,JAB\xD3N,1\n",
         {},
         {},
         {"items.csv:2: the file is not UTF-8 text; give its code page with --encoding"}},
        {"alternate of an item that will not exist",
         GoodItems,
         "Clave,Codigo,Mult\nXYZ,999,1\n",
         {},
         {"alt.csv:2: Codigo '999': no such item in the items' file"}},
        {"duplicate alternate",
         GoodItems,
         "Clave,Codigo\nX,750\nX,751\n",
         {},
         {"alt.csv:3: Clave 'X': given twice, first on line 2"}},
        {"multiplier of 0",
         GoodItems,
         "Clave,Codigo,Mult\nX,750,0\n",
         {},
         {"alt.csv:2: Mult '0': not above 0"}},
        {"store's alternate left without its item",
         "Codigo,Descrip,Precio\n751,A,1\n",
         {},
         {},
         {"items.csv:1: alternate code 'ABC' of the store points at item 750, which this file "
          "leaves out; give the alternates' file too (--alternates)"}},
        {"tax rate",
         GoodItems,
         {},
         "Num,PCT\n1,abc\n1,16\n",
         {"taxes.csv:2: PCT 'abc': not a number", "taxes.csv:3: Num '1': given twice"}},
        {"tax number 0 and 10",
         GoodItems,
         {},
         "Num,PCT\n0,8\n1,16\n10,3\n",
         {"taxes.csv:2: Num '0': not a whole number from 1 to 9",
          "taxes.csv:4: Num '10': not a whole number from 1 to 9"}},
        {"a gap in the tax numbers",
         GoodItems,
         {},
         "Num,PCT\n1,8\n2,26.5\n4,16\n5,160\n",
         {"taxes.csv:4: Num '4': no tax 3 before it: the taxes are numbered from 1 without gaps"}},
        {"tax numbers not from 1",
         GoodItems,
         {},
         "Num,PCT\n2,8\n3,16\n",
         {"taxes.csv:2: Num '2': no tax 1 before it"}},
        {"a tax number given twice, further down",
         GoodItems,
         {},
         "Num,PCT\n1,8\n2,26.5\n3,16\n2,160\n",
         {"taxes.csv:5: Num '2': given twice, first on line 3"}},
        {"more than 20 problems",
         many,
         {},
         {},
         {"items.csv:21: Precio '-20': a negative price", "... and 5 more problems"}},
        // A code given twice is known once the file is read, an alternate's item once every
        // file is: each is listed at its own line all the same.
        {"problems in line order, whenever they were found",
         "Codigo,Descrip,Precio\n751,A,1\n752,B,2\n751,C,3\n753,D,-1\n",
         "Clave,Codigo\nX,999\nY,751\n",
         {},
         {"items.csv:4: Codigo '751': given twice, first on line 2\n",
          "items.csv:5: Precio '-1': a negative price\n",
          "alt.csv:2: Codigo '999': no such item in the items' file\n"}},
        {"the store's alternate, which the whole file decides, before the rows",
         "Codigo,Descrip,Precio\n751,A,-1\n752,B,2\n",
         {},
         {},
         {"items.csv:1: alternate code 'ABC' of the store points at item 750",
          "items.csv:2: Precio '-1': a negative price\n"}},
        {"a problem found last among more than 20, on an early line",
         twiceAmongMany,
         {},
         {},
         {"items.csv:2: Precio '-1': a negative price\nitems.csv:3: Precio '-2': a negative "
          "price\nitems.csv:3: Codigo '750': given twice, first on line 2\nitems.csv:4: ",
          "items.csv:20: Precio '-19': a negative price\n... and 6 more problems\n"}},
        // Each break's tier is priced by its own price: without it a terminal shows 0.00.
        {"a break whose price the file lacks",
         "Codigo;Descrip;Precio;Rup_P1;Rup_P2\n750;A;10;5;11\n751;B;10;5;\n",
         {},
         {},
         {"items.csv:2: item 750: break Rup_P2 has no price: the file has no Precio2, and a "
          "terminal would show 0.00 for its tier\n"}},
        {"a break whose price is empty",
         "Codigo;Descrip;Precio;Precio2;Precio3;Rup_P1;Rup_P3\n750;A;10;9;;5;11,5\n",
         {},
         {},
         {"items.csv:2: item 750: break Rup_P3 has no price: Precio3 is empty, and a terminal "
          "would show 0.00 for its tier\n"}},
    };
    const QString before = dump();
    ASSERT_TRUE(before.contains(QStringLiteral("JABON")));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList args{file("items.csv", c.items)};
        if (!c.alternates.isEmpty())
            args << QStringLiteral("--alternates") << file("alt.csv", c.alternates);
        if (!c.taxes.isEmpty())
            args << QStringLiteral("--taxes") << file("taxes.csv", c.taxes);
        const ToolRun run = import(args);
        EXPECT_EQ(run.status, 1);
        // Each in its place: in the order of the files and their lines.
        qsizetype at = 0;
        for (const char *expected : c.expected) {
            const qsizetype found = run.err.indexOf(QString::fromUtf8(expected), at);
            EXPECT_GE(found, at) << expected << "\n" << run.err.toStdString();
            at = std::max(at, found);
        }
        if (!std::string_view(c.name).starts_with("more than 20") &&
            !std::string_view(c.name).starts_with("a problem found last")) {
            EXPECT_EQ(run.err.count(QLatin1Char('\n')), static_cast<qsizetype>(c.expected.size()))
                << run.err.toStdString();
        }
        EXPECT_TRUE(run.out.contains(QStringLiteral("problem")) &&
                    run.out.contains(QStringLiteral(", nothing written to ")))
            << run.out.toStdString();
        EXPECT_EQ(dump(), before);
    }
}

TEST_P(CatalogueTest, BothDelimitersTheDecimalCommaAndWindows1252)
{
    // Semicolons with decimal commas (and points), quoted semicolons, day-first dates.
    ToolRun run = import(
        {file("items.csv", "Codigo;Descrip;Precio;Precio2;Pct_ofer;Tiene_Ofer;Fec_ini_ofer;"
                           "Fec_fin_ofer\r\n"
                           "750;\"JAB\xC3\x93N; \"\"TOCADOR\"\"\";18,5;17,25;0,1;1;01/06/2024;"
                           "30/06/2024 21:30\r\n"
                           "751;ACEITE;0,1;;;0;;\r\n"
                           "752;ATUN;1e2;;;0;2024-06-01 08:00:05;\r\n"),
         QStringLiteral("--update")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(itemRow(750),
              (std::vector<QVariant>{QString::fromUtf8("JABÓN; \"TOCADOR\""), 18.5, 17.25, 0.1,
                                     QStringLiteral("2024-06-01 00:00:00"),
                                     QStringLiteral("2024-06-30 21:30:00"), 0LL}));
    EXPECT_EQ(itemRow(751).at(1), QVariant(0.1));
    EXPECT_EQ(itemRow(752).at(1), QVariant(100.0));
    EXPECT_EQ(itemRow(752).at(4), QVariant(QStringLiteral("2024-06-01 08:00:05")));

    // Tabs, points.
    run = import({file("items.txt", "Codigo\tDescrip\tPrecio\n751\tACEITE 1 L\t9.75\n"),
                  QStringLiteral("--update")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(itemRow(751).at(0), QVariant(QStringLiteral("ACEITE 1 L")));
    EXPECT_EQ(itemRow(751).at(1), QVariant(9.75));

    // Tabs, commas: the first number with a separator decides, whole numbers before it read.
    run = import({file("items.txt", "Codigo\tDescrip\tPrecio\tPrecio2\n751\tACEITE\t9\t8,5\n"
                                    "752\tATUN\t1e2\t0,25\n"),
                  QStringLiteral("--update")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(itemRow(751).at(1), QVariant(9.0));
    EXPECT_EQ(itemRow(751).at(2), QVariant(8.5));
    EXPECT_EQ(itemRow(752).at(2), QVariant(0.25));

    // --decimal overrides the delimiter's rule, in both directions.
    run = import({file("points.csv", "Codigo;Descrip;Precio\n751;ACEITE;1.299\n"),
                  QStringLiteral("--update"), QStringLiteral("--decimal"), QStringLiteral(".")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(itemRow(751).at(1), QVariant(1.299));
    run = import({file("commas.csv", "Codigo,Descrip,Precio\n751,ACEITE,\"7,5\"\n"),
                  QStringLiteral("--update"), QStringLiteral("--decimal"), QStringLiteral(",")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(itemRow(751).at(1), QVariant(7.5));
    run = import({file("commas.csv", "Codigo,Descrip,Precio\n751,ACEITE,7.5\n"),
                  QStringLiteral("--update"), QStringLiteral("--decimal"), QStringLiteral(",")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral(
        "commas.csv:2: Precio '7.5': the point is not this file's decimal separator; write "
        "7,5\n")))
        << run.err.toStdString();

    // An older export in Windows-1252, and the same bytes read as UTF-8.
    const QByteArray latin = "Codigo;Descrip;Precio\r\n795;PI\xD1"
                             "A \xC9XITO \x80;30,5\r\n";
    run = import({file("cp1252.csv", latin), QStringLiteral("--update")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("cp1252.csv:2: the file is not UTF-8")));
    run = import({file("cp1252.csv", latin), QStringLiteral("--update"),
                  QStringLiteral("--encoding"), QStringLiteral("windows-1252")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(itemRow(795).at(0), QVariant(QString::fromUtf8("PIÑA ÉXITO €")));
    EXPECT_EQ(itemRow(795).at(1), QVariant(30.5));

    // UTF-8 with a byte-order mark.
    run = import({file("bom.csv", "\xEF\xBB\xBF"
                                  "Codigo,Descrip,Precio\n796,\xC3\x91U,1\n"),
                  QStringLiteral("--update")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(itemRow(796).at(0), QVariant(QString::fromUtf8("ÑU")));
}

TEST_P(CatalogueTest, ReplaceAgainstUpdate)
{
    // Update: given rows are inserted or updated, columns the file lacks keep their values.
    ToolRun run =
        import({file("items.csv", "Codigo,Descrip,Precio\n752,ATUN GRANDE,25\n800,NUEVO,5\n"),
                QStringLiteral("--update")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.startsWith(
        QStringLiteral("lumbrio-db: 2 rows read, 1 inserted, 1 updated, 0 deleted in ")))
        << run.out.toStdString();
    EXPECT_EQ(itemRow(752).at(0), QVariant(QStringLiteral("ATUN GRANDE")));
    EXPECT_EQ(itemRow(752).at(1), QVariant(25.0));
    EXPECT_EQ(itemRow(752).at(6), QVariant(4LL)); // Imps_Act kept
    EXPECT_EQ(itemRow(800).at(6), QVariant(0LL)); // the store's default
    EXPECT_EQ(itemRow(750).at(1), QVariant(18.5));

    // Replace, dry run: counted, nothing written.
    const QStringList replace{file("items.csv", "Codigo,Descrip,Precio\n750,JABON,19\n"),
                              QStringLiteral("--alternates"),
                              file("alt.csv", "Clave,Codigo,Mult\nJ6,750,6\n")};
    const QString before = dump();
    run = import(replace + QStringList{QStringLiteral("--dry-run")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.startsWith(
        QStringLiteral("lumbrio-db: 2 rows read, 1 to insert, 1 to update, 4 to delete in ")))
        << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("dry run, nothing written")));
    EXPECT_EQ(dump(), before);

    // Replace: each given table becomes its file; the others stay.
    run = import(replace);
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.startsWith(
        QStringLiteral("lumbrio-db: 2 rows read, 1 inserted, 1 updated, 4 deleted in ")))
        << run.out.toStdString();
    const QueryResult items =
        m_store.writer->query(QStringLiteral("SELECT Codigo, Precio FROM Mnlus"));
    ASSERT_EQ(items.rows.size(), 1u);
    EXPECT_EQ(items.rows[0][0].toLongLong(), 750);
    EXPECT_EQ(items.rows[0][1], QVariant(19.0));
    const QueryResult alternates =
        m_store.writer->query(QStringLiteral("SELECT Clave, Codigo, Mult FROM CodigosAlternos"));
    ASSERT_EQ(alternates.rows.size(), 1u);
    EXPECT_EQ(alternates.rows[0][0], QVariant(QStringLiteral("J6")));
    EXPECT_EQ(alternates.rows[0][2], QVariant(6.0));
    const QueryResult taxes = m_store.writer->query(QStringLiteral("SELECT PCT FROM Impuestos"));
    ASSERT_EQ(taxes.rows.size(), 1u);
    EXPECT_EQ(taxes.rows[0][0], QVariant(16.0));
}

// A file that gives one price an item (Precio alone, as a point-of-sale system exports it)
// leaves every item showing one price: a terminal shows all five prices of an item without
// breaks, so each gets that price as all five, inserted or updated. An item with breaks keeps
// its other prices (its breaks as they will be: the file's where it has the column, the
// store's where not), and the tool names it.
TEST_P(CatalogueTest, AFileOfOnePriceGivesItAsAllFivePrices)
{
    DbHandle &w = *m_store.writer;
    StoreItem aceite = item(760, QStringLiteral("ACEITE"), 46);
    aceite.Precio[1] = 44.0;
    aceite.Precio[2] = 42.5;
    aceite.Rup_P[0] = 5.0;
    aceite.Rup_P[1] = 11.0;
    aceite.Rup_P[2] = 23.0;
    insertItem(w, aceite);
    StoreItem bolillo = item(761, QStringLiteral("BOLILLO"), 3.5);
    bolillo.Precio[3] = 3.0;
    bolillo.Rup_P[3] = 10.0; // its break is break 4
    insertItem(w, bolillo);
    StoreItem levels = item(762, QStringLiteral("REFRESCO"), 18.5);
    for (int k = 1; k < 5; ++k)
        levels.Precio[k] = 18.5 - k * 0.5; // price levels a store no longer means
    insertItem(w, levels);
    // Prices and breaks as they are stored: null, or the number's shortest form.
    const auto prices = [&w](qint64 codigo) {
        const QueryResult r = w.query(
            QStringLiteral("SELECT Precio, Precio2, Precio3, Precio4, Precio5, Rup_P1, Rup_P2, "
                           "Rup_P3, Rup_P4, Rup_P5 FROM Mnlus WHERE Codigo = $1"),
            {codigo});
        QStringList shown;
        for (const QVariant &v : r.rows.empty() ? std::vector<QVariant>{} : r.rows.front())
            shown << (v.isNull() ? QStringLiteral("-") : QString::number(v.toDouble()));
        return shown.join(QLatin1Char(' '));
    };
    const QString none = QStringLiteral("- - - - -");

    // Updating: the items without breaks take the price as all five, new or already there;
    // ACEITE and BOLILLO keep their other prices and are named, in line order, before the
    // summary that counts both kinds.
    const QString onePrice = file("precios.csv", "Codigo;Descrip;Precio\r\n"
                                                 "762;REFRESCO;19,66\r\n"
                                                 "761;BOLILLO;4\r\n"
                                                 "750;JABON;20\r\n"
                                                 "800;NUEVO;129,90\r\n"
                                                 "760;ACEITE;47\r\n");
    const QString before = dump();
    ToolRun run = import({onePrice, QStringLiteral("--update"), QStringLiteral("--dry-run")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.startsWith(QStringLiteral(
        "precios.csv:3: item 761 has breaks: the file gives its Precio alone; Precio2 to Precio5 "
        "keep the store's prices\n"
        "precios.csv:6: item 760 has breaks: the file gives its Precio alone; Precio2 to Precio5 "
        "keep the store's prices\n"
        "lumbrio-db: 5 rows read, 1 to insert, 4 to update, 0 to delete in ")))
        << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral(
        " s; 3 items without breaks would have Precio as all five prices, 2 items with breaks "
        "would keep Precio2 to Precio5; dry run, nothing written")))
        << run.out.toStdString();
    EXPECT_EQ(dump(), before);

    run = import({onePrice, QStringLiteral("--update")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral(
        " s; 3 items without breaks have Precio as all five prices, 2 items with breaks keep "
        "Precio2 to Precio5 (")))
        << run.out.toStdString();
    EXPECT_EQ(prices(762), QStringLiteral("19.66 19.66 19.66 19.66 19.66 ") + none);
    EXPECT_EQ(prices(750), QStringLiteral("20 20 20 20 20 ") + none);
    EXPECT_EQ(prices(800), QStringLiteral("129.9 129.9 129.9 129.9 129.9 ") + none);
    EXPECT_EQ(prices(760), QStringLiteral("47 44 42.5 - - 5 11 23 - -"));
    EXPECT_EQ(prices(761), QStringLiteral("4 - - 3 - - - - 10 -"));
    EXPECT_EQ(prices(752), QStringLiteral("20 - - - - ") + none) << "not in the file";

    // The file's break columns count where it has them: BOLILLO's break 4 stays (the file has
    // no Rup_P4), ACEITE's three are gone, so it is an item of one price now.
    run = import({file("rupturas.csv", "Codigo;Descrip;Precio;Rup_P1;Rup_P2;Rup_P3\r\n"
                                       "760;ACEITE;48;;0;-1\r\n"
                                       "761;BOLILLO;4,5;;;\r\n"
                                       "801;BAGUETTE;12;6;;\r\n"),
                  QStringLiteral("--update")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.startsWith(QStringLiteral("rupturas.csv:3: item 761 has breaks")))
        << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral(
        " s; 1 item without breaks has Precio as all five prices, 1 item with breaks keeps "
        "Precio2 to Precio5 (")))
        << run.out.toStdString();
    EXPECT_EQ(prices(760), QStringLiteral("48 48 48 48 48 - 0 -1 - -"));
    EXPECT_EQ(prices(761), QStringLiteral("4.5 - - 3 - - - - 10 -"));
    // A new item whose one break is break 1: one tier, priced by Precio.
    EXPECT_EQ(prices(801), QStringLiteral("12 - - - - 6 - - - -"));

    // A file with more prices than Precio is taken as it is.
    run = import({file("dos.csv", "Codigo;Descrip;Precio;Precio2\r\n750;JABON;21;20\r\n"),
                  QStringLiteral("--update")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_FALSE(run.out.contains(QStringLiteral("Precio as all five"))) << run.out.toStdString();
    EXPECT_EQ(prices(750), QStringLiteral("21 20 20 20 20 ") + none);

    // Replacing: every row is new, and only the file's breaks count.
    run = import({file("todo.csv", "Codigo;Descrip;Precio;Rup_P1\r\n"
                                   "750;JABON;22;\r\n"
                                   "761;BOLILLO;5;10\r\n")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_FALSE(run.out.contains(QStringLiteral("has breaks"))) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(
        QStringLiteral(" s; 1 item without breaks has Precio as all five prices (")))
        << run.out.toStdString();
    EXPECT_EQ(prices(750), QStringLiteral("22 22 22 22 22 ") + none);
    EXPECT_EQ(prices(761), QStringLiteral("5 - - - - 10 - - - -"));
}

// A break's tier is priced by the price of its number: updating, a break whose price neither
// the file nor the store gives is refused, whether the file or the store gives the break; an
// item the store holds keeps the price it has there.
TEST_P(CatalogueTest, ABreakNeedsItsPrice)
{
    DbHandle &w = *m_store.writer;
    StoreItem priced = item(770, QStringLiteral("PRICED"), 20);
    priced.Precio[1] = 19.0;
    insertItem(w, priced);
    StoreItem broken = item(771, QStringLiteral("BROKEN"), 20);
    broken.Rup_P[2] = 12.0; // a break whose price another program left out
    insertItem(w, broken);

    const QString before = dump();
    ToolRun run = import({file("rupturas.csv", "Codigo;Descrip;Precio;Precio3;Rup_P1;Rup_P2\r\n"
                                               "750;JABON;18,5;17;3;9\r\n"
                                               "799;NUEVO;10;9;3;9\r\n"
                                               "770;PRICED;21;;3;9\r\n"
                                               "771;BROKEN;21;;;\r\n"),
                          QStringLiteral("--update")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              QStringLiteral(
                  "rupturas.csv:2: item 750: break Rup_P2 has no price: the file has no Precio2 "
                  "and the store holds none, and a terminal would show 0.00 for its tier\n"
                  "rupturas.csv:3: item 799: break Rup_P2 has no price: the file has no Precio2, "
                  "and a terminal would show 0.00 for its tier\n"
                  "rupturas.csv:5: item 771: the store's break Rup_P3 has no price: Precio3 is "
                  "empty, and a terminal would show 0.00 for its tier\n"));
    EXPECT_EQ(dump(), before);

    // The store's Precio2 prices PRICED's second tier.
    run = import({file("rupturas.csv", "Codigo;Descrip;Precio;Precio3;Rup_P1;Rup_P2\r\n"
                                       "770;PRICED;21;;3;9\r\n"),
                  QStringLiteral("--update")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(itemRow(770).at(1), QVariant(21.0));
    EXPECT_EQ(itemRow(770).at(2), QVariant(19.0));
}

// The items' contents: refused by the same rules and in the same words as the other files, the
// table added to a store made before contents were kept, the units as the store writes them,
// and an export of a store without the table refused in words.
TEST_P(CatalogueTest, ContentsFollowTheFieldRulesAndComeBackAsWritten)
{
    m_store.writer->exec(QStringLiteral("DROP TABLE Contenidos"));
    const QString items = file("items.csv", GoodItems);
    const auto importContents = [&](const QByteArray &contents) {
        return import({items, QStringLiteral("--update"), QStringLiteral("--contents"),
                       file("contents.csv", contents)});
    };
    struct Case
    {
        const char *name;
        QByteArray contents;
        const char *expected;
    };
    const Case cases[] = {
        {"no content", "Codigo,Cantidad,Unidad\n750,0,kg\n",
         "contents.csv:2: Cantidad '0': no pack's content: from 0.001 to 1000000 of its unit"},
        {"a negative content", "Codigo,Cantidad,Unidad\n750,-1,kg\n",
         "contents.csv:2: Cantidad '-1': no pack's content: from 0.001 to 1000000 of its unit"},
        // Contents no pack can have: a typing slip, never priced.
        {"a millionth of a gram", "Codigo,Cantidad,Unidad\n750,1,kg\n751,1e-12,kg\n",
         "contents.csv:3: Cantidad '1e-12': no pack's content: from 0.001 to 1000000 of its "
         "unit"},
        {"two million litres", "Codigo,Cantidad,Unidad\n750,2000000,l\n",
         "contents.csv:2: Cantidad '2000000': no pack's content: from 0.001 to 1000000 of its "
         "unit"},
        {"not a number", "Codigo,Cantidad,Unidad\n750,abc,kg\n",
         "contents.csv:2: Cantidad 'abc': not a number"},
        {"an unknown unit", "Codigo,Cantidad,Unidad\n750,1,oz\n",
         "contents.csv:2: Unidad 'oz': not a unit: kg, g, l, ml, m or pza"},
        {"no unit", "Codigo,Cantidad,Unidad\n750,1,\n", "contents.csv:2: Unidad '': empty"},
        {"no unit column", "Codigo,Cantidad\n750,1\n",
         "contents.csv:1: no column Unidad, which CONTENTS needs"},
        {"a code given twice", "Codigo,Cantidad,Unidad\n750,1,kg\n750,500,g\n",
         "contents.csv:3: Codigo '750': given twice, first on line 2"},
        {"not a code", "Codigo,Cantidad,Unidad\nX750,1,kg\n",
         "contents.csv:2: Codigo 'X750': not a whole number of at most 15 digits"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = importContents(c.contents);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.expected))) << run.err.toStdString();
        // Nothing written, the table not added either.
        EXPECT_FALSE(keepsContents(*m_store.writer));
    }

    // Units in any case of letters are written as the store writes them; the bounds of a
    // pack's content are contents.
    ToolRun run = importContents("Codigo,Cantidad,Unidad\n751,1.5,L\n750,500,g\n752,140,G\n"
                                 "753,0.001,kg\n754,1000000,g\n");
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(keepsContents(*m_store.writer));
    const QueryResult rows = m_store.writer->query(
        QStringLiteral("SELECT Codigo, Cantidad, Unidad FROM Contenidos ORDER BY Codigo"));
    ASSERT_EQ(rows.rows.size(), 5u);
    EXPECT_EQ(rows.rows[0][1], QVariant(500.0));
    EXPECT_EQ(rows.rows[1][2], QVariant(QStringLiteral("l")));
    EXPECT_EQ(rows.rows[2][2], QVariant(QStringLiteral("g")));

    const QString out = QDir(m_files.path()).filePath(QStringLiteral("out-contents.csv"));
    const QString outItems = QDir(m_files.path()).filePath(QStringLiteral("out-items.csv"));
    run = runTool(
        {QStringLiteral("export"), m_destination, outItems, QStringLiteral("--contents"), out});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    QFile exported(out);
    ASSERT_TRUE(exported.open(QIODevice::ReadOnly));
    EXPECT_EQ(exported.readAll().toStdString(),
              "Codigo,Cantidad,Unidad\r\n750,500,g\r\n751,1.5,l\r\n752,140,g\r\n"
              "753,0.001,kg\r\n754,1e+06,g\r\n");

    // The table refuses what the import refuses, whatever program writes to it.
    for (const double content : {1e-12, 0.0009, 1000001.0, 0.0}) {
        SCOPED_TRACE(content);
        EXPECT_ANY_THROW(m_store.writer->exec(
            QStringLiteral(
                "INSERT INTO Contenidos (Codigo, Cantidad, Unidad) VALUES (760, $1, 'kg')"),
            {content}));
    }

    m_store.writer->exec(QStringLiteral("DROP TABLE Contenidos"));
    run = runTool(
        {QStringLiteral("export"), m_destination, outItems, QStringLiteral("--contents"), out});
    EXPECT_NE(run.status, 0);
    EXPECT_TRUE(run.err.contains(QStringLiteral("no Contenidos table"))) << run.err.toStdString();
}

TEST_P(CatalogueTest, ExportThenImportLeavesEveryValueBitIdentical)
{
    ToolRun run = runTool({QStringLiteral("demo"), m_destination, QStringLiteral("--items"),
                           QStringLiteral("300"), QStringLiteral("--force")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    reopen();
    // Values whose decimal form is long, and extremes.
    m_store.writer->exec(QStringLiteral("UPDATE Mnlus SET Precio2 = $1, Rup_P1 = $2, Pct_ofer = "
                                        "$3 WHERE Codigo = 3000000000000"),
                         {0.1 + 0.2, 1e-300, 1.0 / 3});
    m_store.writer->exec(
        QStringLiteral("UPDATE Mnlus SET Precio = $1 WHERE Codigo = 3000000000001"),
        {9007199254740993.0});
    const QString original = dump();

    const auto files = [&](const char *suffix) {
        QStringList args;
        for (const char *role : {"", "--alternates", "--taxes", "--params", "--contents"}) {
            if (*role)
                args << QString::fromUtf8(role);
            args << QDir(m_files.path())
                        .filePath(QStringLiteral("%1%2.csv")
                                      .arg(QString::fromUtf8(*role ? role + 2 : "items"),
                                           QLatin1String(suffix)));
        }
        return args;
    };
    run = runTool(QStringList{QStringLiteral("export"), m_destination} + files("1"));
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    // 36 demo items and 300 generated ones, 5 alternates, 4 taxes, 1 setting, 34 contents.
    EXPECT_TRUE(run.out.startsWith(QStringLiteral("lumbrio-db: 380 rows exported")))
        << run.out.toStdString();

    run = runTool({QStringLiteral("init"), m_destination, QStringLiteral("--force")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    reopen();
    run = import(files("1"));
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.startsWith(QStringLiteral("lumbrio-db: 380 rows read, 380 inserted")))
        << run.out.toStdString();
    EXPECT_EQ(dump(), original);

    run = runTool(QStringList{QStringLiteral("export"), m_destination} + files("2"));
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    const QStringList first = files("1");
    const QStringList second = files("2");
    for (qsizetype i = 0; i < first.size(); ++i) {
        if (first[i].startsWith(QLatin1String("--")))
            continue;
        QFile a(first[i]), b(second[i]);
        ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        EXPECT_EQ(a.readAll(), b.readAll()) << first[i].toStdString();
    }
    QFile items(first[0]);
    ASSERT_TRUE(items.open(QIODevice::ReadOnly));
    const QByteArray text = items.readAll();
    EXPECT_TRUE(text.startsWith("Codigo,Descrip,Precio,Precio2,Precio3,Precio4,Precio5,Rup_P1,"
                                "Rup_P2,Rup_P3,Rup_P4,Rup_P5,Imps_Act,Ban_imps,Tiene_Ofer,"
                                "Fec_ini_ofer,Fec_fin_ofer,Pct_ofer\r\n"));
    EXPECT_TRUE(text.contains("\r\n3000000000000,ARTÍCULO GENÉRICO 1,5,0.30000000000000004,4.5,,,"
                              "1e-300,11,23,,,4,0,0,,,0.3333333333333333\r\n"));
}

// An import that commits while an export runs is in none of the export's files, or the files
// would pair items of one catalogue with the taxes of another.
TEST_P(CatalogueTest, AnExportIsOneSnapshotWhileAnImportCommits)
{
    const QString items = QDir(m_files.path()).filePath(QStringLiteral("x-items.csv"));
    const QString alternates = QDir(m_files.path()).filePath(QStringLiteral("x-alt.csv"));
    const QString taxes = QDir(m_files.path()).filePath(QStringLiteral("x-taxes.csv"));
    const QStringList change{file("new.csv", "Codigo,Descrip,Precio\n750,JABON,99\n"),
                             QStringLiteral("--update"),
                             QStringLiteral("--taxes"),
                             file("taxes.csv", "Num,PCT\n1,8\n2,26.5\n"),
                             QStringLiteral("--alternates"),
                             file("alt.csv", "Clave,Codigo,Mult\nXYZ,751,3\n")};
    const auto read = [](const QString &path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("unreadable");
    };

    OpenParams params = parseStoreDestination(m_destination);
    params.mustExist = true;
    DbHandle store(params);
    store.open();
    int imports = 0;
    const std::size_t rows =
        exportCatalogue(store, CatalogueFiles{items, alternates, taxes, {}, {}},
                        [&](const char *, std::size_t, double) {
                            if (imports++ == 0) {
                                // After the items' first page, before the
                                // other files are read.
                                const ToolRun run = import(change);
                                ASSERT_EQ(run.status, 0) << run.err.toStdString();
                            }
                        });
    EXPECT_EQ(rows, 3u + 1u + 1u);
    EXPECT_TRUE(read(items).contains("\r\n750,JABON,18.5,")) << read(items).toStdString();
    EXPECT_EQ(read(alternates), QByteArray("Clave,Codigo,Mult\r\nABC,750,2\r\n"));
    EXPECT_EQ(read(taxes), QByteArray("Num,PCT\r\n1,16\r\n"));

    // The import did commit: the next export has it, in every file.
    exportCatalogue(store, CatalogueFiles{items, alternates, taxes, {}, {}});
    EXPECT_TRUE(read(items).contains("\r\n750,JABON,99,")) << read(items).toStdString();
    EXPECT_EQ(read(alternates), QByteArray("Clave,Codigo,Mult\r\nABC,750,2\r\nXYZ,751,3\r\n"));
    EXPECT_EQ(read(taxes), QByteArray("Num,PCT\r\n1,8\r\n2,26.5\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, CatalogueTest, ::testing::Values(Backend::Sqlite), backendName);
INSTANTIATE_TEST_SUITE_P(Postgres, CatalogueTest, ::testing::Values(Backend::Postgres),
                         backendName);

TEST(CatalogueTool, BadArgumentsAreUsageErrors)
{
    QTemporaryDir dir;
    const QString store = dir.filePath(QStringLiteral("store.db"));
    const QString items = dir.filePath(QStringLiteral("items.csv"));
    QFile f(items);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("Codigo,Descrip,Precio\n1,A,1\n");
    f.close();
    struct Case
    {
        QStringList args;
        const char *message;
    };
    const Case cases[] = {
        {{QStringLiteral("import"), store}, "no items' file given"},
        {{QStringLiteral("import")}, "no destination given"},
        {{QStringLiteral("import"), store, dir.filePath(QStringLiteral("none.csv"))},
         "cannot read"},
        {{QStringLiteral("import"), store, items, QStringLiteral("--encoding"),
          QStringLiteral("klingon")},
         "unknown encoding 'klingon'"},
        {{QStringLiteral("import"), store, items, QStringLiteral("--encoding"),
          QStringLiteral("Shift_JIS")},
         "unknown encoding 'Shift_JIS'"},
        {{QStringLiteral("import"), store, items, QStringLiteral("--taxes")}, "--taxes needs"},
        {{QStringLiteral("import"), store, items, QStringLiteral("--replace")}, "unexpected"},
        {{QStringLiteral("import"), store, items, items}, "unexpected"},
        {{QStringLiteral("export"), store, items, QStringLiteral("--update")}, "unexpected"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const ToolRun run = runTool(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.message))) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QStringLiteral("usage:"))) << run.err.toStdString();
    }
    // An import needs a store made by init; none is created.
    const ToolRun run = runTool({QStringLiteral("import"), store, items});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("not found"))) << run.err.toStdString();
    EXPECT_FALSE(QFile::exists(store));
}

TEST(CatalogueTool, TheSampleFilesImportAndServe)
{
    QTemporaryDir dir;
    const QString store = dir.filePath(QStringLiteral("Srv_Drel.db"));
    const QDir samples(QStringLiteral(LUMBRIO_SOURCE_DIR "/docs/catalogo"));
    ASSERT_EQ(runTool({QStringLiteral("init"), store}).status, 0);
    const ToolRun run =
        runTool({QStringLiteral("import"), store, samples.filePath(QStringLiteral("articulos.csv")),
                 QStringLiteral("--alternates"), samples.filePath(QStringLiteral("alternos.csv")),
                 QStringLiteral("--taxes"), samples.filePath(QStringLiteral("impuestos.csv")),
                 QStringLiteral("--params"), samples.filePath(QStringLiteral("parametros.csv")),
                 QStringLiteral("--contents"), samples.filePath(QStringLiteral("contenidos.csv"))});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    // 9 items, 2 alternate codes, 3 taxes, 1 setting and 6 contents.
    EXPECT_TRUE(run.out.startsWith(QStringLiteral("lumbrio-db: 21 rows read, 21 inserted")))
        << run.out.toStdString();

    TDrelConnection conn;
    conn.Settings = DrelSettings{QStringLiteral("Srv_Drel.db"), {}, {}, {}, dir.path()};
    conn.SetConnected(true);
    const DatosConexion datos = PreparaDatos(conn);
    EXPECT_EQ(datos.TasasImpuesto, (TTasasImpuesto{0.08, 0.265, 0.16}));
    Lookup pack = Lookup::scanned(QStringLiteral("17501064191012"));
    ASSERT_EQ(pack.run(*datos.DataSrv).result, 1);
    EXPECT_EQ(pack.Descrip, QStringLiteral("CERVEZA CLARA LATA 355 ML"));
    EXPECT_EQ(pack.Mult, 24);
    EXPECT_EQ(pack.Imps_Act, 6);
    Lookup pina = Lookup::scanned(QStringLiteral("7501008042966"));
    ASSERT_EQ(pina.run(*datos.DataSrv).result, 1);
    EXPECT_EQ(pina.Descrip, QString::fromUtf8("PIÑA EN ALMÍBAR; LATA 800 G"));
    EXPECT_EQ(pina.Precio, 38.5);
}

// lumbrio-db as a person runs it, its two streams in one file or terminal: the problems come
// first, in line order, and the summary last; on a machine whose locale is Spanish, what the
// system and libpq say comes in English, as the rest of each message.
TEST(CatalogueTool, MessagesComeInOrderAndInOneLanguage)
{
    QTemporaryDir dir;
    const QString store = dir.filePath(QStringLiteral("store.db"));
    ASSERT_EQ(runTool({QStringLiteral("init"), store}).status, 0);
    const QString items = dir.filePath(QStringLiteral("items.csv"));
    QFile f(items);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("Codigo,Descrip,Precio\n1,A,1\n2,B,-2\n1,C,3\n4,D,\"12,50\"\n");
    f.close();
    const auto run = [](const QStringList &args, const QProcessEnvironment &environment) {
        QProcess tool;
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.setProcessEnvironment(environment);
        tool.start(QStringLiteral(LUMBRIO_DB), args);
        EXPECT_TRUE(tool.waitForFinished(60000));
        EXPECT_EQ(tool.exitCode(), 1);
        return QString::fromUtf8(tool.readAll());
    };

    const QString printed =
        run({QStringLiteral("import"), store, items}, QProcessEnvironment::systemEnvironment());
    const QRegularExpression expected(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(
            QStringLiteral("items.csv:3: Precio '-2': a negative price\n"
                           "items.csv:4: Codigo '1': given twice, first on line 2\n"
                           "items.csv:5: Precio '12,50': the comma is not this file's decimal "
                           "separator; write 12.50\n"
                           "lumbrio-db: 4 rows read, 3 to insert, 0 to update, 0 to delete in ")) +
        QStringLiteral("[0-9.]+") +
        QRegularExpression::escape(
            QStringLiteral(" s; 3 problems, nothing written to %1\n").arg(store))));
    EXPECT_TRUE(expected.match(printed).hasMatch()) << printed.toStdString();

    // A Spanish locale, made for the test; libpq has Spanish words for a refused connection.
    const QString locales = dir.filePath(QStringLiteral("locales"));
    ASSERT_TRUE(QDir().mkpath(locales));
    QProcess localedef;
    localedef.start(QStringLiteral("localedef"),
                    {QStringLiteral("-i"), QStringLiteral("es_ES"), QStringLiteral("-f"),
                     QStringLiteral("UTF-8"), locales + QStringLiteral("/es_ES.UTF-8")});
    ASSERT_TRUE(localedef.waitForFinished(60000) &&
                QDir(locales).exists(QStringLiteral("es_ES.UTF-8")))
        << "localedef (Debian's locales package) could not make es_ES.UTF-8";
    if (QDir(QStringLiteral("/usr/share/locale/es/LC_MESSAGES"))
            .entryList({QStringLiteral("libpq5-*.mo")})
            .isEmpty())
        GTEST_SKIP() << "libpq has no Spanish messages here: nothing could mix";
    QProcessEnvironment spanish = QProcessEnvironment::systemEnvironment();
    spanish.insert(QStringLiteral("LOCPATH"), locales);
    spanish.insert(QStringLiteral("LC_ALL"), QStringLiteral("es_ES.UTF-8"));
    spanish.insert(QStringLiteral("LANGUAGE"), QStringLiteral("es"));
    const QString refused =
        run({QStringLiteral("import"), QStringLiteral("postgresql://caja@127.0.0.1:1/drel"), items},
            spanish);
    EXPECT_TRUE(refused.startsWith(QStringLiteral(
        "lumbrio-db: Couldn't open PostgreSQL database 'drel' on '127.0.0.1': connection to "
        "server at \"127.0.0.1\", port 1 failed: Connection refused\n")))
        << refused.toStdString();
    for (const QChar c : refused)
        ASSERT_LT(c.unicode(), 0x80) << "a word of another language: " << refused.toStdString();
}

TEST(CatalogueTool, AnOlderStoreFileIsSwitchedToWalSoThatTheServerNeverWaits)
{
    QTemporaryDir dir;
    const QString store = dir.filePath(QStringLiteral("store.db"));
    {
        auto writer = createStore(parseStoreDestination(store), false);
        writer->exec(QStringLiteral("PRAGMA journal_mode = DELETE"));
    }
    const QString items = dir.filePath(QStringLiteral("items.csv"));
    QFile f(items);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("Codigo,Descrip,Precio\n1,A,1\n");
    f.close();
    ToolRun run = runTool({QStringLiteral("import"), store, items});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(
        run.out.startsWith(QStringLiteral("lumbrio-db: %1 switched to WAL mode\n").arg(store)))
        << run.out.toStdString();
    run = runTool({QStringLiteral("import"), store, items});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_FALSE(run.out.contains(QStringLiteral("WAL"))) << run.out.toStdString();
    OpenParams params = parseStoreDestination(store);
    DbHandle reader(params);
    reader.open();
    EXPECT_EQ(reader.query(QStringLiteral("PRAGMA journal_mode")).rows.at(0).at(0),
              QVariant(QStringLiteral("wal")));
}

TEST(CatalogueTool, PasswordsNeverAppear)
{
    const struct
    {
        const char *destination;
        const char *shown;
    } masks[] = {
        {"postgresql://caja:s3cr3t@db.tienda:5432/drel",
         "postgresql://caja:***@db.tienda:5432/drel"},
        {"postgres://caja:@db/drel", "postgres://caja:***@db/drel"},
        {"postgresql://caja@db/drel?password=s3cr3t&sslmode=require",
         "postgresql://caja@db/drel?password=***&sslmode=require"},
        {"postgresql://db/drel", "postgresql://db/drel"},
        {"/var/lib/lumbrio/Srv_Drel.db", "/var/lib/lumbrio/Srv_Drel.db"},
    };
    for (const auto &m : masks)
        EXPECT_EQ(withoutPasswords(QString::fromUtf8(m.destination)), QString::fromUtf8(m.shown));

    QTemporaryDir dir;
    const QString items = dir.filePath(QStringLiteral("items.csv"));
    QFile f(items);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("Codigo,Descrip,Precio\n1,A,1\n");
    f.close();
    for (const QStringList &args :
         {QStringList{QStringLiteral("import"),
                      QStringLiteral("postgresql://caja:s3cr3t@127.0.0.1:1/drel"), items},
          QStringList{QStringLiteral("import"),
                      QStringLiteral("postgresql://caja:s3cr3t@[bad/drel"), items},
          QStringList{QStringLiteral("export"),
                      QStringLiteral("postgresql://caja:s3cr3t@127.0.0.1:1/drel"), items},
          QStringList{QStringLiteral("init"),
                      QStringLiteral("postgresql://caja:s3cr3t@[bad/drel")}}) {
        SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_FALSE(run.out.contains(QStringLiteral("s3cr3t")) ||
                     run.err.contains(QStringLiteral("s3cr3t")))
            << run.err.toStdString();
    }
    const ToolRun bad = runTool(
        {QStringLiteral("import"), QStringLiteral("postgresql://caja:s3cr3t@[bad/drel"), items});
    EXPECT_TRUE(bad.err.contains(QStringLiteral("postgresql://caja:***@[bad/drel")))
        << bad.err.toStdString();
}

} // namespace
} // namespace lumbrio::test
