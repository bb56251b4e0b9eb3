#include "dataserver/storeworker.h"

#include <algorithm>
#include <future>
#include <iterator>
#include <utility>

#include "dataserver/errors.h"

namespace lumbrio {

namespace {

// How often an unreachable store is tried again.
constexpr auto RetryInterval = std::chrono::seconds(1);
// How soon a store locked by a writer is tried again.
constexpr auto BusyRetry = std::chrono::milliseconds(5);
// How often a standby's replication lag is read, and a preferred server looked for.
constexpr auto LagInterval = std::chrono::seconds(10);
constexpr auto PreferredRetry = std::chrono::seconds(60);
// How often a second session being opened is looked at.
constexpr auto ProbeCheck = std::chrono::milliseconds(200);

void failAll(const std::vector<PeticionTienda> &batch, const std::string &why,
             std::vector<ResultadoTienda> &results, const std::string &statement = {})
{
    for (const PeticionTienda &p : batch) {
        ResultadoTienda &r = results.emplace_back();
        r.id = p.id;
        r.respuesta.estado = TRespuestaArticulo::Estado::Fallo;
        r.respuesta.error = why;
        r.respuesta.sentencia = statement;
    }
}

// Takes up to MaxLote requests from the front of the queue, leaving out those whose time is up:
// nobody waits for their answer any more.
std::vector<PeticionTienda> nextLote(std::deque<PeticionTienda> &pending,
                                     StoreService::Clock::time_point now)
{
    std::vector<PeticionTienda> batch;
    while (!pending.empty() && batch.size() < StoreRunner::MaxLote) {
        if (pending.front().plazo > now)
            batch.push_back(std::move(pending.front()));
        pending.pop_front();
    }
    return batch;
}

} // namespace

bool StoreService::serve(const std::vector<PeticionTienda> &batch,
                         std::vector<ResultadoTienda> &results, std::vector<AvisoTienda> &notices)
{
    if (m_down) {
        // Tried at most once a second, or as soon as the store file comes back.
        if (m_clock() < m_nextAttempt && !m_dataSrv.ArchivoCambiado()) {
            failAll(batch, "the store is unreachable: " + m_lastError, results);
            return true;
        }
        m_reconnecting.store(true, std::memory_order_relaxed);
        const bool back = reopen(notices);
        m_reconnecting.store(false, std::memory_order_relaxed);
        if (!back) {
            failAll(batch, "the store is unreachable: " + m_lastError, results);
            return true;
        }
    }

    std::vector<ScannedCode> codigos;
    std::vector<std::uint8_t> contenidos;
    codigos.reserve(batch.size());
    contenidos.reserve(batch.size());
    for (const PeticionTienda &p : batch) {
        codigos.push_back(p.codigo);
        contenidos.push_back(p.contenido ? 1 : 0);
    }
    TRespuestaLote respuestas;
    try {
        try {
            respuestas = m_dataSrv.BuscaPrecios(codigos, contenidos);
        } catch (const ConnectionLost &e) {
            // The store went away (restarted, file replaced): reopen once and look up again.
            notices.push_back({AvisoTienda::Tipo::Perdida, e.what()});
            if (!reopen(notices)) {
                failAll(batch, "the store is unreachable: " + m_lastError, results);
                return true;
            }
            respuestas = m_dataSrv.BuscaPrecios(codigos, contenidos);
        }
    } catch (const StoreBusy &) {
        return false;
    } catch (const ConnectionLost &e) {
        markDown(e.what(), notices);
        failAll(batch, e.what(), results, e.statement());
        return true;
    } catch (const DataServerError &e) {
        failAll(batch, e.what(), results, e.statement());
        return true;
    } catch (const std::exception &e) {
        failAll(batch, e.what(), results);
        return true;
    }
    for (std::size_t i = 0; i < batch.size(); ++i)
        results.push_back({batch[i].id, std::move(respuestas.articulos[i]), respuestas.tienda});
    return true;
}

bool StoreService::reopen(std::vector<AvisoTienda> &notices)
{
    try {
        m_dataSrv.Reabre();
    } catch (const std::exception &e) {
        markDown(e.what(), notices);
        return false;
    }
    m_down = false;
    notices.push_back({AvisoTienda::Tipo::Reabierta, {}});
    // A list of database servers may have given another one this time.
    if (m_dataSrv.EsServidor())
        notices.push_back({AvisoTienda::Tipo::Sesion, {}, m_dataSrv.Sesion()});
    return true;
}

void StoreService::markDown(const std::string &why, std::vector<AvisoTienda> &notices)
{
    if (!m_down)
        notices.push_back({AvisoTienda::Tipo::Inaccesible, why});
    m_down = true;
    m_nextAttempt = m_clock() + RetryInterval;
    m_lastError = why;
}

namespace {

class StoreThread final : public StoreRunner
{
public:
    StoreThread(IData_Srv_Drel &dataSrv, std::function<void()> ready,
                std::chrono::milliseconds espera, ClockSource clock)
        : m_dataSrv(dataSrv), m_clock(std::move(clock)), m_service(dataSrv, m_clock),
          m_ready(std::move(ready)), m_espera(espera), m_breakOff(dataSrv.Interruptor()),
          m_finished(m_done.get_future()), m_thread([this] { run(); })
    {
    }

