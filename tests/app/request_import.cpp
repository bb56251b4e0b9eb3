#include "request_import.h"

#include <random>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include "apptestutil.h"
#include "dataserver/store.h"
#include "request_web.h"

namespace lumbrio::testing {

void importWhileServing(test::Backend backend)
{
    constexpr int Items = 100'000;
    constexpr qint64 FirstCode = 4'000'000'000'000;
    ServedStore server(backend);
    ASSERT_TRUE(server.create());
    {
        DbHandle &writer = server.writer();
        writer.beginWrite();
        writeItems(writer, Items, [](std::size_t i) {
            return test::item(FirstCode + static_cast<qint64>(i), QStringLiteral("ITEM"), 10);
        });
        writer.commit();
    }
    ASSERT_NO_FATAL_FAILURE(server.start());

    // The new catalogue: every price doubled.
    const QString csv = QDir(server.dir()).filePath(QStringLiteral("items.csv"));
    {
        QByteArray text = "Codigo;Descrip;Precio\r\n";
        for (int i = 0; i < Items; ++i)
            text += QByteArray::number(FirstCode + i) + ";ITEM;20,00\r\n";
        QFile file(csv);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    // Before: items of one price written by another program, the other four empty. After:
    // the file's one price as all five, since the file gives no other.
    const auto reply = [](qint64 code, const char *price) {
        const QByteArray p(price);
        return itemReply(QByteArray::number(code), "ITEM", oneUnitEach(),
                         p == "10.00" ? QByteArrayList{p, "0.00", "0.00", "0.00", "0.00"}
                                      : QByteArrayList{p, p, p, p, p});
    };

    Terminal terminal(server.port());
    ASSERT_TRUE(terminal.connected());
    QProcess import;
    import.setProcessChannelMode(QProcess::MergedChannels);
    import.start(QStringLiteral(LUMBRIO_DB),
                 {QStringLiteral("import"),
                  backend == test::Backend::Sqlite ? server.storeFile() : test::postgresUri(),
                  csv});
    ASSERT_TRUE(import.waitForStarted(WaitMs));

    // While the import runs every request is answered, from the old catalogue or the new one;
    // once a new price was seen, no old one comes back.
    std::mt19937 random(11);
    int duringImport = 0;
    bool newSeen = false;
    while (import.state() != QProcess::NotRunning) {
        const qint64 code = FirstCode + static_cast<qint64>(random() % Items);
        const QByteArray answer = terminal.exchange("\x02T01|" + QByteArray::number(code));
        ASSERT_FALSE(answer.isEmpty()) << "no reply within " << WaitMs << " ms";
        const bool isNew = answer == reply(code, "20.00");
        ASSERT_TRUE(isNew || (!newSeen && answer == reply(code, "10.00"))) << answer.toStdString();
        newSeen = newSeen || isNew;
        ++duringImport;
        QCoreApplication::processEvents();
    }
    ASSERT_EQ(import.exitStatus(), QProcess::NormalExit);
    const QString output = QString::fromUtf8(import.readAll());
    ASSERT_EQ(import.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("100000 rows read, 0 inserted, 100000 updated")))
        << output.toStdString();
    EXPECT_GT(duringImport, 0);

    for (const qint64 code : {FirstCode, FirstCode + 4711, FirstCode + Items - 1}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(terminal.exchange("\x02T01|" + QByteArray::number(code)), reply(code, "20.00"));
    }
}

namespace {

/// What one lumbrio-db run printed, standard output and error in the order written.
struct Printed
{
    int status = -1;
    QString text;
};

/// Runs lumbrio-db as a store's IT person does while the event loop serves the terminals.
Printed runLumbrioDb(const QStringList &args)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral(LUMBRIO_DB), args);
    Printed printed;
    if (!tool.waitForStarted(WaitMs) ||
        !waitUntil([&] { return tool.state() == QProcess::NotRunning; }))
        return printed;
    printed.status = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    printed.text = QString::fromUtf8(tool.readAll());
    return printed;
}

QString writeFile(const QString &dir, const char *name, const QByteArray &text)
{
    const QString path = QDir(dir).filePath(QString::fromUtf8(name));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        ADD_FAILURE() << "cannot write " << path.toStdString();
    return path;
}

QString destinationOf(ServedStore &server, test::Backend backend)
{
    return backend == test::Backend::Sqlite ? server.storeFile() : test::postgresUri();
}

