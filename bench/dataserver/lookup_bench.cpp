// One price check's database work against a SQLite store of 100 000 items: the typed look-up on
// the DataSrv handle (the item, its multiplier and its price row from one snapshot), then
// CalculaRupturas on its row; alone and in batches of eight, as requests that arrive in the same
// turn of the event loop are looked up together.
#include <cstdint>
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

constexpr int StoreItems = 100'000;
constexpr qint64 FirstGeneratedCode = 3000000000000; // the tool's generated items

struct Store
{
    QTemporaryDir dir;
    TDrelConnection conn;
    std::unique_ptr<IData_Srv_Drel> dataSrv;

    Store()
    {
        {
            auto writer = createStore(
                parseStoreDestination(dir.filePath(QStringLiteral("Srv_Drel.db"))), false);
            writeDemoCatalogue(*writer, StoreItems, QDateTime::currentDateTime());
        }
        conn.Settings.ConfDir = dir.path();
        conn.SetConnected(true);
        dataSrv = conn.CreateDataSrv();
    }
};

Store &store()
{
    static Store s;
    return s;
}

qint64 codeFor(std::int64_t i)
{
    return FirstGeneratedCode + (i * 7919) % StoreItems; // spread over the whole table
}

ScannedCode consultaFor(std::int64_t i)
{
    return scanCode(std::to_string(codeFor(i)), RegionalSettings{});
}

void BM_LookUpAndTiers(benchmark::State &state)
{
    Store &s = store();
    const auto batch = static_cast<std::size_t>(state.range(0));
    std::vector<ScannedCode> consultas(batch);
    std::int64_t i = 0;
    for (auto _ : state) {
        for (ScannedCode &c : consultas)
            c = consultaFor(i++);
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
BENCHMARK(BM_LookUpAndTiers)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    store(); // build the store before any timing
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
