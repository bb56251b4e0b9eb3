#include "dataserver/storeworker.h"

#include <algorithm>
#include <utility>

#include "dataserver/errors.h"

namespace lumbrio {

namespace {

// How often an unreachable store is tried again.
constexpr auto RetryInterval = std::chrono::seconds(1);

} // namespace

StoreWorker::StoreWorker(IData_Srv_Drel &dataSrv, std::function<void()> ready)
    : m_dataSrv(dataSrv), m_ready(std::move(ready)), m_thread([this] { run(); })
{
}

StoreWorker::~StoreWorker()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void StoreWorker::submit(std::vector<PeticionTienda> &&peticiones)
{
    if (peticiones.empty())
        return;
    {
        const std::lock_guard lock(m_mutex);
        std::move(peticiones.begin(), peticiones.end(), std::back_inserter(m_pending));
    }
    m_wake.notify_one();
}

std::vector<ResultadoTienda> StoreWorker::take(std::vector<AvisoTienda> *avisos)
{
    const std::lock_guard lock(m_mutex);
    if (avisos != nullptr)
        avisos->swap(m_avisos);
    m_avisos.clear();
    return std::exchange(m_results, {});
}

void StoreWorker::run()
{
    m_dataSrv.AdoptaHilo();
    std::vector<PeticionTienda> lote;
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || !m_pending.empty(); });
            if (m_stop)
                return;
            const std::size_t n = std::min(m_pending.size(), MaxLote);
            lote.assign(std::make_move_iterator(m_pending.begin()),
                        std::make_move_iterator(m_pending.begin() + static_cast<long>(n)));
            m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(n));
        }
        // Nobody waits any more for a request whose time is up.
        const Clock::time_point now = Clock::now();
        std::erase_if(lote, [now](const PeticionTienda &p) { return p.plazo <= now; });
        if (!lote.empty())
            serve(lote);
    }
}

void StoreWorker::serve(std::vector<PeticionTienda> &lote)
{
    if (m_down) {
        // Tried at most once a second, or as soon as the store file comes back.
        if (Clock::now() < m_nextAttempt && !m_dataSrv.ArchivoCambiado()) {
            failAll(lote, "the store is unreachable: " + m_lastError);
            return;
        }
        m_reconnecting.store(true, std::memory_order_relaxed);
        const bool back = reopen();
        m_reconnecting.store(false, std::memory_order_relaxed);
        if (!back) {
            failAll(lote, "the store is unreachable: " + m_lastError);
            return;
        }
    }
    try {
        try {
            finish(lote, lookUp(lote));
        } catch (const ConnectionLost &e) {
            // The store went away (restarted, file replaced): reopen once and look up again.
            announce(AvisoTienda::Tipo::Perdida, e.what());
            if (!reopen()) {
                failAll(lote, "the store is unreachable: " + m_lastError);
                return;
            }
            finish(lote, lookUp(lote));
        }
    } catch (const ConnectionLost &e) {
        markDown(e.what());
        failAll(lote, e.what());
    } catch (const std::exception &e) {
        failAll(lote, e.what());
    }
}

bool StoreWorker::reopen()
{
    try {
        m_dataSrv.Reabre();
    } catch (const std::exception &e) {
        markDown(e.what());
        return false;
    }
    m_down = false;
    announce(AvisoTienda::Tipo::Reabierta, {});
    return true;
}

void StoreWorker::markDown(const std::string &why)
{
    if (!m_down)
        announce(AvisoTienda::Tipo::Inaccesible, why);
    m_down = true;
    m_nextAttempt = Clock::now() + RetryInterval;
    m_lastError = why;
}

std::vector<TRespuestaArticulo> StoreWorker::lookUp(const std::vector<PeticionTienda> &lote)
{
    std::vector<TConsultaArticulo> consultas;
    consultas.reserve(lote.size());
    for (const PeticionTienda &p : lote)
        consultas.push_back(p.consulta);
    return m_dataSrv.BuscaPrecios(consultas);
}

void StoreWorker::announce(AvisoTienda::Tipo tipo, const std::string &detalle)
{
    const std::lock_guard lock(m_mutex);
    m_avisos.push_back({tipo, detalle});
}

void StoreWorker::finish(const std::vector<PeticionTienda> &lote,
                         std::vector<TRespuestaArticulo> respuestas)
{
    bool wasEmpty = false;
    {
        const std::lock_guard lock(m_mutex);
        wasEmpty = m_results.empty();
        for (std::size_t i = 0; i < lote.size(); ++i)
            m_results.push_back({lote[i].id, std::move(respuestas[i])});
    }
    if (wasEmpty)
        m_ready();
}

void StoreWorker::failAll(const std::vector<PeticionTienda> &lote, const std::string &why)
{
    TRespuestaArticulo fallo;
    fallo.estado = TRespuestaArticulo::Estado::Fallo;
    fallo.error = why;
    finish(lote, std::vector<TRespuestaArticulo>(lote.size(), fallo));
}

} // namespace lumbrio
