// The status page and the metrics over HTTP: the page listing a terminal connected from
// 127.0.0.2, and the metrics of a served store counting a known mix of requests, a closed
// connection, a refused one and a store outage. Real loopback sockets throughout.
#include "web/statusserver.h"

#include "apptestutil.h"
#include "request_harness.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>

namespace lumbrio {
namespace {

using testing::fillCatalogue;
using testing::notFoundReply;
using testing::ServedStore;
using testing::ServerOptions;
using testing::Terminal;
using testing::waitUntil;

struct HttpAnswer
{
    int status = 0;
    QByteArray contentType;
    QByteArray body;
};

/// GET http://127.0.0.1:port/path, running the event loop until the answer is in.
HttpAnswer httpGet(quint16 port, const QString &path)
{
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(manager.get(
        QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)))));
    HttpAnswer answer;
    if (!waitUntil([&] { return reply->isFinished(); }))
        return answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    answer.body = reply->readAll();
    return answer;
}

/// The value of one sample line of the metrics ("name{labels} value"), or -1 when absent.
double sample(const QByteArray &metrics, const QByteArray &series)
{
    const QByteArray prefix = series + ' ';
    for (const QByteArray &line : metrics.split('\n'))
        if (line.startsWith(prefix))
            return line.mid(series.size() + 1).toDouble();
    return -1;
}

TEST(StatusPage, ListsATerminalConnectedFrom127_0_0_2)
{
    ServerStats stats;
    StatusServer status(stats, {QStringLiteral("2.1"), QStringLiteral("/srv/<tienda>.db"),
                                QStringLiteral("SQLite")});
    ASSERT_TRUE(status.listen(QHostAddress::LocalHost, 0));

    // A terminal connects from 127.0.0.2; the listener tells the counters who it is.
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    QTcpSocket terminal;
    ASSERT_TRUE(terminal.bind(QHostAddress(QStringLiteral("127.0.0.2"))));
    terminal.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    ASSERT_TRUE(listener.waitForNewConnection(testing::WaitMs));
    std::unique_ptr<QTcpSocket> accepted(listener.nextPendingConnection());
    stats.terminalOpened(7, accepted->peerAddress());
    stats.requestFinished(7, RequestResult::Found, 0.0004);
    stats.requestFinished(7, RequestResult::NotFound, 0.0004);

    const HttpAnswer page = httpGet(status.port(), QStringLiteral("/"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
    const QString html = QString::fromUtf8(page.body);
    EXPECT_TRUE(html.contains(QStringLiteral("<h2>Terminales conectadas: 1</h2>")));
    EXPECT_TRUE(html.contains(QStringLiteral("<tr><td>127.0.0.2</td>"))) << page.body.toStdString();
    EXPECT_TRUE(html.contains(QStringLiteral("<tr><th>Versión</th><td>2.1</td></tr>")));
    EXPECT_TRUE(html.contains(QStringLiteral("<td>/srv/&lt;tienda&gt;.db (SQLite)</td>")))
        << "texts are escaped";
    EXPECT_TRUE(html.contains(QStringLiteral("<tr><th>Encontradas</th><td>1</td></tr>")));

    const HttpAnswer metrics = httpGet(status.port(), QStringLiteral("/metrics"));
    EXPECT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.contentType, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(sample(metrics.body, "lumbrio_terminals_connected"), 1);

    EXPECT_EQ(httpGet(status.port(), QStringLiteral("/estado")).status, 404);
}

class ServedStatus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.create());
        fillCatalogue(m_server.writer(), false);
        m_statusPort = testing::freePort();
        ASSERT_NE(m_statusPort, 0);
        ServerOptions options;
        options.estado = QStringList{QStringLiteral("PUERTO=%1").arg(m_statusPort)};
        options.tcp = QStringList{QStringLiteral("TERMINALES=127.0.0.1, 127.0.0.2")};
        ASSERT_NO_FATAL_FAILURE(m_server.start(options));
        ASSERT_EQ(m_server.form().puertoEstado(), m_statusPort);
    }

    QByteArray metrics() { return httpGet(m_statusPort, QStringLiteral("/metrics")).body; }

    ServedStore m_server;
    quint16 m_statusPort = 0;
};

