#include "app/oplog.h"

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

void OpLog::write(const QString &text)
{
    if (m_sink)
        m_sink(text);
    emit line(text);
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
