#include "pipeline/requestpipeline.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "protocol/textforms.h"

namespace lumbrio {

RequestPipeline::RequestPipeline(TerminalLink &link, StoreRunner &store, Settings settings,
                                 Events events)
    : m_link(link), m_store(store), m_settings(std::move(settings)), m_events(std::move(events))
{
    PonMensaje(m_camposNoEncontrado, kNoEncontrado);
    m_noEncontrado = EnmarcaRespuesta(ArmaRespuesta(m_camposNoEncontrado));
}

void RequestPipeline::received(TerminalId id, std::string_view data)
{
    const Requester terminalId = Requester::terminal(id);
    Terminal &terminal = m_terminales[terminalId];
    terminal.entrada.push(data);
    queue(terminalId, terminal);
}

void RequestPipeline::ask(WebClientId id, ScannedCode codigo)
{
    const Requester client = Requester::webClient(id);
    Terminal &terminal = m_terminales[client];
    terminal.cliente = true;
    terminal.codigos.push_back(std::move(codigo));
    queue(client, terminal);
}

void RequestPipeline::queue(const Requester &id, Terminal &terminal)
{
    if (terminal.hasPieces() && !terminal.withPieces) {
        terminal.withPieces = true;
        m_withPieces.push_back(id);
    }
}

// Its place in the queues and its requests at the store are skipped when they come up.
void RequestPipeline::closed(TerminalId id)
{
    m_terminales.erase(Requester::terminal(id));
}

void RequestPipeline::closed(WebClientId id)
{
    m_terminales.erase(Requester::webClient(id));
}

// One turn. The store's answers are taken before the new requests, so that the room they free
// is used in the same turn; a store file answers the batch at once, a database server in a
// later turn.
void RequestPipeline::turn()
{
    const Clock::time_point now = m_settings.reloj();
    expire(now);
    collect();
    take(now);
    if (!m_lote.empty())
        m_store.submit(std::exchange(m_lote, {}));
    collect();
    write();
}

bool RequestPipeline::owesReplies(TerminalId id) const
{
    const auto it = m_terminales.find(Requester::terminal(id));
    return it != m_terminales.end() && (it->second.hasPieces() || !it->second.solicitudes.empty());
}

bool RequestPipeline::hasBacklog() const
{
    // A terminal whose room is full waits for the store's answers, which announce themselves.
    return std::any_of(m_withPieces.begin(), m_withPieces.end(), [this](const Requester &id) {
        const auto it = m_terminales.find(id);
        return it != m_terminales.end() && it->second.solicitudes.size() < PorTurno;
    });
}

std::optional<RequestPipeline::Clock::time_point> RequestPipeline::nextDeadline() const
{
    // The first may belong to a request answered since: waking for it costs one early turn.
    if (m_plazos.empty())
        return std::nullopt;
    return m_plazos.front().first;
}

void RequestPipeline::expire(Clock::time_point now)
{
    while (!m_plazos.empty() && m_plazos.front().first <= now) {
        const std::uint64_t id = m_plazos.front().second;
        m_plazos.pop_front();
        if (Solicitud *solicitud = atStore(id))
            drop(*solicitud, "no answer from the store within " +
                                 std::to_string(m_settings.espera.count()) + " ms");
    }
}

void RequestPipeline::collect()
{
    std::vector<AvisoTienda> avisos;
    std::vector<ResultadoTienda> resultados = m_store.take(&avisos);
    if (m_events.storeNews)
        for (const AvisoTienda &aviso : avisos)
            m_events.storeNews(aviso);
    for (const ResultadoTienda &resultado : resultados)
        if (Solicitud *solicitud = atStore(resultado.id))
            price(*solicitud, resultado);
}

// Every terminal with pieces waiting gives its share of them, in turn; one that has more goes
// to the back of the line for the next turn.
void RequestPipeline::take(Clock::time_point now)
{
    const std::size_t cuota = std::clamp<std::size_t>(
        TurnoMaximo / std::max<std::size_t>(m_withPieces.size(), 1), 1, PorTurno);
    for (std::size_t n = m_withPieces.size(); n > 0; --n) {
        const Requester id = m_withPieces.front();
        m_withPieces.pop_front();
        const auto it = m_terminales.find(id);
        if (it == m_terminales.end())
            continue;
        Terminal &terminal = it->second;
        takeFrom(id, terminal, cuota, now);
        terminal.withPieces = terminal.hasPieces();
        if (terminal.withPieces)
            m_withPieces.push_back(id);
    }
}

void RequestPipeline::takeFrom(const Requester &id, Terminal &terminal, std::size_t cuota,
                               Clock::time_point now)
{
    // Its reading is paused or resumed after this turn's replies.
    markTouched(id, terminal);
    for (std::size_t tomadas = 0; tomadas < cuota && terminal.solicitudes.size() < PorTurno;
         ++tomadas) {
        std::optional<ScannedCode> codigo;
        if (terminal.cliente) {
            if (terminal.codigos.empty())
                return;
            codigo = std::move(terminal.codigos.front());
            terminal.codigos.pop_front();
        } else {
            const std::optional<std::string> pieza = terminal.entrada.next();
            if (!pieza)
                return;
            const std::optional<std::string_view> area = requestCodeArea(*pieza);
            if (!area)
                continue; // not a request: no reply
            codigo = scanCode(*area, m_settings.precio.regional, m_settings.etiquetas);
            // A request with a code is what counts as talking; one without (NUL bytes
            // between STX and the bar, say) does not.
            if (!codigo->text.empty())
                m_link.heard(id.connection);
        }

        Solicitud &nueva = terminal.solicitudes.emplace_back();
        nueva.llegada = now;
        nueva.cliente = terminal.cliente;
        if (codigo->text.empty()) {
            nueva.estado = Solicitud::Estado::Lista;
            notFound(nueva);
            continue;
        }
        nueva.codigo = codigo->text;
        nueva.etiqueta = codigo->label;
        nueva.formaLarga = std::move(codigo->longForm);
        if (m_store.reconnecting()) {
            // The store is unreachable and being tried again: waiting would only delay the drop.
            drop(nueva, "the store is unreachable");
            continue;
        }
        nueva.id = ++m_ultimaSolicitud;
        const Clock::time_point plazo = now + m_settings.espera;
        m_lote.push_back({nueva.id, std::move(*codigo), plazo, nueva.cliente});
        m_enTienda.emplace(nueva.id, id);
        m_plazos.emplace_back(plazo, nueva.id);
    }
}

// The replies ready at the head of each terminal's requests leave in request order, all of
// this turn in one send; a client's are handed back one by one.
void RequestPipeline::write()
{
    const Clock::time_point now = m_settings.reloj();
    std::string salida;
    struct Respuesta
    {
        RequestResult result;
        TCampos campos;
        CustomerTexts texts;
    };
    std::vector<Respuesta> respuestas;
    for (const Requester &id : std::exchange(m_tocadas, {})) {
        const auto it = m_terminales.find(id);
        if (it == m_terminales.end())
            continue;
        Terminal &terminal = it->second;
        terminal.tocada = false;
        salida.clear();
        respuestas.clear();
        auto &solicitudes = terminal.solicitudes;
        while (!solicitudes.empty() && solicitudes.front().estado != Solicitud::Estado::EnTienda) {
            Solicitud &solicitud = solicitudes.front();
            const RequestResult result = solicitud.estado == Solicitud::Estado::Descartada
                                             ? RequestResult::Dropped
                                         : solicitud.encontrado ? RequestResult::Found
                                                                : RequestResult::NotFound;
            if (m_events.finished)
                m_events.finished(id, result,
                                  std::chrono::duration<double>(now - solicitud.llegada).count());
            if (result == RequestResult::NotFound && !solicitud.codigo.empty() && m_events.notFound)
                m_events.notFound(solicitud.formaLarga.empty()
                                      ? solicitud.codigo
                                      : solicitud.formaLarga.substr(0, MaxCodigoInformado));
            if (terminal.cliente) {
                respuestas.push_back(
                    {result, std::move(solicitud.campos), std::move(solicitud.textoCliente)});
            } else if (result != RequestResult::Dropped) {
                if (result == RequestResult::Found && m_events.sent)
                    m_events.sent(solicitud.respuesta);
                salida += solicitud.respuesta;
            }
            solicitudes.pop_front();
        }
        if (terminal.cliente) {
            for (const Respuesta &r : respuestas)
                m_link.answer(WebClientId{id.connection}, r.result, r.campos, r.texts);
            continue;
        }
        // A terminal with more requests than a turn takes, or waiting for as many replies, is
        // not read further: TCP holds it back until they are served.
        const bool lleno = terminal.entrada.hasPieces() || terminal.solicitudes.size() >= PorTurno;
        if (!salida.empty())
            m_link.send(id.connection, salida);
        if (lleno)
            m_link.pauseReading(id.connection);
        else
            m_link.resumeReading(id.connection);
    }
}

void RequestPipeline::price(Solicitud &solicitud, const ResultadoTienda &resultado)
{
    const TRespuestaArticulo &respuesta = resultado.respuesta;
    try {
        switch (respuesta.estado) {
        case TRespuestaArticulo::Estado::NoEncontrado:
            notFound(solicitud);
            break;
        case TRespuestaArticulo::Estado::Encontrado:
            if (!resultado.tienda)
                throw std::runtime_error("the store gave no tax rates with the item");
            // Priced with the store data of the item's own snapshot.
            if (resultado.tienda != m_tienda) {
                m_tienda = resultado.tienda;
                m_settings.precio.PreciosNetos = m_tienda->PreciosNetos;
                m_settings.precio.TasasImpuesto = m_tienda->TasasImpuesto;
            }
            // Same pricing and text forms for both; a client gets the store's UTF-8 text.
            PreciaArticulo(m_campos, solicitud.codigo,
                           solicitud.cliente ? respuesta.articulo.Descrip
                                             : m_settings.codifica(respuesta.articulo.Descrip),
                           respuesta.articulo, m_settings.precio);
            if (solicitud.cliente) {
                std::transform(m_campos.begin(), m_campos.end(), solicitud.campos.begin(),
                               CampoSeguro);
                solicitud.textoCliente = priceForCustomer(
                    respuesta.articulo,
                    respuesta.etiqueta ? solicitud.etiqueta : std::optional<LabelReading>{},
                    m_settings.precio);
                if (solicitud.textoCliente.contentRefused)
                    contentRefused(respuesta.articulo);
            } else
                solicitud.respuesta = EnmarcaRespuesta(ArmaRespuesta(m_campos));
            solicitud.encontrado = true;
            break;
        case TRespuestaArticulo::Estado::Fallo:
            drop(solicitud, respuesta.error, respuesta.sentencia);
            return;
        }
        solicitud.estado = Solicitud::Estado::Lista;
    } catch (const std::exception &e) {
        drop(solicitud, e.what());
    }
}

void RequestPipeline::contentRefused(const TArticulo &articulo)
{
    if (!m_events.storeData || m_contenidosAvisados.size() >= MaxContenidosAvisados ||
        !m_contenidosAvisados.insert(articulo.Codigo).second)
        return;
    // The content as written (the shortest digits that read back as it), the code in full.
    char content[32] = "not a number";
    if (std::isfinite(articulo.Contenido))
        *std::to_chars(content, content + sizeof content - 1, articulo.Contenido).ptr = '\0';
    std::ostringstream line;
    line << "the item " << std::fixed << std::setprecision(0) << articulo.Codigo
         << " has a content of " << content << ' ' << nombreUnidad(articulo.Unidad)
         << " in Contenidos, which no pack can have (0.001 to 1000000): no price per unit is shown";
    m_events.storeData(line.str());
}

void RequestPipeline::notFound(Solicitud &solicitud) const
{
    if (solicitud.cliente)
        solicitud.campos = m_camposNoEncontrado;
    else
        solicitud.respuesta = m_noEncontrado;
}

void RequestPipeline::drop(Solicitud &solicitud, const std::string &why, const std::string &detail)
{
    solicitud.estado = Solicitud::Estado::Descartada;
    ++m_descartadas;
    if (m_events.dropped)
        m_events.dropped(why, detail);
}

// The request with that number if it is still at the store, taken off the store's list; its
// terminal is then written to in this turn.
RequestPipeline::Solicitud *RequestPipeline::atStore(std::uint64_t id)
{
    const auto donde = m_enTienda.find(id);
    if (donde == m_enTienda.end())
        return nullptr; // answered in time, or dropped when its time was up
    const Requester terminalId = donde->second;
    m_enTienda.erase(donde);
    const auto terminal = m_terminales.find(terminalId);
    if (terminal == m_terminales.end())
        return nullptr; // the terminal has gone
    auto &solicitudes = terminal->second.solicitudes;
    const auto solicitud = std::find_if(solicitudes.begin(), solicitudes.end(),
                                        [&](const Solicitud &s) { return s.id == id; });
    if (solicitud == solicitudes.end())
        return nullptr;
    markTouched(terminalId, terminal->second);
    return &*solicitud;
}

void RequestPipeline::markTouched(const Requester &id, Terminal &terminal)
{
    if (!terminal.tocada) {
        terminal.tocada = true;
        m_tocadas.push_back(id);
    }
}

} // namespace lumbrio