    ~StoreThread() override
    {
        {
            const std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        // A server that answers nothing keeps the thread in the statement: the session is broken
        // off, and a thread that even then does not end is left behind, so that the stop never
        // waits on the store.
        if (m_finished.wait_for(StopWait) != std::future_status::ready) {
            std::thread(m_breakOff).detach();
            if (m_finished.wait_for(StopAfterBreak) != std::future_status::ready) {
                m_thread.detach();
                return;
            }
        }
        m_thread.join();
    }

    void submit(std::vector<PeticionTienda> &&requests) override
    {
        if (requests.empty())
            return;
        {
            const std::lock_guard lock(m_mutex);
            std::move(requests.begin(), requests.end(), std::back_inserter(m_pending));
        }
        m_wake.notify_one();
    }

    std::vector<ResultadoTienda> take(std::vector<AvisoTienda> *notices) override
    {
        breakOffWhenHung();
        const std::lock_guard lock(m_mutex);
        if (notices != nullptr)
            notices->swap(m_avisos);
        m_avisos.clear();
        return std::exchange(m_results, {});
    }

    bool reconnecting() const override { return m_service.reconnecting(); }

private:
    /// A second session being opened on a thread of its own; that thread may outlive this
    /// object, so the two share only this.
    struct Probe
    {
        std::mutex mutex;
        bool done = false;
        std::unique_ptr<IData_Srv_Drel> server;
    };

    // A batch (or the lag reading) out for more than twice ESPERA: the server holds the session
    // without answering. Breaking it off fails the batch, and the next one reopens the session.
    void breakOffWhenHung()
    {
        const std::int64_t since = m_busySince.load(std::memory_order_acquire);
        if (since == 0 || m_clock().time_since_epoch().count() - since <
                              std::chrono::duration_cast<Clock::duration>(2 * m_espera).count())
            return;
        if (!m_brokenOff.exchange(true))
            std::thread(m_breakOff).detach(); // libpq's cancel may take a round trip
    }

    void run()
    {
        struct Done
        {
            std::promise<void> &done;
            ~Done() { done.set_value(); }
        } done{m_done};
        m_dataSrv.AdoptaHilo();
        std::vector<ResultadoTienda> results;
        std::vector<AvisoTienda> notices;
        Clock::time_point nextLag = m_clock();
        Clock::time_point nextProbe = m_clock() + PreferredRetry;
        std::shared_ptr<Probe> probe;
        for (;;) {
            std::vector<PeticionTienda> batch;
            {
                const Clock::time_point now = m_clock();
                Clock::time_point until = std::min(nextLag, nextProbe);
                if (probe)
                    until = std::min(until, now + ProbeCheck);
                std::unique_lock lock(m_mutex);
                m_wake.wait_for(lock, until - now, [this] { return m_stop || !m_pending.empty(); });
                if (m_stop)
                    return;
                batch = nextLote(m_pending, m_clock());
            }
            adoptPreferred(probe, notices);
            if (!batch.empty()) {
                watched([&] {
                    // A database server waits for its own locks, up to the statement time-out.
                    while (!m_service.serve(batch, results, notices))
                        std::this_thread::sleep_for(BusyRetry);
                });
            }
            const Clock::time_point now = m_clock();
            if (now >= nextLag) {
                nextLag = now + LagInterval;
                // Watched as a batch is: on a quiet store this is the only statement out, and
                // a server that stops answering holds it just the same.
                watched([&] { reportLag(notices); });
            }
            if (now >= nextProbe) {
                nextProbe = now + PreferredRetry;
                if (!probe)
                    probe = startProbe();
            }
            publish(results, notices);
        }
    }

    // Runs statements on the session with the time they went out where breakOffWhenHung sees
    // it.
    template <typename Statements>
    void watched(Statements statements)
    {
        m_busySince.store(m_clock().time_since_epoch().count(), std::memory_order_release);
        statements();
        m_busySince.store(0, std::memory_order_release);
        m_brokenOff.store(false);
    }

    void publish(std::vector<ResultadoTienda> &results, std::vector<AvisoTienda> &notices)
    {
        if (results.empty() && notices.empty())
            return;
        bool wasEmpty = false;
        {
            const std::lock_guard lock(m_mutex);
            wasEmpty = m_results.empty() && m_avisos.empty();
            std::move(results.begin(), results.end(), std::back_inserter(m_results));
            std::move(notices.begin(), notices.end(), std::back_inserter(m_avisos));
        }
        results.clear();
        notices.clear();
        if (wasEmpty)
            m_ready();
    }

    void reportLag(std::vector<AvisoTienda> &notices)
    {
        if (m_service.down())
            return;
        try {
            if (const std::optional<double> lag = m_dataSrv.RetrasoReplica())
                notices.push_back({AvisoTienda::Tipo::Retraso, {}, {}, *lag});
        } catch (const std::exception &) {
            // A lost session is found and reopened by the next look-up.
        }
    }

    // Opens a second session on a thread of its own when the server would rather be on another
    // kind of server than the one it is on.
    std::shared_ptr<Probe> startProbe()
    {
        if (m_service.down())
            return nullptr;
        std::function<std::unique_ptr<IData_Srv_Drel>()> open = m_dataSrv.SesionPreferida();
        if (!open)
            return nullptr;
        auto probe = std::make_shared<Probe>();
        std::thread([probe, open = std::move(open)] {
            std::unique_ptr<IData_Srv_Drel> server = open();
            const std::lock_guard lock(probe->mutex);
            probe->server = std::move(server);
            probe->done = true;
        }).detach();
        return probe;
    }

    // The second session, once it is ready, replaces the first between two batches.
    void adoptPreferred(std::shared_ptr<Probe> &probe, std::vector<AvisoTienda> &notices)
    {
        if (!probe)
            return;
        std::unique_ptr<IData_Srv_Drel> server;
        {
            const std::lock_guard lock(probe->mutex);
            if (!probe->done)
                return;
            server = std::move(probe->server);
        }
        probe.reset();
        if (!server || m_service.down())
            return;
        m_dataSrv.AdoptaSesion(*server);
        notices.push_back({AvisoTienda::Tipo::Sesion, {}, m_dataSrv.Sesion()});
    }

    // How long the destructor waits for the thread to end, before and after breaking off.
    static constexpr auto StopWait = std::chrono::milliseconds(1000);
    static constexpr auto StopAfterBreak = std::chrono::milliseconds(1500);

    IData_Srv_Drel &m_dataSrv;
    ClockSource m_clock;
    StoreService m_service;
    std::function<void()> m_ready;
    std::chrono::milliseconds m_espera;
    std::function<void()> m_breakOff;
    std::atomic<std::int64_t> m_busySince{0}; ///< when the statement under way went out; 0: none
    std::atomic<bool> m_brokenOff{false};     ///< the batch under way was broken off
    std::promise<void> m_done;
    std::future<void> m_finished;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::deque<PeticionTienda> m_pending;
    std::vector<ResultadoTienda> m_results;
    std::vector<AvisoTienda> m_avisos;

    std::thread m_thread; // last: starts once everything else exists
};

class StoreLoop final : public StoreRunner
{
public:
    StoreLoop(IData_Srv_Drel &dataSrv, std::function<void(std::chrono::milliseconds)> later,
              ClockSource clock)
        : m_clock(std::move(clock)), m_service(dataSrv, m_clock), m_later(std::move(later))
    {
        dataSrv.FijaEsperaBloqueo(0);
    }

