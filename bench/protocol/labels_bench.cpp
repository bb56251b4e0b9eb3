// What reading a scanned code costs a request: the code area made into the code the store is
// asked with (scanCode), for a plain EAN-13 and for the labels of bench/load/run-labels.sh, each
// with a weight behind AIs passed over by GS1's length rules, as a scanner sends them.
#include "protocol/labels.h"
#include "protocol/regional.h"
#include "protocol/scannedcode.h"

#include <benchmark/benchmark.h>

#include <string>

namespace lumbrio {
namespace {

// The label says what the reading made of the code, so that builds which read less are seen
// to.
void scan(benchmark::State &state, const std::string &area)
{
    const RegionalSettings regional;
    const LabelRules rules;
    const ScannedCode code = scanCode(area, regional, rules);
    state.SetLabel(!code.label          ? "no label"
                   : code.label->weight ? "GTIN and weight"
                                        : "GTIN, no weight");
    for (auto _ : state)
        benchmark::DoNotOptimize(scanCode(area, regional, rules));
}

BENCHMARK_CAPTURE(scan, plainEan13, std::string("7501020526066"));
BENCHMARK_CAPTURE(scan, dataBarDateAdditionalId,
                  std::string("]e0"
                              "0103000000001073"
                              "11260101"
                              "240ART-1073\x1D"
                              "3103001173"));
BENCHMARK_CAPTURE(scan, gs1_128ExpiryTime,
                  std::string("]C1"
                              "0103000000001110"
                              "70032612311200\x1D"
                              "3103001210"));
BENCHMARK_CAPTURE(scan, dataMatrixLotInternalOrder,
                  std::string("]d2"
                              "0103000000001295"
                              "10L1295\x1D"
                              "90LOTE-A\x1D"
                              "400PED-2\x1D"
                              "3103001395"));
BENCHMARK_CAPTURE(scan, digitalLink,
                  std::string("https://id.gs1.org/01/03000000001332/10/L1332?7003=2612311200&"
                              "3103=001432"));

} // namespace
} // namespace lumbrio

BENCHMARK_MAIN();
