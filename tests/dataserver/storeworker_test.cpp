// The store runner's intervals on a clock the test moves, against a real store file: the retry
// of an unreachable store, the replication lag and the look for a preferred session, and the
// requests whose time is up. The data server is wrapped only to count what the runner asks of it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "dataserver/storeworker.h"
#include "tests/support/storefixture.h"

namespace lumbrio::test {
namespace {

using Clock = StoreRunner::Clock;
using namespace std::chrono_literals;

/// A clock that stands still until the test moves it; read from any thread.
class ManualClock
{
public:
    Clock::time_point now() const { return Clock::time_point(Clock::duration(m_ticks.load())); }
    void advance(Clock::duration by) { m_ticks += by.count(); }
    StoreRunner::ClockSource source()
    {
        return [this] { return now(); };
    }

private:
    std::atomic<Clock::rep> m_ticks{Clock::duration(1h).count()};
};

/// The real data server, counting the calls the runner makes for its intervals.
class CountingDataSrv final : public IData_Srv_Drel
{
public:
    explicit CountingDataSrv(IData_Srv_Drel &real) : m_real(real) {}

    std::atomic<int> reopens{0};
    std::atomic<int> lagReadings{0};
    std::atomic<int> preferredLooks{0};

    TRespuestaLote BuscaPrecios(std::span<const ScannedCode> codigos,
                                std::span<const std::uint8_t> conContenido = {}) override
    {
        return m_real.BuscaPrecios(codigos, conContenido);
    }
    TDatosTienda LeeDatosTienda() override { return m_real.LeeDatosTienda(); }
    TSesionTienda Sesion() override { return m_real.Sesion(); }
    std::function<std::unique_ptr<IData_Srv_Drel>()> SesionPreferida() override
    {
        ++preferredLooks;
        return m_real.SesionPreferida();
    }
    void AdoptaSesion(IData_Srv_Drel &otro) override { m_real.AdoptaSesion(otro); }
    std::function<void()> Interruptor() override { return m_real.Interruptor(); }
    std::optional<double> RetrasoReplica() override
    {
        ++lagReadings;
        return m_real.RetrasoReplica();
    }
    void Reabre() override
    {
        ++reopens;
        m_real.Reabre();
    }
    bool ArchivoCambiado() override { return m_real.ArchivoCambiado(); }
    void AdoptaHilo() override { m_real.AdoptaHilo(); }
    void FijaEsperaBloqueo(int ms) override { m_real.FijaEsperaBloqueo(ms); }
    bool EsServidor() const override { return m_real.EsServidor(); }

private:
    IData_Srv_Drel &m_real;
};

class StoreRunnerClock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_store.create());
        insertItem(*m_store.writer, item(750, QStringLiteral("JABON"), 18.5));
        m_store.configure(m_conn);
        m_conn.SetConnected(true);
        m_real = m_conn.CreateDataSrv();
        m_counting = std::make_unique<CountingDataSrv>(*m_real);
    }

    /// A request for item 750 whose time is up this long after the clock's present.
    PeticionTienda request(std::uint64_t id, Clock::duration within = 2s) const
    {
        return {id, Lookup::scanned(QStringLiteral("750")).consulta, m_clock.now() + within};
    }

    QString storeFile() const { return QDir(m_store.dir()).filePath(QStringLiteral("store.db")); }

    StoreFixture m_store{Backend::Sqlite};
    TDrelConnection m_conn;
    std::unique_ptr<IData_Srv_Drel> m_real;
    std::unique_ptr<CountingDataSrv> m_counting;
    ManualClock m_clock;
};

/// What one serve() gave: whether the item was found, and the news.
struct Served
{
    TRespuestaArticulo::Estado estado;
    std::vector<AvisoTienda::Tipo> news;
};

Served serveOne(StoreService &service, const PeticionTienda &peticion)
{
    std::vector<ResultadoTienda> results;
    std::vector<AvisoTienda> avisos;
    EXPECT_TRUE(service.serve({peticion}, results, avisos));
    Served served{TRespuestaArticulo::Estado::NoEncontrado, {}};
    EXPECT_EQ(results.size(), 1u);
    if (!results.empty())
        served.estado = results.front().respuesta.estado;
    for (const AvisoTienda &aviso : avisos)
        served.news.push_back(aviso.tipo);
    return served;
}

using Tipo = AvisoTienda::Tipo;
using Estado = TRespuestaArticulo::Estado;

