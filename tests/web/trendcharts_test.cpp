// The charts of the status page and historial.csv, read back: each SVG parsed as XML, its
// lines' points mapped back to the samples they were drawn from.
#include "web/trendcharts.h"

#include "web/serverstats.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <map>

namespace lumbrio {
namespace {

using namespace std::chrono_literals;
using Sample = MinuteHistory::Sample;
using Minute = MinuteHistory::Minute;

const Minute M0 = MinuteHistory::minuteOf(MinuteHistory::Clock::time_point{} + 1'781'344'800s);

struct Point
{
    double x;
    double y;
};

struct Rect
{
    double x;
    double width;
};

/// What a chart holds: its lines by class, in order, and its shaded spans.
struct Chart
{
    std::map<QString, std::vector<std::vector<Point>>> lines;
    std::vector<Rect> outages;
    std::vector<Rect> inProgress; ///< the band of the minute in progress
    QStringList valueLabels;      ///< the grid's, from the bottom
};

std::vector<Point> parsePoints(const QString &text)
{
    std::vector<Point> points;
    for (const QString &pair : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList xy = pair.split(QLatin1Char(','));
        EXPECT_EQ(xy.size(), 2) << pair.toStdString();
        if (xy.size() == 2)
            points.push_back({xy[0].toDouble(), xy[1].toDouble()});
    }
    // A lone point is drawn twice, as a dot.
    if (points.size() == 2 && points[0].x == points[1].x && points[0].y == points[1].y)
        points.pop_back();
    return points;
}

/// Every <svg> of the page, parsed; a parse error fails the test.
std::vector<Chart> parseCharts(const QString &html)
{
    std::vector<Chart> charts;
    static const QRegularExpression svgElement(QStringLiteral("<svg[ >].*?</svg>"),
                                               QRegularExpression::DotMatchesEverythingOption);
    for (auto it = svgElement.globalMatch(html); it.hasNext();) {
        const QString svg = it.next().captured(0);
        QXmlStreamReader xml(svg);
        Chart chart;
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement)
                continue;
            const QXmlStreamAttributes a = xml.attributes();
            if (xml.name() == QLatin1String("polyline"))
                chart.lines[a.value(QLatin1String("class")).toString()].push_back(
                    parsePoints(a.value(QLatin1String("points")).toString()));
            else if (xml.name() == QLatin1String("rect"))
                (a.value(QLatin1String("class")) == QLatin1String("outage") ? chart.outages
                                                                            : chart.inProgress)
                    .push_back({a.value(QLatin1String("x")).toDouble(),
                                a.value(QLatin1String("width")).toDouble()});
            else if (xml.name() == QLatin1String("text") &&
                     a.value(QLatin1String("class")) == QLatin1String("value"))
                chart.valueLabels << xml.readElementText();
        }
        EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString() << '\n'
                                     << svg.toStdString();
        charts.push_back(std::move(chart));
    }
    return charts;
}

/// 90 minutes: requests that rise and fall, a drop, no requests (so no durations) in minutes
/// 20 to 24, terminals growing, and the store lost in minutes 30 to 35 and 88 to 89.
std::vector<Sample> dayPart()
{
    std::vector<Sample> samples;
    for (int i = 0; i < 90; ++i) {
        Sample s;
        s.minute = M0 + std::chrono::minutes(i);
        const bool quiet = i >= 20 && i < 25;
        s.found = quiet ? 0 : static_cast<std::uint64_t>((i * 7) % 23 + 1);
        s.notFound = quiet ? 0 : static_cast<std::uint64_t>(i % 5);
        s.dropped = i == 40 ? 3 : 0;
        if (!quiet) {
            s.p99 = (1 + i % 10) / 1000.0;
            s.p50 = *s.p99 / 4;
        }
        s.terminals = static_cast<std::size_t>(i / 10);
        s.storeDown = (i >= 30 && i <= 35) || i >= 88;
        samples.push_back(s);
    }
    return samples;
}

/// The points of a chart's series lie on one time scale and on one value scale shared by the
/// chart: x = a + b·minute, y = c + d·value, with larger values higher.
void expectPointsFollow(const Chart &chart, const std::vector<Sample> &samples,
                        const std::map<QString, std::optional<double> (*)(const Sample &)> &series)
{
    struct Mapped
    {
        double minute, value;
        Point point;
    };
    std::vector<Mapped> all;
    for (const auto &[name, value] : series) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_EQ(chart.lines.count(name), 1u);
        // One line for each run of samples with a value.
        std::vector<std::vector<const Sample *>> runs(1);
        for (const Sample &s : samples) {
            if (value(s))
                runs.back().push_back(&s);
            else if (!runs.back().empty())
                runs.emplace_back();
        }
        if (runs.back().empty())
            runs.pop_back();
        const std::vector<std::vector<Point>> &lines = chart.lines.at(name);
        ASSERT_EQ(lines.size(), runs.size());
        for (std::size_t r = 0; r < runs.size(); ++r) {
            ASSERT_EQ(lines[r].size(), runs[r].size()) << "run " << r;
            for (std::size_t k = 0; k < runs[r].size(); ++k)
                all.push_back({static_cast<double>((runs[r][k]->minute - M0).count()),
                               *value(*runs[r][k]), lines[r][k]});
        }
    }
    ASSERT_GE(all.size(), 2u);
    const auto [low, high] = std::minmax_element(
        all.begin(), all.end(), [](const Mapped &a, const Mapped &b) { return a.value < b.value; });
    const auto [first, last] =
        std::minmax_element(all.begin(), all.end(),
                            [](const Mapped &a, const Mapped &b) { return a.minute < b.minute; });
    ASSERT_LT(high->point.y, low->point.y) << "larger values are higher";
    const double perMinute = (last->point.x - first->point.x) / (last->minute - first->minute);
    const double perValue = (high->point.y - low->point.y) / (high->value - low->value);
    ASSERT_GT(perMinute, 0);
    for (const Mapped &m : all) {
        EXPECT_NEAR(m.point.x, first->point.x + (m.minute - first->minute) * perMinute, 0.11)
            << "minute " << m.minute;
        EXPECT_NEAR(m.point.y, low->point.y + (m.value - low->value) * perValue, 0.11)
            << "minute " << m.minute << ", value " << m.value;
    }
}

