#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dataserver/storeworker.h"
#include "pipeline/requestresult.h"
#include "protocol/framing.h"
#include "protocol/pricereply.h"
#include "protocol/protocol.h"
#include "protocol/scannedcode.h"

namespace lumbrio {

/// A terminal's connection on the terminals' port.
using TerminalId = std::uint64_t;
/// A client's connection on the web port; the web port numbers its connections apart from the
/// terminals', so the two never stand for each other.
enum class WebClientId : std::uint64_t
{
};

/// Whoever asks the pipeline for prices: a terminal, or a client of the web port.
struct Requester
{
    enum class Kind : std::uint8_t
    {
        Terminal,
        WebClient,
    };
    Kind kind = Kind::Terminal;
    std::uint64_t connection = 0;

    static Requester terminal(TerminalId id) { return {Kind::Terminal, id}; }
    static Requester webClient(WebClientId id)
    {
        return {Kind::WebClient, static_cast<std::uint64_t>(id)};
    }
    bool isWebClient() const { return kind == Kind::WebClient; }
    bool operator==(const Requester &) const = default;
};

struct RequesterHash
{
    std::size_t operator()(const Requester &r) const noexcept
    {
        return std::hash<std::uint64_t>{}(r.connection) ^ static_cast<std::size_t>(r.kind);
    }
};

/// What the request pipeline needs of the terminal listener and of the web port.
class TerminalLink
{
public:
    virtual ~TerminalLink() = default;
    /// Hands bytes to the terminal; called at most once per terminal and turn. A connection that
    /// this closes (it never reads its replies) is reported through RequestPipeline::closed()
    /// after the turn, never from inside it.
    virtual void send(TerminalId terminal, std::string_view bytes) = 0;
    /// The terminal sent a request with a code: it talks (bytes that make no such request do
    /// not count when a connection must make room for another).
    virtual void heard(TerminalId) {}
    /// Stops taking data from the terminal, so that TCP holds it back, and takes it again.
    virtual void pauseReading(TerminalId terminal) = 0;
    virtual void resumeReading(TerminalId terminal) = 0;
    /// Hands the reply to a request that a client asked with RequestPipeline::ask(): how it
    /// ended and the 13 fields as a terminal's record carries them, with the description in
    /// UTF-8 instead of the code page (13 empty fields when it was dropped). One call per request,
    /// in request order, with what a customer reads besides when the item was found (the regular
    /// and unit prices, the offer's last day, what the label adds). A connection
    /// that this closes is reported through RequestPipeline::closed() after the turn, never
    /// from inside it.
    virtual void answer(WebClientId client, RequestResult result, const TCampos &campos,
                        const CustomerTexts &texts) = 0;
};

/// The requests of every terminal from their arrival to their reply, in turns that every
/// terminal shares. A turn takes at most PorTurno requests of each terminal that has some
/// waiting (fewer when many have, TurnoMaximo in all), round robin, hands those that need the store
/// to it as one batch, prices what the store answered, and writes each terminal's ready replies
/// with one send, in request order. What is left over waits for the next turn, which comes only
/// after the sockets were polled again: one terminal's backlog never holds up another's first
/// request for more than a turn.
///
/// It owns no socket, no timer and no thread: the caller runs turn() when the listener read
/// something, when the store has answers, when a deadline is due, and again at once (after a
/// poll) while hasBacklog(). Nothing here calls back into the caller's turn.
class RequestPipeline
{
public:
    using Clock = StoreRunner::Clock;

    /// Most requests of one terminal taken in a turn, and most of one terminal waiting for
    /// their reply: a terminal that sends more at once is not read further until they are
    /// answered.
    static constexpr std::size_t PorTurno = 16;
    /// Requests a turn takes over all terminals at most, unless more terminals than that have
    /// requests waiting: each then gives fewer (one at least), so that a turn stays short and a
    /// terminal that just sent its first request waits a short turn or two.
    static constexpr std::size_t TurnoMaximo = 1024;
    /// Most bytes of a long GS1 form the report of codes not found keeps.
    static constexpr std::size_t MaxCodigoInformado = 128;

    struct Settings
    {
        /// How long a request waits for the store before it is dropped.
        std::chrono::milliseconds espera{2000};
        /// The coin settings and the text forms; the store's price mode and tax rates come with
        /// each batch the store answers.
        AjustesPrecio precio;
        /// The description, UTF-8 from the store, in the terminals' code page.
        std::function<std::string(std::string_view)> codifica;
        /// The layouts of the store's scales, for the codes of terminals' requests.
        LabelRules etiquetas;
        std::function<Clock::time_point()> reloj = [] { return Clock::now(); };
    };

    /// What happened, for the counters, the debug log and the operational log.
    struct Events
    {
        /// A request ended, after the given seconds from its arrival.
        std::function<void(const Requester &, RequestResult, double seconds)> finished;
        /// A request gets no reply, and why; detail is the statement the store refused, when
        /// one did (for debug mode, not for the operational log).
        std::function<void(const std::string &reason, const std::string &detail)> dropped;
        /// A reply to a request whose code the store knew goes out.
        std::function<void(std::string_view reply)> sent;
        /// A request for a code that the store does not know was answered "ARTICULO NO
        /// ENCONTRADO" (the code as taken from the request, a long GS1 form up to its first
        /// 128 bytes; never empty).
        std::function<void(const std::string &codigo)> notFound;
        /// A line about the store's data that no customer can be shown (an item's content that
        /// no pack can have), once for each item.
        std::function<void(const std::string &line)> storeData;
        /// The store was lost, reopened or found unreachable.
        std::function<void(const AvisoTienda &)> storeNews;
    };

