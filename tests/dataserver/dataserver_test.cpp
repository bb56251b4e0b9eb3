// The data-server link against a real store, one suite run on SQLite and on PostgreSQL.
#include <cmath>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dataserver/datasrv.h"
#include "dataserver/drelconnection.h"
#include "dataserver/textscan.h"
#include "pricing/articulo.h"
#include "pricing/tiers.h"
#include "tests/support/storefixture.h"

namespace lumbrio::test {
namespace {

class DataServerTest : public ::testing::TestWithParam<Backend>
{
protected:
    void SetUp() override
    {
        if (!store.create())
            GTEST_SKIP() << "store not available";
        store.configure(conn);
    }

    /// Connects and creates the DataSrv handle.
    IData_Srv_Drel &server()
    {
        if (!conn.Connected())
            conn.SetConnected(true);
        if (!dataSrv)
            dataSrv = conn.CreateDataSrv();
        return *dataSrv;
    }

    void setSetting13(const QVariant &value)
    {
        store.writer->exec(QStringLiteral("DELETE FROM Parametros"));
        if (value.isValid())
            insertSetting(*store.writer, 13, value);
    }

    StoreFixture store{GetParam()};
    TDrelConnection conn;
    std::unique_ptr<IData_Srv_Drel> dataSrv;
};

// ---- setting 13 and the tax table -----------------------------------------------------------

struct SettingCase
{
    QVariant valor; // invalid: no row 13
    bool netas;
};

TEST_P(DataServerTest, Setting13GivesNetPricesFromBitOneOfItsTruncatedValue)
{
    const std::vector<SettingCase> cases = {
        {2.0, true},         {3.0, true},
        {6.0, true},         {2.9, true},
        {0.0, false},        {1.0, false},
        {4.0, false},        {5.0, false},
        {1.9, false},        {-1.0, true},
        {-2.0, true},        {-3.0, false},
        {-4.0, false},       {QVariant(QMetaType::fromType<double>()), false},
        {QVariant(), false},
    };
    insertTax(*store.writer, 1, 16.0);
    for (const SettingCase &c : cases) {
        SCOPED_TRACE(c.valor.isValid() ? c.valor.toString().toStdString() : "no row");
        setSetting13(c.valor);
        conn.SetConnected(true);
        const DatosConexion datos = PreparaDatos(conn);
        EXPECT_EQ(datos.PreciosNetos, c.netas);
        ASSERT_NE(datos.DataSrv, nullptr);
        EXPECT_EQ(datos.TasasImpuesto[0], c.netas ? 0.0 : 0.16);
        conn.SetConnected(false);
    }
}

TEST_P(DataServerTest, NetPricesSendNoTaxQuery)
{
    // Without the tax table the tax query would fail: net prices must not ask for it.
    setSetting13(2.0);
    store.writer->exec(QStringLiteral("DROP TABLE Impuestos"));
    conn.SetConnected(true);
    const DatosConexion datos = PreparaDatos(conn);
    EXPECT_TRUE(datos.PreciosNetos);
    EXPECT_EQ(datos.TasasImpuesto, TTasasImpuesto{});

    setSetting13(0.0);
    EXPECT_THROW(PreparaDatos(conn), DataServerError);
}

TEST_P(DataServerTest, Setting13OutOfRangeFailsTheStart)
{
    setSetting13(1e300);
    conn.SetConnected(true);
    EXPECT_THROW(PreparaDatos(conn), DataServerError);
}

struct TaxCase
{
    const char *name;
    std::vector<QVariant> percents; // in tax-number order
    TTasasImpuesto rates;
};

TEST_P(DataServerTest, TaxTableFillsTheNineRatesAndNoMore)
{
    const QVariant null(QMetaType::fromType<double>());
    const std::vector<TaxCase> cases = {
        {"empty", {}, {}},
        {"two rows", {16.0, 8.0}, {0.16, 0.08}},
        {"nine rows",
         {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 26.5},
         {0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0.08, 0.265}},
        {"twelve rows",
         {16.0, 8.0, 3.0, 4.0, 5.0, 6.0, 7.0, 9.0, 160.0, 50.0, 60.0, 70.0},
         {0.16, 0.08, 0.03, 0.04, 0.05, 0.06, 0.07, 0.09, 1.6}},
        {"a null rate", {16.0, null, 8.0}, {0.16, 0.0, 0.08}},
    };
    setSetting13(0.0);
    for (const TaxCase &c : cases) {
        SCOPED_TRACE(c.name);
        store.writer->exec(QStringLiteral("DELETE FROM Impuestos"));
        // Inserted from the last tax number down: the rates follow the tax number, not the
        // order in which the rows were stored.
        for (int i = static_cast<int>(c.percents.size()); i >= 1; --i)
            insertTax(*store.writer, i, c.percents[static_cast<std::size_t>(i - 1)]);
        conn.SetConnected(true);
        const DatosConexion datos = PreparaDatos(conn);
        EXPECT_FALSE(datos.PreciosNetos);
        EXPECT_EQ(datos.TasasImpuesto, c.rates);
        conn.SetConnected(false);
    }
}

// ---- BuscaPrecios ---------------------------------------------------------------------------

TEST_P(DataServerTest, FoundItemReturnsItsRow)
{
    StoreItem row = item(7501058617026, QStringLiteral("JABÓN DE TOCADOR ñ"), 24.9);
    row.Ban_imps = 200; // the eight flag bits, top bit set
    row.Imps_Act = 5;
    row.Pct_ofer = 0.25;
    insertItem(*store.writer, row);

    Lookup l = Lookup::scanned(QStringLiteral("7501058617026"));
    l.run(server());
    EXPECT_EQ(l.result, 1);
    EXPECT_EQ(l.Codigo, 7501058617026.0);
    EXPECT_EQ(l.Descrip, QStringLiteral("JABÓN DE TOCADOR ñ"));
    EXPECT_EQ(l.Precio, 24.9);
    EXPECT_EQ(static_cast<std::uint8_t>(l.Ban_imps), 200);
    EXPECT_EQ(l.Imps_Act, 5);
    EXPECT_EQ(l.Pct_ofer, 0.25);
    EXPECT_EQ(l.Mult, 1.0);
    EXPECT_EQ(l.Tiene_Ofer, 0);
    EXPECT_EQ(l.Fec_ini_ofer, 0.0);
    EXPECT_EQ(l.Fec_fin_ofer, 0.0);
}

TEST_P(DataServerTest, EmptyDescriptionAndNullPriceReadAsEmptyAndZero)
{
    StoreItem row = item(42, QString(), 0);
    row.Precio[0] = QVariant();
    insertItem(*store.writer, row);
    Lookup l = Lookup::scanned(QStringLiteral("42"));
    l.run(server());
    EXPECT_EQ(l.result, 1);
    EXPECT_EQ(l.Descrip, QString());
    EXPECT_EQ(l.Precio, 0.0);
}

TEST_P(DataServerTest, UnknownCodesFindNothing)
{
    insertItem(*store.writer, item(1001, QStringLiteral("ITEM"), 10));
    insertAlternate(*store.writer, QStringLiteral("DANGLING"), 999999, 6);
    for (const char *scanned :
         {"1002", "ABC123", "", "10.5", "1001.5", "1e300", "-1001", "DANGLING"}) {
        SCOPED_TRACE(scanned);
        EXPECT_EQ(Lookup::scanned(QString::fromUtf8(scanned)).run(server()).result, 0);
    }
}

// Item codes are shown with at most 15 significant digits, so a stored code of 16 digits could
// stand for its rounded neighbour: the look-up fails instead, by the item's own code and
// through an alternate code alike.
TEST_P(DataServerTest, ItemCodeBeyondFifteenDigitsFailsTheLookup)
{
    insertItem(*store.writer, item(999999999999999, QStringLiteral("QUINCE"), 1));
    insertItem(*store.writer, item(1234567890123456, QStringLiteral("DIECISEIS"), 5));
    insertAlternate(*store.writer, QStringLiteral("LARGO"), 1234567890123456, 1);

    Lookup fifteen = Lookup::scanned(QStringLiteral("999999999999999"));
    fifteen.run(server());
    EXPECT_EQ(fifteen.result, 1);
    EXPECT_EQ(fifteen.Codigo, 999999999999999.0);
    for (const char *scanned : {"1234567890123456", "LARGO"}) {
        SCOPED_TRACE(scanned);
        Lookup l = Lookup::scanned(QString::fromUtf8(scanned));
        EXPECT_THROW(l.run(server()), DataServerError);
    }
}

// The answer carries the item's price row: the five prices and breaks, a null one as 0, with
// the multiplier of the code that was scanned.
TEST_P(DataServerTest, AnswerCarriesThePriceRow)
{
    StoreItem row = item(7501071301476, QStringLiteral("ACEITE"), 10);
    row.Precio[1] = 9.5;
    row.Precio[2] = 9.0;
    row.Precio[4] = QVariant();
    row.Rup_P[0] = 5.0;
    row.Rup_P[1] = 11.0;
    row.Rup_P[2] = 23.5;
    row.Rup_P[3] = QVariant();
    insertItem(*store.writer, row);
    insertAlternate(*store.writer, QStringLiteral("CAJA-12"), 7501071301476, 12);

    for (const char *scanned : {"7501071301476", "CAJA-12"}) {
        SCOPED_TRACE(scanned);
        Lookup l = Lookup::scanned(QString::fromUtf8(scanned));
        ASSERT_EQ(l.run(server()).result, 1);
        const std::array<double, 5> precios{10, 9.5, 9, 0, 0};
        const std::array<double, 5> rupturas{5, 11, 23.5, 0, 0};
        EXPECT_EQ(l.articulo.Precio, precios);
        EXPECT_EQ(l.articulo.Rup_P, rupturas);
        EXPECT_EQ(l.Mult, std::string(scanned) == "CAJA-12" ? 12.0 : 1.0);
        TRupturas tiers{};
        EXPECT_EQ(CalculaRupturas(FilaPrecios(l.articulo), tiers, l.Mult), 3);
    }
}

// Codes asked together are answered each on its own: a row that cannot be priced fails its
// code and no other.
TEST_P(DataServerTest, RowsThatCannotBePricedFailTheirCodeAlone)
{
    insertItem(*store.writer, item(1, QStringLiteral("BUENO"), 10));
    StoreItem flags = item(2, QStringLiteral("BAN_IMPS 256"), 10);
    flags.Ban_imps = 256;
    insertItem(*store.writer, flags);
    StoreItem mask = item(3, QStringLiteral("IMPS_ACT 40000"), 10);
    mask.Imps_Act = 40000;
    insertItem(*store.writer, mask);
    insertItem(*store.writer, item(1234567890123456, QStringLiteral("16 DIGITOS"), 10));
    struct Case
    {
        const char *scanned;
        TRespuestaArticulo::Estado estado;
        const char *error; // part of the reason
    };
    std::vector<Case> cases = {
        {"1", TRespuestaArticulo::Estado::Encontrado, ""},
        {"2", TRespuestaArticulo::Estado::Fallo, "Mnlus.Ban_imps"},
        {"3", TRespuestaArticulo::Estado::Fallo, "Mnlus.Imps_Act"},
        {"1234567890123456", TRespuestaArticulo::Estado::Fallo, "Mnlus.Codigo"},
        {"4", TRespuestaArticulo::Estado::NoEncontrado, ""},
    };
    if (GetParam() == Backend::Sqlite) {
        // A file store takes any text in any column; the server reads what it finds.
        insertItem(*store.writer, item(5, QStringLiteral("PRECIO2 TEXTO"), 10));
        store.writer->exec(QStringLiteral("UPDATE Mnlus SET Precio2 = 'diez' WHERE Codigo = 5"));
        StoreItem date = item(6, QStringLiteral("FECHA"), 10);
        date.Tiene_Ofer = 1;
        date.Fec_ini_ofer = QStringLiteral("2024-02-30 10:00:00");
        date.Fec_fin_ofer = QStringLiteral("2024-03-30 10:00:00");
        insertItem(*store.writer, date);
        cases.push_back({"5", TRespuestaArticulo::Estado::Fallo, "Mnlus.Precio2"});
        cases.push_back({"6", TRespuestaArticulo::Estado::Fallo, "Mnlus.Fec_ini_ofer"});
    }
    std::vector<ScannedCode> consultas;
    for (const Case &c : cases)
        consultas.push_back(Lookup::scanned(QString::fromUtf8(c.scanned)).consulta);
    const std::vector<TRespuestaArticulo> answers = server().BuscaPrecios(consultas).articulos;
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].scanned);
        EXPECT_EQ(answers[i].estado, cases[i].estado);
        EXPECT_NE(answers[i].error.find(cases[i].error), std::string::npos) << answers[i].error;
    }
    EXPECT_EQ(answers[0].articulo.Descrip, "BUENO");
}

