#pragma once

#include "app/oplog.h"
#include "app/serverloop.h"
#include "dataserver/Srv_Drel_TLB.h"
#include "dataserver/drelconnection.h"
#include "dataserver/storeworker.h"
#include "net/bodybudget.h"
#include "net/codepage.h"
#include "net/terminalfilter.h"
#include "net/terminalserver.h"
#include "pipeline/requestpipeline.h"
#include "protocol/regional.h"
#include "web/diskworker.h"
#include "web/serverstats.h"
#include "web/statusserver.h"
#include "web/webserver.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <filesystem>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumbrio {

class AppIcon;
struct Configuracion;

/// A start that cannot go on: the text for the user and, for a console, the cause behind it.
class StartFailure : public std::runtime_error
{
public:
    StartFailure(const QString &message, const QString &detail)
        : std::runtime_error(message.toStdString()), m_message(message), m_detail(detail)
    {
    }
    const QString &message() const { return m_message; }
    const QString &detail() const { return m_detail; }

private:
    QString m_message;
    QString m_detail;
};

/// What FormCreate needs from outside: the command line (without the program name), the
/// path of Conf.ini, the regional settings (numbers in Conf.ini and every text form) and the
/// credentials folder.
struct OpcionesArranque
{
    QStringList argumentos;
    QString rutaConfiguracion;
    RegionalSettings regional;
    /// Where the service manager put the service's credentials (CREDENTIALS_DIRECTORY); empty
    /// when it put none.
    QString directorioCredenciales = {};
    /// How long a minute of the kiosks' absence, heartbeat and check lasts.
    std::chrono::milliseconds minutoKioscos = std::chrono::minutes(1);
    /// Where the service manager keeps the service's state (STATE_DIRECTORY, folders separated
    /// by colons); empty when it gives none: the kiosks' state file then goes beside Conf.ini.
    QString directorioEstado = {};
    /// The bound of the HTTP ports' bodies in memory, in bytes (a test lowers it).
    std::size_t memoriaCuerpos = BodyBudget::DefaultBound;
};

/// The server: owns the data-server connection, the listener for the terminals and the state
/// every request shares. It has no widget; the desktop shell shows its icon, its window and its
/// debug memo by connecting to its signals, and headless mode prints them instead.
/// Everything runs on the thread that created it.
class TFMain final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TFMain)

public:
    /// What the intervals and time limits of serving are measured against: the requests' wait,
    /// the loop's timer, the store's retries and the care of its database connection, the
    /// terminals' silence.
    /// steady_clock's unless a test moves it; it may be called from any thread.
    using Clock = RequestPipeline::Clock;
    using ClockSource = std::function<Clock::time_point()>;

    explicit TFMain(
        QObject *parent = nullptr, ClockSource clock = [] { return Clock::now(); });
    /// The shutdown: listener off (every terminal connection closed), then the data-server
    /// connection; DataSrv goes last, with the object.
    ~TFMain() override;

    /// The start-up: debug decision, DataSrv cleared, configuration, data-server connection
    /// (which ends with the icon visible and the listener active). Throws StartFailure.
    void FormCreate(const OpcionesArranque &opciones);

    /// Whether the debug log is kept (the single argument "DEBUG").
    bool debugMode() const { return m_debug; }
    /// Appends a line to the debug log when debug mode is on.
    void debugLog(const QString &line);

    /// The listener's port as configured.
    std::int32_t puerto() const { return m_puerto; }
    /// The icon the connection shows once the data are ready; null in headless mode.
    void setIcon(AppIcon *icon) { ctIcon = icon; }

    /// Requests that got no reply because serving them failed (steps after the lookup began).
    std::uint64_t solicitudesDescartadas() const { return m_pipeline ? m_pipeline->dropped() : 0; }
    /// Terminal connections open now.
    int terminalesAbiertas() const { return static_cast<int>(ssSocket->connectionCount()); }

    // ---- Operations -------------------------------------------------------------------------
    /// The operational log (standard error) and the counters of the status page and metrics.
    OpLog log;
    ServerStats stats;
    /// One line on what the server serves, for the service manager's status; empty before the
    /// start succeeded.
    const QString &estadoServicio() const { return m_estadoServicio; }
    /// The status page's port; 0 when it is off.
    quint16 puertoEstado() const { return m_estado ? m_estado->port() : 0; }
    /// The web port; 0 when it is off.
    quint16 puertoWeb() const { return m_web ? m_web->listener().server().serverPort() : 0; }
    /// The HTTP ports' bodies in memory and their bound.
    const BodyBudget &cuerpos() const { return m_cuerpos; }
    /// The web port's listener; nullptr when it is off.
    TerminalServer *listenerWeb() { return m_web ? &m_web->listener().server() : nullptr; }
    /// The status port's listener; nullptr when it is off.
    TerminalServer *listenerEstado() { return m_estado ? &m_estado->listener().server() : nullptr; }
    // ---- end of operations ------------------------------------------------------------------

    // The store, the listener and the settings. The store data that price an item (setting 13
    // and the tax rates) are not kept here: each batch of requests is priced with those read in
    // its own snapshot.
    AppIcon *ctIcon = nullptr;
    TDrelConnection DCOMDrel;
    TerminalServer *ssSocket = nullptr;
    double MonedaMinima = 0;
    double PuntoRedondeo = 0;
    QString IPServidor;
    std::unique_ptr<IData_Srv_Drel> DataSrv;