// A store that went away is reopened at once; while it stays away it is tried again at most
// once a second of the clock, the requests in between failing at once, and as soon as its file
// is back.
TEST_F(StoreRunnerClock, AnUnreachableStoreIsTriedAtMostOnceASecondOrWhenItsFileIsBack)
{
    StoreService service(*m_counting, m_clock.source());
    EXPECT_EQ(serveOne(service, request(1)).estado, Estado::Encontrado);

    const QString aside = storeFile() + QStringLiteral(".aside");
    m_store.writer.reset();
    ASSERT_TRUE(QFile::rename(storeFile(), aside));
    Served lost = serveOne(service, request(2));
    EXPECT_EQ(lost.estado, Estado::Fallo);
    EXPECT_EQ(lost.news, (std::vector<Tipo>{Tipo::Perdida, Tipo::Inaccesible}));
    EXPECT_EQ(m_counting->reopens, 1);
    EXPECT_TRUE(service.down());
    m_counting->ArchivoCambiado(); // the removal itself has been seen

    m_clock.advance(999ms);
    EXPECT_EQ(serveOne(service, request(3)).estado, Estado::Fallo);
    EXPECT_EQ(m_counting->reopens, 1) << "tried again within the second";

    m_clock.advance(1ms);
    EXPECT_EQ(serveOne(service, request(4)).estado, Estado::Fallo);
    EXPECT_EQ(m_counting->reopens, 2);
    EXPECT_EQ(serveOne(service, request(5)).estado, Estado::Fallo);
    EXPECT_EQ(m_counting->reopens, 2);

    // The file comes back: tried at once, without waiting for the second.
    ASSERT_TRUE(QFile::rename(aside, storeFile()));
    Served back = serveOne(service, request(6));
    EXPECT_EQ(back.estado, Estado::Encontrado);
    EXPECT_EQ(back.news, std::vector<Tipo>{Tipo::Reabierta});
    EXPECT_EQ(m_counting->reopens, 3);
    EXPECT_FALSE(service.down());
}

// A store file's runner leaves out the requests whose time is up on its clock: nobody waits
// for their answer any more.
TEST_F(StoreRunnerClock, RequestsWhoseTimeIsUpAreLeftOut)
{
    std::unique_ptr<StoreRunner> runner = storeLoop(
        *m_counting, [](std::chrono::milliseconds) {}, m_clock.source());
    runner->submit({request(1, 1s), request(2, 3s)});
    m_clock.advance(2s);
    runner->submit({request(3, 1s)});
    const std::vector<ResultadoTienda> results = runner->take();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].id, 2u);
    EXPECT_EQ(results[1].id, 3u);
    EXPECT_EQ(results[0].respuesta.estado, Estado::Encontrado);
}

// The store thread reads the replication lag at its start and then every 10 s of its clock,
// and looks for a preferred session once a minute; a thread woken earlier asks neither.
TEST_F(StoreRunnerClock, TheThreadReadsTheLagEveryTenSecondsAndLooksForASessionOnceAMinute)
{
    std::mutex mutex;
    std::condition_variable answered;
    std::unique_ptr<StoreRunner> runner = storeThread(
        *m_counting,
        [&] {
            const std::lock_guard lock(mutex);
            answered.notify_all();
        },
        2000ms, m_clock.source());
    std::uint64_t next = 1;
    // One request, served; the thread has then done what was due on its clock.
    const auto exchange = [&] {
        const std::uint64_t id = next++;
        runner->submit({request(id)});
        std::vector<ResultadoTienda> results;
        std::unique_lock lock(mutex);
        const bool got = answered.wait_for(lock, 20s, [&] {
            std::vector<ResultadoTienda> more = runner->take();
            results.insert(results.end(), more.begin(), more.end());
            return !results.empty();
        });
        ASSERT_TRUE(got) << "no answer";
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results.front().id, id);
    };
    const auto counts = [&] {
        return std::pair<int, int>(m_counting->lagReadings, m_counting->preferredLooks);
    };

    ASSERT_NO_FATAL_FAILURE(exchange());
    EXPECT_EQ(counts(), std::pair(1, 0)) << "the lag is read at the start";
    m_clock.advance(9999ms);
    ASSERT_NO_FATAL_FAILURE(exchange());
    EXPECT_EQ(counts(), std::pair(1, 0));
    m_clock.advance(1ms);
    ASSERT_NO_FATAL_FAILURE(exchange());
    EXPECT_EQ(counts(), std::pair(2, 0));

    m_clock.advance(49999ms);
    ASSERT_NO_FATAL_FAILURE(exchange());
    EXPECT_EQ(counts(), std::pair(3, 0));
    m_clock.advance(1ms);
    ASSERT_NO_FATAL_FAILURE(exchange());
    EXPECT_EQ(counts(), std::pair(3, 1)) << "a minute after the start";
    m_clock.advance(60s);
    ASSERT_NO_FATAL_FAILURE(exchange());
    EXPECT_EQ(counts(), std::pair(4, 2));
    runner.reset();
}

} // namespace
} // namespace lumbrio::test
