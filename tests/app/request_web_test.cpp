// The web port: the price API against the terminal reply, its status codes, the allow-list, the
// bounds of the HTTP listener (the head bound at its edges), a store's bars and control bytes
// blanked on the API and the kiosk page, and the report of the codes the store does not know; a
// TFMain serving a SQLite store, HTTP over loopback sockets.
#include "net/httplistener.h"
#include "request_web.h"
#include "tests/app/apptestutil.h"
#include "tests/app/request_labels.h"
#include "tests/net/headbound.h"
#include "tests/support/clientsocket.h"
#include "web/webserver.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSocketNotifier>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace lumbrio {
namespace {

using testing::camposOf;
using testing::Cliente;
using testing::ClientSocket;
using testing::fieldsOf;
using testing::fillCatalogue;
using testing::freePort;
using testing::jsonOf;
using testing::Respuesta;
using testing::ServedStore;
using testing::ServerOptions;
using testing::Terminal;
using testing::waitUntil;

/// A server with the web port on, the test catalogue, and what it needs to be asked.
class Web : public ::testing::Test
{
protected:
    void start(bool net = false, QStringList tcp = {}, QStringList estado = {},
               QStringList srvDrel = {}, bool rollbackJournal = false, QStringList web = {})
    {
        ASSERT_TRUE(server.create());
        fillCatalogue(server.writer(), net);
        if (rollbackJournal)
            server.writer().query(QStringLiteral("PRAGMA journal_mode = DELETE"));
        webPort = freePort();
        ServerOptions options;
        options.srvDrel = srvDrel;
        options.tcp = tcp;
        options.estado = estado;
        options.web =
            QStringList{QStringLiteral("PUERTO=%1").arg(webPort), QStringLiteral("PANTALLA=7")} +
            web;
        ASSERT_NO_FATAL_FAILURE(server.start(options));
        ASSERT_EQ(server.form().puertoWeb(), webPort);
    }

    ServedStore server;
    quint16 webPort = 0;
};

/// A folder of the test's own files, removed with it whatever the test's outcome.
struct ScratchFolder
{
    explicit ScratchFolder(const std::string &prefix)
        : path(std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid())))
    {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~ScratchFolder() { std::filesystem::remove_all(path); }
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;

    std::filesystem::path path;
};

/// A PNG's first bytes, then rest: what the server takes for a PNG picture.
std::string pngBytes(const std::string &rest)
{
    return std::string("\x89PNG\r\n\x1A\n", 8) + rest;
}

class ApiAgainstTerminal : public Web, public ::testing::WithParamInterface<bool>
{
};

// Every code of the reply tables: found, not found, alternate code with multiplier, offers,
// five tiers, breaks, taxes, accents, blanks kept around the code; with taxes and with net
// prices.
TEST_P(ApiAgainstTerminal, CamposAreTheTerminalReplysFields)
{
    ASSERT_NO_FATAL_FAILURE(start(GetParam()));
    const QByteArray codes[] = {"750",
                                "7501000000018",
                                "999999999999999",
                                "1234567890123457",
                                "ABC123",
                                "751",
                                "752",
                                "790",
                                "760",
                                "761",
                                "762",
                                "770",
                                "780",
                                "781",
                                "782",
                                "783",
                                "784",
                                "791",
                                "795",
                                "999",
                                " 750 "};
    Terminal terminal(server.port());
    ASSERT_TRUE(terminal.connected());
    Cliente web(webPort);
    ASSERT_TRUE(web.connected());
    for (const QByteArray &code : codes) {
        SCOPED_TRACE(code.toStdString());
        const QByteArray reply = terminal.exchange("\x02T01|" + code + "\x03");
        ASSERT_FALSE(reply.isEmpty());
        const QStringList expected = fieldsOf(reply);
        const Respuesta r = web.get("/api/precio?codigo=" + code.toPercentEncoding());
        const bool found = reply != testing::notFoundReply();
        EXPECT_EQ(r.status, found ? 200 : 404);
        EXPECT_EQ(r.field("Content-Type"), "application/json; charset=utf-8");
        const QJsonObject o = jsonOf(r);
        EXPECT_EQ(camposOf(o), expected);
        EXPECT_EQ(o.value(QStringLiteral("codigo")).toString(), QString::fromLatin1(code));
        EXPECT_EQ(o.value(QStringLiteral("encontrado")).toBool(), found);
        EXPECT_EQ(o.value(QStringLiteral("descripcion")).toString(), expected.value(1));
        // The tiers a customer is shown, as the terminal's fields 3 to 12 hold them: of an item
        // without breaks (every quantity 1) its first price; no price of 0.00, and no tier that
        // repeats the one before it.
        QStringList niveles;
        for (const QJsonValue &v : o.value(QStringLiteral("niveles")).toArray())
            niveles << v[QStringLiteral("cantidad")].toString() + QLatin1Char('/') +
                           v[QStringLiteral("precio")].toString();
        QStringList shown;
        const bool withBreaks = expected[2] == QLatin1String("0");
        QString previous;
        for (int t = 0; t < 5; ++t) {
            if (expected[2 + t] == QLatin1String(" ") && expected[7 + t] == QLatin1String(" "))
                continue;
            const QString tier = expected[2 + t] + QLatin1Char('/') + expected[7 + t];
            const bool zero =
                !expected[7 + t].contains(QRegularExpression(QStringLiteral("[1-9]")));
            if ((withBreaks || t == 0) && !zero && tier != previous)
                shown << tier;
            previous = tier;
        }
        EXPECT_EQ(niveles, shown);
        EXPECT_EQ(o.value(QStringLiteral("oferta")).toString(),
                  expected[12] == QLatin1String(" ") ? QString() : expected[12]);
        // An offer adds its last day, the day the offer line ends with, and each tier's price
        // without it; no offer adds neither.
        const bool offer = expected[12] != QLatin1String(" ");
        const QString lastDay =
            offer ? expected[12].section(QStringLiteral(" a "), 1).section(QLatin1Char(' '), 0, 0)
                  : QString();
        EXPECT_EQ(o.value(QStringLiteral("oferta_hasta")).toString(), lastDay);
        EXPECT_EQ(o.contains(QStringLiteral("oferta_hasta")), offer);
        for (const QJsonValue &v : o.value(QStringLiteral("niveles")).toArray())
            EXPECT_EQ(v.toObject().contains(QStringLiteral("precio_regular")), offer);
    }
    EXPECT_EQ(server.form().solicitudesDescartadas(), 0u);
}