std::optional<double> found(const Sample &s)
{
    return static_cast<double>(s.found);
}
std::optional<double> notFound(const Sample &s)
{
    return static_cast<double>(s.notFound);
}
std::optional<double> dropped(const Sample &s)
{
    return static_cast<double>(s.dropped);
}
std::optional<double> p99(const Sample &s)
{
    return s.p99;
}
std::optional<double> p50(const Sample &s)
{
    return s.p50;
}
std::optional<double> terminals(const Sample &s)
{
    return static_cast<double>(s.terminals);
}

TEST(TrendCharts, PointsFollowTheSamples)
{
    const std::vector<Sample> samples = dayPart();
    const QString html = trendChartsHtml(samples);
    const std::vector<Chart> charts = parseCharts(html);
    ASSERT_EQ(charts.size(), 3u);
    {
        SCOPED_TRACE("requests");
        expectPointsFollow(charts[0], samples,
                           {{QStringLiteral("found"), found},
                            {QStringLiteral("not_found"), notFound},
                            {QStringLiteral("dropped"), dropped}});
    }
    {
        SCOPED_TRACE("durations");
        expectPointsFollow(charts[1], samples,
                           {{QStringLiteral("p99"), p99}, {QStringLiteral("p50"), p50}});
        EXPECT_EQ(charts[1].lines.at(QStringLiteral("p99")).size(), 2u)
            << "no line where no request";
    }
    {
        SCOPED_TRACE("terminals");
        expectPointsFollow(charts[2], samples, {{QStringLiteral("terminals"), terminals}});
    }

    // The store's outages: one shaded span per run of lost minutes, the same on every chart,
    // holding the points of its minutes and none of the minutes around.
    const std::vector<Point> &line = charts[2].lines.at(QStringLiteral("terminals")).front();
    const auto x = [&](int minute) { return line.at(static_cast<std::size_t>(minute)).x; };
    for (const Chart &chart : charts) {
        ASSERT_EQ(chart.outages.size(), 2u);
        const Rect &a = chart.outages[0];
        EXPECT_LE(a.x, x(30));
        EXPECT_GT(a.x, x(29));
        EXPECT_GE(a.x + a.width, x(35));
        EXPECT_LT(a.x + a.width, x(36));
        const Rect &b = chart.outages[1];
        EXPECT_LE(b.x, x(88));
        EXPECT_GT(b.x, x(87));
        EXPECT_GE(b.x + b.width, x(89));
        // The minute in progress is set apart: the line's last step, no earlier one.
        ASSERT_EQ(chart.inProgress.size(), 1u);
        EXPECT_NEAR(chart.inProgress[0].x, x(88), 0.11);
        EXPECT_NEAR(chart.inProgress[0].x + chart.inProgress[0].width, x(89), 0.11);
    }

    // Nothing to fetch, nothing to run.
    for (const char *outside : {"<script", "<canvas", "href", "url(", "<image", "<foreignObject",
                                "<iframe", "<object", "<img"})
        EXPECT_FALSE(html.contains(QLatin1String(outside), Qt::CaseInsensitive)) << outside;
}

