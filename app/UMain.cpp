#include "app/UMain.h"

#include "app/appicon.h"
#include "app/configuration.h"
#include "app/messages.h"
#include "dataserver/dbhandle.h"
#include "dataserver/errors.h"
#include "protocol/textforms.h"
#include "web/kioskstate.h"

#include <QFileInfo>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace lumbrio {
namespace {

/// Listener activation failed; the connect step turns it into a StartFailure that names the
/// port and the cause.
class ListenerFailure : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// Shows the wait cursor for its lifetime, whatever way the scope is left.
class WaitCursor
{
public:
    explicit WaitCursor(TFMain &form) : m_form(form) { emit m_form.waitCursorChanged(true); }
    ~WaitCursor() { emit m_form.waitCursorChanged(false); }
    WaitCursor(const WaitCursor &) = delete;
    WaitCursor &operator=(const WaitCursor &) = delete;

private:
    TFMain &m_form;
};

/// The label of a closed connection in the metrics.
QString closeReasonLabel(TerminalServer::CloseReason reason)
{
    switch (reason) {
    case TerminalServer::CloseReason::PeerClosed:
        return QStringLiteral("peer_closed");
    case TerminalServer::CloseReason::Error:
        return QStringLiteral("error");
    case TerminalServer::CloseReason::Unread:
        return QStringLiteral("unread");
    case TerminalServer::CloseReason::Idle:
        return QStringLiteral("idle");
    case TerminalServer::CloseReason::Replaced:
        return QStringLiteral("replaced");
    case TerminalServer::CloseReason::Evicted:
        return QStringLiteral("evicted");
    case TerminalServer::CloseReason::Refused:
        return QStringLiteral("refused");
    case TerminalServer::CloseReason::Shutdown:
        return QStringLiteral("shutdown");
    }
    return QStringLiteral("unknown");
}

/// What a port's listener has to say goes to the operational log.
void noticesTo(OpLog &log, TerminalServer &listener)
{
    listener.onNotice = [&log](const QString &line) { log.listenerNotice(line); };
}

/// The host and port of a database server's session.
QString sesionEnUso(const TSesionTienda &sesion)
{
    return QStringLiteral("%1:%2").arg(QString::fromStdString(sesion.host)).arg(sesion.port);
}

/// What kind of server it is, and whether the session is encrypted.
QString tipoDeSesion(const TSesionTienda &sesion)
{
    return QLatin1String(sesion.standby ? "standby, " : "primary, ") +
           QLatin1String(sesion.cifrada ? "encrypted" : "not encrypted");
}

} // namespace

TFMain::TFMain(QObject *parent, ClockSource clock)
    : QObject(parent), ssSocket(new TerminalServer(this)), m_clock(std::move(clock)),
      m_bucle(std::make_unique<ServerLoop>(*ssSocket, m_clock))
{
    ssSocket->setClock(m_clock);
    ssSocket->onRead = [this](Terminal t, std::string_view data) { ssSocketClientRead(t, data); };
    ssSocket->onError = [this](Terminal t, int error) { ssSocketClientError(t, error); };
    ssSocket->onOpened = [this](Terminal t, const QHostAddress &peer) {
        stats.terminalOpened(t, peer);
    };
    ssSocket->onClosed = [this](Terminal t, TerminalServer::CloseReason reason) {
        if (m_pipeline)
            m_pipeline->closed(t);
        stats.terminalClosed(t, closeReasonLabel(reason));
    };
    stats.kiosks().onChange = [this](const std::string &line) {
        log.kioskChange(QString::fromStdString(line));
    };
    ssSocket->onRefused = [this](const QHostAddress &, TerminalServer::CloseReason reason) {
        stats.connectionRefused(closeReasonLabel(reason));
    };
    noticesTo(log, *ssSocket);
    DCOMDrel.AfterConnect = [this] { DCOMDrelAfterConnect(); };
    m_disco = std::make_unique<DiskWorker>([bucle = m_bucle.get()] { bucle->wake(); });
    m_bucle->setDisk(m_disco.get());
    stats.setBodyBudget(&m_cuerpos);
}

