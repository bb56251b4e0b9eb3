#include "app/UMain.h"

#include "app/appicon.h"
#include "app/configuration.h"
#include "app/messages.h"
#include "dataserver/dbhandle.h"
#include "dataserver/errors.h"
#include "service/textforms.h"

#include <QFileInfo>

#include <algorithm>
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
    case TerminalServer::CloseReason::Refused:
        return QStringLiteral("refused");
    case TerminalServer::CloseReason::Shutdown:
        return QStringLiteral("shutdown");
    }
    return QStringLiteral("unknown");
}

} // namespace

TFMain::TFMain(QObject *parent) : QObject(parent), ssSocket(new TerminalServer(this))
{
    ssSocket->onRead = [this](Terminal t, std::string_view data) { ssSocketClientRead(t, data); };
    ssSocket->onError = [this](Terminal t, int error) { ssSocketClientError(t, error); };
    ssSocket->onOpened = [this](Terminal t, const QHostAddress &peer) {
        stats.terminalOpened(t, peer);
    };
    ssSocket->onClosed = [this](Terminal t, TerminalServer::CloseReason reason) {
        m_terminales.erase(t);
        stats.terminalClosed(t, closeReasonLabel(reason));
    };
    ssSocket->onRefused = [this](const QHostAddress &, TerminalServer::CloseReason reason) {
        stats.connectionRefused(closeReasonLabel(reason));
    };
    // Everything the terminals asked for in one turn goes to the store together.
    ssSocket->onRoundEnd = [this] { enviaLote(); };
    DCOMDrel.AfterConnect = [this] { DCOMDrelAfterConnect(); };
    m_temporizadorEspera.setSingleShot(true);
    connect(&m_temporizadorEspera, &QTimer::timeout, this, &TFMain::venceEspera);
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
    ssSocket->setFilter(TerminalFilter::parse(QString::fromStdString(conf.Terminales), &invalidas));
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
    limits.keepAliveIdle = std::chrono::seconds(conf.KeepAlive);
    limits.idleTimeout = std::chrono::seconds(conf.Inactividad);
    const std::size_t conexiones = ssSocket->setLimits(limits);
    if (conexiones < static_cast<std::size_t>(conf.MaxConexiones))
        log.configWarning(QStringLiteral("MAX_CONEXIONES %1 is beyond the open-files limit; at "
                                         "most %2 terminals at once")
                              .arg(conf.MaxConexiones)
                              .arg(conexiones));
    m_maxConexiones = static_cast<int>(conexiones);

    // Operations: the password file, the status page and every value that was refused.
    const QString confDir = QFileInfo(opciones.rutaConfiguracion).absolutePath();
    resuelveClave(conf, confDir.toStdString(),
                  opciones.directorioCredenciales.toStdString().c_str());
    for (const std::string &aviso : conf.warnings)
        log.configWarning(QString::fromStdString(aviso));
    m_estadoPuerto = conf.EstadoPuerto;
    m_estadoDireccion = QString::fromStdString(conf.EstadoDireccion);

    DCOMDrel.Settings.Base = QString::fromStdString(conf.Base);
    DCOMDrel.Settings.Usuario = QString::fromStdString(conf.Usuario);
    DCOMDrel.Settings.Clave = QString::fromStdString(conf.Clave);
    DCOMDrel.Settings.PuertoBd = QString::fromStdString(conf.PuertoBd);
    DCOMDrel.Settings.ConfDir = confDir;
    // A read waits for a writer's lock no longer than a request waits for its answer.
    DCOMDrel.Settings.EsperaMs = conf.Espera;
    m_espera = std::chrono::milliseconds(conf.Espera);
}

void TFMain::DCOMDrelAfterConnect()
{
    DatosConexion datos = PreparaDatos(DCOMDrel);
    DataSrv = std::move(datos.DataSrv);
    PreciosNetos = datos.PreciosNetos;
    TasasImpuesto = datos.TasasImpuesto;

    // The icon comes before the listener: no terminal is served before the data are complete,
    // and the icon shows that the connection is open even if the port then fails.
    if (ctIcon != nullptr)
        ctIcon->setIconVisible(true);
    activaListener();

    m_ajustes = AjustesPrecio{PreciosNetos, TasasImpuesto, MonedaMinima, PuntoRedondeo, m_regional};
    if (DataSrv->EsServidor()) {
        // From here on the session is that thread's; its answers are taken on the loop.
        m_tienda = storeThread(*DataSrv, [this] {
            QMetaObject::invokeMethod(this, &TFMain::recogeResultados, Qt::QueuedConnection);
        });
    } else {
        m_tienda = storeLoop(
            *DataSrv, [this] { procesaResultados(); },
            [this](std::chrono::milliseconds despues) {
                QTimer::singleShot(despues, this, &TFMain::recogeResultados);
            });
    }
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
    m_terminales.clear();
    m_tienda.reset(); // after the look-up it may be doing; the store is the connection's again
    m_lote.clear();
    m_enTienda.clear();
    m_plazos.clear();
    m_temporizadorEspera.stop();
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
    m_terminales[Socket].entrada.push(recibido);
    atiende(Socket);
}