// The time axis spans the samples held, at least an hour, with the newest at the right end:
// five minutes are drawn at the scale of an hour.
TEST(TrendCharts, TimeAxisSpansTheSamplesAndAtLeastAnHour)
{
    const std::vector<Sample> day = dayPart();
    const auto line = [](const std::vector<Sample> &samples) {
        const std::vector<Chart> charts = parseCharts(trendChartsHtml(samples));
        EXPECT_EQ(charts.size(), 3u);
        return charts.empty() ? std::vector<Point>{}
                              : charts[2].lines.at(QStringLiteral("terminals")).front();
    };
    const std::vector<Point> ninety = line(day);
    const std::vector<Point> hour = line({day.end() - 60, day.end()});
    const std::vector<Point> five = line({day.end() - 5, day.end()});
    ASSERT_EQ(ninety.size(), 90u);
    ASSERT_EQ(hour.size(), 60u);
    ASSERT_EQ(five.size(), 5u);
    EXPECT_EQ(five.back().x, ninety.back().x);
    EXPECT_EQ(hour.back().x, ninety.back().x);
    const double hourStep = (hour.back().x - hour.front().x) / 59;
    EXPECT_NEAR((five.back().x - five.front().x) / 4, hourStep, 0.05);
    EXPECT_NEAR((ninety.back().x - ninety.front().x) / 89, hourStep * 59 / 89, 0.01);
    // One sample still shows, as a dot at the right end.
    EXPECT_EQ(line({day.back()}).size(), 1u);
}