TEST_P(DataServerTest, AlternateCodesGiveTheirItemAndMultiplier)
{
    insertItem(*store.writer, item(7501064191015, QStringLiteral("CERVEZA CLARA"), 22.5));
    insertItem(*store.writer, item(2000000000015, QStringLiteral("BOLILLO"), 3.5));
    insertAlternate(*store.writer, QStringLiteral("17501064191012"), 7501064191015, 24);
    insertAlternate(*store.writer, QStringLiteral("BOL-1"), 2000000000015, 1);
    insertAlternate(*store.writer, QStringLiteral("O'HARA; --"), 2000000000015, 2.5);
    // A code that is an alternate key wins over an item of the same number.
    insertItem(*store.writer, item(17501064191012, QStringLiteral("NOT THIS"), 1));

    struct Case
    {
        const char *scanned;
        double codigo;
        double mult;
    };
    for (const Case &c :
         {Case{"17501064191012", 7501064191015, 24}, Case{"BOL-1", 2000000000015, 1},
          Case{"O'HARA; --", 2000000000015, 2.5}, Case{"7501064191015", 7501064191015, 1}}) {
        SCOPED_TRACE(c.scanned);
        Lookup l = Lookup::scanned(QString::fromUtf8(c.scanned));
        l.run(server());
        EXPECT_EQ(l.result, 1);
        EXPECT_EQ(l.Codigo, c.codigo);
        EXPECT_EQ(l.Mult, c.mult);
    }
}