TFMain::~TFMain()
{
    FormDestroy();
}

void TFMain::FormCreate(const OpcionesArranque &opciones)
{
    const WaitCursor wait(*this);

    m_debug = opciones.argumentos.size() == 1 &&
              opciones.argumentos.front() == QLatin1String(mensajes::ArgumentoDebug);
    emit debugModeDecided(m_debug);

    DataSrv.reset();
    leeConfiguracion(opciones);

    try {
        DCOMDrel.ComputerName = IPServidor;
        DCOMDrel.SetConnected(true);
    } catch (const ListenerFailure &e) {
        throw StartFailure(QString::fromUtf8(e.what()), QString());
    } catch (const std::exception &e) {
        throw StartFailure(QString::fromUtf8(mensajes::SinServidorDatos),
                           QString::fromUtf8(e.what()));
    }
    anunciaInicio();
}

void TFMain::leeConfiguracion(const OpcionesArranque &opciones)
{
    Configuracion conf =
        lumbrio::leeConfiguracion(std::filesystem::path(opciones.rutaConfiguracion.toStdString()),
                                  opciones.regional.decimalSeparator);
    IPServidor = QString::fromStdString(conf.IPServidor);
    m_puerto = conf.Puerto;
    MonedaMinima = conf.MonedaMinima;
    PuntoRedondeo = conf.PuntoRedondeo;

    m_regional = opciones.regional;
    // A label read the wrong way would show a wrong price: a layout that cannot be used stops
    // the start.
    if (!conf.errors.empty())
        throw StartFailure(QString::fromStdString(conf.errors.front()), QString());
    m_etiquetas = conf.Etiquetas;
    const Configuracion defaults;
    m_codificacion = CodePageEncoder::forName(QString::fromStdString(conf.Codificacion));
    if (!m_codificacion) {
        log.configWarning(
            QStringLiteral("Conf.ini: CODIFICACION \"%1\" is no known single-byte code page; "
                           "using %2")
                .arg(QString::fromStdString(conf.Codificacion),
                     QString::fromStdString(defaults.Codificacion)));
        m_codificacion = CodePageEncoder::forName(QString::fromStdString(defaults.Codificacion));
    }
    QStringList invalidas;
    m_filtro = TerminalFilter::parse(QString::fromStdString(conf.Terminales), &invalidas);
    ssSocket->setFilter(m_filtro);
    for (const QString &entrada : invalidas)
        log.configWarning(
            QStringLiteral("Conf.ini: TERMINALES entry \"%1\" is no address or network; it "
                           "allows nobody")
                .arg(entrada));
    TerminalServer::Limits limits;
    limits.maxRead = static_cast<std::size_t>(conf.MaxLectura);
    limits.maxPending = static_cast<std::size_t>(conf.MaxPendiente);
    limits.maxConnections = static_cast<std::size_t>(conf.MaxConexiones);
    limits.maxPerAddress = static_cast<std::size_t>(conf.MaxPorDireccion);
    limits.ipv6Prefix = conf.PrefijoIpv6;
    limits.keepAliveIdle = std::chrono::seconds(conf.KeepAlive);
    limits.idleTimeout = std::chrono::seconds(conf.Inactividad);
    limits.evictAfter = std::chrono::seconds(conf.InactividadMinima);
    const std::size_t conexiones = ssSocket->setLimits(limits);
    if (conexiones < static_cast<std::size_t>(conf.MaxConexiones))
        log.configWarning(QStringLiteral("MAX_CONEXIONES %1 is beyond the open-files limit; at "
                                         "most %2 terminals at once")
                              .arg(conf.MaxConexiones)
                              .arg(conexiones));
    m_maxConexiones = static_cast<int>(conexiones);
    m_limites = limits;
    m_webPuerto = conf.WebPuerto;
    m_webDireccion = QString::fromStdString(conf.WebDireccion);
    m_kiosco.pantalla = conf.WebPantalla;
    m_kiosco.moneda = conf.WebMoneda;
    m_kiosco.monedaDespues = conf.WebMonedaDespues.value_or(opciones.regional.currencyAfter);
    m_kiosco.anuncioSegundos = conf.WebAnuncioSegundos;
    configuraKioscos(conf, opciones.minutoKioscos);
    m_cuerpos.setBound(opciones.memoriaCuerpos);

    // Operations: the password file, the status page and every value that was refused.
    const QString confDir = QFileInfo(opciones.rutaConfiguracion).absolutePath();
    // Relative to Conf.ini's folder; an absolute path stays as it is.
    for (const auto &[folder, path] : {std::pair{conf.WebImagenes, &m_kiosco.imagenes},
                                       std::pair{conf.WebAnuncios, &m_kiosco.anuncios}})
        if (!folder.empty())
            *path = std::filesystem::path(confDir.toStdString()) / folder;
    resuelveClave(conf, confDir.toStdString(),
                  opciones.directorioCredenciales.toStdString().c_str());
    m_archivoKioscos =
        kioskStateFolder(opciones.directorioEstado.toStdString().c_str(), confDir.toStdString()) /
        KioskStateFileName;
    recuerdaKioscos();
    if (const auto aviso =
            avisoSesionSinVerificar(conf, std::getenv("PGSSLMODE"), EstaMaquina::actual()))
        conf.warnings.push_back(*aviso);
    for (const std::string &aviso : conf.warnings)
        log.configWarning(QString::fromStdString(aviso));
    m_estadoPuerto = conf.EstadoPuerto;
    m_estadoDireccion = QString::fromStdString(conf.EstadoDireccion);
    m_monitores.clear();
    for (const std::string &monitor : conf.EstadoMonitores)
        m_monitores.append(QHostAddress(QString::fromStdString(monitor)));

    DCOMDrel.Settings.Base = QString::fromStdString(conf.Base);
    DCOMDrel.Settings.Usuario = QString::fromStdString(conf.Usuario);
    DCOMDrel.Settings.Clave = QString::fromStdString(conf.Clave);
    DCOMDrel.Settings.PuertoBd = QString::fromStdString(conf.PuertoBd);
    DCOMDrel.Settings.Sesion = QString::fromStdString(conf.Sesion);
    DCOMDrel.Settings.Ssl = QString::fromStdString(conf.Ssl);
    DCOMDrel.Settings.SslRaiz = QString::fromStdString(conf.SslRaiz);
    DCOMDrel.Settings.SslCertificado = QString::fromStdString(conf.SslCertificado);
    DCOMDrel.Settings.SslClave = QString::fromStdString(conf.SslClave);
    DCOMDrel.Settings.ConfDir = confDir;
    // A read waits for a writer's lock no longer than a request waits for its answer.
    DCOMDrel.Settings.EsperaMs = conf.Espera;
    m_espera = std::chrono::milliseconds(conf.Espera);
}

