#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

namespace lumbrio {

/// The service manager's notifications (systemd, Type=notify): READY=1 with a STATUS= text once
/// the listener is active, WATCHDOG=1 from the event loop at half the interval WATCHDOG_USEC
/// asks for, so that a loop that hangs gets the service restarted, and STOPPING=1. Nothing
/// happens when NOTIFY_SOCKET is unset.
class ServiceNotifier final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ServiceNotifier)

public:
    explicit ServiceNotifier(QObject *parent = nullptr);

    /// The service is serving; status is what `systemctl status` shows.
    void ready(const QString &status);
    void stopping();
    /// Whether watchdog pings were asked for and are being sent.
    bool watchdogActive() const { return m_watchdog.isActive(); }

private:
    void ping();

    QTimer m_watchdog;
};

} // namespace lumbrio
