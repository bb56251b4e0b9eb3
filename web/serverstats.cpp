#include "web/serverstats.h"

#include <QLocale>

#include <algorithm>

namespace lumbrio {
namespace {

constexpr RequestResult AllResults[] = {RequestResult::Found, RequestResult::NotFound,
                                        RequestResult::Dropped};

// A label value in the exposition format: backslash, double quote and line feed escaped.
QByteArray labelValue(const QString &text)
{
    QByteArray out;
    for (const char c : text.toUtf8()) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// The shortest text that reads back as the same double, without exponent ("0.0001", "1").
QByteArray number(double value)
{
    return QByteArray::number(value, 'f', QLocale::FloatingPointShortest);
}

void header(QByteArray &out, const char *name, const char *type, const char *help)
{
    out += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
}

MinuteHistory::Clock::time_point timePoint(const QDateTime &time)
{
    return MinuteHistory::Clock::time_point(std::chrono::milliseconds(time.toMSecsSinceEpoch()));
}

} // namespace

KioskAddress kioskAddress(const QHostAddress &peer)
{
    const Q_IPV6ADDR bytes = peer.toIPv6Address(); // IPv4 mapped
    return KioskAddress::fromIpv6(bytes.c);
}

const char *resultLabel(RequestResult result)
{
    switch (result) {
    case RequestResult::Found:
        return "found";
    case RequestResult::NotFound:
        return "not_found";
    case RequestResult::Dropped:
        return "dropped";
    }
    return "unknown";
}

ServerStats::ServerStats(QDateTime startTime)
    : m_startTime(std::move(startTime)), m_history(timePoint(m_startTime))
{
}

void ServerStats::requestFinished(TerminalId terminal, RequestResult result, double seconds,
                                  const QDateTime &at)
{
    requestFinished(result, seconds, at);
    auto [it, inserted] = m_terminals.try_emplace(terminal);
    if (inserted) {
        it->second.since = at;
        m_history.terminalsConnected(m_terminals.size(), timePoint(at));
    }
    ++it->second.requests;
    it->second.lastRequest = at;
    m_kiosks.finished(it->second.kiosk, result, timePoint(at));
}

void ServerStats::requestFinished(const QHostAddress &peer, RequestResult result, double seconds,
                                  const QDateTime &at)
{
    requestFinished(result, seconds, at);
    m_kiosks.finished(peer.isNull() ? Kiosks::NoSlot : m_kiosks.find(kioskAddress(peer)), result,
                      timePoint(at));
}

void ServerStats::webRequest(const QHostAddress &peer, const QDateTime &at)
{
    if (!peer.isNull())
        m_kiosks.seen(kioskAddress(peer), timePoint(at));
}

void ServerStats::requestFinished(RequestResult result, double seconds, const QDateTime &at)
{
    m_history.requestFinished(result, seconds, timePoint(at));
    ++m_requests[static_cast<std::size_t>(result)];
    const auto bucket = std::lower_bound(DurationBuckets.begin(), DurationBuckets.end(), seconds);
    if (bucket != DurationBuckets.end())
        ++m_bucketCounts[static_cast<std::size_t>(bucket - DurationBuckets.begin())];
    m_durationSum += seconds;
    ++m_durationCount;
}

void ServerStats::terminalOpened(TerminalId terminal, const QHostAddress &peer,
                                 const QDateTime &since)
{
    Terminal &t = m_terminals[terminal];
    if (t.kiosk != Kiosks::NoSlot) // the same id again: the kiosk of the old one is left
        m_kiosks.closed(t.kiosk, timePoint(since));
    t.peer = peer;
    t.since = since;
    t.kiosk =
        peer.isNull() ? Kiosks::NoSlot : m_kiosks.opened(kioskAddress(peer), timePoint(since));
    m_history.terminalsConnected(m_terminals.size(), timePoint(since));
}

void ServerStats::terminalClosed(TerminalId terminal, const QString &reason, const QDateTime &at)
{
    if (const auto it = m_terminals.find(terminal); it != m_terminals.end()) {
        m_kiosks.closed(it->second.kiosk, timePoint(at));
        m_terminals.erase(it);
    }
    ++m_closed[reason];
    m_history.terminalsConnected(m_terminals.size(), timePoint(at));
}

void ServerStats::connectionRefused(const QString &reason)
{
    ++m_closed[reason];
}

void ServerStats::setStoreUp(bool up, const QDateTime &at)
{
    m_storeUp = up;
    m_history.storeState(up, timePoint(at));
}

void ServerStats::storeReopened(const QDateTime &at)
{
    ++m_storeReopens;
    setStoreUp(true, at);
}

std::vector<MinuteHistory::Sample> ServerStats::history(const QDateTime &now) const
{
    return m_history.samples(timePoint(now));
}

std::uint64_t ServerStats::requests(RequestResult result) const
{
    return m_requests[static_cast<std::size_t>(result)];
}

void ServerStats::setStoreSession(const QString &host, bool standby)
{
    m_storeHost = host;
    m_storeStandby = standby;
    if (!standby)
        m_replayLag.reset();
}

QByteArray ServerStats::prometheusText(const QDateTime &now) const
{
    QByteArray out;
    header(out, "lumbrio_requests_total", "counter", "Price-check requests by how they ended.");
    for (const RequestResult result : AllResults)
        out += QByteArray("lumbrio_requests_total{result=\"") + resultLabel(result) + "\"} " +
               QByteArray::number(requests(result)) + '\n';

    header(out, "lumbrio_request_duration_seconds", "histogram",
           "Time from a request's arrival to its reply (or its drop).");
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < DurationBuckets.size(); ++i) {
        cumulative += m_bucketCounts[i];
        out += "lumbrio_request_duration_seconds_bucket{le=\"" + number(DurationBuckets[i]) +
               "\"} " + QByteArray::number(cumulative) + '\n';
    }
    out += "lumbrio_request_duration_seconds_bucket{le=\"+Inf\"} " +
           QByteArray::number(m_durationCount) + '\n';
    out += "lumbrio_request_duration_seconds_sum " + number(m_durationSum) + '\n';
    out += "lumbrio_request_duration_seconds_count " + QByteArray::number(m_durationCount) + '\n';