INSTANTIATE_TEST_SUITE_P(TaxedAndNet, ApiAgainstTerminal, ::testing::Bool());

TEST_F(Web, StatusCodes)
{
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case
    {
        const char *name;
        QByteArray request;
        int status;
        const char *json; ///< a key the JSON body holds, or nothing for another body
    };
    const Case cases[] = {
        {"found", "GET /api/precio?codigo=750 HTTP/1.1\r\nHost: x\r\n\r\n", 200, "campos"},
        {"not found", "GET /api/precio?codigo=999 HTTP/1.1\r\nHost: x\r\n\r\n", 404, "campos"},
        {"no code", "GET /api/precio HTTP/1.1\r\nHost: x\r\n\r\n", 400, "error"},
        {"empty code", "GET /api/precio?codigo= HTTP/1.1\r\nHost: x\r\n\r\n", 400, "error"},
        {"only control bytes", "GET /api/precio?codigo=%0D%01 HTTP/1.1\r\nHost: x\r\n\r\n", 400,
         "error"},
        {"21 bytes", "GET /api/precio?codigo=123456789012345678901 HTTP/1.1\r\nHost: x\r\n\r\n",
         400, "error"},
        {"POST", "POST /api/precio?codigo=750 HTTP/1.1\r\nHost: x\r\n\r\n", 405, nullptr},
        {"DELETE", "DELETE /kiosco HTTP/1.1\r\nHost: x\r\n\r\n", 405, nullptr},
        {"unknown path", "GET /otra HTTP/1.1\r\nHost: x\r\n\r\n", 404, nullptr},
        {"not HTTP", "HOLA\r\n\r\n", 400, nullptr},
        // HTTP/1.1 requires a Host field; HTTP/1.0 knows none.
        {"HTTP/1.1 without Host", "GET /api/precio?codigo=750 HTTP/1.1\r\n\r\n", 400, nullptr},
        {"HTTP/1.0 without Host", "GET /api/precio?codigo=750 HTTP/1.0\r\n\r\n", 200, "campos"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Cliente client(webPort);
        ASSERT_TRUE(client.connected());
        client.send(c.request);
        const Respuesta r = client.next();
        EXPECT_EQ(r.status, c.status);
        if (c.json != nullptr) {
            EXPECT_TRUE(jsonOf(r).contains(QLatin1String(c.json))) << r.body.toStdString();
        }
        if (c.status == 405) {
            EXPECT_EQ(r.field("Allow"), "GET, HEAD");
        }
    }

    // The store goes away: the request is dropped, and the API says to try again.
    Cliente client(webPort);
    server.closeWriter();
    ASSERT_TRUE(QFile::remove(server.storeFile()));
    Respuesta r;
    ASSERT_TRUE(waitUntil([&] {
        r = client.get("/api/precio?codigo=750");
        return r.status != 200;
    }));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.field("Retry-After"), "1");
    EXPECT_TRUE(jsonOf(r).contains(QLatin1String("error")));
}

