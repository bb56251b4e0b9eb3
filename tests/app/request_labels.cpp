#include "tests/app/request_labels.h"

#include "tests/app/apptestutil.h"
#include "tests/app/request_web.h"

#include <QJsonObject>

namespace lumbrio::testing {

void expectLabelsServed(test::Backend backend)
{
    ServedStore server(backend);
    ASSERT_TRUE(server.create());
    fillCatalogue(server.writer(), false);
    insertItem(server.writer(), test::item(12345, QStringLiteral("QUESO OAXACA"), 92.53));
    insertItem(server.writer(), test::item(42, QStringLiteral("JAMON"), 150));
    insertItem(server.writer(), test::item(7501020526066, QStringLiteral("LECHE"), 20.5));
    const quint16 webPort = freePort();
    ASSERT_NE(webPort, 0);
    ServerOptions options;
    options.web = {QStringLiteral("PUERTO=%1").arg(webPort)};
    options.etiquetas = {QStringLiteral("20=20IIIIIPPPPPC"), QStringLiteral("21=21IIIIIGGGGGC"),
                         QStringLiteral("CLAVE=articulo")};
    ASSERT_NO_FATAL_FAILURE(server.start(options));

    Terminal terminal(server.port());
    ASSERT_TRUE(terminal.connected());
    const QByteArrayList zeros{"0.00", "0.00", "0.00", "0.00"};
    const auto reply = [&](const QByteArray &shown, const QByteArray &descrip,
                           const QByteArray &price) {
        return itemReply(shown, descrip, oneUnitEach(), QByteArrayList{price} + zeros);
    };
    struct Case
    {
        QByteArray scanned;
        QByteArray expected;
    };
    const Case cases[] = {
        {"2012345012349", reply("2012345012349", "QUESO OAXACA", "92.53")}, // an amount
        {"2100042007505", reply("2100042007505", "JAMON", "150.00")},       // a weight
        {"0107501020526066", reply("0107501020526066", "LECHE", "20.50")},
        {"]e00107501020526066", reply("]e00107501020526066", "LECHE", "20.50")},
        {"(01)07501020526066(3103)000750", reply("(01)07501020526066(3", "LECHE", "20.50")},
        // A Digital Link is longer than a code: the reply carries the first 20 bytes, as for any
        // code, and the item is found through the whole of it.
        {"https://id.gs1.org/01/07501020526066", reply("https://id.gs1.org/0", "LECHE", "20.50")},
        {"2012345012348", notFoundReply()},       // the check digit is wrong
        {"2212345012343", notFoundReply()},       // no layout for 22
        {"0107501020526061", notFoundReply()},    // the GTIN's check digit is wrong
        {"https://id.gs1.org/", notFoundReply()}, // no GTIN
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scanned.toStdString());
        EXPECT_EQ(terminal.exchange("\x02T01|" + c.scanned + "\x03"), c.expected);
    }