QByteArray ask(Terminal &terminal, const QByteArray &code)
{
    return terminal.exchange("\x02T01|" + code);
}

/// The reply for an item without breaks that shows one price in all five tiers.
QByteArray onePriceReply(const QByteArray &code, const QByteArray &descrip, const QByteArray &price,
                         const QByteArray &offer = " ")
{
    return itemReply(code, descrip, oneUnitEach(), {price, price, price, price, price}, offer);
}

} // namespace

void onePriceImportAndUpdate(test::Backend backend)
{
    ServedStore server(backend);
    ASSERT_TRUE(server.create());
    insertTax(server.writer(), 1, 16.0);
    insertSetting(server.writer(), 13, 0.0);
    ASSERT_NO_FATAL_FAILURE(server.start());
    Terminal terminal(server.port());
    ASSERT_TRUE(terminal.connected());
    const QString store = destinationOf(server, backend);

    // The README's own kind of file: one price an item, the soda taxed (16 %).
    Printed run = runLumbrioDb({QStringLiteral("import"), store,
                                writeFile(server.dir(), "precios.csv",
                                          "Codigo;Descrip;Precio;Imps_Act\r\n"
                                          "7501055300075;REFRESCO COLA 600 ML;18,50;1\r\n"
                                          "7501059224001;CAFE SOLUBLE 200 G;129,90;0\r\n")});
    ASSERT_EQ(run.status, 0) << run.text.toStdString();
    EXPECT_TRUE(
        run.text.contains(QStringLiteral("2 rows read, 2 inserted, 0 updated, 0 deleted in ")))
        << run.text.toStdString();
    EXPECT_TRUE(run.text.endsWith(
        QStringLiteral(" s; 2 items without breaks have Precio as all five prices (%1)\n")
            .arg(withoutPasswords(store))))
        << run.text.toStdString();
    EXPECT_EQ(ask(terminal, "7501055300075"),
              onePriceReply("7501055300075", "REFRESCO COLA 600 ML", "21.46"));
    EXPECT_EQ(ask(terminal, "7501059224001"),
              onePriceReply("7501059224001", "CAFE SOLUBLE 200 G", "129.90"));

    // An item with breaks, from a file that gives its prices.
    run = runLumbrioDb({QStringLiteral("import"), store,
                        writeFile(server.dir(), "aceite.csv",
                                  "Codigo;Descrip;Precio;Precio2;Precio3;Rup_P1;Rup_P2;Rup_P3\r\n"
                                  "7501071301476;ACEITE VEGETAL 1 L;46;44;42,50;5;11;23\r\n"),
                        QStringLiteral("--update")});
    ASSERT_EQ(run.status, 0) << run.text.toStdString();
    EXPECT_FALSE(run.text.contains(QStringLiteral("Precio as all five"))) << run.text.toStdString();
    EXPECT_EQ(ask(terminal, "7501071301476"),
              itemReply("7501071301476", "ACEITE VEGETAL 1 L", {"0", "6", "12"},
                        {"46.00", "264.00", "510.00"}));

    // The same kind of file updates the prices: one price for the items without breaks, every
    // tier of it; the item with breaks takes its first price and keeps the others, and the
    // tool says so for it, before the summary.
    run = runLumbrioDb({QStringLiteral("import"), store,
                        writeFile(server.dir(), "nuevos.csv",
                                  "Codigo;Descrip;Precio\r\n"
                                  "7501055300075;REFRESCO COLA 600 ML;19,66\r\n"
                                  "7501071301476;ACEITE VEGETAL 1 L;47\r\n"
                                  "7501000111206;GALLETAS 170 G;16\r\n"),
                        QStringLiteral("--update")});
    ASSERT_EQ(run.status, 0) << run.text.toStdString();
    EXPECT_TRUE(run.text.startsWith(
        QStringLiteral("nuevos.csv:3: item 7501071301476 has breaks: the file gives its Precio "
                       "alone; Precio2 to Precio5 keep the store's prices\n"
                       "lumbrio-db: 3 rows read, 1 inserted, 2 updated, 0 deleted in ")))
        << run.text.toStdString();
    EXPECT_TRUE(run.text.endsWith(
        QStringLiteral(" s; 2 items without breaks have Precio as all five prices, 1 item with "
                       "breaks keeps Precio2 to Precio5 (%1)\n")
            .arg(withoutPasswords(store))))
        << run.text.toStdString();
    EXPECT_EQ(ask(terminal, "7501055300075"),
              onePriceReply("7501055300075", "REFRESCO COLA 600 ML", "22.81"));
    EXPECT_EQ(ask(terminal, "7501071301476"),
              itemReply("7501071301476", "ACEITE VEGETAL 1 L", {"0", "6", "12"},
                        {"47.00", "264.00", "510.00"}));
    EXPECT_EQ(ask(terminal, "7501000111206"),
              onePriceReply("7501000111206", "GALLETAS 170 G", "16.00"));
    EXPECT_EQ(ask(terminal, "7501059224001"),
              onePriceReply("7501059224001", "CAFE SOLUBLE 200 G", "129.90"))
        << "an item the file does not name is left as it was";
    EXPECT_EQ(server.form().solicitudesDescartadas(), 0u);
}