TEST_F(Web, KeepAliveHeadAndPipelinedRequestsAnswerInOrder)
{
    ASSERT_NO_FATAL_FAILURE(start());
    Cliente client(webPort);
    ASSERT_TRUE(client.connected());
    client.send("GET /api/precio?codigo=999 HTTP/1.1\r\nHost: x\r\n\r\n"
                "GET /api/precio?codigo=750 HTTP/1.1\r\nHost: x\r\n\r\n"
                "HEAD /kiosco?codigo=750 HTTP/1.1\r\nHost: x\r\n\r\n"
                "GET /kiosco HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(client.next().status, 404);
    const Respuesta found = client.next();
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(jsonOf(found).value(QStringLiteral("descripcion")).toString(),
              QStringLiteral("JABON 150 G"));
    const Respuesta head = client.next(/*headOnly=*/true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.field("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(head.field("Cache-Control"), "no-store");
    EXPECT_GT(head.field("Content-Length").toInt(), 0);
    const Respuesta idle = client.next();
    EXPECT_EQ(idle.status, 200);
    EXPECT_TRUE(idle.body.contains("name=\"codigo\"")) << idle.body.toStdString();
    EXPECT_TRUE(client.waitClosed());
}

// As "printf 'GET ...' | nc" does: the request, then the end of the client's sending side,
// while a writer holds a rollback-journal store's lock, so that the answer (a drop after
// ESPERA) comes in a later turn.
TEST_F(Web, AClientThatStopsSendingAfterItsRequestIsStillAnswered)
{
    ASSERT_NO_FATAL_FAILURE(start(false, {}, {}, {QStringLiteral("ESPERA=300")}, true));
    server.writer().exec(QStringLiteral("BEGIN EXCLUSIVE"));
    ClientSocket client(webPort);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.write("GET /api/precio?codigo=750 HTTP/1.0\r\n\r\n"));
    client.shutdownWrite();
    std::string got;
    QSocketNotifier readable(client.fd(), QSocketNotifier::Read);
    QObject::connect(&readable, &QSocketNotifier::activated,
                     [&] { got += client.readAvailable(); });
    EXPECT_TRUE(waitUntil([&] { return client.ended(); }));
    readable.setEnabled(false);
    client.close();
    server.writer().exec(QStringLiteral("COMMIT"));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
    EXPECT_EQ(server.form().solicitudesDescartadas(), 1u);
}

TEST_F(Web, KioskPagesEscapeAndShowTheAccentsInUtf8)
{
    ASSERT_NO_FATAL_FAILURE(start());
    Cliente client(webPort);
    const Respuesta page = client.get("/kiosco?codigo=795");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.field("Cache-Control"), "no-store");
    EXPECT_TRUE(QString::fromUtf8(page.body).contains(QStringLiteral("PIÑA Ó 5€")));
    EXPECT_TRUE(page.body.contains("<meta http-equiv=\"refresh\" content=\"7;url=/kiosco\">"));
    // What the customer typed comes back as text, never as markup.
    const Respuesta unknown = client.get("/kiosco?codigo=%3Cb%3E%22x%26");
    EXPECT_EQ(unknown.status, 200);
    EXPECT_TRUE(unknown.body.contains("&lt;b&gt;&quot;x&amp;")) << unknown.body.toStdString();
    EXPECT_FALSE(unknown.body.contains("<b>"));
    // The terminals' text with its accent on the page, and what the customer can do.
    EXPECT_TRUE(QString::fromUtf8(unknown.body).contains(QStringLiteral("ARTÍCULO NO ENCONTRADO")));
    EXPECT_TRUE(unknown.body.contains("Pida ayuda al personal de la tienda."));
    // No page reaches outside the server.
    for (const QByteArray &body : {page.body, unknown.body}) {
        EXPECT_FALSE(body.contains("http://"));
        EXPECT_FALSE(body.contains("https://"));
        EXPECT_FALSE(body.contains("<script"));
    }
}

// The kiosk page speaks to a customer: the headline is what the thing in hand costs (the first
// tier, a pack's price), further tiers so many for so much and each unit's price, an offer's
// regular price struck through and its last day, the store's currency sign on every amount,
// and never a quantity of 0, a price level that is no offer of quantity, or a price of 0.00.
TEST_F(Web, KioskPagesSpeakInACustomersWords)
{
    ASSERT_NO_FATAL_FAILURE(start(false, {}, {}, {}, false, {QStringLiteral("MONEDA=€")}));
    insertItem(server.writer(), test::item(796, QStringLiteral("SIN PRECIO"), 0));
    // Breaks 5 and 11 on 10.00 and 9.50, 10 % off through June 2020 (the server's today).
    StoreItem oferta = test::item(797, QStringLiteral("ACEITE EN OFERTA"), 10);
    oferta.Precio[1] = 9.5;
    oferta.Rup_P[0] = 5;
    oferta.Rup_P[1] = 11;
    oferta.Tiene_Ofer = 1;
    oferta.Pct_ofer = 0.1;
    oferta.Fec_ini_ofer = QStringLiteral("2020-06-01 00:00:00");
    oferta.Fec_fin_ofer = QStringLiteral("2020-06-30 23:59:00");
    insertItem(server.writer(), oferta);
    Cliente client(webPort);
    struct Case
    {
        QByteArray codigo;
        QStringList shown;
        QStringList absent;
    };
    const Case cases[] = {
        // Breaks 5, 11 and 23: 10.00, then 6 for 57.00 and 12 for 108.00.
        {"751",
         {QStringLiteral("<p class=\"precio\">€10.00</p>"),
          QStringLiteral("<li>6 por €57.00 (€9.50 c/u)</li>"),
          QStringLiteral("<li>12 por €108.00 (€9.00 c/u)</li>")},
         {}},
        // 25 % off 20.00 with 16 % tax: 17.40 instead of 23.20, until 30 June 2020.
        {"784",
         {QStringLiteral("<p class=\"precio\">€17.40 <s class=\"regular\">€23.20</s></p>"),
          QStringLiteral("Oferta hasta el 30/06/2020")},
         {}},
        // On an offer every tier strikes its regular price through on its own line: 9.00
        // instead of 10.00; 6 for 51.30 (8.55 each) instead of 57.00.
        {"797",
         {QStringLiteral("<p class=\"precio\">€9.00 <s class=\"regular\">€10.00</s></p>"),
          QStringLiteral("<li>6 por €51.30 (€8.55 c/u) <s class=\"nivel-regular\">€57.00</s></li>"),
          QStringLiteral("Oferta hasta el 30/06/2020")},
         {}},
        // Five price levels for one unit and no break: one price, the first.
        {"750",
         {QStringLiteral("<p class=\"precio\">€18.50</p>")},
         {QStringLiteral("<li>"), QStringLiteral("18.00"), QStringLiteral("16.50")}},
        // A pack of 2.25 units of the tuna (breaks 1, 2.5, 2.5): the 2-unit tier's 40.00 each.
        {"ABC123",
         {QStringLiteral("<p class=\"precio\">€90.00</p>"),
          QStringLiteral("<p class=\"unidad\">Paquete de 2.25 · €40.00 c/u</p>")},
         {QStringLiteral("<li>"), QStringLiteral("€45.00")}},
        // A price of zero says the store has not set one.
        {"796",
         {QStringLiteral("PRECIO NO DISPONIBLE"),
          QStringLiteral("Pida el precio al personal de la tienda.")},
         {QStringLiteral("€0.00"), QStringLiteral("class=\"precio\"")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.codigo.toStdString());
        const Respuesta page = client.get("/kiosco?codigo=" + c.codigo);
        ASSERT_EQ(page.status, 200);
        const QString html = QString::fromUtf8(page.body);
        for (const QString &text : c.shown)
            EXPECT_TRUE(html.contains(text)) << text.toStdString() << "\n"
                                             << page.body.toStdString();
        for (const QString &text : c.absent)
            EXPECT_FALSE(html.contains(text)) << text.toStdString() << "\n"
                                              << page.body.toStdString();
        EXPECT_FALSE(html.contains(QStringLiteral("0 por"))) << page.body.toStdString();
        EXPECT_FALSE(html.contains(QStringLiteral("Cantidad"))) << page.body.toStdString();
    }

    // The API gives the pack's figures in a field of their own, and every price level in campos.
    const QJsonObject pack = jsonOf(client.get("/api/precio?codigo=ABC123"));
    EXPECT_EQ(pack.value(QStringLiteral("paquete")).toObject(),
              (QJsonObject{{QStringLiteral("cantidad"), QStringLiteral("2.25")},
                           {QStringLiteral("precio"), QStringLiteral("90.00")},
                           {QStringLiteral("precio_unidad"), QStringLiteral("40.00")}}));
    // Each tier of several units says what one of them comes to, as the page's c/u.
    const QJsonArray breaks =
        jsonOf(client.get("/api/precio?codigo=751")).value(QStringLiteral("niveles")).toArray();
    ASSERT_EQ(breaks.size(), 3);
    EXPECT_FALSE(breaks[0].toObject().contains(QStringLiteral("cada_uno")));
    EXPECT_EQ(breaks[1][QStringLiteral("cada_uno")], QStringLiteral("9.50"));
    EXPECT_EQ(breaks[2][QStringLiteral("cada_uno")], QStringLiteral("9.00"));
    const QJsonObject levels = jsonOf(client.get("/api/precio?codigo=750"));
    EXPECT_EQ(levels.value(QStringLiteral("niveles")).toArray().size(), 1);
    EXPECT_EQ(
        camposOf(levels).mid(7, 5),
        (QStringList{QStringLiteral("18.50"), QStringLiteral("18.00"), QStringLiteral("17.50"),
                     QStringLiteral("17.00"), QStringLiteral("16.50")}));
    EXPECT_FALSE(levels.contains(QStringLiteral("paquete")));
}

// The currency sign where the store writes it: after the amount with MONEDA_POSICION=despues
// (a no-break space between, so that "17.40 €" never breaks over two lines).
TEST_F(Web, TheCurrencySignGoesWhereTheStoreWritesIt)
{
    ASSERT_NO_FATAL_FAILURE(
        start(false, {}, {}, {}, false,
              {QStringLiteral("MONEDA=€"), QStringLiteral("MONEDA_POSICION=despues")}));
    Cliente client(webPort);
    const QString page = QString::fromUtf8(client.get("/kiosco?codigo=784").body);
    EXPECT_TRUE(page.contains(QStringLiteral("<p class=\"precio\">17.40\u00A0€ <s "
                                             "class=\"regular\">23.20\u00A0€</s></p>")))
        << page.toStdString();
    EXPECT_FALSE(page.contains(QStringLiteral("€17.40"))) << page.toStdString();
}

// The price per kilogram or litre: from the store's contents, on the page and in the API, in
// the same look-up as the item; an item without a content shows none, and a store without the
// table (dropped while the server runs) serves the same replies without it.
TEST_F(Web, ThePricePerKiloOrLitreComesFromTheStoresContents)
{
    ASSERT_NO_FATAL_FAILURE(start(false, {}, {}, {}, false, {QStringLiteral("MONEDA=€")}));
    insertContent(server.writer(), 751, 500, QStringLiteral("g"));
    insertContent(server.writer(), 784, 1.5, QStringLiteral("l"));
    Cliente client(webPort);
    const auto unitPrice = [](const char *precio, const char *unidad) {
        return QJsonObject{{QStringLiteral("precio"), QLatin1String(precio)},
                           {QStringLiteral("unidad"), QLatin1String(unidad)}};
    };
    struct Case
    {
        QByteArray codigo;
        QJsonValue precioUnidad;
        QString shown; ///< empty: no unit price on the page
    };
    const Case cases[] = {
        // 10.00 for 500 g: 20.00 a kilogram.
        {"751", unitPrice("20.00", "kg"), QStringLiteral("<p class=\"unidad\">€20.00 / kg</p>")},
        // The offer's price as shown, 17.40, for 1.5 l.
        // A litre is written "L", which a small "l" would pass for a one.
        {"784", unitPrice("11.60", "l"), QStringLiteral("<p class=\"unidad\">€11.60 / L</p>")},
        {"750", QJsonValue::Undefined, {}},
    };
    std::map<QByteArray, QJsonValue> campos;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.codigo.toStdString());
        const QJsonObject o = jsonOf(client.get("/api/precio?codigo=" + c.codigo));
        EXPECT_EQ(o.value(QStringLiteral("precio_unidad")), c.precioUnidad);
        campos[c.codigo] = o.value(QStringLiteral("campos"));
        const QString page = QString::fromUtf8(client.get("/kiosco?codigo=" + c.codigo).body);
        if (c.shown.isEmpty())
            EXPECT_FALSE(page.contains(QStringLiteral("class=\"unidad\""))) << page.toStdString();
        else
            EXPECT_TRUE(page.contains(c.shown)) << page.toStdString();
    }

    // A store made before contents had their bounds, written by another program: a content no
    // pack can have gives no price per unit, never an error, and one line in the log per item.
    server.writer().exec(QStringLiteral("DROP TABLE Contenidos"));
    server.writer().exec(QStringLiteral(
        "CREATE TABLE Contenidos (Codigo BIGINT PRIMARY KEY, Cantidad DOUBLE PRECISION NOT NULL "
        "CHECK (Cantidad > 0), Unidad VARCHAR(3) NOT NULL)"));
    insertContent(server.writer(), 751, 1e-12, QStringLiteral("kg"));
    insertContent(server.writer(), 784, 1e300, QStringLiteral("l"));
    for (int asked = 0; asked < 3; ++asked)
        for (const QByteArray codigo : {"751", "784"}) {
            SCOPED_TRACE(codigo.toStdString());
            const Respuesta answer = client.get("/api/precio?codigo=" + codigo);
            ASSERT_EQ(answer.status, 200) << answer.body.toStdString();
            EXPECT_FALSE(jsonOf(answer).contains(QStringLiteral("precio_unidad")));
            const Respuesta page = client.get("/kiosco?codigo=" + codigo);
            ASSERT_EQ(page.status, 200);
            EXPECT_FALSE(page.body.contains("class=\"unidad\"")) << page.body.toStdString();
        }
    const QStringList refused = server.logLines().filter(QStringLiteral("which no pack can have"));
    EXPECT_EQ(refused.size(), 2) << refused.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(refused.join(QLatin1Char('\n'))
                    .contains(QStringLiteral("the item 751 has a content of 1e-12 kg")))
        << refused.join(QLatin1Char('\n')).toStdString();

    server.writer().exec(QStringLiteral("DROP TABLE Contenidos"));
    for (const Case &c : cases) {
        SCOPED_TRACE("without the table: " + c.codigo.toStdString());
        const Respuesta answer = client.get("/api/precio?codigo=" + c.codigo);
        ASSERT_EQ(answer.status, 200);
        const QJsonObject o = jsonOf(answer);
        EXPECT_FALSE(o.contains(QStringLiteral("precio_unidad")));
        EXPECT_EQ(o.value(QStringLiteral("campos")), campos[c.codigo]);
    }
}

