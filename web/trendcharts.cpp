#include "web/trendcharts.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

namespace lumbrio {
namespace {

using Sample = MinuteHistory::Sample;
using Minute = MinuteHistory::Minute;

// The drawing, in the units of the view box; the plot is the rectangle inside the margins.
constexpr int Width = 960;
constexpr int Height = 200;
constexpr double Left = 56;
constexpr double Right = 948;
constexpr double Top = 10;
constexpr double Bottom = 176;

const char *const OutageColour = "#c62828";
const char *const NowColour = "#757575";

QDateTime localTime(Minute minute)
{
    return QDateTime::fromSecsSinceEpoch(
               std::chrono::duration_cast<std::chrono::seconds>(minute.time_since_epoch()).count(),
               Qt::UTC)
        .toLocalTime();
}

QString coordinate(double value)
{
    return QString::number(value, 'f', 1);
}

// A value on the grid: whole numbers in full (no exponent), fractions to three figures.
QString label(double value)
{
    return value == std::floor(value) ? QString::number(value, 'f', 0)
                                      : QString::number(value, 'g', 3);
}

// The smallest of 1, 2 and 5 times a power of ten that is at least value; 1 for nothing.
double niceCeiling(double value)
{
    if (!(value > 0))
        return 1;
    const double power = std::pow(10.0, std::floor(std::log10(value)));
    for (const double step : {1.0, 2.0, 5.0, 10.0})
        if (value <= step * power * (1 + 1e-12))
            return step * power;
    return 10 * power;
}

/// The time axis: from the oldest sample, or an hour before the newest, to the newest.
class TimeAxis
{
public:
    explicit TimeAxis(const std::vector<Sample> &samples)
        : m_span(std::max<long>(60, (samples.back().minute - samples.front().minute).count() + 1)),
          m_start(samples.back().minute - std::chrono::minutes(m_span - 1))
    {
        // Labels on whole local times, at most eight of them.
        long step = 360;
        for (const long s : {10L, 15L, 30L, 60L, 120L, 180L, 240L})
            if (m_span / s <= 8) {
                step = s;
                break;
            }
        for (long i = 0; i < m_span; ++i) {
            const QDateTime local = localTime(m_start + std::chrono::minutes(i));
            if ((local.time().hour() * 60 + local.time().minute()) % step == 0)
                m_ticks.push_back({x(m_start + std::chrono::minutes(i)),
                                   local.toString(QStringLiteral("HH:mm"))});
        }
    }

    double x(Minute minute) const
    {
        return Left + static_cast<double>((minute - m_start).count()) * (Right - Left) /
                          static_cast<double>(m_span - 1);
    }
    /// Half the room of one minute, either side of its point.
    double halfMinute() const { return (Right - Left) / static_cast<double>(m_span - 1) / 2; }

    struct Tick
    {
        double x;
        QString label;
    };
    const std::vector<Tick> &ticks() const { return m_ticks; }

private:
    long m_span; // minutes
    Minute m_start;
    std::vector<Tick> m_ticks;
};

struct Series
{
    const char *name; ///< the class of its lines
    const char *label;
    const char *colour;
    double strokeWidth;
    std::function<std::optional<double>(const Sample &)> value;
};

QString legend(const std::vector<Series> &series)
{
    QString html = QStringLiteral("<p class=\"legend\">");
    for (const Series &s : series)
        html += QStringLiteral("<span style=\"color:%1\">&#9632;</span> %2 &nbsp; ")
                    .arg(QLatin1String(s.colour), QString::fromUtf8(s.label));
    html += QStringLiteral("<span style=\"color:%1;opacity:.35\">&#9632;</span> almacén perdido"
                           " &nbsp; <span style=\"color:%2;opacity:.35\">&#9632;</span> minuto en "
                           "curso</p>\n")
                .arg(QLatin1String(OutageColour), QLatin1String(NowColour));
    return html;
}

/// One chart: the outages shaded, the grid and its labels, then each series as lines through
/// its points, broken where a sample has no value.
QString chart(const QString &title, const std::vector<Sample> &samples, const TimeAxis &axis,
              const std::vector<Series> &series)
{
    double highest = 0;
    for (const Series &s : series)
        for (const Sample &sample : samples)
            if (const std::optional<double> v = s.value(sample))
                highest = std::max(highest, *v);
    const double top = niceCeiling(highest);
    const auto y = [top](double value) { return Bottom - value / top * (Bottom - Top); };

    QString svg;
    svg.reserve(static_cast<qsizetype>(samples.size() * series.size()) * 12 + 4096);
    svg += QStringLiteral("<h3>%1</h3>\n").arg(title) + legend(series) +
           QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" "
                          "viewBox=\"0 0 %1 %2\" role=\"img\" aria-label=\"%3\">\n"
                          "<title>%3</title>\n")
               .arg(Width)
               .arg(Height)
               .arg(title);

    for (auto run = samples.begin(); run != samples.end();) {
        if (!run->storeDown) {
            ++run;
            continue;
        }
        auto end = std::find_if(run, samples.end(), [](const Sample &s) { return !s.storeDown; });
        const double from = std::max(Left, axis.x(run->minute) - axis.halfMinute());
        const double to = std::min(Right, axis.x((end - 1)->minute) + axis.halfMinute());
        svg += QStringLiteral("<rect class=\"outage\" x=\"%1\" y=\"%2\" width=\"%3\" "
                              "height=\"%4\" fill=\"%5\" fill-opacity=\"0.18\"/>\n")
                   .arg(coordinate(from), coordinate(Top), coordinate(to - from),
                        coordinate(Bottom - Top), QLatin1String(OutageColour));
        run = end;
    }

