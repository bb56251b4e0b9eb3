#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dataserver/Srv_Drel_TLB.h"

namespace lumbrio {

/// A scanned code for the store, with the number of the request that asked and the time after
/// which nobody waits for its answer any more.
struct PeticionTienda
{
    std::uint64_t id = 0;
    TConsultaArticulo consulta;
    std::chrono::steady_clock::time_point plazo;
};

/// The store's answer to one request; a failure of the whole look-up is a Fallo of each.
struct ResultadoTienda
{
    std::uint64_t id = 0;
    TRespuestaArticulo respuesta;
};

/// What happened to the store, for the people who run the server.
struct AvisoTienda
{
    enum class Tipo
    {
        Perdida,     ///< the session was lost; it is reopened at once
        Reabierta,   ///< it is open again
        Inaccesible, ///< it could not be reopened; tried again at most once a second
    };
    Tipo tipo;
    std::string detalle;
};

/// One thread that owns the data server's session on the store, so that the event loop never
/// waits on the database. The loop hands it requests and takes back answers; the two share
/// nothing but these queues, and no lock is held across a query.
///
/// Requests handed over together are looked up together: one read transaction (SQLite) or one
/// pipelined round trip (PostgreSQL). A request whose time is up before its turn is not looked
/// up. A lost session is reopened once and the look-up retried; while the store then stays
/// unreachable it is tried again at most once a second (or as soon as the store file is back),
/// and the requests in between fail at once.
class StoreWorker
{
public:
    using Clock = std::chrono::steady_clock;

    /// Starts the thread, which takes the data server over. ready() is called on that thread
    /// whenever answers are waiting after none were.
    StoreWorker(IData_Srv_Drel &dataSrv, std::function<void()> ready);
    /// Stops the thread after the look-up it is doing; what is still queued is dropped.
    ~StoreWorker();
    StoreWorker(const StoreWorker &) = delete;
    StoreWorker &operator=(const StoreWorker &) = delete;

    void submit(std::vector<PeticionTienda> &&peticiones);
    /// The answers so far, in the order they were given, and the store's news.
    std::vector<ResultadoTienda> take(std::vector<AvisoTienda> *avisos = nullptr);
    /// True while the store is unreachable and being tried again: requests that arrive now would
    /// only wait for that attempt, so the caller drops them at once.
    bool reconnecting() const { return m_reconnecting.load(std::memory_order_relaxed); }

    /// Most requests looked up together.
    static constexpr std::size_t MaxLote = 256;

private:
    void run();
    void serve(std::vector<PeticionTienda> &lote);
    std::vector<TRespuestaArticulo> lookUp(const std::vector<PeticionTienda> &lote);
    bool reopen();
    void markDown(const std::string &why);
    void announce(AvisoTienda::Tipo tipo, const std::string &detalle);
    void finish(const std::vector<PeticionTienda> &lote,
                std::vector<TRespuestaArticulo> respuestas);
    void failAll(const std::vector<PeticionTienda> &lote, const std::string &why);

    IData_Srv_Drel &m_dataSrv;
    std::function<void()> m_ready;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::deque<PeticionTienda> m_pending;
    std::vector<ResultadoTienda> m_results;
    std::vector<AvisoTienda> m_avisos;

    // The worker's own state.
    bool m_down = false;
    Clock::time_point m_nextAttempt;
    std::string m_lastError;
    std::atomic<bool> m_reconnecting{false};

    std::thread m_thread; // last: starts once everything else exists
};

} // namespace lumbrio
