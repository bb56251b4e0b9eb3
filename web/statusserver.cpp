#include "web/statusserver.h"

#include "net/httplistener.h"
#include "protocol/csvfield.h"
#include "protocol/plaintext.h"
#include "web/trendcharts.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>

namespace lumbrio {
namespace {

QString when(NotFoundCodes::Clock::time_point time)
{
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC)
        .toLocalTime()
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

/// A field of the report: quoted when it holds the delimiter, a quote or a line end, with its
/// blanks as they are; a code that a spreadsheet would take for a formula gets a leading
/// apostrophe. Spreadsheets skip blanks in front of a formula, so the first character after
/// them is the one that counts.
QByteArray csvField(const std::string &text)
{
    const std::string_view shown = trimmed(text, " \t\r\n");
    const bool formula =
        !shown.empty() && std::string_view("=+-@").find(shown.front()) != std::string_view::npos;
    std::string out;
    csv::appendField(out, formula ? "'" + text : text, ';', csv::EndBlanks::AsTheyAre);
    return QByteArray::fromStdString(out);
}

/// A time as local "yyyy-MM-dd HH:mm:ss", as when() writes it, remembering the last second.
class LocalSeconds
{
public:
    const QByteArray &text(NotFoundCodes::Clock::time_point time)
    {
        const auto second = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch());
        if (!m_second || *m_second != second) {
            m_second = second;
            // The C library's conversion, whose zone data is read once: the same local time
            // as when()'s, at a fraction of its cost.
            const std::time_t t = static_cast<std::time_t>(second.count());
            std::tm local{};
            char text[32];
            if (::localtime_r(&t, &local) &&
                std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) > 0)
                m_text = QByteArray(text);
            else
                m_text = when(time).toUtf8();
        }
        return m_text;
    }

private:
    std::optional<std::chrono::seconds> m_second;
    QByteArray m_text;
};

QString when(const QDateTime &time)
{
    return time.isValid() ? time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                          : QStringLiteral("-");
}

QString duration(qint64 seconds)
{
    const qint64 days = seconds / 86400;
    const QString clock = QStringLiteral("%1:%2:%3")
                              .arg(seconds / 3600 % 24, 2, 10, QLatin1Char('0'))
                              .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
                              .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return days > 0 ? QStringLiteral("%1 d %2").arg(days).arg(clock) : clock;
}

