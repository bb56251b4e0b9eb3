#include "app/shell.h"

#include "app/UMain.h"
#include "app/configuration.h"
#include "app/debugtext.h"
#include "app/instanceguard.h"
#include "app/messages.h"
#include "app/oplog.h"
#include "app/sdnotify.h"
#include "app/signalwatcher.h"
#include "protocol/plaintext.h"
#include "protocol/regional.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>

#include <sys/resource.h>

namespace lumbrio {

int runServer(ShellFrontend &front, const QStringList &arguments)
{
    const std::filesystem::path confPath = rutaConfiguracion(
        QCoreApplication::applicationDirPath().toStdString(), std::getenv("LUMBRIO_CONF"));

    // Held until the process ends; the kernel drops it however the process ends. The service
    // and the tray application find the same file.
    const InstanceGuard guard(rutaCandado(std::getenv("RUNTIME_DIRECTORY"), CarpetaCandadoPaquete,
                                          std::getenv("XDG_RUNTIME_DIR"), confPath));
    const QString lockPath = QString::fromStdString(guard.ruta().string());
    if (guard.estado() == InstanceGuard::Estado::YaExiste) {
        const QString holder =
            guard.titular() > 0
                ? QStringLiteral("the instance lock %1 is held by process %2")
                      .arg(lockPath)
                      .arg(guard.titular())
                : QStringLiteral("the instance lock %1 is held by another process").arg(lockPath);
        return front.refuseSecondInstance(QString::fromUtf8(mensajes::SegundaInstancia), holder);
    }
    // Any other failure to create the lock does not stop the start; it is said.
    if (guard.estado() == InstanceGuard::Estado::NoDisponible)
        printMessage(QStringLiteral("the instance lock %1 cannot be taken (%2); starting "
                                    "without it")
                         .arg(lockPath, QString::fromStdString(guard.motivo())));

    // SIGTERM and SIGINT end the loop; a signal during start-up waits in the watcher and ends
    // the loop as soon as it runs.
    UnixSignalWatcher watcher;
    QObject::connect(&watcher, &UnixSignalWatcher::terminationRequested, qApp,
                     &QCoreApplication::quit);

    // Every terminal connection takes a file descriptor: use all that the system allows.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    // Offers are judged against the local time with every batch of requests. With TZ unset the
    // C library looks /etc/localtime up again each time; named once, the zone is read once (a
    // change of the machine's zone takes effect at the next start).
    if (std::getenv("TZ") == nullptr) {
        ::setenv("TZ", ":/etc/localtime", 0);
        ::tzset();
    }

    TFMain FMain;
    front.attach(FMain);

    OpcionesArranque opciones;
    opciones.argumentos = arguments;
    opciones.rutaConfiguracion = QString::fromStdString(confPath.string());
    opciones.regional = readRegionalSettings();
    opciones.directorioCredenciales = QString::fromLocal8Bit(qgetenv("CREDENTIALS_DIRECTORY"));
    opciones.directorioEstado = QString::fromLocal8Bit(qgetenv("STATE_DIRECTORY"));
    // The tests' way to watch kiosks in seconds instead of minutes; nobody else sets it.
    if (const auto ms = readWholeNumber(qgetenv("LUMBRIO_MINUTO_KIOSCOS_MS").toStdString());
        ms && *ms > 0)
        opciones.minutoKioscos = std::chrono::milliseconds(*ms);

    try {
        FMain.FormCreate(opciones);
    } catch (const StartFailure &e) {
        front.showStartError(e.message(), e.detail());
        return front.startFailureStatus();
    }
    // The listener is active: the service manager may count the service as started.
    ServiceNotifier notifier;
    notifier.ready(FMain.estadoServicio());
    const int status = QCoreApplication::exec();
    notifier.stopping();
    return status;
}

bool notifyGuarded(const std::function<bool()> &deliver,
                   const std::function<void(const QString &)> &report)
{
    try {
        return deliver();
    } catch (const std::exception &e) {
        report(QString::fromUtf8(e.what()));
    } catch (...) {
        report(QStringLiteral("Excepción desconocida"));
    }
    return false;
}

void preferPlainEventLoop()
{
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
}

HeadlessApplication::HeadlessApplication(int &argc, char **argv) : QCoreApplication(argc, argv) {}

bool HeadlessApplication::notify(QObject *receiver, QEvent *event)
{
    return notifyGuarded([&] { return QCoreApplication::notify(receiver, event); }, printMessage);
}

void printMessage(const QString &text)
{
    writeLogLine(stderr, displayText(text));
}

void HeadlessFrontend::showInformation(const QString &text)
{
    printMessage(text);
}

int HeadlessFrontend::refuseSecondInstance(const QString &text, const QString &holder)
{
    printMessage(text + QLatin1Char('\n') + holder);
    return 1;
}

void HeadlessFrontend::showStartError(const QString &message, const QString &detail)
{
    printMessage(detail.isEmpty() ? message : message + QLatin1Char('\n') + detail);
}

void HeadlessFrontend::attach(TFMain &form)
{
    QObject::connect(&form, &TFMain::debugLine, &form,
                     [](const QString &line) { writeDebugLine(stdout, line); });
}

} // namespace lumbrio