TEST_P(DataServerTest, HostileCodesFindNothingAndHarmNothing)
{
    insertItem(*store.writer, item(1001, QStringLiteral("ITEM"), 10));
    for (const char *scanned :
         {"1' OR '1'='1", "1; DROP TABLE Mnlus", "'; DELETE FROM Mnlus; --", "\\'", "%", "_",
          "1001 OR 1=1", "\"Mnlus\"", "' UNION SELECT 1,2,3 --"}) {
        SCOPED_TRACE(scanned);
        Lookup l = Lookup::scanned(QString::fromUtf8(scanned));
        l.run(server());
        EXPECT_EQ(l.result, 0);
    }
    Lookup l = Lookup::scanned(QStringLiteral("1001"));
    EXPECT_EQ(l.run(server()).result, 1);
}

struct OfferCase
{
    const char *name;
    int flag;
    QDateTime now;
    std::int8_t tieneOfer;
};

TEST_P(DataServerTest, OfferCountsOnlyInsideItsWindow)
{
    StoreItem row = item(5, QStringLiteral("LECHE"), 28.5);
    row.Tiene_Ofer = 1;
    row.Pct_ofer = 0.1;
    row.Fec_ini_ofer = QStringLiteral("2024-06-01 08:05:00");
    row.Fec_fin_ofer = QStringLiteral("2024-06-30 23:59:00");
    insertItem(*store.writer, row);
    StoreItem flagTwo = row;
    flagTwo.Codigo = 6;
    flagTwo.Tiene_Ofer = 2;
    insertItem(*store.writer, flagTwo);
    StoreItem noDates = item(7, QStringLiteral("SIN FECHAS"), 1);
    noDates.Tiene_Ofer = 1;
    noDates.Pct_ofer = 0.5;
    insertItem(*store.writer, noDates);

    const auto at = [](int d, int h, int m, int s) {
        return QDateTime(QDate(2024, 6, d), QTime(h, m, s));
    };
    const std::vector<OfferCase> cases = {
        {"before the start", 1, at(1, 8, 4, 59), 0}, {"at the start", 1, at(1, 8, 5, 0), 1},
        {"inside", 1, at(15, 12, 0, 0), 1},          {"at the end", 1, at(30, 23, 59, 0), 1},
        {"after the end", 1, at(30, 23, 59, 1), 0},  {"flag 2 inside", 2, at(15, 12, 0, 0), 0},
    };
    for (const OfferCase &c : cases) {
        SCOPED_TRACE(c.name);
        conn.Clock = [now = c.now] { return now; };
        dataSrv.reset();
        Lookup l = Lookup::scanned(QString::number(c.flag == 1 ? 5 : 6));
        l.run(server());
        ASSERT_EQ(l.result, 1);
        EXPECT_EQ(l.Tiene_Ofer, c.tieneOfer);
        // 1 June 2024 is day 45444 of the OLE Automation calendar; 08:05 is 485 minutes.
        EXPECT_DOUBLE_EQ(l.Fec_ini_ofer, 45444 + 485.0 / 1440);
        EXPECT_DOUBLE_EQ(l.Fec_fin_ofer, 45473 + 1439.0 / 1440);
        EXPECT_EQ(l.Pct_ofer, 0.1);
    }
    Lookup l = Lookup::scanned(QStringLiteral("7"));
    l.run(server());
    EXPECT_EQ(l.Tiene_Ofer, 0);
    EXPECT_EQ(l.Fec_ini_ofer, 0.0);
}