/// The kiosks: down ones first and in red, with since when; what each asked for today. Every
/// named kiosk, and the busiest of the unnamed addresses, so that a crowd of addresses makes
/// the page no longer.
QString kioskTable(const Kiosks &kiosks, const QDateTime &now)
{
    const std::vector<const Kiosks::Kiosk *> listed = kiosks.listed(DireccionesEnPagina);
    const Kiosks::Clock::time_point at(std::chrono::milliseconds(now.toMSecsSinceEpoch()));
    std::size_t down = 0;
    for (const Kiosks::Kiosk *k : listed)
        down += k->down ? 1 : 0;
    const std::size_t all = kiosks.size();
    QString html = QStringLiteral("<h2>Kioscos: %1 (caídos: %2)</h2>\n").arg(all).arg(down);
    const std::size_t unnamedShown = listed.size() - kiosks.named().size();
    const std::size_t unnamedLeft = kiosks.unnamedCount() - unnamedShown;
    if (listed.empty())
        return html +
               QStringLiteral("<p>Ninguno con nombre en Conf.ini ([KIOSCOS]) ni visto.</p>\n");
    html += QStringLiteral("<table class=\"kioscos\">\n<tr><th>Kiosco</th><th>Dirección</th>"
                           "<th>Tipo</th><th>Estado</th><th>Solicitudes hoy</th>"
                           "<th>No encontrados hoy</th><th>Última solicitud</th></tr>\n");
    for (const Kiosks::Kiosk *k : listed) {
        const QString name = k->named ? QString::fromStdString(k->name).toHtmlEscaped()
                                      : QStringLiteral("<i>sin nombre</i>");
        const QString kind = k->kind == Kiosks::Kind::Terminal  ? QStringLiteral("terminal")
                             : k->kind == Kiosks::Kind::Browser ? QStringLiteral("navegador")
                                                                : QStringLiteral("-");
        QString state;
        if (k->down)
            state = QStringLiteral("caído desde %1 (visto por última vez %2)")
                        .arg(when(k->downSince),
                             k->everSeen ? when(k->lastSeen) : QStringLiteral("nunca"));
        else if (k->connections > 0)
            state = k->connections == 1
                        ? QStringLiteral("en servicio (conectado)")
                        : QStringLiteral("en servicio (%1 conexiones)").arg(k->connections);
        else if (k->everSeen)
            state = QStringLiteral("en servicio (visto %1)").arg(when(k->lastSeen));
        else
            // Since it was first named: a restart does not start the watch again.
            state = QStringLiteral("sin ver desde %1").arg(when(k->lastSeen));
        const Kiosks::Counts today = kiosks.todayCounts(*k, at);
        const std::uint64_t requests = today[0] + today[1] + today[2];
        const std::uint64_t notFound = today[static_cast<std::size_t>(RequestResult::NotFound)];
        html +=
            QStringLiteral("<tr%1><td>%2</td><td>%3</td><td>%4</td><td>%5</td><td>%6</td>"
                           "<td>%7</td><td>%8</td></tr>\n")
                .arg(k->down ? QStringLiteral(" class=\"down\"") : QString(), name,
                     QString::fromStdString(k->address.text()).toHtmlEscaped(), kind,
                     state.toHtmlEscaped(), QString::number(requests), QString::number(notFound),
                     k->lastRequest ? when(*k->lastRequest) : QStringLiteral("-"));
    }
    html += QStringLiteral("</table>\n");
    if (unnamedLeft > 0)
        html += QStringLiteral("<p>Y %1 direcciones sin nombre más, con menos solicitudes que las "
                               "%2 de arriba.</p>\n")
                    .arg(unnamedLeft)
                    .arg(unnamedShown);
    if (kiosks.unnamedForgotten() > 0)
        html += QStringLiteral("<p>Se guardan %1 direcciones sin nombre como máximo: %2 se "
                               "olvidaron antes de tiempo, las vistas hace más tiempo.</p>\n")
                    .arg(Kiosks::MaxUnnamed)
                    .arg(kiosks.unnamedForgotten());
    return html;
}

QString row(const QString &name, const QString &value)
{
    return QStringLiteral("<tr><th>%1</th><td>%2</td></tr>\n").arg(name, value.toHtmlEscaped());
}

} // namespace

