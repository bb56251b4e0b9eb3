#include "request_web.h"

#include "apptestutil.h"
#include "dataserver/store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>

#include <gtest/gtest.h>

namespace lumbrio::testing {

QByteArray Respuesta::field(const QByteArray &name) const
{
    for (const QByteArray &line : head.split('\n'))
        if (line.toLower().startsWith(QByteArray(name.toLower() + ':')))
            return line.mid(name.size() + 1).trimmed();
    return {};
}

Respuesta Cliente::next(bool headOnly)
{
    Respuesta r;
    waitUntil([&] { return take(r, headOnly) || !connected(); });
    if (r.status == 0)
        take(r, headOnly);
    return r;
}

Respuesta Cliente::get(const QByteArray &target, const QByteArray &extra)
{
    send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n");
    return next();
}

bool Cliente::take(Respuesta &r, bool headOnly)
{
    const QByteArray &received = m_socket.received();
    const qsizetype end = received.indexOf("\r\n\r\n", m_taken);
    if (end < 0)
        return false;
    Respuesta got;
    got.head = received.mid(m_taken, end - m_taken);
    got.status = got.head.mid(9, 3).toInt();
    const qsizetype length = headOnly ? 0 : got.field("Content-Length").toLongLong();
    if (received.size() < end + 4 + length)
        return false;
    got.body = received.mid(end + 4, length);
    m_taken = end + 4 + length;
    r = got;
    return true;
}

QJsonObject jsonOf(const Respuesta &r)
{
    return QJsonDocument::fromJson(r.body).object();
}

QStringList camposOf(const QJsonObject &o)
{
    QStringList campos;
    for (const QJsonValue &v : o.value(QStringLiteral("campos")).toArray())
        campos << v.toString();
    return campos;
}

QStringList fieldsOf(const QByteArray &reply)
{
    QStringDecoder decode("Windows-1252");
    QStringList fields;
    const QByteArrayList pieces = reply.mid(1, reply.size() - 4).split('|');
    for (qsizetype i = 0; i < 13 && i < pieces.size(); ++i)
        fields << decode(pieces[i]);
    return fields;
}

void expectStoreTextBlankedOnTheWebPort(test::Backend backend)
{
    ServedStore server(backend);
    ASSERT_TRUE(server.create());
    fillCatalogue(server.writer(), false);
    insertItem(server.writer(), test::item(767,
                                           QString::fromLatin1("A|B\x03"
                                                               "C\tD\x7F"
                                                               "E"),
                                           5));
    insertAlternate(server.writer(), QStringLiteral("76|7"), 767, 1);
    const quint16 webPort = freePort();
    ASSERT_NE(webPort, 0);
    ServerOptions options;
    options.web = {QStringLiteral("PUERTO=%1").arg(webPort)};
    ASSERT_NO_FATAL_FAILURE(server.start(options));

    Terminal terminal(server.port());
    ASSERT_TRUE(terminal.connected());
    Cliente web(webPort);
    ASSERT_TRUE(web.connected());
    // The item by its code, and by the alternate code, whose bar the reply's first field holds.
    const std::pair<QByteArray, QByteArray> codes[] = {{"767", "767"}, {"76|7", "76 7"}};
    for (const auto &[code, shown] : codes) {
        SCOPED_TRACE(code.toStdString());
        const QByteArray reply = terminal.exchange("\x02T01|" + code + "\x03");
        EXPECT_EQ(reply, itemReply(shown, "A B C D E", oneUnitEach(),
                                   {"5.00", "0.00", "0.00", "0.00", "0.00"}));
        const QStringList expected = fieldsOf(reply);
        ASSERT_EQ(expected.size(), 13);

        const Respuesta api = web.get("/api/precio?codigo=" + code.toPercentEncoding());
        EXPECT_EQ(api.status, 200);
        const QJsonObject o = jsonOf(api);
        EXPECT_EQ(camposOf(o), expected) << api.body.toStdString();
        EXPECT_EQ(o.value(QStringLiteral("descripcion")).toString(), QStringLiteral("A B C D E"));

        const Respuesta page = web.get("/kiosco?codigo=" + code.toPercentEncoding());
        EXPECT_EQ(page.status, 200);
        const QByteArray heading = "<p class=\"codigo\">" + shown + "</p>\n<h1>A B C D E</h1>\n";
        EXPECT_TRUE(page.body.contains(heading)) << page.body.toStdString();
        for (const char c : {'|', '\x03', '\t', '\x7F'})
            EXPECT_FALSE(page.body.contains(c)) << "byte " << static_cast<int>(c);
    }
    EXPECT_EQ(server.form().solicitudesDescartadas(), 0u);
}

} // namespace lumbrio::testing
