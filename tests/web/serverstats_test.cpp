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