// Setting 13 is read by its own row: another setting's value does not count, and without row 13
// prices are taxed.
TEST_P(DataServerTest, Setting13IsReadByItsOwnRowAndReadsZeroWithoutIt)
{
    insertTax(*store.writer, 1, 16.0);
    insertSetting(*store.writer, 7, 2.0); // bit 1 set, on another row
    EXPECT_EQ(server().LeeDatosTienda(), (TDatosTienda{false, {0.16}}));
    insertSetting(*store.writer, 13, 2.0);
    EXPECT_EQ(server().LeeDatosTienda(), (TDatosTienda{true, {}}));
}

// ---- the price row of a look-up ---------------------------------------------------------------

TEST_P(DataServerTest, PriceRowFeedsTheTiers)
{
    StoreItem row = item(7501071301476, QStringLiteral("ACEITE"), 10);
    row.Precio[1] = 9.5;
    row.Precio[2] = 9.0;
    row.Rup_P[0] = 5.0;
    row.Rup_P[1] = 11.0;
    row.Rup_P[2] = 23.0;
    row.Rup_P[3] = QVariant(); // null reads 0
    insertItem(*store.writer, row);

    Lookup l = Lookup::scanned(QStringLiteral("7501071301476"));
    ASSERT_EQ(l.run(server()).result, 1);
    const FilaPrecios fila(l.articulo);
    EXPECT_EQ(fila.number("Rup_P4"), 0.0);
    EXPECT_EQ(fila.number("Rup_P2"), 11.0);
    TRupturas tiers{};
    ASSERT_EQ(CalculaRupturas(fila, tiers, l.Mult), 3);
    EXPECT_EQ(tiers[0].Cantidad, 0.0);
    EXPECT_EQ(tiers[0].Precio, 10.0);
    EXPECT_EQ(tiers[1].Cantidad, 6.0);
    EXPECT_EQ(tiers[1].Precio, 57.0);
    EXPECT_EQ(tiers[2].Cantidad, 12.0);
    EXPECT_EQ(tiers[2].Precio, 108.0);
    try {
        fila.number("Descrip");
        ADD_FAILURE() << "a column outside the price row was read";
    } catch (const MissingColumn &e) {
        EXPECT_EQ(e.column(), "Descrip");
    }
}

