#include "app/oplog.h"

#include <algorithm>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

namespace lumbrio {

OpLog::OpLog(QObject *parent)
    : QObject(parent), m_sink([](const QString &text) { writeLogLine(stderr, text); })
{
    auto monotonic = std::make_shared<QElapsedTimer>();
    monotonic->start();
    m_clock = [monotonic] { return static_cast<std::int64_t>(monotonic->elapsed()); };
    m_droppedTimer.setSingleShot(true);
    connect(&m_droppedTimer, &QTimer::timeout, this, &OpLog::flushDropped);
}

OpLog::~OpLog() = default;

namespace {

// One event, one line: journald keeps each line as an entry of its own, so a reason that holds
// line breaks (libpq's do) would be cut into fragments. Control characters become blanks, and
// the line, with the program's name in front, holds at most MaxLineBytes.
QString oneLine(const QString &text)
{
    QString line = text;
    for (QChar &c : line)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char(' ');
    const qsizetype room =
        OpLog::MaxLineBytes - (QCoreApplication::applicationName().toUtf8().size() + 2);
    const QByteArray bytes = line.toUtf8();
    if (bytes.size() <= room)
        return line;
    // Cut before a character, never inside one.
    qsizetype end = std::max<qsizetype>(room - 3, 0);
    while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80)
        --end;
    return QString::fromUtf8(bytes.left(end)) + QLatin1String("...");
}

} // namespace

void OpLog::write(const QString &text)
{
    const QString line = oneLine(text);
    if (m_sink)
        m_sink(line);
    emit this->line(line);
}

void OpLog::started(const StartInfo &info)
{
    QString text = QStringLiteral("started: version %1, port %2, store %3, backend %4")
                       .arg(info.version)
                       .arg(info.port)
                       .arg(info.store, info.backend);
    if (!info.statusUrl.isEmpty())
        text += QStringLiteral(", status page %1").arg(info.statusUrl);
    write(text);
}

void OpLog::configWarning(const QString &text)
{
    write(text);
}

void OpLog::storeLost(const QString &reason)
{
    if (m_storeDown)
        return; // the same outage
    m_storeDown = true;
    m_unreachableWritten = false;
    m_storeDownSince = now();
    write(QStringLiteral("store lost: %1; reopening it").arg(reason));
}

void OpLog::storeUnreachable(const QString &reason)
{
    if (m_unreachableWritten)
        return;
    m_unreachableWritten = true;
    if (!m_storeDown) {
        m_storeDown = true;
        m_storeDownSince = now();
    }
    write(QStringLiteral("store unreachable: %1; requests get no reply until it is back")
              .arg(reason));
}

void OpLog::storeReopened()
{
    const double seconds = m_storeDown ? static_cast<double>(now() - m_storeDownSince) / 1000 : 0;
    m_storeDown = false;
    m_unreachableWritten = false;
    write(QStringLiteral("store reopened after %1 s").arg(seconds, 0, 'f', 1));
}

void OpLog::storeSession(const QString &where)
{
    write(QStringLiteral("store session now on %1").arg(where));
}

void OpLog::requestDropped(const QString &reason)
{
    ++m_droppedPending;
    m_lastDropReason = reason;
    const std::int64_t since = now() - m_droppedLineAt;
    if (!m_droppedLineWritten || since >= DroppedIntervalMs) {
        flushDropped();
    } else if (!m_droppedTimer.isActive()) {
        m_droppedTimer.start(static_cast<int>(DroppedIntervalMs - since));
    }
}

void OpLog::flushDropped()
{
    m_droppedTimer.stop();
    if (m_droppedPending == 0)
        return;
    write(QStringLiteral("dropped requests: %1 (no reply sent); last reason: %2")
              .arg(m_droppedPending)
              .arg(m_lastDropReason));
    m_droppedPending = 0;
    m_droppedLineWritten = true;
    m_droppedLineAt = now();
}

void OpLog::listenerNotice(const QString &text)
{
    write(text);
}

void OpLog::kioskChange(const QString &text)
{
    write(text);
}

void OpLog::storeDataNotice(const QString &text)
{
    write(text);
}

void OpLog::kioskState(const QString &text)
{
    write(text);
}

void OpLog::stopped()
{
    flushDropped();
    write(QStringLiteral("stopped"));
}

void writeLogLine(std::FILE *out, const QString &text)
{
    const QString name = QCoreApplication::applicationName();
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QByteArray bytes = (name + QLatin1String(": ") + line + QLatin1Char('\n')).toUtf8();
        std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), out);
    }
    std::fflush(out);
}

} // namespace lumbrio