// The named kiosks, unseen from now on; the check runs four times a minute. An idle kiosk page
// asks for its heartbeat once a minute, and twice within the absence when that is shorter, so
// that a kiosk that works is never taken for one that is down.
void TFMain::configuraKioscos(const Configuracion &conf, std::chrono::milliseconds minuto)
{
    std::vector<Kiosks::Named> named;
    m_reservados.clear();
    for (const Configuracion::Kiosco &k : conf.Kioscos)
        if (const std::optional<KioskAddress> address = KioskAddress::parse(k.direccion)) {
            named.push_back({k.nombre, *address});
            m_reservados.append(QHostAddress(QString::fromStdString(k.direccion)));
        }
    // The store's own kiosks keep their place on the terminals' and the web port, whatever
    // crowd comes.
    ssSocket->setReserved(m_reservados);
    stats.kiosks().configure(std::move(named), conf.KioscosAusencia, Kiosks::Clock::now(), minuto);
    m_minutoKioscos = minuto;
    m_revisionKioscos = std::max(minuto / 4, std::chrono::milliseconds(1));
    const auto latido = std::min(minuto, minuto * conf.KioscosAusencia / 2);
    m_latido = static_cast<int>(std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(latido).count()));
}

void TFMain::DCOMDrelAfterConnect()
{
    DatosConexion datos = PreparaDatos(DCOMDrel);
    DataSrv = std::move(datos.DataSrv);

    // The icon comes before the listener: no terminal is served before the data are complete,
    // and the icon shows that the connection is open even if the port then fails.
    if (ctIcon != nullptr)
        ctIcon->setIconVisible(true);
    activaListener();

    if (DataSrv->EsServidor()) {
        m_sesion = DataSrv->Sesion();
        // From here on the session is that thread's; its answers are taken on the loop.
        m_tienda = storeThread(
            *DataSrv, [bucle = m_bucle.get()] { bucle->wake(); }, m_espera, m_clock);
    } else {
        m_tienda = storeLoop(
            *DataSrv, [this](std::chrono::milliseconds despues) { m_bucle->wakeAfter(despues); },
            m_clock);
    }
    RequestPipeline::Settings ajustes;
    ajustes.espera = m_espera;
    ajustes.reloj = m_clock;
    // The store data as read at the start, until the first batch brings those of its snapshot.
    ajustes.precio = AjustesPrecio{datos.PreciosNetos, datos.TasasImpuesto, MonedaMinima,
                                   PuntoRedondeo, m_regional};
    ajustes.etiquetas = m_etiquetas;
    ajustes.codifica = [codificacion = *m_codificacion](std::string_view descripcion) {
        return codificacion.encode(
            QString::fromUtf8(descripcion.data(), static_cast<qsizetype>(descripcion.size())));
    };
    RequestPipeline::Events eventos;
    eventos.finished = [this](const Requester &quien, RequestResult result, double seconds) {
        if (quien.isWebClient())
            stats.requestFinished(m_web ? m_web->listener().server().peerAddress(quien.connection)
                                        : QHostAddress(),
                                  result, seconds);
        else
            stats.requestFinished(quien.connection, result, seconds);
    };
    eventos.notFound = [this](const std::string &codigo) { stats.codeNotFound(codigo); };
    eventos.storeData = [this](const std::string &line) {
        log.storeDataNotice(QString::fromStdString(line));
    };
    eventos.dropped = [this](const std::string &motivo, const std::string &sentencia) {
        // The statement the store refused is for debug mode; the log says what failed in words.
        debugLog(QStringLiteral("ERROR: ") + QString::fromStdString(motivo) +
                 (sentencia.empty() ? QString()
                                    : QStringLiteral(" [") + QString::fromStdString(sentencia) +
                                          QLatin1Char(']')));
        log.requestDropped(QString::fromStdString(motivo));
    };
    eventos.sent = [this](std::string_view respuesta) {
        if (m_debug)
            debugLog(
                QStringLiteral("SE ENVIÓ:") +
                QString::fromLatin1(respuesta.data(), static_cast<qsizetype>(respuesta.size())));
    };
    eventos.storeNews = [this](const AvisoTienda &aviso) { avisa(aviso); };
    m_pipeline = std::make_unique<RequestPipeline>(m_bucle->link(), *m_tienda, std::move(ajustes),
                                                   std::move(eventos));
    m_bucle->serve(m_pipeline.get());
    m_bucle->setPeriodic(m_revisionKioscos, [this] {
        stats.kiosks().check(Kiosks::Clock::now());
        guardaKioscos(false);
    });
}