// Only the code itself finds its item: the same number in another form, a fraction or 0 find
// nothing, and nothing found reads no price.
TEST_P(DataServerTest, OnlyTheCodeItselfFindsItsItem)
{
    insertItem(*store.writer, item(1234567890123, QStringLiteral("TRECE"), 1));
    for (const char *code : {"1234567890123", "1.23456789012346E15", "12.5", "0"}) {
        SCOPED_TRACE(code);
        Lookup l = Lookup::scanned(QString::fromUtf8(code));
        const bool found = std::string(code) == "1234567890123";
        EXPECT_EQ(l.run(server()).result, found ? 1 : 0);
        EXPECT_EQ(l.Precio, found ? 1.0 : 0.0);
    }
}

// Each code finds its own row, asked in turn and asked together; a look-up on a store whose
// item table is gone fails, and is no lost connection.
TEST_P(DataServerTest, EachCodeFindsItsOwnRowInTurnAndTogether)
{
    insertItem(*store.writer, item(750, QStringLiteral("UNO"), 1.5));
    insertItem(*store.writer, item(7501071301476, QStringLiteral("DOS"), 2.5));
    const struct
    {
        const char *code;
        double precio; // 0: no row
    } cases[] = {{"750", 1.5}, {"7501071301476", 2.5}, {"751", 0},
                 {"750", 1.5}, {"000750", 1.5},        {"7501071301476", 2.5}};
    std::vector<ScannedCode> together;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        Lookup l = Lookup::scanned(QString::fromUtf8(c.code));
        EXPECT_EQ(l.run(server()).result, c.precio == 0 ? 0 : 1);
        EXPECT_EQ(l.Precio, c.precio);
        together.push_back(l.consulta);
    }
    const std::vector<TRespuestaArticulo> answers = server().BuscaPrecios(together).articulos;
    ASSERT_EQ(answers.size(), std::size(cases));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(cases[i].code);
        EXPECT_EQ(answers[i].estado, cases[i].precio == 0 ? TRespuestaArticulo::Estado::NoEncontrado
                                                          : TRespuestaArticulo::Estado::Encontrado);
        EXPECT_EQ(answers[i].articulo.Precio[0], cases[i].precio);
    }

    store.writer->exec(QStringLiteral("DROP TABLE Mnlus"));
    Lookup gone = Lookup::scanned(QStringLiteral("750"));
    try {
        gone.run(server());
        ADD_FAILURE() << "looked up without its table";
    } catch (const ConnectionLost &e) {
        ADD_FAILURE() << "taken for a lost connection: " << e.what();
    } catch (const DataServerError &) {
    }
}