void sampleFilesServeTheReadmeFigures(test::Backend backend)
{
    ServedStore server(backend);
    ASSERT_TRUE(server.create());
    const quint16 webPort = freePort();
    ASSERT_NE(webPort, 0);
    ServerOptions options;
    options.web = {QStringLiteral("PUERTO=%1").arg(webPort)};
    options.now = QDateTime(QDate(2026, 6, 15), QTime(12, 0)); // inside the milk's offer
    ASSERT_NO_FATAL_FAILURE(server.start(options));
    Terminal terminal(server.port());
    ASSERT_TRUE(terminal.connected());
    Cliente web(webPort);
    ASSERT_TRUE(web.connected());
    const QString store = destinationOf(server, backend);
    const QDir samples(QStringLiteral(LUMBRIO_SOURCE_DIR "/docs/catalogo"));
    const auto sample = [&samples](const char *name) {
        return samples.filePath(QString::fromUtf8(name));
    };

    // As the README imports them.
    Printed run = runLumbrioDb({QStringLiteral("import"), store, sample("articulos.csv"),
                                QStringLiteral("--alternates"), sample("alternos.csv"),
                                QStringLiteral("--taxes"), sample("impuestos.csv"),
                                QStringLiteral("--params"), sample("parametros.csv"),
                                QStringLiteral("--contents"), sample("contenidos.csv")});
    ASSERT_EQ(run.status, 0) << run.text.toStdString();
    EXPECT_TRUE(run.text.contains(QStringLiteral("21 rows read, 21 inserted, 0 updated")))
        << run.text.toStdString();

    struct Case
    {
        QByteArray code;
        QByteArray reply;
    };
    const QByteArray cerveza = "CERVEZA CLARA LATA 355 ML";
    // In the terminals' code page, Windows-1252.
    const QByteArray galletas = "GALLETAS MAR\xCD"
                                "AS 170 G";
    const QByteArray pina = "PI\xD1"
                            "A EN ALM\xCD"
                            "BAR; LATA 800 G";
    const QByteArrayList cervezaTiers{"0", "6", "12"};
    const QByteArrayList cervezaPrices{"33.02", "184.89", "352.18"};
    const Case taxed[] = {
        // Tax 3 (IVA 16 %), Imps_Act 4: 18.50 x 1.16.
        {"7501055300075", onePriceReply("7501055300075", "REFRESCO COLA 600 ML", "21.46")},
        // 10 % off from 1 January 2026 to 31 December 2030 at 23:59: 28.50 x 0.90.
        {"7501020526066", onePriceReply("7501020526066", "LECHE ENTERA 1 L", "25.65",
                                        "Oferta: 10% De 01/01/2026 12:0 am a 31/12/2030 11:59 pm")},
        // An offer that ended in January 2025 is none.
        {"7501059224001", onePriceReply("7501059224001", "CAF\xC9 SOLUBLE 200 G", "119.00")},
        // Breaks 5, 11 and 23: tiers from 0, 6 and 12; 23 starts none.
        {"7501071301476", itemReply("7501071301476", "ACEITE VEGETAL 1 L", {"0", "6", "12"},
                                    {"46.00", "264.00", "510.00"})},
        // Taxes 1 and 3 (8 % and 16 %), tax 3 compound: 16 x 1.08 x 1.16 = 20.0448.
        {"7501000111206", onePriceReply("7501000111206", galletas, "20.04")},
        // The same taxes, both simple: 16 x (1 + 0.08 + 0.16).
        {"7501000611202", onePriceReply("7501000611202", "CHOCOLATE EN TABLILLA 90 G", "19.84")},
        // Taxes 2 and 3, tax 3 compound: 1.265 x 1.16 = 1.4674 on 22.50, 21 x 6 and 20 x 12.
        {"7501064191015", itemReply("7501064191015", cerveza, cervezaTiers, cervezaPrices)},
        {"17501064191012", itemReply("17501064191012", cerveza, cervezaTiers, cervezaPrices)},
        // Taxes 1 and 3, tax 3 compound, as the biscuits: 38.50 x 1.2528 = 48.2328.
        {"7501008042966", onePriceReply("7501008042966", pina, "48.23")},
        // Breaks 10 and 9999: one price up to 10, the other from 11.
        {"2000000000015",
         itemReply("2000000000015", "BOLILLO PIEZA", {"0", "11"}, {"3.50", "33.00"})},
        {"BOLILLO", itemReply("BOLILLO", "BOLILLO PIEZA", {"0", "11"}, {"3.50", "33.00"})},
    };
    for (const Case &c : taxed) {
        SCOPED_TRACE(c.code.toStdString());
        EXPECT_EQ(ask(terminal, c.code), c.reply);
    }
    // The price per litre or kilogram of the kiosk page, from the price as shown.
    const struct
    {
        QByteArray code;
        const char *price;
        const char *unit;
    } perUnit[] = {{"7501055300075", "35.77", "l"},
                   {"7501000111206", "117.88", "kg"},
                   {"7501020526066", "25.65", "l"}};
    for (const auto &u : perUnit) {
        SCOPED_TRACE(u.code.toStdString());
        const QJsonObject o = jsonOf(web.get("/api/precio?codigo=" + u.code));
        EXPECT_EQ(o.value(QStringLiteral("precio_unidad")).toObject(),
                  (QJsonObject{{QStringLiteral("precio"), QString::fromLatin1(u.price)},
                               {QStringLiteral("unidad"), QString::fromLatin1(u.unit)}}));
    }

    // Five different prices without breaks: five prices for one unit on a terminal. A tax
    // mask of 3 is taxes 1 and 2 (8 % and 26.5 %), not tax 3.
    run = runLumbrioDb({QStringLiteral("import"), store,
                        writeFile(server.dir(), "niveles.csv",
                                  "Codigo;Descrip;Precio;Precio2;Precio3;Precio4;Precio5;"
                                  "Imps_Act\r\n"
                                  "7501055300075;REFRESCO COLA 600 ML;18,50;18;17,50;17;16,50;4\r\n"
                                  "7501000611202;CHOCOLATE EN TABLILLA 90 G;16;16;16;16;16;3\r\n"),
                        QStringLiteral("--update")});
    ASSERT_EQ(run.status, 0) << run.text.toStdString();
    EXPECT_EQ(ask(terminal, "7501055300075"),
              itemReply("7501055300075", "REFRESCO COLA 600 ML", oneUnitEach(),
                        {"21.46", "20.88", "20.30", "19.72", "19.14"}));
    EXPECT_EQ(ask(terminal, "7501000611202"),
              onePriceReply("7501000611202", "CHOCOLATE EN TABLILLA 90 G", "21.52"));

    // Setting 13 at 2: net prices, the offer still applied, no taxes and no rounding.
    run = runLumbrioDb({QStringLiteral("import"), store, sample("articulos.csv"),
                        QStringLiteral("--params"),
                        writeFile(server.dir(), "netos.csv", "Tipo;Valor\r\n13;2\r\n")});
    ASSERT_EQ(run.status, 0) << run.text.toStdString();
    const Case net[] = {
        {"7501055300075", onePriceReply("7501055300075", "REFRESCO COLA 600 ML", "18.50")},
        {"7501020526066", onePriceReply("7501020526066", "LECHE ENTERA 1 L", "25.65",
                                        "Oferta: 10% De 01/01/2026 12:0 am a 31/12/2030 11:59 pm")},
        {"7501000111206", onePriceReply("7501000111206", galletas, "16.00")},
        {"7501064191015",
         itemReply("7501064191015", cerveza, cervezaTiers, {"22.50", "126.00", "240.00"})},
    };
    for (const Case &c : net) {
        SCOPED_TRACE(c.code.toStdString());
        EXPECT_EQ(ask(terminal, c.code), c.reply);
    }
    EXPECT_EQ(server.form().solicitudesDescartadas(), 0u);
}

} // namespace lumbrio::testing