TEST_F(ServedStatus, MetricsCountAKnownMixOfRequests)
{
    Terminal terminal(m_server.port(), QHostAddress(QStringLiteral("127.0.0.2")));
    ASSERT_TRUE(terminal.connected());
    EXPECT_EQ(terminal.exchange("\x02T1|750"), testing::jabonReply());
    EXPECT_EQ(terminal.exchange("\x02T2|751"), testing::aceiteReply());
    EXPECT_EQ(terminal.exchange("\x02T3|999"), notFoundReply());
    EXPECT_EQ(terminal.exchange("\x02T4|"), notFoundReply());
    // A code beyond 15 digits is dropped; no reply.
    terminal.send("\x02T5|1234567890123456");
    ASSERT_TRUE(waitUntil([&] { return m_server.form().solicitudesDescartadas() == 1; }));

    QByteArray text = metrics();
    EXPECT_EQ(sample(text, "lumbrio_requests_total{result=\"found\"}"), 2);
    EXPECT_EQ(sample(text, "lumbrio_requests_total{result=\"not_found\"}"), 2);
    EXPECT_EQ(sample(text, "lumbrio_requests_total{result=\"dropped\"}"), 1);
    EXPECT_EQ(sample(text, "lumbrio_request_duration_seconds_count"), 5);
    EXPECT_EQ(sample(text, "lumbrio_request_duration_seconds_bucket{le=\"+Inf\"}"), 5);
    EXPECT_EQ(sample(text, "lumbrio_terminals_connected"), 1);
    EXPECT_EQ(sample(text, "lumbrio_store_up"), 1);
    EXPECT_GT(sample(text, "process_start_time_seconds"), 1.5e9);

    // The page shows the terminal, where it connected from and its requests, never a scanned
    // code.
    const QByteArray page = httpGet(m_statusPort, QStringLiteral("/")).body;
    EXPECT_TRUE(page.contains("<tr><td>127.0.0.2</td>")) << page.toStdString();
    EXPECT_TRUE(page.contains("<td>5</td>")) << page.toStdString();
    // (The charts' coordinates are numbers too: the codes are looked for in the text.)
    const QString words = QString::fromUtf8(page).remove(QRegularExpression(
        QStringLiteral("<svg[ >].*?</svg>"), QRegularExpression::DotMatchesEverythingOption));
    EXPECT_FALSE(words.contains(QLatin1String("1234567890123456")));
    EXPECT_FALSE(words.contains(QLatin1String("751")));
    EXPECT_TRUE(page.contains("<meta http-equiv=\"refresh\" content=\"60\">"));
    EXPECT_EQ(page.count("<svg "), 3) << "requests, durations, terminals";

    // The samples of each minute hold the same requests, whichever minutes they fell in.
    const HttpAnswer history = httpGet(m_statusPort, QStringLiteral("/historial.csv"));
    EXPECT_EQ(history.status, 200);
    EXPECT_EQ(history.contentType, "text/csv; charset=utf-8");
    QList<QByteArray> rows = history.body.split('\n');
    ASSERT_GE(rows.size(), 3);
    EXPECT_TRUE(rows.front().startsWith("minuto;encontradas;no_encontradas;descartadas;"));
    std::uint64_t totals[3] = {};
    std::uint64_t mostTerminals = 0;
    for (const QByteArray &row : rows.mid(1, rows.size() - 2)) {
        const QList<QByteArray> f = row.trimmed().split(';');
        ASSERT_EQ(f.size(), 8) << row.toStdString();
        for (int i = 0; i < 3; ++i)
            totals[i] += f[i + 1].toULongLong();
        mostTerminals = std::max<std::uint64_t>(mostTerminals, f[6].toULongLong());
        EXPECT_EQ(f[7], "disponible");
    }
    EXPECT_EQ(totals[0], 2u);
    EXPECT_EQ(totals[1], 2u);
    EXPECT_EQ(totals[2], 1u);
    EXPECT_EQ(mostTerminals, 1u);

    // A terminal outside TERMINALES is refused at once.
    Terminal stranger(m_server.port(), QHostAddress(QStringLiteral("127.0.0.3")));
    ASSERT_TRUE(waitUntil([&] {
        return m_server.form().stats.closedConnections().count(QStringLiteral("refused")) == 1;
    }));

    terminal.close();
    ASSERT_TRUE(waitUntil([&] { return m_server.form().terminalesAbiertas() == 0; }));
    text = metrics();
    EXPECT_EQ(sample(text, "lumbrio_terminals_connected"), 0);
    EXPECT_EQ(sample(text, "lumbrio_connections_closed_total{reason=\"peer_closed\"}"), 1);
    EXPECT_EQ(sample(text, "lumbrio_connections_closed_total{reason=\"refused\"}"), 1);
}

TEST_F(ServedStatus, StoreOutageShowsInTheMetricsAndTheLog)
{
    QStringList log;
    const QObject receiver; // goes before log: the server outlives this test's body
    QObject::connect(&m_server.form().log, &OpLog::line, &receiver,
                     [&log](const QString &line) { log << line; });
    Terminal terminal(m_server.port());
    ASSERT_TRUE(terminal.connected());

    const QString away = m_server.storeFile() + QStringLiteral(".away");
    ASSERT_TRUE(QFile::rename(m_server.storeFile(), away));
    for (std::uint64_t dropped = 1; dropped <= 3; ++dropped) {
        terminal.send("\x02T1|750");
        ASSERT_TRUE(waitUntil([&] { return m_server.form().solicitudesDescartadas() == dropped; }));
    }
    QByteArray text = metrics();
    EXPECT_EQ(sample(text, "lumbrio_store_up"), 0);
    EXPECT_EQ(sample(text, "lumbrio_store_reopens_total"), 0);
    EXPECT_EQ(sample(text, "lumbrio_requests_total{result=\"dropped\"}"), 3);

    ASSERT_TRUE(QFile::rename(away, m_server.storeFile()));
    EXPECT_EQ(terminal.exchange("\x02T1|750"), testing::jabonReply());
    text = metrics();
    EXPECT_EQ(sample(text, "lumbrio_store_up"), 1);
    EXPECT_EQ(sample(text, "lumbrio_store_reopens_total"), 1);
    // The minute of the outage is marked, and the charts shade it.
    EXPECT_TRUE(
        httpGet(m_statusPort, QStringLiteral("/historial.csv")).body.contains(";perdido\r\n"));
    EXPECT_TRUE(httpGet(m_statusPort, QStringLiteral("/")).body.contains("<rect class=\"outage\""));

    // One line for the loss, one for the failed reopen, one for the first drop (the next two
    // fall in its ten seconds), one for the reopen.
    ASSERT_EQ(log.size(), 4) << log.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(log.at(0).startsWith(QStringLiteral("store lost: ")));
    EXPECT_TRUE(log.at(1).startsWith(QStringLiteral("store unreachable: ")));
    EXPECT_TRUE(log.at(2).startsWith(QStringLiteral("dropped requests: 1 (no reply sent); ")));
    EXPECT_TRUE(log.at(3).startsWith(QStringLiteral("store reopened after ")));
}