// The items' contents: a code that wants its item's content gets it, in the same batch as
// codes that do not (a terminal's), which get none.
TEST_P(DataServerTest, ContentsComeWithTheCodesThatWantThem)
{
    insertItem(*store.writer, item(750, QStringLiteral("UNO"), 1.5));
    insertItem(*store.writer, item(751, QStringLiteral("DOS"), 2.5));
    insertContent(*store.writer, 750, 500, QStringLiteral("g"));
    insertContent(*store.writer, 751, 1.5, QStringLiteral("l"));
    const std::vector<ScannedCode> codes{Lookup::scanned(QStringLiteral("750")).consulta,
                                         Lookup::scanned(QStringLiteral("751")).consulta,
                                         Lookup::scanned(QStringLiteral("750")).consulta,
                                         Lookup::scanned(QStringLiteral("752")).consulta};
    const std::vector<std::uint8_t> wanted{1, 0, 0, 1};
    const std::vector<TRespuestaArticulo> answers = server().BuscaPrecios(codes, wanted).articulos;
    ASSERT_EQ(answers.size(), codes.size());
    EXPECT_EQ(answers[0].articulo.Contenido, 500);
    EXPECT_EQ(answers[0].articulo.Unidad, UnidadContenido::Gramo);
    for (const std::size_t i : {std::size_t{1}, std::size_t{2}}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answers[i].estado, TRespuestaArticulo::Estado::Encontrado);
        EXPECT_EQ(answers[i].articulo.Unidad, UnidadContenido::Ninguna);
    }
    EXPECT_EQ(answers[3].estado, TRespuestaArticulo::Estado::NoEncontrado);
    const std::vector<std::uint8_t> all{1, 1, 1, 1};
    const std::vector<TRespuestaArticulo> every = server().BuscaPrecios(codes, all).articulos;
    EXPECT_EQ(every[1].articulo.Contenido, 1.5);
    EXPECT_EQ(every[1].articulo.Unidad, UnidadContenido::Litro);
    EXPECT_EQ(every[2].articulo.Unidad, UnidadContenido::Gramo);
}

// The store data come with each batch, read in its snapshot: the rates follow the tax number,
// rates past the table's last row are 0, and a change is in the next batch.
TEST_P(DataServerTest, EachBatchBringsTheTaxRatesOfItsSnapshot)
{
    insertSetting(*store.writer, 13, 0.0);
    insertTax(*store.writer, 2, 8.0);
    insertTax(*store.writer, 1, 16.0);
    insertItem(*store.writer, item(750, QStringLiteral("UNO"), 1.5));
    const std::vector<ScannedCode> codes{Lookup::scanned(QStringLiteral("750")).consulta};

    const TRespuestaLote first = server().BuscaPrecios(codes);
    ASSERT_NE(first.tienda, nullptr);
    EXPECT_EQ(*first.tienda, (TDatosTienda{false, {0.16, 0.08}}));
    EXPECT_EQ(server().BuscaPrecios(codes).tienda, first.tienda) << "the same while unchanged";

    store.writer->exec(QStringLiteral("UPDATE Impuestos SET PCT = 26.5 WHERE Num = 2"));
    const TRespuestaLote second = server().BuscaPrecios(codes);
    ASSERT_NE(second.tienda, nullptr);
    EXPECT_EQ(*second.tienda, (TDatosTienda{false, {0.16, 0.265}}));
}