// The value axis ends at 1, 2 or 5 times a power of ten at or above the largest value, with a
// line halfway; its labels are plain numbers.
TEST(TrendCharts, ValueAxisEndsAtARoundNumber)
{
    struct Case
    {
        const char *name;
        std::uint64_t found;
        std::optional<double> p99;
        std::vector<std::string> requests;
        std::vector<std::string> durations;
    };
    const auto texts = [](const QStringList &list) {
        std::vector<std::string> out;
        for (const QString &s : list)
            out.push_back(s.toStdString());
        return out;
    };
    const Case cases[] = {
        {"23 a minute, 4 ms", 23, 0.004, {"0", "25", "50"}, {"0", "2.5", "5"}},
        {"3 a minute, 0.4 ms", 3, 0.0004, {"0", "2.5", "5"}, {"0", "0.25", "0.5"}},
        {"a million a minute, 2 s",
         1'000'000,
         2.0,
         {"0", "500000", "1000000"},
         {"0", "1000", "2000"}},
        {"nothing", 0, std::nullopt, {"0", "0.5", "1"}, {"0", "0.5", "1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Sample> samples(2);
        samples[0].minute = M0;
        samples[1].minute = M0 + 1min;
        samples[1].found = c.found;
        samples[1].p99 = samples[1].p50 = c.p99;
        const std::vector<Chart> charts = parseCharts(trendChartsHtml(samples));
        ASSERT_EQ(charts.size(), 3u);
        EXPECT_EQ(texts(charts[0].valueLabels), c.requests);
        EXPECT_EQ(texts(charts[1].valueLabels), c.durations);
    }
}

TEST(HistoryCsv, OneRowPerMinuteOldestFirst)
{
    const std::vector<Sample> samples = dayPart();
    const QList<QByteArray> rows = historyCsv(samples).split('\n');
    ASSERT_EQ(rows.size(), 92); // header, 90 rows, nothing after the last line end
    EXPECT_EQ(rows[0], "minuto;encontradas;no_encontradas;descartadas;p50_ms;p99_ms;"
                       "terminales;almacen\r");
    EXPECT_TRUE(rows.back().isEmpty());
    QDateTime previous;
    for (int i = 0; i < 90; ++i) {
        SCOPED_TRACE(i);
        const QByteArray row = rows[i + 1];
        ASSERT_TRUE(row.endsWith('\r'));
        const QList<QByteArray> f = row.chopped(1).split(';');
        ASSERT_EQ(f.size(), 8);
        const QDateTime minute =
            QDateTime::fromString(QString::fromLatin1(f[0]), QStringLiteral("yyyy-MM-dd HH:mm"));
        ASSERT_TRUE(minute.isValid()) << f[0].toStdString();
        if (previous.isValid()) {
            EXPECT_EQ(previous.secsTo(minute), 60);
        }
        previous = minute;
        const Sample &s = samples[static_cast<std::size_t>(i)];
        EXPECT_EQ(f[1].toULongLong(), s.found);
        EXPECT_EQ(f[2].toULongLong(), s.notFound);
        EXPECT_EQ(f[3].toULongLong(), s.dropped);
        EXPECT_EQ(f[4], s.p50 ? QByteArray::number(*s.p50 * 1000, 'f', 3) : QByteArray());
        EXPECT_EQ(f[5], s.p99 ? QByteArray::number(*s.p99 * 1000, 'f', 3) : QByteArray());
        EXPECT_EQ(f[6].toULongLong(), s.terminals);
        EXPECT_EQ(f[7], s.storeDown ? "perdido" : "disponible");
    }
    // A minute without requests has no durations.
    EXPECT_TRUE(rows[21].contains(";0;0;0;;;2;disponible")) << rows[21].toStdString();
    EXPECT_EQ(QDateTime::fromString(QString::fromLatin1(rows[1].left(16)),
                                    QStringLiteral("yyyy-MM-dd HH:mm"))
                  .toUTC(),
              QDateTime::fromSecsSinceEpoch(1'781'344'800, Qt::UTC));
}

// The counters feed the samples: requests by result with their durations, terminals opened
// and closed, the store lost and reopened, each at its time.
TEST(ServerStatsHistory, EventsLandInTheirMinutes)
{
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1'781'344'800, Qt::UTC);
    ServerStats stats(t0.addSecs(5));
    stats.terminalOpened(1, QHostAddress::LocalHost, t0.addSecs(10));
    stats.terminalOpened(2, QHostAddress::LocalHost, t0.addSecs(11));
    stats.requestFinished(1, RequestResult::Found, 0.002, t0.addSecs(12));
    stats.requestFinished(RequestResult::NotFound, 0.004, t0.addSecs(13)); // the web port
    stats.terminalClosed(2, QStringLiteral("peer_closed"), t0.addSecs(70));
    stats.setStoreUp(false, t0.addSecs(130));
    stats.requestFinished(1, RequestResult::Dropped, 1.5, t0.addSecs(131));
    stats.storeReopened(t0.addSecs(200));

    const std::vector<Sample> samples = stats.history(t0.addSecs(250));
    ASSERT_EQ(samples.size(), 5u);
    EXPECT_EQ(samples[0].found, 1u);
    EXPECT_EQ(samples[0].notFound, 1u);
    EXPECT_EQ(samples[0].terminals, 2u);
    EXPECT_EQ(samples[0].p99, 0.004);
    EXPECT_EQ(samples[1].terminals, 2u) << "the peak of the minute";
    EXPECT_EQ(samples[1].requests(), 0u);
    EXPECT_FALSE(samples[1].storeDown);
    EXPECT_EQ(samples[2].dropped, 1u);
    EXPECT_EQ(samples[2].terminals, 1u);
    EXPECT_TRUE(samples[2].storeDown);
    EXPECT_TRUE(samples[3].storeDown);
    EXPECT_FALSE(samples[4].storeDown);
    EXPECT_TRUE(stats.storeUp());
}

} // namespace
} // namespace lumbrio