// The items' pictures: served by the item's code only, with their type, a tag and a cache time;
// 304 for a client that holds the picture; the API and the kiosk page name an item's picture,
// also when an alternate code found it, and no picture when it has none.
TEST_F(Web, ItemPicturesAreServedByCodeOnly)
{
    const ScratchFolder scratch("lumbrio-fotos-");
    const std::filesystem::path &fotos = scratch.path;
    const std::string png = pngBytes("a picture");
    std::ofstream(fotos / "751.png", std::ios::binary) << png;
    std::ofstream(fotos / "752.jpg", std::ios::binary) << "not a picture";
    std::ofstream(fotos / "Conf.ini", std::ios::binary) << "[SRV_DREL]\n";
    ASSERT_NO_FATAL_FAILURE(
        start(false, {}, {}, {}, false,
              {QStringLiteral("IMAGENES=%1").arg(QString::fromStdString(fotos))}));
    Cliente client(webPort);

    const Respuesta picture = client.get("/imagen/751");
    EXPECT_EQ(picture.status, 200);
    EXPECT_EQ(picture.field("Content-Type"), "image/png");
    EXPECT_EQ(picture.field("Cache-Control"), "max-age=3600");
    EXPECT_EQ(picture.body.toStdString(), png);
    const QByteArray etag = picture.field("ETag");
    ASSERT_FALSE(etag.isEmpty());
    const Respuesta held = client.get("/imagen/751", "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(held.status, 304);
    EXPECT_TRUE(held.body.isEmpty());
    for (const QByteArray target : {"/imagen/752", "/imagen/751.png", "/imagen/..%2F751",
                                    "/imagen/../751", "/imagen/Conf", "/imagen/", "/imagen/750"})
        EXPECT_EQ(client.get(target).status, 404) << target.toStdString();

    struct Case
    {
        QByteArray codigo;
        QJsonValue imagen;
    };
    const Case cases[] = {
        {"751", QStringLiteral("/imagen/751")},
        {"750", QJsonValue::Null},    // none
        {"752", QJsonValue::Null},    // a file that is no picture
        {"ABC123", QJsonValue::Null}, // an alternate code of 752
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.codigo.toStdString());
        const QJsonObject o = jsonOf(client.get("/api/precio?codigo=" + c.codigo));
        EXPECT_EQ(o.value(QStringLiteral("imagen")), c.imagen);
        const Respuesta page = client.get("/kiosco?codigo=" + c.codigo);
        EXPECT_EQ(page.body.contains("<img"), c.imagen.isString()) << page.body.toStdString();
    }
    EXPECT_TRUE(client.get("/kiosco?codigo=751").body.contains("src=\"/imagen/751\""));
    // An alternate code shows its item's picture.
    std::ofstream(fotos / "752.png", std::ios::binary) << png;
    EXPECT_EQ(jsonOf(client.get("/api/precio?codigo=ABC123")).value(QStringLiteral("imagen")),
              QStringLiteral("/imagen/752"));

    // A link in the folder that leads out of it is no picture, however good a picture it
    // points at; one that stays in the folder is followed.
    const ScratchFolder outside("lumbrio-fuera-");
    std::ofstream(outside.path / "secreto.png", std::ios::binary) << png;
    std::filesystem::create_symlink(outside.path / "secreto.png", fotos / "760.png");
    std::filesystem::create_symlink("751.png", fotos / "761.png");
    EXPECT_EQ(client.get("/imagen/760").status, 404);
    EXPECT_EQ(client.get("/imagen/761").status, 200);
    EXPECT_EQ(jsonOf(client.get("/api/precio?codigo=760")).value(QStringLiteral("imagen")),
              QJsonValue::Null);
    EXPECT_EQ(jsonOf(client.get("/api/precio?codigo=761")).value(QStringLiteral("imagen")),
              QStringLiteral("/imagen/761"));
}