// Takes the terminal's next requests, in order: a few per turn and while few await their
// reply, so that a terminal sending many at once waits for its own replies and not the others
// for it. Reading from it pauses while it has more requests than that, so TCP holds it back.
void TFMain::atiende(Terminal Socket)
{
    constexpr std::size_t PorTurno = 16;
    responde(Socket); // what is ready leaves room for more
    const auto it = m_terminales.find(Socket);
    if (it == m_terminales.end())
        return;
    EstadoTerminal &terminal = it->second;
    for (std::size_t tomadas = 0; tomadas < PorTurno && terminal.solicitudes.size() < PorTurno;
         ++tomadas) {
        std::optional<std::string> solicitud = terminal.entrada.next();
        if (!solicitud)
            break;
        atiendeSolicitud(Socket, terminal, *solicitud);
    }
    responde(Socket);
    if (!ssSocket->isOpen(Socket))
        return;
    // A terminal with one request at the store goes on being read; one with more waiting than
    // a turn takes is held back.
    if (terminal.entrada.hasPieces() || terminal.solicitudes.size() >= PorTurno)
        ssSocket->pauseReading(Socket);
    else
        ssSocket->resumeReading(Socket);
}

void TFMain::atiendeSolicitud(Terminal Socket, EstadoTerminal &terminal, std::string_view solicitud)
{
    std::optional<std::string> codigo = extractCode(solicitud);
    if (!codigo)
        return; // not a request: no reply

    Solicitud &nueva = terminal.solicitudes.emplace_back();
    if (codigo->empty()) {
        PonMensaje(Campos, kNoEncontrado);
        nueva.estado = Solicitud::Estado::Lista;
        nueva.respuesta = EnmarcaRespuesta(ArmaRespuesta(Campos));
        return;
    }

    // The look-up: the scanned text, the code as a number (0 when it is none, and then the
    // multiplier -1).
    TConsultaArticulo consulta;
    consulta.Descrip = *codigo; // the code holds only 0x20 to 0x7F
    if (const std::optional<double> numero = codeToNumber(*codigo, m_regional))
        consulta.Codigo = *numero;
    else
        consulta.Mult = -1.0;
    nueva.codigo = std::move(*codigo);
    if (m_tienda->reconnecting()) {
        // The store is unreachable and being tried again: waiting would only delay the drop.
        descarta(nueva, "the store is unreachable");
        return;
    }
    nueva.id = ++m_ultimaSolicitud;
    const auto plazo = StoreRunner::Clock::now() + m_espera;
    m_lote.push_back({nueva.id, std::move(consulta), plazo});
    m_enTienda.emplace(nueva.id, Socket);
    m_plazos.emplace_back(plazo, nueva.id);
    if (!m_temporizadorEspera.isActive())
        m_temporizadorEspera.start(m_espera);
}

// Hands the requests gathered so far to the store. A store file answers at once, and its
// answers may let terminals send more requests, which go in the next round of this loop.
void TFMain::enviaLote()
{
    if (m_enviando)
        return; // the call further up the stack goes on with what was added
    m_enviando = true;
    while (!m_lote.empty() && m_tienda)
        m_tienda->submit(std::exchange(m_lote, {}));
    m_enviando = false;
}

void TFMain::recogeResultados()
{
    procesaResultados();
    enviaLote();
}

void TFMain::procesaResultados()
{
    std::vector<AvisoTienda> avisos;
    std::vector<ResultadoTienda> resultados = m_tienda->take(&avisos);
    for (const AvisoTienda &aviso : avisos)
        avisa(aviso);
    std::vector<Terminal> atendidas;
    for (ResultadoTienda &resultado : resultados) {
        const auto donde = m_enTienda.find(resultado.id);
        if (donde == m_enTienda.end())
            continue; // dropped when its time was up
        const Terminal Socket = donde->second;
        m_enTienda.erase(donde);
        const auto terminal = m_terminales.find(Socket);
        if (terminal == m_terminales.end())
            continue; // the terminal has gone
        auto &solicitudes = terminal->second.solicitudes;
        const auto solicitud =
            std::find_if(solicitudes.begin(), solicitudes.end(),
                         [&](const Solicitud &s) { return s.id == resultado.id; });
        if (solicitud == solicitudes.end())
            continue;

        const TRespuestaArticulo &respuesta = resultado.respuesta;
        try {
            switch (respuesta.estado) {
            case TRespuestaArticulo::Estado::NoEncontrado:
                PonMensaje(Campos, kNoEncontrado);
                break;
            case TRespuestaArticulo::Estado::Encontrado:
                PreciaArticulo(
                    Campos, solicitud->codigo,
                    m_codificacion->encode(QString::fromStdString(respuesta.articulo.Descrip)),
                    respuesta.articulo, m_ajustes);
                solicitud->encontrado = true;
                break;
            case TRespuestaArticulo::Estado::Fallo:
                throw DataServerError(respuesta.error);
            }
            solicitud->respuesta = EnmarcaRespuesta(ArmaRespuesta(Campos));
            solicitud->estado = Solicitud::Estado::Lista;
        } catch (const std::exception &e) {
            descarta(*solicitud, e.what());
        }
        if (atendidas.empty() || atendidas.back() != Socket)
            atendidas.push_back(Socket);
    }
    for (const Terminal Socket : atendidas)
        atiende(Socket);
}

