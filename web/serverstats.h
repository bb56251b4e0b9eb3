#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QString>

#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "net/bodybudget.h"
#include "pipeline/requestresult.h"
#include "web/kiosks.h"
#include "web/minutehistory.h"
#include "web/notfoundcodes.h"

namespace lumbrio {

/// The counters behind the status page and the metrics, fed by plain calls from the request
/// path and the listener. Everything runs on the thread that created it.
class ServerStats
{
public:
    using TerminalId = std::uint64_t;

    /// Upper bounds of the request-duration buckets, in seconds (the last is followed by +Inf).
    static constexpr std::array<double, 13> DurationBuckets = {
        0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0};

    /// What the status page shows of a connected terminal.
    struct Terminal
    {
        QHostAddress peer; ///< null when the listener did not say
        QDateTime since;
        std::uint64_t requests = 0;
        QDateTime lastRequest;               ///< null before its first request
        Kiosks::Slot kiosk = Kiosks::NoSlot; ///< its kiosk, looked up once at connect time
    };

    explicit ServerStats(QDateTime startTime = QDateTime::currentDateTimeUtc());

    /// A request of the terminal ended, after the given seconds from its arrival. A terminal the
    /// stats do not know yet is taken as connected since now.
    void requestFinished(TerminalId terminal, RequestResult result, double seconds,
                         const QDateTime &at = QDateTime::currentDateTimeUtc());
    /// A request that came from no terminal (the web port) ended: counted, with its duration.
    void requestFinished(RequestResult result, double seconds,
                         const QDateTime &at = QDateTime::currentDateTimeUtc());
    /// A request of the web port from peer ended: counted, and for peer's kiosk.
    void requestFinished(const QHostAddress &peer, RequestResult result, double seconds,
                         const QDateTime &at = QDateTime::currentDateTimeUtc());
    /// The web port had a request from peer: its kiosk is seen.
    void webRequest(const QHostAddress &peer,
                    const QDateTime &at = QDateTime::currentDateTimeUtc());
    /// A request for a code the store does not know was answered, from either port.
    void codeNotFound(const std::string &codigo,
                      NotFoundCodes::Clock::time_point at = NotFoundCodes::Clock::now())
    {
        m_notFound.add(codigo, at);
    }
    /// The codes asked for that the store does not know, since the start.
    const NotFoundCodes &notFoundCodes() const { return m_notFound; }
    /// A terminal connection was accepted.
    void terminalOpened(TerminalId terminal, const QHostAddress &peer,
                        const QDateTime &since = QDateTime::currentDateTimeUtc());
    /// A terminal connection is gone; reason is the label of the closed-connections counter
    /// ("peer_closed", "error", "idle", ...).
    void terminalClosed(TerminalId terminal, const QString &reason,
                        const QDateTime &at = QDateTime::currentDateTimeUtc());
    /// A connection closed at accept (refused), counted under reason.
    void connectionRefused(const QString &reason);
    /// The store went away (false) or is serving again (true).
    void setStoreUp(bool up, const QDateTime &at = QDateTime::currentDateTimeUtc());
    /// The lost store was opened again: counted, and up.
    void storeReopened(const QDateTime &at = QDateTime::currentDateTimeUtc());
    /// A database server's session: the host (and port) in use, and whether it is a standby;
    /// until then none is shown.
    void setStoreSession(const QString &host, bool standby);
    /// How far the standby lags behind its primary, in seconds; nothing on a primary.
    void setReplayLag(std::optional<double> seconds) { m_replayLag = seconds; }

    std::uint64_t requests(RequestResult result) const;
    bool storeUp() const { return m_storeUp; }
    std::uint64_t storeReopens() const { return m_storeReopens; }
    const QDateTime &startTime() const { return m_startTime; }
    const std::map<TerminalId, Terminal> &terminals() const { return m_terminals; }
    const std::map<QString, std::uint64_t> &closedConnections() const { return m_closed; }
    const QString &storeHost() const { return m_storeHost; }
    bool storeStandby() const { return m_storeStandby; }
    std::optional<double> replayLag() const { return m_replayLag; }
    /// One sample a minute since the start, for the last day at most; the last is the minute
    /// of now, in progress.
    std::vector<MinuteHistory::Sample> history(const QDateTime &now) const;

    /// The budget of the HTTP ports' bodies, whose figures the metrics give; none: no figures.
    void setBodyBudget(const BodyBudget *budget) { m_bodies = budget; }

    /// The kiosks, named and seen.
    Kiosks &kiosks() { return m_kiosks; }
    const Kiosks &kiosks() const { return m_kiosks; }

    /// Every metric in the Prometheus text exposition format (version 0.0.4); now is when the
    /// kiosks still connected were seen last.
    QByteArray prometheusText(const QDateTime &now = QDateTime::currentDateTimeUtc()) const;

private:
    QDateTime m_startTime;
    std::array<std::uint64_t, 3> m_requests{};
    std::array<std::uint64_t, DurationBuckets.size()> m_bucketCounts{}; // not cumulative
    double m_durationSum = 0;
    std::uint64_t m_durationCount = 0;
    std::map<TerminalId, Terminal> m_terminals;
    std::map<QString, std::uint64_t> m_closed;
    bool m_storeUp = true;
    std::uint64_t m_storeReopens = 0;
    QString m_storeHost; ///< empty: a store file
    bool m_storeStandby = false;
    std::optional<double> m_replayLag;
    NotFoundCodes m_notFound;
    MinuteHistory m_history;
    Kiosks m_kiosks;
    const BodyBudget *m_bodies = nullptr;
};

/// A peer's address as a kiosk's.
KioskAddress kioskAddress(const QHostAddress &peer);

/// The label text of a result: "found", "not_found", "dropped".
const char *resultLabel(RequestResult result);

} // namespace lumbrio