// The connection's session is read-only: writes fail, and are no lost connection; nothing is
// changed and the data server still serves.
TEST_P(DataServerTest, TheStoreIsOpenedReadOnly)
{
    insertSetting(*store.writer, 13, 0.0);
    insertItem(*store.writer, item(1001, QStringLiteral("ITEM"), 10));
    IData_Srv_Drel &srv = server();
    DbHandle session(storeOpenParams(conn.ComputerName, conn.Settings));
    session.open();
    for (const char *statement :
         {"Insert Into Parametros (Tipo, Valor) Values (1, 2)", "Delete From Parametros",
          "Update Parametros Set Valor = 2", "Update Mnlus Set Precio = 1", "Drop Table Parametros",
          "Create Table Otra (n integer)"}) {
        SCOPED_TRACE(statement);
        try {
            session.exec(QString::fromUtf8(statement));
            ADD_FAILURE() << "written";
        } catch (const ConnectionLost &e) {
            ADD_FAILURE() << "taken for a lost connection: " << e.what();
        } catch (const DataServerError &) {
        }
    }
    const QueryResult settings = store.writer->query(QStringLiteral("Select Tipo From Parametros"));
    ASSERT_EQ(settings.rows.size(), 1u);
    EXPECT_EQ(settings.rows.front().front().toInt(), 13);
    EXPECT_EQ(srv.LeeDatosTienda(), TDatosTienda{});
    Lookup l = Lookup::scanned(QStringLiteral("1001"));
    EXPECT_EQ(l.run(srv).Precio, 10.0);
}

// ---- connecting -----------------------------------------------------------------------------

TEST_P(DataServerTest, AfterConnectRunsInsideTheConnectCall)
{
    insertSetting(*store.writer, 13, 0.0);
    insertTax(*store.writer, 1, 16.0);
    std::optional<DatosConexion> datos;
    bool connectedInHandler = false;
    std::thread::id handlerThread;
    conn.AfterConnect = [&] {
        connectedInHandler = conn.Connected();
        handlerThread = std::this_thread::get_id();
        datos = PreparaDatos(conn);
    };
    conn.SetConnected(true);
    EXPECT_TRUE(connectedInHandler);
    EXPECT_EQ(handlerThread, std::this_thread::get_id());
    ASSERT_TRUE(datos.has_value());
    EXPECT_EQ(datos->TasasImpuesto[0], 0.16);
    EXPECT_EQ(datos->DataSrv->LeeDatosTienda(), (TDatosTienda{false, {0.16}}));

    // Disconnecting releases everything: the handle created from it stops serving, and the
    // connection makes no other.
    conn.SetConnected(false);
    EXPECT_FALSE(conn.Connected());
    EXPECT_THROW(datos->DataSrv->LeeDatosTienda(), DataServerError);
    EXPECT_THROW(conn.CreateDataSrv(), DataServerError);
}

TEST_P(DataServerTest, AFailingHandlerFailsTheConnectCall)
{
    insertSetting(*store.writer, 13, 0.0);
    int calls = 0;
    conn.AfterConnect = [&] {
        ++calls;
        throw std::runtime_error("listener port in use");
    };
    EXPECT_THROW(conn.SetConnected(true), std::runtime_error);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(conn.Connected());

    // The data server fails inside the handler: setting 13 cannot be read.
    store.writer->exec(QStringLiteral("UPDATE Parametros SET Valor = 1e300 WHERE Tipo = 13"));
    conn.AfterConnect = [&] { PreparaDatos(conn); };
    EXPECT_THROW(conn.SetConnected(true), DataServerError);
    EXPECT_FALSE(conn.Connected());
}

TEST_P(DataServerTest, MissingTablesFailTheConnectCall)
{
    insertSetting(*store.writer, 13, 0.0);
    conn.AfterConnect = [&] { PreparaDatos(conn); };
    for (const char *table : {"Impuestos", "Parametros", "Mnlus"}) {
        SCOPED_TRACE(table);
        ASSERT_TRUE(store.create());
        insertSetting(*store.writer, 13, 0.0);
        store.writer->exec(QStringLiteral("DROP TABLE ") + QString::fromUtf8(table));
        EXPECT_THROW(conn.SetConnected(true), DataServerError);
        EXPECT_FALSE(conn.Connected());
    }
}