signals:
    /// The wait cursor is to be shown (true) or the normal cursor restored (false).
    void waitCursorChanged(bool on);
    /// Debug mode was decided; when off, the debug memo is to be removed.
    void debugModeDecided(bool on);
    /// A line of the debug log, as received or sent (control characters unchanged).
    void debugLine(const QString &line);

private:
    void DCOMDrelAfterConnect();
    void FormDestroy();

    void leeConfiguracion(const OpcionesArranque &opciones);
    void activaListener();
    void desactivaListener();
    using Terminal = TerminalServer::ConnectionId;
    void ssSocketClientRead(Terminal Socket, std::string_view recibido);
    void ssSocketClientError(Terminal Socket, int ErrorCode);

    void avisa(const AvisoTienda &aviso);
    void anunciaInicio();
    void activaWeb();
    void configuraKioscos(const Configuracion &conf, std::chrono::milliseconds minuto);
    /// Takes back the kiosks' state file of the previous run, at the start.
    void recuerdaKioscos();
    /// Writes the kiosks' state file: on the disk thread, once a kiosk minute when it changed;
    /// at the stop (alFinal), at once.
    void guardaKioscos(bool alFinal);

    bool m_debug = false;
    std::int32_t m_puerto = 0;
    ClockSource m_clock;

    // Serving terminals.
    RegionalSettings m_regional;
    LabelRules m_etiquetas; ///< the layouts of the store's scales
    std::optional<CodePageEncoder> m_codificacion;
    int m_maxConexiones = 0;

    // The store (on a thread of its own for a database server) and the requests' way from the
    // ports to it and back; the loop runs the turns.
    std::unique_ptr<ServerLoop> m_bucle;
    // The bodies of the HTTP ports in flight and the pictures kept, under one bound; the disk
    // thread that reads the pictures and writes the kiosks' state, so the loop never waits on a
    // disk.
    BodyBudget m_cuerpos;
    std::unique_ptr<DiskWorker> m_disco;
    std::unique_ptr<StoreRunner> m_tienda;
    std::unique_ptr<RequestPipeline> m_pipeline;
    std::chrono::milliseconds m_espera{2000};
    TSesionTienda m_sesion; ///< a database server's session at start

    // Operations: the status page, asked for in Conf.ini, and the start line.
    std::int32_t m_estadoPuerto = 0;
    QString m_estadoDireccion;
    QList<QHostAddress> m_monitores; ///< [ESTADO] MONITORES: always a place on the status port
    std::unique_ptr<StatusServer> m_estado;
    QString m_estadoServicio;

    // The web port: the price API and the kiosk pages, bounded as the terminals' port. Its
    // requests go through the same pipeline as its clients' own.
    std::int32_t m_webPuerto = 0;
    QString m_webDireccion;
    KioscoWeb m_kiosco; ///< what the kiosk's pages show: [WEB] PANTALLA, MONEDA, pictures
    TerminalFilter m_filtro;
    TerminalServer::Limits m_limites;
    QList<QHostAddress> m_reservados; ///< the named kiosks: always a place on both ports
    std::unique_ptr<WebServer> m_web;

    // The kiosks: how often they are checked, and how often an idle kiosk page asks for its
    // heartbeat.
    std::chrono::milliseconds m_revisionKioscos{15000};
    int m_latido = 60;
    // The kiosks' state file: where, what was last handed to the disk and when, and whether the
    // last write failed (one line in the log for each run of failures).
    std::filesystem::path m_archivoKioscos;
    std::chrono::milliseconds m_minutoKioscos = std::chrono::minutes(1);
    std::string m_kioscosEscritos;
    std::optional<Kiosks::Clock::time_point> m_kioscosEscritosEn;
    bool m_escribiendoKioscos = false;
    bool m_kioscosSinEscribir = false;
};

} // namespace lumbrio
