#include "app/sdnotify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace lumbrio {
namespace {

void notify(const QString &state)
{
    // The variables stay set (unset_environment 0): the watchdog and the stop still need them.
    sd_notify(0, state.toUtf8().constData());
}

} // namespace

ServiceNotifier::ServiceNotifier(QObject *parent) : QObject(parent)
{
    connect(&m_watchdog, &QTimer::timeout, this, &ServiceNotifier::ping);
}

void ServiceNotifier::ready(const QString &status)
{
    notify(QStringLiteral("READY=1\nSTATUS=") + status);
    std::uint64_t usec = 0;
    // Positive when WATCHDOG_USEC is set (and WATCHDOG_PID, if set, names this process).
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        m_watchdog.start(std::chrono::milliseconds(std::max<std::uint64_t>(usec / 2000, 1)));
        ping();
    }
}

void ServiceNotifier::stopping()
{
    m_watchdog.stop();
    notify(QStringLiteral("STOPPING=1"));
}

void ServiceNotifier::ping()
{
    notify(QStringLiteral("WATCHDOG=1"));
}

} // namespace lumbrio