// Every data server of the connection shares its session: reopened by one, it serves them all,
// the same objects as before.
TEST_P(DataServerTest, ReabreKeepsTheSameHandlesServing)
{
    insertItem(*store.writer, item(1001, QStringLiteral("ITEM"), 10));
    IData_Srv_Drel &srv = server();
    const std::unique_ptr<IData_Srv_Drel> other = conn.CreateDataSrv();
    srv.Reabre();
    for (IData_Srv_Drel *handle : {&srv, other.get()}) {
        Lookup l = Lookup::scanned(QStringLiteral("1001"));
        EXPECT_EQ(l.run(*handle).result, 1);
        EXPECT_EQ(l.Precio, 10.0);
    }
}

TEST_P(DataServerTest, TheStoreIsUsedFromItsOwnThreadOnly)
{
    insertItem(*store.writer, item(1001, QStringLiteral("ITEM"), 10));
    IData_Srv_Drel &srv = server();
    bool refused = false;
    std::thread other([&] {
        try {
            Lookup l = Lookup::scanned(QStringLiteral("1001"));
            l.run(srv);
        } catch (const std::logic_error &) {
            refused = true;
        }
    });
    other.join();
    EXPECT_TRUE(refused);
}

// Runs of digits as the timestamp readers take them: a run longer than an int holds is read
// past, its value made of its first nine digits.
TEST(TextScan, LongRunsOfDigitsNeverOverflow)
{
    const struct
    {
        const char *text;
        std::size_t count;
        bool exact;
        bool read;
        int value;
        std::size_t end;
    } cases[] = {
        {"2026", 4, true, true, 2026, 4},
        {"202", 4, true, false, 202, 3},
        {"7/", 2, false, true, 7, 1},
        {"123456789", 64, false, true, 123456789, 9},
        {"1234567890123", 64, false, true, 123456789, 13},
        {"9999999999999999999999999999999x", 64, false, true, 999999999, 31},
        {"2147483648", 10, true, true, 214748364, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::size_t pos = 0;
        int value = -1;
        EXPECT_EQ(textscan::digits(c.text, pos, c.count, value, c.exact), c.read);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(pos, c.end);
    }
}

// Offer dates as the store holds them: a date, optionally a time with seconds and a fraction
// (cut to the millisecond); anything else fails the item rather than guessing.
TEST(StoreTimestamp, ReadsTheStoresTextFormOnly)
{
    const struct
    {
        const char *text;
        long long days; // since 30 December 1899; -1: refused
        int msecs;
    } cases[] = {
        {"2020-06-01", 43983, 0},
        {"2020-06-01 08:05", 43983, 485 * 60000},
        {"2020-06-01T08:05:30", 43983, (485 * 60 + 30) * 1000},
        {" 2020-06-01 08:05:30.1239 ", 43983, (485 * 60 + 30) * 1000 + 123},
        // Another program's fraction of any length up to 64 digits: cut, never overflowing.
        {"2026-01-01 10:00:00.1234567890123", 46023, 36000000 + 123},
        {"2026-01-01 10:00:00.99999999999999999999999999999999", 46023, 36000000 + 999},
        {"1899-12-29 06:00:00", -1 - 0, 6 * 3600000},
        {"2020-6-1", -2, 0},
        {"2020-06-01 8:05", -2, 0},
        {"2020-13-01", -2, 0},
        {"2021-02-29", -2, 0},
        {"2020-06-01 24:00", -2, 0},
        {"2020-06-01 08:60", -2, 0},
        {"2020-06-01X08:05", -2, 0},
        {"2020-06-01 08:05:30.", -2, 0},
        {"2020-06-01 08:05+02", -2, 0},
        {"junio", -2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        if (c.days == -2) {
            EXPECT_THROW(storeTimestamp(c.text, "Mnlus.Fec_ini_ofer"), DataServerError);
            continue;
        }
        const std::optional<StoreTime> t = storeTimestamp(c.text, "Mnlus.Fec_ini_ofer");
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->days, c.days);
        EXPECT_EQ(t->msecs, c.msecs);
    }
    EXPECT_EQ(storeTimestamp("  ", "x"), std::nullopt);
    // Before the epoch the day counts backwards and the time of day forwards.
    EXPECT_EQ(oleDate(StoreTime{-1, 6 * 3600000}), -1.25);
    EXPECT_EQ(oleDate(StoreTime{43983, 12 * 3600000}), 43983.5);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, DataServerTest, ::testing::Values(Backend::Sqlite), backendName);
INSTANTIATE_TEST_SUITE_P(Postgres, DataServerTest, ::testing::Values(Backend::Postgres),
                         backendName);

} // namespace
} // namespace lumbrio::test