// Read before serving: the kiosks' watch goes on where the previous run left it. A file that
// cannot be read is a line in the log; the kiosks then start unseen, as on a first start.
void TFMain::recuerdaKioscos()
{
    if (stats.kiosks().named().empty())
        return;
    std::string problem;
    const std::optional<std::string> text = readStateFile(m_archivoKioscos, problem);
    const QString file = QString::fromStdString(m_archivoKioscos.string());
    if (!text) {
        if (!problem.empty())
            log.kioskState(QStringLiteral("kiosks' state: %1; the kiosks start unseen")
                               .arg(QString::fromStdString(problem)));
        return;
    }
    const std::optional<std::vector<Kiosks::Remembered>> kiosks = readKioskState(*text, problem);
    if (!kiosks) {
        log.kioskState(QStringLiteral("kiosks' state: %1 is damaged (%2); the kiosks start unseen")
                           .arg(file, QString::fromStdString(problem)));
        return;
    }
    stats.kiosks().remember(*kiosks, Kiosks::Clock::now());
    m_kioscosEscritos = *text;
}

namespace {

/// The kiosks' state file written on the disk thread.
class EscrituraKioscos final : public DiskWorker::Job
{
public:
    EscrituraKioscos(std::filesystem::path file, std::string text,
                     std::function<void(bool, const std::string &)> then)
        : m_file(std::move(file)), m_text(std::move(text)), m_then(std::move(then))
    {
    }
    void run() override { m_ok = writeStateFile(m_file, m_text, m_problem); }
    void done() override { m_then(m_ok, m_problem); }

private:
    std::filesystem::path m_file;
    std::string m_text;
    std::function<void(bool, const std::string &)> m_then; ///< the loop's: called in done()
    bool m_ok = false;
    std::string m_problem;
};

} // namespace