void TFMain::venceEspera()
{
    const auto ahora = StoreRunner::Clock::now();
    std::vector<Terminal> atendidas;
    while (!m_plazos.empty() && m_plazos.front().first <= ahora) {
        const std::uint64_t id = m_plazos.front().second;
        m_plazos.pop_front();
        const auto donde = m_enTienda.find(id);
        if (donde == m_enTienda.end())
            continue; // answered in time
        const Terminal Socket = donde->second;
        m_enTienda.erase(donde);
        const auto terminal = m_terminales.find(Socket);
        if (terminal == m_terminales.end())
            continue;
        for (Solicitud &solicitud : terminal->second.solicitudes)
            if (solicitud.id == id)
                descarta(solicitud, "no answer from the store within " +
                                        std::to_string(m_espera.count()) + " ms");
        atendidas.push_back(Socket);
    }
    // The next look at the deadlines: not sooner than 10 ms, so that a steady stream of
    // answered requests does not wake the loop for each of their deadlines.
    if (!m_plazos.empty())
        m_temporizadorEspera.start(
            std::max(std::chrono::ceil<std::chrono::milliseconds>(m_plazos.front().first - ahora),
                     std::chrono::milliseconds(10)));
    for (const Terminal Socket : atendidas)
        atiende(Socket);
    enviaLote();
}

// Sends the replies that are ready at the head of the terminal's requests, in request order.
void TFMain::responde(Terminal Socket)
{
    const auto it = m_terminales.find(Socket);
    if (it == m_terminales.end())
        return;
    auto &solicitudes = it->second.solicitudes;
    while (!solicitudes.empty() && solicitudes.front().estado != Solicitud::Estado::EnTienda) {
        const Solicitud solicitud = std::move(solicitudes.front());
        solicitudes.pop_front();
        stats.requestFinished(
            Socket,
            solicitud.estado == Solicitud::Estado::Descartada
                ? RequestResult::Dropped
                : (solicitud.encontrado ? RequestResult::Found : RequestResult::NotFound),
            std::chrono::duration<double>(StoreRunner::Clock::now() - solicitud.llegada).count());
        if (solicitud.estado == Solicitud::Estado::Descartada)
            continue;
        if (solicitud.encontrado && m_debug)
            debugLog(QStringLiteral("SE ENVIÓ:") + QString::fromLatin1(solicitud.respuesta));
        ssSocket->send(Socket, solicitud.respuesta);
        if (!ssSocket->isOpen(Socket))
            return; // closed for its unsent replies; its state went with it
    }
}

void TFMain::descarta(Solicitud &solicitud, const std::string &motivo)
{
    solicitud.estado = Solicitud::Estado::Descartada;
    ++m_descartadas;
    debugLog(QStringLiteral("ERROR: ") + QString::fromStdString(motivo));
    log.requestDropped(QString::fromStdString(motivo));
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
    }
}

std::string TFMain::EnmarcaRespuesta(std::string_view body) const
{
    return lumbrio::EnmarcaRespuesta(body);
}

void TFMain::FormDestroy()
{
    m_estado.reset();
    desactivaListener();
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
        info.store = QStringLiteral("database %1 on %2").arg(store.database, store.host);
        if (store.port > 0)
            info.store += QStringLiteral(":%1").arg(store.port);
        info.backend = QStringLiteral("PostgreSQL");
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
            m_estado.reset();
        }
    }

    log.started({info.version, m_puerto, info.store, info.backend, statusUrl});
    m_estadoServicio = QStringLiteral("Serving port %1, store %2 (%3)")
                           .arg(m_puerto)
                           .arg(info.store, info.backend);
}

void TFMain::debugLog(const QString &line)
{
    if (m_debug)
        emit debugLine(line);
}

} // namespace lumbrio
