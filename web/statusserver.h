#pragma once

#include "web/serverstats.h"

#include <QDateTime>
#include <QHostAddress>
#include <QString>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace lumbrio {

class HttpListener;
struct HttpRequest;
struct HttpResponse;

/// What the status page says besides the counters.
struct StatusInfo
{
    QString version;
    QString store;   ///< the store file, or the database and its host; never a password
    QString backend; ///< "SQLite" or "PostgreSQL"
};

/// The status page for the store's IT person: version, uptime, the store and its state, the
/// counters, charts of each minute since the start, the connected terminals and the codes asked
/// most often that the store does not know. No password; every text is escaped.
QString statusPageHtml(const ServerStats &stats, const StatusInfo &info, const QDateTime &now);

/// Codes shown on the status page; the file has them all.
inline constexpr std::size_t CodigosEnPagina = 50;
/// Unnamed kiosks' addresses, and connected terminals, shown on the status page at most: the
/// busiest; the page counts the rest.
inline constexpr std::size_t DireccionesEnPagina = 100;

/// Every code the store did not know, most asked first: "codigo;veces;primera;ultima", UTF-8,
/// local times "yyyy-MM-dd HH:mm:ss".
QByteArray notFoundCsv(const NotFoundCodes &codes);

/// The optional HTTP listener of the status page ("GET /"), the metrics ("GET /metrics", the
/// Prometheus text format), the samples of each minute ("GET /historial.csv") and the
/// not-found codes ("GET /no-encontrados.csv"). Anything else is 404. The page and the two
/// files are built at most once a second (on the listener's clock) and the same bytes go to
/// every request of that second; the metrics are read at each request. It answers only a Host that
/// names it (its address, or localhost), so that a web page cannot reach it through a name of its
/// own (DNS rebinding). Bounded as the web port: a cap on connections, 30 s of idle time, 8 KiB of
/// request head whole within 10 s, no body, GET and HEAD only.
class StatusServer
{
public:
    /// Connections at once, and from one address.
    static constexpr std::size_t MaxConexiones = 64;
    static constexpr std::size_t MaxPorDireccion = 16;

    StatusServer(const ServerStats &stats, StatusInfo info);
    ~StatusServer();
    StatusServer(const StatusServer &) = delete;
    StatusServer &operator=(const StatusServer &) = delete;

    /// Starts listening; false when the address or port cannot be taken.
    bool listen(const QHostAddress &address, quint16 port);
    /// The port listened on; 0 before a successful listen().
    quint16 port() const { return m_port; }
    /// Its listener, whose turns the owner may run (onReadable, poll()).
    HttpListener &listener() { return *m_http; }

    /// How long a built page or file is served before it is built again.
    static constexpr std::chrono::seconds Vigencia{1};

private:
    /// A page or file as last built, and when.
    struct Hecho
    {
        std::shared_ptr<const std::string> bytes;
        std::optional<std::chrono::steady_clock::time_point> at;
    };
    enum Documento
    {
        Pagina,
        Historial,
        NoEncontrados,
    };

    HttpResponse answer(std::uint64_t connection, const HttpRequest &request);
    std::shared_ptr<const std::string> built(Documento documento);

    const ServerStats &m_stats;
    StatusInfo m_info;
    std::unique_ptr<HttpListener> m_http;
    std::array<Hecho, 3> m_hechos; ///< by Documento
    quint16 m_port = 0;
};

} // namespace lumbrio