void TFMain::guardaKioscos(bool alFinal)
{
    if (m_archivoKioscos.empty() || stats.kiosks().named().empty())
        return;
    const Kiosks::Clock::time_point now = Kiosks::Clock::now();
    const auto report = [this](bool ok, const std::string &problem) {
        if (!ok && !std::exchange(m_kioscosSinEscribir, true))
            log.kioskState(QStringLiteral("kiosks' state: %1; a restart now would start the "
                                          "kiosks unseen")
                               .arg(QString::fromStdString(problem)));
        else if (ok && std::exchange(m_kioscosSinEscribir, false))
            log.kioskState(QStringLiteral("kiosks' state: written again to %1")
                               .arg(QString::fromStdString(m_archivoKioscos.string())));
    };
    std::string text = kioskStateText(stats.kiosks().remembered(now));
    if (alFinal) {
        // The loop has stopped serving: nobody waits for this write. Always, since a write
        // handed to the disk thread may have been dropped with it.
        std::string problem;
        report(writeStateFile(m_archivoKioscos, text, problem), problem);
        return;
    }
    if (m_escribiendoKioscos || text == m_kioscosEscritos ||
        (m_kioscosEscritosEn && now < *m_kioscosEscritosEn + m_minutoKioscos))
        return;
    m_escribiendoKioscos = true;
    m_kioscosEscritosEn = now;
    m_kioscosEscritos = text;
    m_disco->submit(std::make_unique<EscrituraKioscos>(
        m_archivoKioscos, std::move(text), [this, report](bool ok, const std::string &problem) {
            m_escribiendoKioscos = false;
            if (!ok)
                m_kioscosEscritos.clear(); // tried again at the next check
            report(ok, problem);
        }));
}

void TFMain::activaListener()
{
    const auto fail = [this](const QString &reason) {
        throw ListenerFailure(QString::fromUtf8(mensajes::PuertoNoDisponible)
                                  .arg(m_puerto)
                                  .arg(reason)
                                  .toStdString());
    };
    // Port 0 would make the system pick a port no terminal knows; negative or too large ports
    // cannot be opened at all.
    if (m_puerto < 1 || m_puerto > 65535)
        fail(QStringLiteral("fuera del intervalo 1 a 65535"));
    // Terminals come back in a burst after a network or power cut; a short accept queue would
    // turn most of them away while the server is busy.
    ssSocket->setListenBacklogSize(m_maxConexiones);
    if (!ssSocket->listen(QHostAddress::Any, static_cast<quint16>(m_puerto)))
        fail(ssSocket->errorString());
}