    header(out, "lumbrio_terminals_connected", "gauge", "Terminal connections open now.");
    out += "lumbrio_terminals_connected " + QByteArray::number(m_terminals.size()) + '\n';

    header(out, "lumbrio_connections_closed_total", "counter",
           "Terminal connections closed, by reason.");
    for (const auto &[reason, count] : m_closed)
        out += "lumbrio_connections_closed_total{reason=\"" + labelValue(reason) + "\"} " +
               QByteArray::number(count) + '\n';

    header(out, "lumbrio_store_reopens_total", "counter",
           "Times the store was lost and opened again.");
    out += "lumbrio_store_reopens_total " + QByteArray::number(m_storeReopens) + '\n';

    header(out, "lumbrio_store_up", "gauge", "1 while the store answers, 0 while it is lost.");
    out += QByteArray("lumbrio_store_up ") + (m_storeUp ? "1" : "0") + '\n';

    if (!m_storeHost.isEmpty()) {
        header(out, "lumbrio_store_info", "gauge",
               "The database server in use, of those listed, and whether it is a standby.");
        out += "lumbrio_store_info{host=\"" + labelValue(m_storeHost) + "\",role=\"" +
               (m_storeStandby ? "standby" : "primary") + "\"} 1\n";
    }
    if (m_replayLag) {
        header(out, "lumbrio_store_replay_lag_seconds", "gauge",
               "On a standby, the time since the last transaction it replayed from its primary.");
        out += "lumbrio_store_replay_lag_seconds " + number(*m_replayLag) + '\n';
    }

    header(out, "lumbrio_not_found_codes_tracked", "gauge",
           "Distinct codes the store does not know that are kept for the report (at most 10000).");
    out += "lumbrio_not_found_codes_tracked " + QByteArray::number(m_notFound.size()) + '\n';