    RequestPipeline(TerminalLink &link, StoreRunner &store, Settings settings, Events events);
    RequestPipeline(const RequestPipeline &) = delete;
    RequestPipeline &operator=(const RequestPipeline &) = delete;

    /// Data read from a terminal. Nothing is served before the next turn.
    void received(TerminalId terminal, std::string_view data);
    /// A client that asks for one code at a time instead of sending a terminal's bytes (the
    /// web port), with the code made by scanCode() from what it was given: the request is
    /// served exactly as a terminal's, in the same turns and batches. Its reply comes back
    /// through TerminalLink::answer(). Nothing is served before the next turn.
    void ask(WebClientId client, ScannedCode codigo);
    /// The terminal's or client's connection is gone; its requests at the store are forgotten.
    void closed(TerminalId terminal);
    void closed(WebClientId client);

    /// One turn: deadlines, answers from the store, new requests, the batch, the replies.
    void turn();

    /// Whether the terminal has sent requests that are not answered yet (or not even taken): a
    /// terminal that ended its sending is closed only once it owes nothing.
    bool owesReplies(TerminalId terminal) const;

    /// Requests wait to be taken that no event will announce: run another turn after the next
    /// poll of the sockets.
    bool hasBacklog() const;
    /// The earliest deadline of a request at the store; nothing when none is there.
    std::optional<Clock::time_point> nextDeadline() const;

    /// Requests dropped since the start.
    std::uint64_t dropped() const { return m_descartadas; }

private:
    /// One request of a terminal between its arrival and its reply.
    struct Solicitud
    {
        enum class Estado
        {
            EnTienda,   ///< waiting for the store's answer
            Lista,      ///< the reply is ready
            Descartada, ///< it gets no reply
        };
        std::uint64_t id = 0;
        bool cliente = false; ///< asked through ask(): its reply is handed back as fields
        std::string codigo;
        std::string formaLarga;               ///< a GS1 form longer than codigo, as scanned
        std::optional<LabelReading> etiqueta; ///< the label the code is
        CustomerTexts textoCliente;           ///< a client's: what a customer reads besides
        Estado estado = Estado::EnTienda;
        std::string respuesta;   ///< a terminal's framed reply
        TCampos campos;          ///< a client's reply fields, description in UTF-8
        bool encontrado = false; ///< the reply carries an item
        Clock::time_point llegada;
    };
    /// What a terminal or a web client keeps: a terminal's reads not judged yet, a client's
    /// codes, and the requests in order.
    struct Terminal
    {
        bool cliente = false;            ///< a web client: asks through ask()
        RequestAssembler entrada;        ///< a terminal's reads
        std::deque<ScannedCode> codigos; ///< a client's codes not taken yet
        std::deque<Solicitud> solicitudes;
        bool withPieces = false; ///< in m_withPieces: it has pieces to take
        bool tocada = false;     ///< in m_tocadas: its replies and reading are seen to this turn

        bool hasPieces() const { return cliente ? !codigos.empty() : entrada.hasPieces(); }
    };

    void expire(Clock::time_point now);
    void collect();
    void take(Clock::time_point now);
    void takeFrom(const Requester &id, Terminal &terminal, std::size_t cuota,
                  Clock::time_point now);
    void write();
    void price(Solicitud &solicitud, const ResultadoTienda &resultado);
    void drop(Solicitud &solicitud, const std::string &why, const std::string &detail = {});
    void notFound(Solicitud &solicitud) const;
    /// Says once for the item that its content cannot be a pack's.
    void contentRefused(const TArticulo &articulo);
    Solicitud *atStore(std::uint64_t id);
    void markTouched(const Requester &id, Terminal &terminal);
    void queue(const Requester &id, Terminal &terminal);

    TerminalLink &m_link;
    StoreRunner &m_store;
    Settings m_settings;
    Events m_events;

    std::unordered_map<Requester, Terminal, RequesterHash> m_terminales;
    /// Terminals with pieces to take, in the order they are served (round robin).
    std::deque<Requester> m_withPieces;
    /// Terminals taken from or answered in this turn: their head may hold ready replies.
    std::vector<Requester> m_tocadas;

    std::vector<PeticionTienda> m_lote;
    std::uint64_t m_ultimaSolicitud = 0;
    /// Requests at the store: their terminal, and their deadlines in order.
    std::unordered_map<std::uint64_t, Requester> m_enTienda;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> m_plazos;

    /// The reply being built, the not-found reply (framed, and as fields), and the store data
    /// the prices were last set up with.
    TCampos m_campos;
    std::string m_noEncontrado;
    TCampos m_camposNoEncontrado;
    std::shared_ptr<const TDatosTienda> m_tienda;
    std::uint64_t m_descartadas = 0;
    /// The items whose content was refused and said so; at most MaxContenidosAvisados, past
    /// which no more are said.
    std::unordered_set<double> m_contenidosAvisados;
    static constexpr std::size_t MaxContenidosAvisados = 1000;
};

} // namespace lumbrio