QString statusPageHtml(const ServerStats &stats, const StatusInfo &info, const QDateTime &now)
{
    QString html = QStringLiteral(
        "<!DOCTYPE html>\n<html lang=\"es\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"refresh\" content=\"60\">\n<title>Srv Lumbrio</title>\n"
        "<style>body{font-family:sans-serif;margin:1em 2em}table{border-collapse:collapse;"
        "margin-bottom:1.5em}th,td{border:1px solid #bbb;padding:.2em .6em;text-align:left}"
        "th{background:#eee}.down{color:#b00;font-weight:bold}.chart{display:block;width:100%;"
        "max-width:960px;height:auto}.legend{margin:.2em 0;font-size:.9em}h3{margin:1em 0 0}"
        "</style>\n</head>\n<body>\n"
        "<h1>Srv Lumbrio</h1>\n");
    html += kioskTable(stats.kiosks(), now);
    html += QStringLiteral("<h2>Servidor</h2>\n<table>\n");
    html += row(QStringLiteral("Versión"), info.version);
    html += row(QStringLiteral("En marcha desde"), when(stats.startTime()));
    html += row(QStringLiteral("Tiempo en marcha"),
                duration(std::max<qint64>(0, stats.startTime().secsTo(now))));
    html += row(QStringLiteral("Almacén"),
                info.store + QStringLiteral(" (") + info.backend + QLatin1Char(')'));
    html += stats.storeUp()
                ? row(QStringLiteral("Estado del almacén"), QStringLiteral("disponible"))
                : QStringLiteral("<tr><th>Estado del almacén</th>"
                                 "<td class=\"down\">perdido</td></tr>\n");
    html += row(QStringLiteral("Reaperturas del almacén"), QString::number(stats.storeReopens()));
    if (!stats.storeHost().isEmpty()) {
        html += row(QStringLiteral("Servidor en uso"),
                    stats.storeHost() + (stats.storeStandby() ? QStringLiteral(" (réplica)")
                                                              : QStringLiteral(" (principal)")));
        if (const std::optional<double> lag = stats.replayLag())
            html += row(QStringLiteral("Retraso de la réplica"),
                        QString::number(*lag, 'f', 1) + QStringLiteral(" s"));
    }
    html += QStringLiteral("</table>\n<h2>Solicitudes</h2>\n<table>\n");
    html +=
        row(QStringLiteral("Encontradas"), QString::number(stats.requests(RequestResult::Found)));
    html += row(QStringLiteral("No encontradas"),
                QString::number(stats.requests(RequestResult::NotFound)));
    html += row(QStringLiteral("Sin respuesta (fallidas)"),
                QString::number(stats.requests(RequestResult::Dropped)));
    html += QStringLiteral("</table>\n");

    html += QStringLiteral("<h2>Por minuto, desde el arranque (24 horas como máximo)</h2>\n"
                           "<p>También en <a href=\"/historial.csv\">historial.csv</a>.</p>\n") +
            trendChartsHtml(stats.history(now));

    if (!stats.closedConnections().empty()) {
        html += QStringLiteral("<h2>Conexiones cerradas</h2>\n<table>\n");
        for (const auto &[reason, count] : stats.closedConnections())
            html += row(reason.toHtmlEscaped(), QString::number(count));
        html += QStringLiteral("</table>\n");
    }

    // The busiest connections: the page stays short however many there are.
    std::vector<const ServerStats::Terminal *> terminals;
    terminals.reserve(stats.terminals().size());
    for (const auto &[id, t] : stats.terminals())
        terminals.push_back(&t);
    const std::size_t shown = std::min(terminals.size(), DireccionesEnPagina);
    std::partial_sort(
        terminals.begin(), terminals.begin() + static_cast<std::ptrdiff_t>(shown), terminals.end(),
        [](const ServerStats::Terminal *a, const ServerStats::Terminal *b) {
            return a->requests != b->requests ? a->requests > b->requests : a->since < b->since;
        });
    html += QStringLiteral("<h2>Terminales conectadas: %1</h2>\n<table>\n"
                           "<tr><th>Dirección</th><th>Conectada desde</th><th>Solicitudes</th>"
                           "<th>Última solicitud</th></tr>\n")
                .arg(stats.terminals().size());
    for (std::size_t i = 0; i < shown; ++i) {
        const ServerStats::Terminal &t = *terminals[i];
        const QString address = t.peer.isNull() ? QStringLiteral("?") : t.peer.toString();
        html += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td></tr>\n")
                    .arg(address.toHtmlEscaped(), when(t.since), QString::number(t.requests),
                         when(t.lastRequest));
    }
    html += QStringLiteral("</table>\n");
    if (terminals.size() > shown)
        html += QStringLiteral("<p>Y %1 conexiones más, con menos solicitudes que las %2 de "
                               "arriba.</p>\n")
                    .arg(terminals.size() - shown)
                    .arg(shown);

    const NotFoundCodes &codes = stats.notFoundCodes();
    html += QStringLiteral("<h2>Códigos no encontrados: %1</h2>\n"
                           "<p>Los %2 más pedidos desde el arranque; todos en "
                           "<a href=\"/no-encontrados.csv\">no-encontrados.csv</a>.</p>\n"
                           "<table>\n<tr><th>Código</th><th>Veces</th><th>Primera</th>"
                           "<th>Última</th></tr>\n")
                .arg(codes.size())
                .arg(CodigosEnPagina);
    for (const NotFoundCodes::Entry &e : codes.top(CodigosEnPagina))
        html += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td></tr>\n")
                    .arg(QString::fromStdString(e.codigo).toHtmlEscaped(), QString::number(e.veces),
                         when(e.primera), when(e.ultima));
    html += QStringLiteral("</table>\n</body>\n</html>\n");
    return html;
}

