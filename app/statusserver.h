#pragma once

#include "app/serverstats.h"

#include <QDateTime>
#include <QHostAddress>
#include <QString>

#include <memory>

class QHttpServer;

namespace lumbrio {

/// What the status page says besides the counters.
struct StatusInfo
{
    QString version;
    QString store;   ///< the store file, or the database and its host; never a password
    QString backend; ///< "SQLite" or "PostgreSQL"
};

/// The status page for the store's IT person: version, uptime, the store and its state, the
/// counters and the connected terminals. No password, no scanned code; every text is escaped.
QString statusPageHtml(const ServerStats &stats, const StatusInfo &info, const QDateTime &now);

/// The optional HTTP listener of the status page ("GET /") and the metrics ("GET /metrics", the
/// Prometheus text format). Anything else is 404. It reads stats at each request.
class StatusServer
{
public:
    StatusServer(const ServerStats &stats, StatusInfo info);
    ~StatusServer();
    StatusServer(const StatusServer &) = delete;
    StatusServer &operator=(const StatusServer &) = delete;

    /// Starts listening; false when the address or port cannot be taken.
    bool listen(const QHostAddress &address, quint16 port);
    /// The port listened on; 0 before a successful listen().
    quint16 port() const { return m_port; }

private:
    const ServerStats &m_stats;
    StatusInfo m_info;
    std::unique_ptr<QHttpServer> m_http;
    quint16 m_port = 0;
};

} // namespace lumbrio