// The pictures being sent count in one bound with the pictures kept (4 MiB here): a crowd that
// asks for pictures and never reads gets them while there is room, and the rest wait and are
// answered 503 after two seconds; the kiosks' prices still have their room meanwhile, and once
// the crowd goes the room comes back. Before the bound, every picture sent stayed in memory until
// its client read it, whatever the cache held.
TEST(WebPictures, PicturesInFlightStayWithinTheBound)
{
    const ScratchFolder scratch("lumbrio-cuerpos-");
    const std::size_t pictureSize = 512 * 1024;
    for (int i = 0; i < 16; ++i)
        std::ofstream(scratch.path / (std::to_string(9000 + i) + ".jpg"), std::ios::binary)
            << "\xFF\xD8\xFF\xE0" << std::string(pictureSize - 4, static_cast<char>('a' + i));
    ServedStore server;
    ASSERT_TRUE(server.create());
    fillCatalogue(server.writer(), false);
    const quint16 webPort = freePort();
    ServerOptions options;
    options.tcp = QStringList{QStringLiteral("MAX_POR_DIRECCION=64")};
    options.web =
        QStringList{QStringLiteral("PUERTO=%1").arg(webPort),
                    QStringLiteral("IMAGENES=%1").arg(QString::fromStdString(scratch.path))};
    options.memoriaCuerpos = 4 * 1024 * 1024;
    ASSERT_NO_FATAL_FAILURE(server.start(options));
    const BodyBudget &budget = server.form().cuerpos();

    std::vector<std::unique_ptr<ClientSocket>> crowd;
    for (int i = 0; i < 16; ++i) {
        crowd.push_back(std::make_unique<ClientSocket>(webPort, ClientSocket::Options{{}, 4096}));
        ASSERT_TRUE(crowd.back()->connected());
        ASSERT_TRUE(crowd.back()->write("GET /imagen/" + std::to_string(9000 + i) +
                                        " HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    // For three seconds the bodies stay within the bound; the kiosk's prices are answered.
    std::size_t most = 0;
    Cliente kiosk(webPort);
    const QDeadlineTimer three(3000);
    int prices = 0;
    while (!three.hasExpired()) {
        waitUntil(
            [&] {
                most = std::max(most, budget.used());
                return false;
            },
            100);
        EXPECT_EQ(kiosk.get("/api/precio?codigo=750").status, 200);
        ++prices;
    }
    EXPECT_LE(most, options.memoriaCuerpos);
    EXPECT_GE(most, 2 * pictureSize) << "pictures were sent meanwhile";
    EXPECT_GT(prices, 5);
    std::map<std::string, int> statuses;
    for (const auto &client : crowd)
        ++statuses[client->readAvailable().substr(0, 12)];
    EXPECT_GE(statuses["HTTP/1.1 200"], 2);
    EXPECT_GE(statuses["HTTP/1.1 503"], 1);
    EXPECT_EQ(statuses["HTTP/1.1 200"] + statuses["HTTP/1.1 503"], 16);
    EXPECT_GE(budget.refusals(), 1u);
    const QByteArray metrics = server.form().stats.prometheusText();
    EXPECT_TRUE(metrics.contains("\nlumbrio_http_body_bytes_max 4194304\n")) << metrics.data();
    const QByteArray refused = "\nlumbrio_http_body_refused_total " +
                               QByteArray::number(qulonglong(budget.refusals())) + '\n';
    EXPECT_TRUE(metrics.contains(refused));

    // The crowd goes: its bodies leave the budget, and a picture turned away before is served.
    crowd.clear();
    EXPECT_TRUE(waitUntil([&] { return server.form().listenerWeb()->connectionCount() == 1; }));
    Cliente again(webPort);
    const Respuesta picture = again.get("/imagen/9015");
    EXPECT_EQ(picture.status, 200);
    EXPECT_EQ(picture.body.size(), qsizetype(pictureSize));
}

// The idle screen's pictures: the folder's pictures in name order, each shown its seconds in
// turn by the page's own style, served by their place in that order only; files that are no
// picture are left out. Without pictures the idle screen is the plain prompt.
TEST_F(Web, TheIdleScreenShowsTheFoldersPicturesInTurn)
{
    const ScratchFolder scratch("lumbrio-anuncios-");
    const std::filesystem::path &folder = scratch.path;
    const std::string png = pngBytes("b");
    const std::string jpeg = "\xFF\xD8\xFF a";
    const std::string webp("RIFF\x10\0\0\0WEBPVP8 c", 17);
    std::ofstream(folder / "b.png", std::ios::binary) << png;
    std::ofstream(folder / "a.jpg", std::ios::binary) << jpeg;
    std::ofstream(folder / "c.webp", std::ios::binary) << webp;
    std::ofstream(folder / "d.jpg", std::ios::binary) << "not a picture";
    std::ofstream(folder / "notas.txt", std::ios::binary) << "not a picture either";
    ASSERT_NO_FATAL_FAILURE(
        start(false, {}, {}, {}, false,
              {QStringLiteral("ANUNCIOS=%1").arg(QString::fromStdString(folder)),
               QStringLiteral("ANUNCIO_SEGUNDOS=5")}));
    Cliente client(webPort);

    const QString idle = QString::fromUtf8(client.get("/kiosco").body);
    EXPECT_TRUE(idle.contains(QStringLiteral(
        "<div class=\"anuncios\"><img src=\"/anuncio/0\" alt=\"\"><img src=\"/anuncio/1\" "
        "alt=\"\"><img src=\"/anuncio/2\" alt=\"\"></div>")))
        << idle.toStdString();
    // Three pictures of 5 s: a cycle of 15 s, each shown for its third, one turn after another.
    for (const char *rule :
         {"animation:anuncio 15s step-end infinite", "{0%{opacity:1}33.3333%{opacity:0}",
          "img:nth-child(1){animation-delay:-15s}", "img:nth-child(2){animation-delay:-10s}",
          "img:nth-child(3){animation-delay:-5s}"})
        EXPECT_TRUE(idle.contains(QLatin1String(rule))) << rule << "\n" << idle.toStdString();
    EXPECT_TRUE(idle.contains(QStringLiteral("autofocus")));

    for (const auto &[target, bytes] : std::vector<std::pair<QByteArray, std::string>>{
             {"/anuncio/0", jpeg}, {"/anuncio/1", png}, {"/anuncio/2", webp}}) {
        const Respuesta picture = client.get(target);
        EXPECT_EQ(picture.status, 200) << target.toStdString();
        EXPECT_EQ(picture.body.toStdString(), bytes) << target.toStdString();
        EXPECT_EQ(client.get(target, "If-None-Match: " + picture.field("ETag") + "\r\n").status,
                  304);
    }
    for (const QByteArray target : {"/anuncio/3", "/anuncio/-1", "/anuncio/01", "/anuncio/+1",
                                    "/anuncio/a.jpg", "/anuncio/", "/anuncio/..%2Fa.jpg"})
        EXPECT_EQ(client.get(target).status, 404) << target.toStdString();

    EXPECT_EQ(kioscoEspera().body.find("<div class=\"anuncios\""), std::string::npos);
}

TEST_F(Web, AnAddressOutsideTheAllowListIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(start(false, {QStringLiteral("TERMINALES=127.0.0.2")}));
    Cliente outside(webPort, QHostAddress(QStringLiteral("127.0.0.3")));
    EXPECT_TRUE(outside.waitClosed());
    Cliente inside(webPort, QHostAddress(QStringLiteral("127.0.0.2")));
    ASSERT_TRUE(inside.connected());
    EXPECT_EQ(inside.get("/api/precio?codigo=750").status, 200);
}

TEST_F(Web, TheConnectionBoundHolds)
{
    ASSERT_NO_FATAL_FAILURE(start(false, {QStringLiteral("MAX_CONEXIONES=2")}));
    Cliente first(webPort);
    Cliente second(webPort);
    ASSERT_TRUE(first.connected() && second.connected());
    EXPECT_EQ(first.get("/api/precio?codigo=750").status, 200);
    Cliente third(webPort);
    EXPECT_TRUE(third.waitClosed());
    EXPECT_EQ(second.get("/api/precio?codigo=750").status, 200);
}

TEST_F(Web, OverLongHeadsAndBodiesAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case
    {
        const char *name;
        QByteArray request;
        int status;
    };
    const QByteArray nineKiB = "X-Relleno: " + QByteArray(9 * 1024, 'a') + "\r\n";
    const Case cases[] = {
        {"9 KiB of header fields in one piece",
         "GET /api/precio?codigo=750 HTTP/1.1\r\n" + nineKiB + "\r\n", 431},
        {"9 KiB of header fields not ended yet",
         "GET /api/precio?codigo=750 HTTP/1.1\r\n" + nineKiB, 431},
        {"a body", "GET /api/precio?codigo=750 HTTP/1.1\r\nContent-Length: 4\r\n\r\nhola", 413},
        {"a chunked body",
         "GET /api/precio?codigo=750 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nhola\r\n0"
         "\r\n\r\n",
         413},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Cliente client(webPort);
        client.send(c.request);
        EXPECT_EQ(client.next().status, c.status);
        EXPECT_TRUE(client.waitClosed());
    }
    // Just under the bound is served.
    Cliente client(webPort);
    EXPECT_EQ(
        client.get("/api/precio?codigo=750", "X-Relleno: " + QByteArray(7 * 1024, 'a') + "\r\n")
            .status,
        200);
}

// The heads at the bound's edges on the wire. Whole, in one write: within the bound the price
// is served, one byte over it is refused. Without the last byte: within the bound the listener
// waits for more and answers once it comes; over it, it refuses at once.
TEST_F(Web, HeadsAtTheBound)
{
    ASSERT_NO_FATAL_FAILURE(start());
    for (const test::HeadAtTheBound &c : test::headsAtTheBound()) {
        SCOPED_TRACE(c.name);
        const QByteArray bytes = QByteArray::fromStdString(c.bytes);
        {
            Cliente client(webPort);
            ASSERT_TRUE(client.connected());
            client.send(bytes);
            const Respuesta r = client.next();
            if (c.taken) {
                EXPECT_EQ(r.status, 200);
                EXPECT_EQ(jsonOf(r).value(QStringLiteral("descripcion")).toString(),
                          QStringLiteral("JABON 150 G"));
                EXPECT_TRUE(client.connected());
            } else {
                EXPECT_EQ(r.status, 431);
                if (r.status != 431)
                    continue; // served whole: its last byte held back would only wait in vain
                EXPECT_TRUE(client.waitClosed());
            }
        }
        Cliente client(webPort);
        ASSERT_TRUE(client.connected());
        client.send(bytes.chopped(1));
        if (c.taken) {
            // Nothing comes back while the head has not ended.
            waitUntil([&] { return !client.received().isEmpty() || !client.connected(); }, 300);
            EXPECT_TRUE(client.received().isEmpty()) << client.received().toStdString();
            EXPECT_TRUE(client.connected());
            client.send(bytes.right(1));
            EXPECT_EQ(client.next().status, 200);
        } else {
            const Respuesta r = client.next();
            EXPECT_EQ(r.status, 431);
            if (r.status == 431) {
                EXPECT_TRUE(client.waitClosed());
            }
        }
    }
    EXPECT_EQ(server.form().solicitudesDescartadas(), 0u);
}

TEST(WebFields, AStoresBarAndControlBytesAreBlanksOnTheWebPortAsOnTheTerminal)
{
    testing::expectStoreTextBlankedOnTheWebPort(test::Backend::Sqlite);
}

TEST(Labels, TheLabelsAStorePrintsAreFoundUnderTheirItem)
{
    testing::expectLabelsServed(test::Backend::Sqlite);
}

// A label read the wrong way would show a wrong price: a layout that cannot be used stops the
// start, naming its key.
TEST(Labels, ABadLayoutStopsTheStart)
{
    ServedStore server;
    ASSERT_TRUE(server.create());
    fillCatalogue(server.writer(), false);
    ServerOptions options;
    options.etiquetas = {QStringLiteral("20=20IIIIIPPGGGC")};
    try {
        server.start(options);
        ADD_FAILURE() << "the server started";
    } catch (const StartFailure &e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("[ETIQUETAS] 20"))) << e.what();
    }
}

TEST_F(Web, UnknownCodesFromBothPortsAreCountedAndReported)
{
    const quint16 statusPort = freePort();
    ASSERT_NO_FATAL_FAILURE(start(false, {}, {QStringLiteral("PUERTO=%1").arg(statusPort)}));
    Terminal terminal(server.port());
    ASSERT_TRUE(terminal.connected());
    EXPECT_EQ(terminal.exchange("\x02T01|7509999\x03"), testing::notFoundReply());
    Cliente web(webPort);
    EXPECT_EQ(web.get("/api/precio?codigo=7509999").status, 404);
    EXPECT_EQ(web.get("/kiosco?codigo=%3DSUMA(1%3B2)").status, 200);
    EXPECT_EQ(web.get("/api/precio?codigo=750").status, 200);

    Cliente status(statusPort);
    const Respuesta csv = status.get("/no-encontrados.csv");
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(csv.field("Content-Type"), "text/csv; charset=utf-8");
    const QList<QByteArray> lines = csv.body.split('\n');
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0], "codigo;veces;primera;ultima\r");
    EXPECT_TRUE(lines[1].startsWith("7509999;2;")) << lines[1].toStdString();
    // A code a spreadsheet would take for a formula stays text, quoted for its semicolon.
    EXPECT_TRUE(lines[2].startsWith("\"'=SUMA(1;2)\";1;")) << lines[2].toStdString();
    EXPECT_EQ(lines.size(), 4); // two codes and the empty piece after the last line end

    const Respuesta page = status.get("/");
    EXPECT_TRUE(page.body.contains("<td>7509999</td><td>2</td>")) << page.body.toStdString();
    EXPECT_TRUE(status.get("/metrics").body.contains("\nlumbrio_not_found_codes_tracked 2\n"));
}