void TFMain::desactivaListener()
{
    // Stop listening, then close every terminal connection, writing what is still unsent.
    ssSocket->close();
    ssSocket->closeAll();
    m_bucle->serve(nullptr);
    m_bucle->setPeriodic({}, nullptr);
    m_pipeline.reset();
    m_tienda.reset(); // after the look-up it may be doing; the store is the connection's again
}

void TFMain::ssSocketClientError(Terminal Socket, int ErrorCode)
{
    // Errors on a terminal connection concern nobody: the connection is closed and the server
    // goes on.
    Q_UNUSED(Socket);
    Q_UNUSED(ErrorCode);
}

void TFMain::ssSocketClientRead(Terminal Socket, std::string_view recibido)
{
    if (m_debug) // the line is built only when somebody reads it
        debugLog(QStringLiteral("R") +
                 QString::fromLatin1(recibido.data(), static_cast<qsizetype>(recibido.size())));
    if (m_pipeline)
        m_pipeline->received(Socket, recibido);
}

// The store's news, for the log and the counters.
void TFMain::avisa(const AvisoTienda &aviso)
{
    const QString detalle = QString::fromStdString(aviso.detalle);
    switch (aviso.tipo) {
    case AvisoTienda::Tipo::Perdida:
        log.storeLost(detalle);
        stats.setStoreUp(false);
        break;
    case AvisoTienda::Tipo::Reabierta:
        log.storeReopened();
        stats.storeReopened();
        break;
    case AvisoTienda::Tipo::Inaccesible:
        log.storeUnreachable(detalle);
        stats.setStoreUp(false);
        break;
    case AvisoTienda::Tipo::Sesion:
        stats.setStoreSession(sesionEnUso(aviso.sesion), aviso.sesion.standby);
        if (aviso.sesion.host != m_sesion.host || aviso.sesion.port != m_sesion.port ||
            aviso.sesion.standby != m_sesion.standby)
            log.storeSession(sesionEnUso(aviso.sesion) + QStringLiteral(", ") +
                             tipoDeSesion(aviso.sesion));
        m_sesion = aviso.sesion;
        break;
    case AvisoTienda::Tipo::Retraso:
        stats.setReplayLag(aviso.retraso);
        break;
    }
}

void TFMain::FormDestroy()
{
    m_bucle->setStatus(nullptr);
    m_estado.reset();
    m_bucle->setWeb(nullptr);
    m_web.reset();
    desactivaListener();
    // What the disk thread holds is finished or dropped before anything it reports to goes.
    m_bucle->setDisk(nullptr);
    m_disco.reset();
    // The kiosks' watch as it stands at the stop, for the next start.
    if (!m_estadoServicio.isEmpty())
        guardaKioscos(true);
    if (!m_estadoServicio.isEmpty())
        log.stopped();
    try {
        if (DCOMDrel.Connected())
            DCOMDrel.SetConnected(false);
    } catch (const std::exception &) {
        // The process is ending; a failure to close cleanly changes nothing for anyone.
    }
}

