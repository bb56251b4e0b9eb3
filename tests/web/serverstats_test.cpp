// The counters and their Prometheus text: a known mix of requests, terminals and store events,
// against expositions written out by hand.
#include "web/serverstats.h"
#include "web/statusserver.h"

#include <gtest/gtest.h>

namespace lumbrio {
namespace {

/// The sample lines of the metrics whose names start with prefix, one per line.
std::string sampleLines(const QByteArray &text, const char *prefix)
{
    std::string lines;
    for (const QByteArray &line : text.split('\n'))
        if (line.startsWith(prefix))
            lines += line.toStdString() + '\n';
    return lines;
}

TEST(ServerStats, CountsRequestsByResultAndDurationBuckets)
{
    ServerStats stats;
    struct Request
    {
        RequestResult result;
        double seconds;
    };
    const Request requests[] = {
        {RequestResult::Found, 0.00005}, {RequestResult::Found, 0.0003},
        {RequestResult::Found, 0.002},   {RequestResult::NotFound, 0.0001}, // on a bound
        {RequestResult::NotFound, 0.7},  {RequestResult::Dropped, 2.0},     // beyond 1 s
    };
    for (const Request &r : requests)
        stats.requestFinished(1, r.result, r.seconds);

    const QByteArray text = stats.prometheusText();
    EXPECT_EQ(sampleLines(text, "lumbrio_requests_total"),
              "lumbrio_requests_total{result=\"found\"} 3\n"
              "lumbrio_requests_total{result=\"not_found\"} 2\n"
              "lumbrio_requests_total{result=\"dropped\"} 1\n");
    EXPECT_EQ(sampleLines(text, "lumbrio_request_duration_seconds"),
              "lumbrio_request_duration_seconds_bucket{le=\"0.0001\"} 2\n"
              "lumbrio_request_duration_seconds_bucket{le=\"0.00025\"} 2\n"
              "lumbrio_request_duration_seconds_bucket{le=\"0.0005\"} 3\n"
              "lumbrio_request_duration_seconds_bucket{le=\"0.001\"} 3\n"
              "lumbrio_request_duration_seconds_bucket{le=\"0.0025\"} 4\n"
              "lumbrio_request_duration_seconds_bucket{le=\"0.005\"} 4\n"
              "lumbrio_request_duration_seconds_bucket{le=\"0.01\"} 4\n"
              "lumbrio_request_duration_seconds_bucket{le=\"0.025\"} 4\n"
              "lumbrio_request_duration_seconds_bucket{le=\"0.05\"} 4\n"
              "lumbrio_request_duration_seconds_bucket{le=\"0.1\"} 4\n"
              "lumbrio_request_duration_seconds_bucket{le=\"0.25\"} 4\n"
              "lumbrio_request_duration_seconds_bucket{le=\"0.5\"} 4\n"
              "lumbrio_request_duration_seconds_bucket{le=\"1\"} 5\n"
              "lumbrio_request_duration_seconds_bucket{le=\"+Inf\"} 6\n"
              "lumbrio_request_duration_seconds_sum 2.70245\n"
              "lumbrio_request_duration_seconds_count 6\n");
    // Every metric is declared once with its type.
    for (const char *declaration :
         {"# TYPE lumbrio_requests_total counter\n",
          "# TYPE lumbrio_request_duration_seconds histogram\n",
          "# TYPE lumbrio_terminals_connected gauge\n",
          "# TYPE lumbrio_connections_closed_total counter\n",
          "# TYPE lumbrio_store_reopens_total counter\n", "# TYPE lumbrio_store_up gauge\n",
          "# TYPE process_start_time_seconds gauge\n"}) {
        SCOPED_TRACE(declaration);
        EXPECT_EQ(text.count(declaration), 1);
    }
}

TEST(ServerStats, TerminalsClosedConnectionsStoreAndStartTime)
{
    ServerStats stats(QDateTime(QDate(2020, 6, 15), QTime(12, 0), Qt::UTC));
    const QDateTime t0(QDate(2020, 6, 15), QTime(12, 5), Qt::UTC);
    stats.terminalOpened(1, QHostAddress(QStringLiteral("127.0.0.2")), t0);
    stats.terminalOpened(2, QHostAddress(QStringLiteral("127.0.0.3")), t0);
    stats.requestFinished(2, RequestResult::Found, 0.001, t0.addSecs(30));
    stats.requestFinished(2, RequestResult::NotFound, 0.001, t0.addSecs(40));
    stats.terminalClosed(1, QStringLiteral("peer_closed"));
    stats.connectionRefused(QStringLiteral("refused"));
    stats.connectionRefused(QStringLiteral("refused"));
    stats.setStoreUp(false);

    ASSERT_EQ(stats.terminals().size(), 1u);
    const ServerStats::Terminal &t = stats.terminals().at(2);
    EXPECT_EQ(t.peer, QHostAddress(QStringLiteral("127.0.0.3")));
    EXPECT_EQ(t.since, t0);
    EXPECT_EQ(t.requests, 2u);
    EXPECT_EQ(t.lastRequest, t0.addSecs(40));

    QByteArray text = stats.prometheusText();
    EXPECT_EQ(sampleLines(text, "lumbrio_terminals_connected"), "lumbrio_terminals_connected 1\n");
    EXPECT_EQ(sampleLines(text, "lumbrio_connections_closed_total"),
              "lumbrio_connections_closed_total{reason=\"peer_closed\"} 1\n"
              "lumbrio_connections_closed_total{reason=\"refused\"} 2\n");
    EXPECT_EQ(sampleLines(text, "lumbrio_store_"), "lumbrio_store_reopens_total 0\n"
                                                   "lumbrio_store_up 0\n");
    EXPECT_EQ(sampleLines(text, "process_start_time_seconds"),
              "process_start_time_seconds 1592222400\n");

    stats.storeReopened();
    text = stats.prometheusText();
    EXPECT_EQ(sampleLines(text, "lumbrio_store_"), "lumbrio_store_reopens_total 1\n"
                                                   "lumbrio_store_up 1\n");
}

TEST(ServerStats, LabelValuesAreEscaped)
{
    ServerStats stats;
    stats.connectionRefused(QStringLiteral("a\"b\\c\nd"));
    EXPECT_EQ(sampleLines(stats.prometheusText(), "lumbrio_connections_closed"),
              "lumbrio_connections_closed_total{reason=\"a\\\"b\\\\c\\nd\"} 1\n");
}

/// A status page's kiosks: Entrada connected as a terminal, a name that needs escaping never
/// seen (down), 300 unnamed terminals and an unnamed browser; start is 2027-03-10 12:00 UTC.
class KioskStats : public ::testing::Test
{
protected:
    void SetUp() override
    {
        stats.kiosks().configure({{"Entrada", *KioskAddress::parse("192.168.1.21")},
                                  {"<b>Caja \"2\"</b> \\ sur", *KioskAddress::parse("fd00::30")}},
                                 10, point(start));
        stats.terminalOpened(1, QHostAddress(QStringLiteral("192.168.1.21")), start.addSecs(60));
        stats.requestFinished(1, RequestResult::Found, 0.001, start.addSecs(61));
        stats.requestFinished(1, RequestResult::NotFound, 0.001, start.addSecs(62));
        stats.requestFinished(1, RequestResult::Found, 0.001, start.addSecs(63));
        for (int i = 0; i < 300; ++i) {
            const auto id = static_cast<ServerStats::TerminalId>(100 + i);
            stats.terminalOpened(
                id, QHostAddress(QStringLiteral("10.0.%1.%2").arg(i / 256).arg(i % 256)),
                start.addSecs(70));
            stats.requestFinished(id, RequestResult::Found, 0.001, start.addSecs(71));
        }
        const QHostAddress browser(QStringLiteral("10.9.9.9"));
        stats.webRequest(browser, start.addSecs(120));
        stats.requestFinished(browser, RequestResult::Dropped, 2.0, start.addSecs(122));
        stats.kiosks().check(point(start.addSecs(11 * 60)));
    }
    static Kiosks::Clock::time_point point(const QDateTime &t)
    {
        return Kiosks::Clock::time_point(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
    }

    const QDateTime start{QDate(2027, 3, 10), QTime(12, 0), Qt::UTC};
    ServerStats stats{start};
};

// One series per named kiosk and one for every address without a name, however many there are;
// names escaped as the exposition format wants.
TEST_F(KioskStats, MetricsHaveOneLabelSetPerNamedKioskAndOneForTheRest)
{
    const QDateTime now = start.addSecs(12 * 60);
    const QByteArray text = stats.prometheusText(now);
    const QByteArray seconds = QByteArray::number(now.toSecsSinceEpoch());
    EXPECT_EQ(sampleLines(text, "lumbrio_kiosk_"),
              "lumbrio_kiosk_up{kiosco=\"Entrada\"} 1\n"
              "lumbrio_kiosk_up{kiosco=\"<b>Caja \\\"2\\\"</b> \\\\ sur\"} 0\n"
              "lumbrio_kiosk_absence_seconds 600\n"
              "lumbrio_kiosk_requests_total{kiosco=\"Entrada\",result=\"found\"} 2\n"
              "lumbrio_kiosk_requests_total{kiosco=\"Entrada\",result=\"not_found\"} 1\n"
              "lumbrio_kiosk_requests_total{kiosco=\"Entrada\",result=\"dropped\"} 0\n"
              "lumbrio_kiosk_requests_total{kiosco=\"<b>Caja \\\"2\\\"</b> \\\\ "
              "sur\",result=\"found\"} 0\n"
              "lumbrio_kiosk_requests_total{kiosco=\"<b>Caja \\\"2\\\"</b> \\\\ "
              "sur\",result=\"not_found\"} 0\n"
              "lumbrio_kiosk_requests_total{kiosco=\"<b>Caja \\\"2\\\"</b> \\\\ "
              "sur\",result=\"dropped\"} 0\n"
              "lumbrio_kiosk_requests_total{kiosco=\"\",result=\"found\"} 300\n"
              "lumbrio_kiosk_requests_total{kiosco=\"\",result=\"not_found\"} 0\n"
              "lumbrio_kiosk_requests_total{kiosco=\"\",result=\"dropped\"} 1\n"
              "lumbrio_kiosk_last_seen_timestamp_seconds{kiosco=\"Entrada\"} " +
                  seconds.toStdString() +
                  "\n"
                  "lumbrio_kiosk_last_seen_timestamp_seconds{kiosco=\"\"} " +
                  seconds.toStdString() + "\n");
    for (const char *declaration :
         {"# TYPE lumbrio_kiosk_up gauge\n", "# TYPE lumbrio_kiosk_requests_total counter\n",
          "# TYPE lumbrio_kiosk_last_seen_timestamp_seconds gauge\n"}) {
        SCOPED_TRACE(declaration);
        EXPECT_EQ(text.count(declaration), 1);
    }
    // The kiosks' requests add up to the server's.
    EXPECT_EQ(stats.requests(RequestResult::Found), 302u);

    // The unnamed terminals gone for the absence: still one label set, the last time one was
    // seen, and the counters keep what they counted.
    for (int i = 0; i < 300; ++i)
        stats.terminalClosed(static_cast<ServerStats::TerminalId>(100 + i),
                             QStringLiteral("peer_closed"), start.addSecs(13 * 60));
    stats.kiosks().check(point(start.addSecs(40 * 60)));
    const QByteArray later = stats.prometheusText(start.addSecs(40 * 60));
    EXPECT_EQ(sampleLines(later, "lumbrio_kiosk_last_seen_timestamp_seconds{kiosco=\"\"}"),
              "lumbrio_kiosk_last_seen_timestamp_seconds{kiosco=\"\"} " +
                  QByteArray::number(start.addSecs(13 * 60).toSecsSinceEpoch()).toStdString() +
                  "\n");
    EXPECT_EQ(sampleLines(later, "lumbrio_kiosk_requests_total{kiosco=\"\",result=\"found\"}"),
              "lumbrio_kiosk_requests_total{kiosco=\"\",result=\"found\"} 300\n");
    EXPECT_EQ(stats.kiosks().size(), 2u);
}

// The kiosks come first, above the charts: the one down first and red, every name escaped; of
// the unnamed addresses the busiest 100, and a count of the others.
TEST_F(KioskStats, StatusPageShowsTheKioskDownFirstAboveTheCharts)
{
    // The browser asks more than any of the 300 terminals: it is among the busiest.
    const QHostAddress browser(QStringLiteral("10.9.9.9"));
    stats.requestFinished(browser, RequestResult::Found, 0.001, start.addSecs(123));
    stats.requestFinished(browser, RequestResult::Found, 0.001, start.addSecs(124));
    const QString html = statusPageHtml(
        stats,
        StatusInfo{QStringLiteral("1.0"), QStringLiteral("Srv_Drel.db"), QStringLiteral("SQLite")},
        start.addSecs(12 * 60));
    const qsizetype table = html.indexOf(QStringLiteral("<table class=\"kioscos\">"));
    ASSERT_GE(table, 0);
    EXPECT_LT(table, html.indexOf(QStringLiteral("<h2>Por minuto")));
    EXPECT_LT(table, html.indexOf(QStringLiteral("<h2>Terminales conectadas")));
    EXPECT_TRUE(html.contains(QStringLiteral("<h2>Kioscos: 303 (caídos: 1)</h2>")));
    EXPECT_FALSE(html.contains(QStringLiteral("<b>Caja")));
    const qsizetype down = html.indexOf(
        QStringLiteral("<tr class=\"down\"><td>&lt;b&gt;Caja &quot;2&quot;&lt;/b&gt; \\ sur</td>"
                       "<td>fd00::30</td><td>-</td><td>caído desde "));
    const qsizetype entrada =
        html.indexOf(QStringLiteral("<tr><td>Entrada</td><td>192.168.1.21</td><td>terminal</td>"
                                    "<td>en servicio (conectado)</td><td>3</td><td>1</td>"));
    const qsizetype browserRow = html.indexOf(
        QStringLiteral("<tr><td><i>sin nombre</i></td><td>10.9.9.9</td><td>navegador</td>"));
    ASSERT_GT(down, table);
    EXPECT_GT(entrada, down);
    EXPECT_GT(browserRow, entrada);
    EXPECT_EQ(html.count(QStringLiteral("<tr class=\"down\">")), 1);
    EXPECT_EQ(html.count(QStringLiteral("<tr><td><i>sin nombre</i></td>")), 100);
    EXPECT_TRUE(html.contains(QStringLiteral(
        "<p>Y 201 direcciones sin nombre más, con menos solicitudes que las 100 de arriba.</p>")));
}

// The report of unknown codes opens in a spreadsheet: no code may be taken for a formula, and
// blanks in front of one do not hide it, since spreadsheets skip them.
TEST(NotFoundCsv, CodesThatReadAsFormulasStayText)
{
    const std::pair<std::string, std::string> cases[] = {
        {"7501234567890", "7501234567890"},
        {"=1+1", "'=1+1"},
        {" =1+1", "' =1+1"},
        {"   +1", "'   +1"},
        {"\t-1", "'\t-1"},
        {" \t @A1", "' \t @A1"},
        {"\r=1", "\"'\r=1\""},
        {"A =1", "A =1"},
        {"   ", "   "},
        {" 750", " 750"},
        {" =SUMA(1;2)", "\"' =SUMA(1;2)\""},
    };
    const auto at = NotFoundCodes::Clock::now();
    for (const auto &[code, field] : cases) {
        SCOPED_TRACE(code);
        NotFoundCodes one;
        one.add(code, at);
        const QList<QByteArray> lines = notFoundCsv(one).split('\n');
        ASSERT_GE(lines.size(), 2);
        EXPECT_TRUE(lines[1].startsWith(QByteArray::fromStdString(field + ';')))
            << lines[1].toStdString();
    }
}

} // namespace
} // namespace lumbrio