    Cliente web(webPort);
    ASSERT_TRUE(web.connected());
    struct ApiCase
    {
        QByteArray codigo;
        const char *descripcion;
        const char *peso;    ///< nullptr: none
        const char *importe; ///< nullptr: none
    };
    const ApiCase apiCases[] = {
        {"2012345012349", "QUESO OAXACA", nullptr, "12.34"},
        {"2100042007505", "JAMON", "0.750", "112.50"}, // 150.00 a kg
        {"https://id.gs1.org/01/07501020526066?3103=001200", "LECHE", "1.200", "24.60"},
        // A fragment is the browser's own: the weight before it counts.
        {"https://id.gs1.org/01/07501020526066?3103=000750#x", "LECHE", "0.750", "15.38"},
        {"(01)07501020526066(3922)6743", "LECHE", nullptr, "67.43"},
        {"7501020526066", "LECHE", nullptr, nullptr}, // a plain code adds nothing
    };
    for (const ApiCase &c : apiCases) {
        SCOPED_TRACE(c.codigo.toStdString());
        const Respuesta api = web.get("/api/precio?codigo=" + c.codigo.toPercentEncoding());
        ASSERT_EQ(api.status, 200) << api.body.toStdString();
        const QJsonObject o = jsonOf(api);
        EXPECT_EQ(o.value(QStringLiteral("descripcion")).toString(),
                  QString::fromLatin1(c.descripcion));
        const QJsonObject etiqueta = o.value(QStringLiteral("etiqueta")).toObject();
        EXPECT_EQ(o.contains(QStringLiteral("etiqueta")),
                  c.peso != nullptr || c.importe != nullptr);
        EXPECT_EQ(etiqueta.value(QStringLiteral("peso")).toString(), QString::fromLatin1(c.peso));
        EXPECT_EQ(etiqueta.value(QStringLiteral("importe")).toString(),
                  QString::fromLatin1(c.importe));
    }
    // The page headlines what the package in hand costs: a weighed label's amount, then its
    // weight at the price per kilogram; a priced label's printed amount. A GS1 form is shown by
    // its GTIN, which is printed under the barcode.
    struct PageCase
    {
        QByteArray codigo;
        QByteArrayList shown;
    };
    const PageCase pageCases[] = {
        {"2100042007505",
         {"<p class=\"codigo\">2100042007505</p>", "<p class=\"precio\">$112.50</p>",
          "<p class=\"unidad\">Peso 0.750 kg · $150.00 / kg</p>"}},
        {"(01)07501020526066(3922)6743",
         {"<p class=\"codigo\">7501020526066</p>", "<p class=\"precio\">$67.43</p>"}},
        {"https://id.gs1.org/01/07501020526066/10/LOT42?3103=000750#x",
         {"<p class=\"codigo\">7501020526066</p>", "<p class=\"precio\">$15.38</p>",
          "<p class=\"unidad\">Peso 0.750 kg · $20.50 / kg</p>"}},
    };
    for (const PageCase &c : pageCases) {
        SCOPED_TRACE(c.codigo.toStdString());
        const Respuesta page = web.get("/kiosco?codigo=" + c.codigo.toPercentEncoding());
        ASSERT_EQ(page.status, 200);
        for (const QByteArray &text : c.shown)
            EXPECT_TRUE(page.body.contains(text)) << text.toStdString() << "\n"
                                                  << page.body.toStdString();
        EXPECT_FALSE(page.body.contains("https://")) << page.body.toStdString();
    }
    // Longer than 20 bytes only as a GS1 form, and then 512 at most.
    EXPECT_EQ(web.get("/api/precio?codigo=" + QByteArray(21, '7')).status, 400);
    EXPECT_EQ(
        web.get("/api/precio?codigo=https://id.gs1.org/01/07501020526066?x=" + QByteArray(480, 'a'))
            .status,
        400);

    // A code that is an item as it is stays that item, whatever label it also looks like.
    insertItem(server.writer(), test::item(2012345012349, QStringLiteral("PROPIO"), 1));
    EXPECT_EQ(terminal.exchange("\x02T01|2012345012349\x03"),
              reply("2012345012349", "PROPIO", "1.00"));

    // The item behind a label is read with each request: a price changed between two scans
    // shows on the next one, through the label as through the item's own key.
    EXPECT_EQ(terminal.exchange("\x02T01|2100042007505\x03"),
              reply("2100042007505", "JAMON", "150.00"));
    server.writer().exec(QStringLiteral("UPDATE Mnlus SET Precio = 160 WHERE Codigo = 42"));
    EXPECT_EQ(terminal.exchange("\x02T01|2100042007505\x03"),
              reply("2100042007505", "JAMON", "160.00"));
    EXPECT_EQ(terminal.exchange("\x02T01|42\x03"), reply("42", "JAMON", "160.00"));
    const QJsonObject changed = jsonOf(web.get("/api/precio?codigo=2100042007505"));
    EXPECT_EQ(changed.value(QStringLiteral("etiqueta")).toObject().value(QStringLiteral("importe")),
              QStringLiteral("120.00")); // 0.750 kg at 160.00
    EXPECT_EQ(server.form().solicitudesDescartadas(), 0u);
}

} // namespace lumbrio::testing
