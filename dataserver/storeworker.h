#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dataserver/Srv_Drel_TLB.h"

namespace lumbrio {

/// A scanned code for the store, with the number of the request that asked and the time after
/// which nobody waits for its answer any more.
struct PeticionTienda
{
    std::uint64_t id = 0;
    ScannedCode codigo;
    std::chrono::steady_clock::time_point plazo;
    bool contenido = false; ///< the item's net content is wanted too (a customer's page)
};

/// The store's answer to one request, with the store data of the snapshot it was read in (null
/// when nothing was read); a failure of the whole look-up is a Fallo of each.
struct ResultadoTienda
{
    std::uint64_t id = 0;
    TRespuestaArticulo respuesta;
    std::shared_ptr<const TDatosTienda> tienda;
};

/// What happened to the store, for the people who run the server.
struct AvisoTienda
{
    enum class Tipo
    {
        Perdida,     ///< the session was lost; it is reopened at once
        Reabierta,   ///< it is open again
        Inaccesible, ///< it could not be reopened; tried again at most once a second
        Sesion,      ///< a database server's session went to another server (sesion)
        Retraso,     ///< how far a standby lags behind its primary (retraso, seconds)
    };
    Tipo tipo;
    std::string detalle;
    TSesionTienda sesion = {};
    double retraso = 0;
};

/// Looks requests up on the data server, with the remedies for a store that goes away: a lost
/// session is reopened once and the look-up retried; while the store then stays unreachable it
/// is tried again at most once a second (or as soon as its file is back), and the requests in
/// between fail at once. Used by one thread at a time.
class StoreService
{
public:
    using Clock = std::chrono::steady_clock;
    /// The present time the intervals are measured against; steady_clock's unless a test moves
    /// it. It may be called from any thread.
    using ClockSource = std::function<Clock::time_point()>;

    explicit StoreService(
        IData_Srv_Drel &dataSrv, ClockSource clock = [] { return Clock::now(); })
        : m_dataSrv(dataSrv), m_clock(std::move(clock))
    {
    }

    /// Looks the requests up together (one read transaction, or one pipelined round trip) and
    /// appends an answer for each. False when a writer holds the store's lock: nothing was
    /// looked up, and the same requests are to be tried again later.
    bool serve(const std::vector<PeticionTienda> &batch, std::vector<ResultadoTienda> &results,
               std::vector<AvisoTienda> &notices);
    /// True while the store is unreachable and being tried again.
    bool reconnecting() const { return m_reconnecting.load(std::memory_order_relaxed); }
    /// True while the store is lost and not reopened yet.
    bool down() const { return m_down; }

private:
    bool reopen(std::vector<AvisoTienda> &notices);
    void markDown(const std::string &why, std::vector<AvisoTienda> &notices);

    IData_Srv_Drel &m_dataSrv;
    ClockSource m_clock;
    bool m_down = false;
    Clock::time_point m_nextAttempt;
    std::string m_lastError;
    std::atomic<bool> m_reconnecting{false};
};

/// Hands requests to the store and their answers back so that the event loop never waits on
/// the database. submit() and take() are called from the event loop's thread, and never call
/// back into their caller.
class StoreRunner
{
public:
    using Clock = StoreService::Clock;
    using ClockSource = StoreService::ClockSource;
    /// Most requests looked up together.
    static constexpr std::size_t MaxLote = 256;

    virtual ~StoreRunner() = default;
    virtual void submit(std::vector<PeticionTienda> &&requests) = 0;
    /// The answers so far, in the order they were given, and the store's news.
    virtual std::vector<ResultadoTienda> take(std::vector<AvisoTienda> *notices = nullptr) = 0;
    /// True while the store is unreachable and being tried again: requests that arrive now would
    /// only wait for that attempt, so the caller drops them at once.
    virtual bool reconnecting() const = 0;
};

/// A database server (a session over the network): one thread owns the session, and the event
/// loop exchanges plain values with it through two queues; no lock is held across a query.
/// Requests handed over together go out in one round trip. ready() is called from that thread
/// whenever answers or news are waiting after none were: it is to make the loop take() them.
///
/// Between batches that thread also looks after the session: on a standby it reports the
/// replication lag at most every 10 s; a session that settled on a primary although standbys
/// are preferred has a second one opened beside it at most once a minute, on a thread of its
/// own, which takes over once it is ready and on a standby, so that no request waits for it.
///
/// A batch, or a lag reading, that has not come back after twice espera (a server that stopped
/// answering without closing, which keepalives do not notice) has its session broken off from
/// the loop's side: the batch fails and the session is reopened. The destructor ends the thread
/// within about 2.5 s whatever the server does: it breaks the session off when the thread does not
/// end by itself, and leaves a thread that still does not to end on its own.
///
/// clock: what the intervals above, and the requests' time limits, are measured against (the
/// pipeline's own clock). A test that moves it wakes the thread with a submit() to have it seen.
std::unique_ptr<StoreRunner> storeThread(
    IData_Srv_Drel &dataSrv, std::function<void()> ready, std::chrono::milliseconds espera,
    StoreRunner::ClockSource clock = [] { return StoreRunner::Clock::now(); });

/// A store file: look-ups take microseconds, so take() runs them on the event loop's thread,
/// the requests submitted since the last take() in one read transaction, but never waits for
/// a writer's lock. A locked store is tried again after a few milliseconds (later(delay) is to
/// make the loop take() then) until the requests' time is up; meanwhile the loop goes on with
/// everything else. clock: as for storeThread.
std::unique_ptr<StoreRunner> storeLoop(
    IData_Srv_Drel &dataSrv, std::function<void(std::chrono::milliseconds)> later,
    StoreRunner::ClockSource clock = [] { return StoreRunner::Clock::now(); });

} // namespace lumbrio