    // The minute in progress, whose counts are still growing, set apart from the rest.
    const double now = axis.x(samples.back().minute);
    const double lastStart = std::max(Left, now - std::max(2 * axis.halfMinute(), 6.0));
    svg +=
        QStringLiteral("<rect class=\"now\" x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" "
                       "fill=\"%5\" fill-opacity=\"0.15\"><title>minuto en curso</title></rect>\n")
            .arg(coordinate(lastStart), coordinate(Top), coordinate(now - lastStart),
                 coordinate(Bottom - Top), QLatin1String(NowColour));

    for (const double value : {0.0, top / 2, top})
        svg += QStringLiteral(
                   "<line x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%2\" stroke=\"#ccc\"/>\n"
                   "<text class=\"value\" x=\"%4\" y=\"%5\" text-anchor=\"end\" font-size=\"11\" "
                   "fill=\"#555\">%6</text>\n")
                   .arg(coordinate(Left), coordinate(y(value)), coordinate(Right),
                        coordinate(Left - 6), coordinate(y(value) + 4), label(value));
    // A label centred on its tick, but kept inside the drawing at the right end.
    for (const TimeAxis::Tick &tick : axis.ticks())
        svg += QStringLiteral(
                   "<line x1=\"%1\" y1=\"%2\" x2=\"%1\" y2=\"%3\" stroke=\"#999\"/>\n"
                   "<text class=\"time\" x=\"%1\" y=\"%4\" text-anchor=\"%6\" font-size=\"11\" "
                   "fill=\"#555\">%5</text>\n")
                   .arg(coordinate(tick.x), coordinate(Bottom), coordinate(Bottom + 4),
                        coordinate(Bottom + 17), tick.label,
                        QLatin1String(tick.x > Width - 20 ? "end" : "middle"));

    // Each run of samples with a value is one line; its points go straight into the page.
    for (const Series &s : series) {
        qsizetype run = 0;
        QString first; // of the run
        const auto point = [&](const Sample &sample, double value) {
            const QString xy =
                coordinate(axis.x(sample.minute)) + QLatin1Char(',') + coordinate(y(value));
            if (run++ == 0) {
                first = xy;
                svg += QStringLiteral("<polyline class=\"%1\" fill=\"none\" stroke=\"%2\" "
                                      "stroke-width=\"%3\" stroke-linejoin=\"round\" "
                                      "stroke-linecap=\"round\" points=\"")
                           .arg(QLatin1String(s.name), QLatin1String(s.colour))
                           .arg(s.strokeWidth);
            } else {
                svg += QLatin1Char(' ');
            }
            svg += xy;
        };
        const auto endRun = [&] {
            if (run == 1) // a lone point shows as a dot
                svg += QLatin1Char(' ') + first;
            if (run > 0)
                svg += QStringLiteral("\"/>\n");
            run = 0;
        };
        for (const Sample &sample : samples) {
            if (const std::optional<double> v = s.value(sample))
                point(sample, *v);
            else
                endRun();
        }
        endRun();
    }
    svg += QStringLiteral("</svg>\n");
    return svg;
}

std::optional<double> milliseconds(const std::optional<double> &seconds)
{
    if (!seconds)
        return std::nullopt;
    return *seconds * 1000;
}

} // namespace

QString trendChartsHtml(const std::vector<Sample> &samples)
{
    if (samples.empty())
        return {};
    const TimeAxis axis(samples);
    const auto count = [](std::uint64_t Sample::*field) {
        return [field](const Sample &s) -> std::optional<double> {
            return static_cast<double>(s.*field);
        };
    };
    return chart(QStringLiteral("Solicitudes por minuto"), samples, axis,
                 {{"found", "encontradas", "#2e7d32", 1.5, count(&Sample::found)},
                  {"not_found", "no encontradas", "#ef6c00", 1.5, count(&Sample::notFound)},
                  {"dropped", "sin respuesta", "#c62828", 1.5, count(&Sample::dropped)}}) +
           chart(
               QStringLiteral("Duración de las solicitudes (ms)"), samples, axis,
               {{"p99", "p99", "#1565c0", 1.5, [](const Sample &s) { return milliseconds(s.p99); }},
                {"p50", "mediana", "#64b5f6", 1,
                 [](const Sample &s) { return milliseconds(s.p50); }}}) +
           chart(QStringLiteral("Terminales conectadas"), samples, axis,
                 {{"terminals", "terminales", "#6a1b9a", 1.5,
                   [](const Sample &s) -> std::optional<double> {
                       return static_cast<double>(s.terminals);
                   }}});
}

QByteArray historyCsv(const std::vector<Sample> &samples)
{
    const auto ms = [](const std::optional<double> &seconds) {
        return seconds ? QByteArray::number(*seconds * 1000, 'f', 3) : QByteArray();
    };
    QByteArray csv =
        "minuto;encontradas;no_encontradas;descartadas;p50_ms;p99_ms;terminales;almacen\r\n";
    for (const Sample &s : samples)
        csv += localTime(s.minute).toString(QStringLiteral("yyyy-MM-dd HH:mm")).toUtf8() + ';' +
               QByteArray::number(s.found) + ';' + QByteArray::number(s.notFound) + ';' +
               QByteArray::number(s.dropped) + ';' + ms(s.p50) + ';' + ms(s.p99) + ';' +
               QByteArray::number(s.terminals) + ';' + (s.storeDown ? "perdido" : "disponible") +
               "\r\n";
    return csv;
}

} // namespace lumbrio