// The server is serving: the status page is started when Conf.ini asks for it, and the start
// line names what is served, never a password.
void TFMain::anunciaInicio()
{
    const OpenParams store = storeOpenParams(DCOMDrel.ComputerName, DCOMDrel.Settings);
    StatusInfo info{QStringLiteral(LUMBRIO_VERSION), QString(), QString()};
    if (store.postgres) {
        // The host in use, of those listed, and what kind of server it is.
        info.store = QStringLiteral("database %1 on %2").arg(store.database, sesionEnUso(m_sesion));
        info.backend = QStringLiteral("PostgreSQL ") + tipoDeSesion(m_sesion);
        stats.setStoreSession(sesionEnUso(m_sesion), m_sesion.standby);
    } else {
        info.store = store.sqlitePath;
        info.backend = QStringLiteral("SQLite");
    }

    QString statusUrl;
    if (m_estadoPuerto > 0) {
        QHostAddress address;
        if (!address.setAddress(m_estadoDireccion)) {
            log.configWarning(
                QStringLiteral("Conf.ini: [ESTADO] DIRECCION \"%1\" is not an address; using "
                               "127.0.0.1")
                    .arg(m_estadoDireccion));
            address = QHostAddress::LocalHost;
        }
        m_estado = std::make_unique<StatusServer>(stats, info);
        m_estado->listener().setBudget(&m_cuerpos);
        noticesTo(log, m_estado->listener().server());
        m_estado->listener().server().setClock(m_clock);
        // The monitoring system always gets in, however many others hold the port.
        m_estado->listener().server().setReserved(m_monitores);
        m_bucle->setStatus(&m_estado->listener());
        if (m_estado->listen(address, static_cast<quint16>(m_estadoPuerto))) {
            const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                                     ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                                     : address.toString();
            statusUrl = QStringLiteral("http://%1:%2/").arg(host).arg(m_estado->port());
        } else {
            log.configWarning(
                QStringLiteral("Conf.ini: [ESTADO] the status page cannot listen on %1 port "
                               "%2; it stays off")
                    .arg(address.toString())
                    .arg(m_estadoPuerto));
            m_bucle->setStatus(nullptr);
            m_estado.reset();
        }
    }

    activaWeb();
    log.started({info.version, m_puerto, info.store, info.backend, statusUrl});
    m_estadoServicio = QStringLiteral("Serving port %1, store %2 (%3)")
                           .arg(m_puerto)
                           .arg(info.store, info.backend);
}

// The web port, when Conf.ini asks for it: the terminals' allow-list and bounds, and its own
// idle time-out. A port that cannot be opened leaves it off and says so; the terminals are
// served all the same.
void TFMain::activaWeb()
{
    if (m_webPuerto <= 0 || !m_pipeline)
        return;
    QHostAddress address = QHostAddress::Any;
    if (!m_webDireccion.isEmpty() && !address.setAddress(m_webDireccion)) {
        log.configWarning(QStringLiteral("Conf.ini: [WEB] DIRECCION \"%1\" is not an address; "
                                         "using every address")
                              .arg(m_webDireccion));
        address = QHostAddress::Any;
    }
    m_web = std::make_unique<WebServer>(m_kiosco, *m_disco, m_cuerpos, m_regional, m_etiquetas,
                                        m_clock);
    TerminalServer &server = m_web->listener().server();
    noticesTo(log, server);
    server.setClock(m_clock); // the terminals' clock measures its silences too
    server.setFilter(m_filtro);
    server.setReserved(m_reservados);
    TerminalServer::Limits limits = m_limites;
    limits.maxRead = kMaxHttpHead * 2;
    limits.maxPending = std::max<std::size_t>(limits.maxPending, 256 * 1024);
    limits.idleTimeout = HttpListener::Inactividad;
    limits.sendBuffer = HttpListener::BufferEnvio;
    server.setLimits(limits);
    m_web->setLatido(m_latido);
    m_web->seen = [this](const QHostAddress &peer) { stats.webRequest(peer); };
    m_bucle->setWeb(m_web.get());
    if (!server.listen(address, static_cast<quint16>(m_webPuerto))) {
        log.configWarning(QStringLiteral("Conf.ini: [WEB] the web port cannot listen on %1 port "
                                         "%2 (%3); it stays off")
                              .arg(address.toString())
                              .arg(m_webPuerto)
                              .arg(server.errorString()));
        m_bucle->setWeb(nullptr);
        m_web.reset();
    }
}

void TFMain::debugLog(const QString &line)
{
    if (m_debug)
        emit debugLine(line);
}

} // namespace lumbrio
