// One price check's database work against a SQLite store of 100 000 items and of 1 000 000
// (a corner shop's catalogue and a hypermarket's): the typed look-up on the DataSrv handle (the
// item, its multiplier and its price row from one snapshot), then CalculaRupturas on its row;
// alone and in batches of eight, as requests that arrive in the same turn of the event loop are
// looked up together. The codes are spread over the whole catalogue, so that the large store's
// look-ups touch nearly all its pages. commit_ms: another database connection commits a price
// change every that many milliseconds (its work not timed), as a back-office program does; 0:
// nobody writes.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QTemporaryDir>

#include "catalogue/democatalogue.h"
#include "dataserver/drelconnection.h"
#include "dataserver/store.h"
#include "pricing/tiers.h"

namespace {

using namespace lumbrio;

constexpr qint64 FirstGeneratedCode = 3000000000000; // the tool's generated items

struct Store
{
    QTemporaryDir dir;
    TDrelConnection conn;
    std::unique_ptr<IData_Srv_Drel> dataSrv;
    std::unique_ptr<DbHandle> writer; ///< another program's connection, opened when first needed

    /// Commits a change of an item's price through the writer's connection.
    void commitPriceChange()
    {
        if (!writer) {
            writer = std::make_unique<DbHandle>(
                parseStoreDestination(dir.filePath(QStringLiteral("Srv_Drel.db"))));
            writer->open();
        }
        writer->exec(
            QStringLiteral("UPDATE Mnlus SET Precio = Precio + 0.01 WHERE Codigo = 7501055300075"));
    }

    explicit Store(int items)
    {
        {
            auto writer = createStore(
                parseStoreDestination(dir.filePath(QStringLiteral("Srv_Drel.db"))), false);
            writeDemoCatalogue(*writer, items, QDateTime::currentDateTime());
        }
        conn.Settings.ConfDir = dir.path();
        conn.SetConnected(true);
        dataSrv = conn.CreateDataSrv();
    }
};

Store &store(int items)
{
    static std::map<int, std::unique_ptr<Store>> stores;
    std::unique_ptr<Store> &s = stores[items];
    if (!s)
        s = std::make_unique<Store>(items);
    return *s;
}

ScannedCode consultaFor(std::int64_t i, int items)
{
    // 7919 is prime: the codes go round the whole table before one comes again.
    const qint64 code = FirstGeneratedCode + (i * 7919) % items;
    return scanCode(std::to_string(code), RegionalSettings{});
}

void BM_LookUpAndTiers(benchmark::State &state)
{
    const auto batch = static_cast<std::size_t>(state.range(0));
    const auto items = static_cast<int>(state.range(1));
    const std::chrono::milliseconds commitEvery(state.range(2));
    Store &s = store(items);
    std::vector<ScannedCode> consultas(batch);
    std::int64_t i = 0;
    auto lastCommit = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (commitEvery.count() > 0 &&
            std::chrono::steady_clock::now() - lastCommit >= commitEvery) {
            state.PauseTiming();
            s.commitPriceChange();
            lastCommit = std::chrono::steady_clock::now();
            state.ResumeTiming();
        }
        for (ScannedCode &c : consultas)
            c = consultaFor(i++, items);
        for (const TRespuestaArticulo &r : s.dataSrv->BuscaPrecios(consultas).articulos) {
            if (r.estado != TRespuestaArticulo::Estado::Encontrado) {
                state.SkipWithError("item not found");
                break;
            }
            TRupturas tiers{};
            benchmark::DoNotOptimize(
                CalculaRupturas(FilaPrecios(r.articulo), tiers, r.articulo.Mult));
            benchmark::DoNotOptimize(tiers);
        }
    }
    // Time per item, whatever the batch.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch));
    state.counters["us_per_item"] = benchmark::Counter(
        static_cast<double>(state.iterations() * static_cast<std::int64_t>(batch)),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LookUpAndTiers)
    ->ArgNames({"batch", "items", "commit_ms"})
    ->ArgsProduct({{1, 8}, {100'000, 1'000'000}, {0}})
    ->Args({8, 100'000, 500})
    ->Args({8, 1'000'000, 500})
    ->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    for (const int items : {100'000, 1'000'000})
        store(items); // the stores are written before any timing
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