    void submit(std::vector<PeticionTienda> &&requests) override
    {
        std::move(requests.begin(), requests.end(), std::back_inserter(m_pending));
    }

    std::vector<ResultadoTienda> take(std::vector<AvisoTienda> *notices) override
    {
        std::vector<ResultadoTienda> results;
        std::vector<AvisoTienda> news;
        while (!m_pending.empty()) {
            std::vector<PeticionTienda> batch = nextLote(m_pending, m_clock());
            if (!batch.empty() && !m_service.serve(batch, results, news)) {
                // Locked by a writer: the same requests, first in line, a little later.
                m_pending.insert(m_pending.begin(), std::make_move_iterator(batch.begin()),
                                 std::make_move_iterator(batch.end()));
                m_later(BusyRetry);
                break;
            }
        }
        if (notices != nullptr)
            *notices = std::move(news);
        return results;
    }

    bool reconnecting() const override { return m_service.reconnecting(); }

private:
    ClockSource m_clock;
    StoreService m_service;
    std::function<void(std::chrono::milliseconds)> m_later;
    std::deque<PeticionTienda> m_pending;
};

} // namespace

std::unique_ptr<StoreRunner> storeThread(IData_Srv_Drel &dataSrv, std::function<void()> ready,
                                         std::chrono::milliseconds espera,
                                         StoreRunner::ClockSource clock)
{
    return std::make_unique<StoreThread>(dataSrv, std::move(ready), espera, std::move(clock));
}

std::unique_ptr<StoreRunner> storeLoop(IData_Srv_Drel &dataSrv,
                                       std::function<void(std::chrono::milliseconds)> later,
                                       StoreRunner::ClockSource clock)
{
    return std::make_unique<StoreLoop>(dataSrv, std::move(later), std::move(clock));
}

} // namespace lumbrio