// The kiosks' watch goes on across a restart (a kiosk minute of 200 ms here): a kiosk found down
// is down again from the first moment, without a second line in the log, and still seen when it
// was seen; one never seen stays never seen. A state file that is damaged is a line in the log,
// and the server starts all the same with its kiosks unseen. Before, a restart cleared a kiosk
// that was down and called one seen shortly before never seen.
TEST(KioskRestart, AKioskDownStaysDownAcrossARestart)
{
    ServedStore server;
    ASSERT_TRUE(server.create());
    fillCatalogue(server.writer(), false);
    ServerOptions options;
    options.kioscos = QStringList{QStringLiteral("Entrada=127.0.0.60"),
                                  QStringLiteral("Cajas=127.0.0.61"), QStringLiteral("AUSENCIA=1")};
    options.minutoKioscos = std::chrono::milliseconds(200);
    ASSERT_NO_FATAL_FAILURE(server.start(options));
    {
        Terminal entrada(server.port(), QHostAddress(QStringLiteral("127.0.0.60")));
        ASSERT_TRUE(entrada.connected());
        EXPECT_EQ(entrada.exchange("\x02T|750"), testing::jabonReply());
    }
    const QString entradaDown = QStringLiteral("kiosk Entrada (127.0.0.60) unseen for 1 min");
    const QString cajasDown = QStringLiteral("kiosk Cajas (127.0.0.61) unseen for 1 min");
    ASSERT_TRUE(waitUntil([&] {
        return server.logLines().contains(entradaDown) && server.logLines().contains(cajasDown);
    }));
    const QDateTime stopped = QDateTime::currentDateTimeUtc();
    server.stop();
    const QString stateFile = server.dir() + QStringLiteral("/kioscos.estado");
    ASSERT_TRUE(QFile::exists(stateFile));

    ASSERT_NO_FATAL_FAILURE(server.start(options));
    const auto down = [&] {
        std::vector<bool> out;
        for (const Kiosks::Kiosk *k : server.form().stats.kiosks().named())
            out.push_back(k->down);
        return out;
    };
    EXPECT_EQ(down(), (std::vector<bool>{true, true})) << "down from the first moment";
    const QByteArray metrics = server.form().stats.prometheusText();
    EXPECT_EQ(sample(metrics, "lumbrio_kiosk_up{kiosco=\"Entrada\"}"), 0);
    const double seenAt =
        sample(metrics, "lumbrio_kiosk_last_seen_timestamp_seconds{kiosco=\"Entrada\"}");
    EXPECT_GT(seenAt, 0);
    EXPECT_LE(seenAt, stopped.toMSecsSinceEpoch() / 1000.0);
    EXPECT_EQ(sample(metrics, "lumbrio_kiosk_last_seen_timestamp_seconds{kiosco=\"Cajas\"}"), -1)
        << "never seen";
    // Three absences later, no second line: the outage goes on.
    waitUntil([] { return false; }, 600);
    EXPECT_EQ(server.logLines().count(entradaDown), 1);
    EXPECT_EQ(server.logLines().count(cajasDown), 1);
    EXPECT_EQ(down(), (std::vector<bool>{true, true}));
    server.stop();

    QFile damaged(stateFile);
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    damaged.write("lumbrio kioscos 1\ndireccion;visto;ms;caido_desde_ms\n127.0.0.60;si;ayer;\n");
    damaged.close();
    ASSERT_NO_FATAL_FAILURE(server.start(options));
    EXPECT_TRUE(server.logLines().contains(
        QStringLiteral("kiosks' state: %1 is damaged (line 3 holds no time); the kiosks start "
                       "unseen")
            .arg(stateFile)))
        << server.logLines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(down(), (std::vector<bool>{false, false}));
    Terminal terminal(server.port());
    EXPECT_EQ(terminal.exchange("\x02T|750"), testing::jabonReply());
}

} // namespace
} // namespace lumbrio