TEST_F(Web, TheStatusPageAnswersOnlyAHostThatNamesIt)
{
    const quint16 statusPort = freePort();
    ASSERT_NO_FATAL_FAILURE(start(false, {}, {QStringLiteral("PUERTO=%1").arg(statusPort)}));
    const QByteArray port = QByteArray::number(statusPort);
    const std::pair<QByteArray, int> cases[] = {
        {"localhost", 200},
        {"localhost:" + port, 200},
        {"LOCALHOST", 200},
        {"127.0.0.1:" + port, 200},
        {"127.0.0.1", 200},
        {"tienda.example", 403},
        {"tienda.example:" + port, 403},
        {"127.0.0.1:1", 403},
        {"", 403},
        {"127.0.0.2", 403},
    };
    for (const auto &[host, status] : cases) {
        SCOPED_TRACE(host.toStdString());
        Cliente client(statusPort);
        client.send("GET /metrics HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        EXPECT_EQ(client.next().status, status);
    }
}

// Every response of both HTTP ports tells the browser not to guess its type, whatever its
// status; a request with two Host fields is refused on both, so that no proxy in front may take
// another host than the port does.
TEST_F(Web, EveryResponseOfBothPortsIsNosniffAndTwoHostFieldsAreRefused)
{
    const quint16 statusPort = freePort();
    ASSERT_NO_FATAL_FAILURE(start(false, {}, {QStringLiteral("PUERTO=%1").arg(statusPort)}));
    struct Case
    {
        const char *name;
        bool status; ///< to the status port, else to the web port
        QByteArray request;
        int code;
    };
    const QByteArray twoHosts = "Host: localhost\r\nHost: tienda.example\r\n\r\n";
    const Case cases[] = {
        {"price", false, "GET /api/precio?codigo=750 HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"price not found", false, "GET /api/precio?codigo=999 HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"kiosk page", false, "GET /kiosco?codigo=750 HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"kiosk page, HEAD", false, "HEAD /kiosco HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"no code", false, "GET /api/precio HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"POST", false, "POST /kiosco HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        {"not HTTP", false, "HOLA\r\n\r\n", 400},
        {"a body", false, "GET /kiosco HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", 413},
        {"two Host fields", false, "GET /api/precio?codigo=750 HTTP/1.1\r\n" + twoHosts, 400},
        {"status page", true, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
        {"metrics", true, "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
        {"unknown codes", true, "GET /no-encontrados.csv HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
        {"each minute", true, "GET /historial.csv HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
        {"another host", true, "GET /metrics HTTP/1.1\r\nHost: tienda.example\r\n\r\n", 403},
        {"unknown path", true, "GET /otra HTTP/1.1\r\nHost: localhost\r\n\r\n", 404},
        {"two Host fields, ours first", true, "GET /metrics HTTP/1.1\r\n" + twoHosts, 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Cliente client(c.status ? statusPort : webPort);
        ASSERT_TRUE(client.connected());
        client.send(c.request);
        const Respuesta r = client.next(c.request.startsWith("HEAD"));
        EXPECT_EQ(r.status, c.code);
        EXPECT_EQ(r.field("X-Content-Type-Options"), "nosniff") << r.head.toStdString();
    }
}

// The idle time-out of the HTTP listener, shortened, on a clock the test moves: a connection
// that sends nothing is closed, one that keeps asking is not.
TEST(HttpListener, AnIdleConnectionIsClosedAfterTheTimeOut)
{
    HttpListener http;
    http.onRequest = [&http](HttpListener::ConnectionId id, const HttpRequest &) {
        http.respond(id, {200, "text/plain", "ok\n", {}});
    };
    TerminalServer::Limits limits;
    limits.idleTimeout = std::chrono::seconds(1);
    http.server().setLimits(limits);
    TerminalServer::Clock::duration ahead{0};
    http.server().setClock([&ahead] { return TerminalServer::Clock::now() + ahead; });
    ASSERT_TRUE(http.server().listen(QHostAddress::LocalHost, 0));
    Cliente idle(http.server().serverPort());
    Cliente busy(http.server().serverPort());
    ASSERT_TRUE(idle.connected() && busy.connected());
    for (int step = 0; step < 5; ++step) {
        ahead += std::chrono::milliseconds(500);
        EXPECT_EQ(busy.get("/").status, 200);
    }
    // The sweep, once a second, finds the idle one; the busy one keeps asking meanwhile.
    EXPECT_TRUE(waitUntil(
        [&] {
            EXPECT_EQ(busy.get("/").status, 200);
            return !idle.connected();
        },
        3000));
    EXPECT_TRUE(busy.connected());
}

} // namespace
} // namespace lumbrio