QByteArray notFoundCsv(const NotFoundCodes &codes)
{
    QByteArray csv = "codigo;veces;primera;ultima\r\n";
    // Ten thousand codes hold twenty thousand times, most of them in a few seconds: each second
    // is written out once.
    LocalSeconds primera;
    LocalSeconds ultima;
    for (const NotFoundCodes::Entry &e : codes.all())
        csv += csvField(e.codigo) + ';' + QByteArray::number(e.veces) + ';' +
               primera.text(e.primera) + ';' + ultima.text(e.ultima) + "\r\n";
    return csv;
}

StatusServer::StatusServer(const ServerStats &stats, StatusInfo info)
    : m_stats(stats), m_info(std::move(info)), m_http(std::make_unique<HttpListener>())
{
    m_http->onRequest = [this](HttpListener::ConnectionId id, const HttpRequest &request) {
        m_http->respond(id, answer(id, request));
    };
    TerminalServer::Limits limits;
    limits.maxConnections = MaxConexiones;
    limits.maxPerAddress = MaxPorDireccion;
    // A response goes out a piece at a time as the client reads it: no more waits here.
    limits.maxPending = 256 * 1024;
    limits.idleTimeout = HttpListener::Inactividad;
    limits.sendBuffer = HttpListener::BufferEnvio;
    m_http->server().setLimits(limits);
}

StatusServer::~StatusServer() = default;

std::shared_ptr<const std::string> StatusServer::built(Documento documento)
{
    Hecho &hecho = m_hechos[documento];
    const auto now = m_http->server().now();
    if (hecho.bytes && hecho.at && now >= *hecho.at && now - *hecho.at < Vigencia)
        return hecho.bytes;
    const QDateTime utc = QDateTime::currentDateTimeUtc();
    QByteArray bytes;
    switch (documento) {
    case Pagina:
        bytes = statusPageHtml(m_stats, m_info, utc).toUtf8();
        break;
    case Historial:
        bytes = historyCsv(m_stats.history(utc));
        break;
    case NoEncontrados:
        bytes = notFoundCsv(m_stats.notFoundCodes());
        break;
    }
    hecho.bytes = std::make_shared<const std::string>(bytes.toStdString());
    hecho.at = now;
    return hecho.bytes;
}

HttpResponse StatusServer::answer(std::uint64_t connection, const HttpRequest &request)
{
    if (!m_http->hostNamesUs(connection, request.host))
        return {403, "text/plain; charset=utf-8", "Host desconocido.\n", {}};
    if (request.path == "/")
        return {200,
                "text/html; charset=utf-8",
                {},
                {{"Cache-Control", "no-store"},
                 {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"}},
                built(Pagina)};
    if (request.path == "/metrics")
        return {200,
                "text/plain; version=0.0.4; charset=utf-8",
                m_stats.prometheusText().toStdString(),
                {}};
    if (request.path == "/historial.csv")
        return {200,
                "text/csv; charset=utf-8",
                {},
                {{"Content-Disposition", "attachment; filename=\"historial.csv\""},
                 {"Cache-Control", "no-store"}},
                built(Historial)};
    if (request.path == "/no-encontrados.csv")
        return {200,
                "text/csv; charset=utf-8",
                {},
                {{"Content-Disposition", "attachment; filename=\"no-encontrados.csv\""},
                 {"Cache-Control", "no-store"}},
                built(NoEncontrados)};
    return {404, "text/plain; charset=utf-8", "No existe.\n", {}};
}

bool StatusServer::listen(const QHostAddress &address, quint16 port)
{
    if (!m_http->server().listen(address, port))
        return false;
    m_port = m_http->server().serverPort();
    return true;
}

} // namespace lumbrio