    // The kiosks: the named ones of Conf.ini, and every unnamed address under kiosco="", so
    // that the series are as many as the configuration says.
    const Kiosks::Clock::time_point at = timePoint(now);
    const std::vector<const Kiosks::Kiosk *> named = m_kiosks.named();
    header(out, "lumbrio_kiosk_up", "gauge",
           "1 for a kiosk named in Conf.ini, 0 while it is down (unseen for AUSENCIA minutes).");
    for (const Kiosks::Kiosk *k : named)
        out += "lumbrio_kiosk_up{kiosco=\"" + labelValue(QString::fromStdString(k->name)) + "\"} " +
               (k->down ? "0" : "1") + '\n';
    header(out, "lumbrio_kiosk_absence_seconds", "gauge",
           "AUSENCIA: how long a kiosk named in Conf.ini may go unseen before it is down.");
    out += "lumbrio_kiosk_absence_seconds " +
           number(static_cast<double>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(m_kiosks.ausencia())
                          .count()) /
                  1000) +
           '\n';
    header(out, "lumbrio_kiosk_requests_total", "counter",
           "Price-check requests by kiosk (those without a name under kiosco=\"\") and how they "
           "ended.");
    const auto requestsOf = [&out](const QByteArray &kiosco, const Kiosks::Counts &counts) {
        for (const RequestResult result : AllResults)
            out += "lumbrio_kiosk_requests_total{kiosco=\"" + kiosco + "\",result=\"" +
                   resultLabel(result) + "\"} " +
                   QByteArray::number(counts[static_cast<std::size_t>(result)]) + '\n';
    };
    for (const Kiosks::Kiosk *k : named)
        requestsOf(labelValue(QString::fromStdString(k->name)), k->total);
    requestsOf(QByteArray(), m_kiosks.unnamedTotal());
    header(out, "lumbrio_kiosk_last_seen_timestamp_seconds", "gauge",
           "When the kiosk was last seen (now while it is connected), since the Unix epoch.");
    const auto seconds = [](Kiosks::Clock::time_point t) {
        return number(static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              t.time_since_epoch())
                                              .count()) /
                      1000);
    };
    for (const Kiosks::Kiosk *k : named)
        if (const auto seen = Kiosks::seenAt(*k, at))
            out += "lumbrio_kiosk_last_seen_timestamp_seconds{kiosco=\"" +
                   labelValue(QString::fromStdString(k->name)) + "\"} " + seconds(*seen) + '\n';
    if (const auto seen = m_kiosks.unnamedLastSeen(at))
        out += "lumbrio_kiosk_last_seen_timestamp_seconds{kiosco=\"\"} " + seconds(*seen) + '\n';

    if (m_bodies) {
        header(out, "lumbrio_http_body_bytes", "gauge",
               "Bytes of the HTTP ports' bodies in memory: pictures and pages not yet sent, "
               "pictures kept, room set aside for pictures being read.");
        out += "lumbrio_http_body_bytes " + QByteArray::number(qulonglong(m_bodies->used())) + '\n';
        header(out, "lumbrio_http_body_bytes_max", "gauge",
               "The bound of lumbrio_http_body_bytes.");
        out += "lumbrio_http_body_bytes_max " + QByteArray::number(qulonglong(m_bodies->bound())) +
               '\n';
        header(out, "lumbrio_http_body_refused_total", "counter",
               "Responses answered 503 for want of room among the bodies in memory.");
        out += "lumbrio_http_body_refused_total " +
               QByteArray::number(qulonglong(m_bodies->refusals())) + '\n';
    }

    header(out, "process_start_time_seconds", "gauge",
           "Start time of the process since the Unix epoch in seconds.");
    out += "process_start_time_seconds " +
           number(static_cast<double>(m_startTime.toMSecsSinceEpoch()) / 1000) + '\n';
    return out;
}

} // namespace lumbrio
