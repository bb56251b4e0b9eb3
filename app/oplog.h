#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <cstdio>
#include <functional>

namespace lumbrio {

/// The operational log: what the people who run the server need to know, always on and never a
/// line per request. Each line goes to the sink (standard error, where journald picks it up) and
/// is emitted as line() for the tray window. Everything runs on the thread that created it.
class OpLog final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(OpLog)

public:
    /// Milliseconds on a monotonic clock.
    using Clock = std::function<std::int64_t()>;
    using Sink = std::function<void(const QString &line)>;

    /// At most one line about dropped requests in this many milliseconds.
    static constexpr std::int64_t DroppedIntervalMs = 10'000;

    explicit OpLog(QObject *parent = nullptr);
    ~OpLog() override;

    void setSink(Sink sink) { m_sink = std::move(sink); }

    /// Most bytes of a line, the program's name in front included; each event is one line
    /// (line breaks and tabs in a reason become blanks), cut with "..." when longer.
    static constexpr qsizetype MaxLineBytes = 300;
    void setClock(Clock clock) { m_clock = std::move(clock); }

    /// What the start line names; never a password.
    struct StartInfo
    {
        QString version;
        int port = 0;
        QString store;     ///< the store file, or the database and its host
        QString backend;   ///< "SQLite" or "PostgreSQL"
        QString statusUrl; ///< the status page, empty when off
    };
    /// The server is serving: the listener is active.
    void started(const StartInfo &info);
    /// A Conf.ini value that fell back to a default or was refused; text names the file, the
    /// key and the value, and is written as it is.
    void configWarning(const QString &text);
    /// The store went away under the server; it is reopened at once. One line per outage.
    void storeLost(const QString &reason);
    /// Reopening the lost store failed; requests are dropped until it is back. One line per
    /// outage.
    void storeUnreachable(const QString &reason);
    /// The lost store was opened again.
    void storeReopened();
    /// The database server's session went to another server of the list (after a loss, or to
    /// a preferred one); where says which and what it is.
    void storeSession(const QString &where);
    /// A request got no reply. Rate-limited: the first drop after a quiet interval is written at
    /// once, later ones are counted and written together, with the last reason, when
    /// DroppedIntervalMs have passed since the previous line.
    void requestDropped(const QString &reason);
    /// What a port's listener has to say (it cannot accept connections for a while, accepts
    /// again, cannot listen again); text is written as it is.
    void listenerNotice(const QString &text);
    /// A named kiosk went down (unseen for AUSENCIA) or came back; text is written as it is.
    void kioskChange(const QString &text);
    /// Something of the store's data no customer can be shown (an item's content that no pack
    /// can have); the pipeline says it once for each item. text is written as it is.
    void storeDataNotice(const QString &text);
    /// The kiosks' state file could not be read or written, or is written again; text is
    /// written as it is.
    void kioskState(const QString &text);
    /// The server has stopped serving; any dropped requests not yet reported are written first.
    void stopped();

    /// Writes the dropped requests counted since the last such line, if any. Called by the
    /// interval's timer.
    void flushDropped();

signals:
    void line(const QString &text);

private:
    void write(const QString &text);
    std::int64_t now() const { return m_clock(); }

    Sink m_sink;
    Clock m_clock;

    std::uint64_t m_droppedPending = 0;
    QString m_lastDropReason;
    bool m_droppedLineWritten = false;
    std::int64_t m_droppedLineAt = 0;
    QTimer m_droppedTimer;

    bool m_storeDown = false;
    bool m_unreachableWritten = false;
    std::int64_t m_storeDownSince = 0;
};

/// Writes "name: text" to the stream, name being the application's, one line per line of text,
/// and flushes it so that a reader of a pipe or of the journal sees it at once.
void writeLogLine(std::FILE *out, const QString &text);

} // namespace lumbrio
