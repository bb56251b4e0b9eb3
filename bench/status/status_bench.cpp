// What the status page and the minute samples cost the thread that serves the terminals: a
// request counted (with and without its sample), and the page and historial.csv written from a
// full day of samples.
#include "web/serverstats.h"
#include "web/statusserver.h"
#include "web/trendcharts.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

namespace lumbrio {
namespace {

const QDateTime Start = QDateTime::fromSecsSinceEpoch(1'781'344'800, Qt::UTC);

// A day of traffic: every minute some requests of each result, terminals coming and going,
// an outage now and then, and a few hundred unknown codes.
ServerStats fullDay()
{
    ServerStats stats(Start);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> duration(0.0002, 0.004);
    for (int minute = 0; minute < 1440; ++minute) {
        const QDateTime at = Start.addSecs(minute * 60);
        for (ServerStats::TerminalId t = 0; t < 24; ++t)
            if ((minute + t) % 90 == 0)
                stats.terminalOpened(t, QHostAddress::LocalHost, at);
        for (int r = 0; r < 60; ++r)
            stats.requestFinished(static_cast<ServerStats::TerminalId>(r % 24),
                                  r % 17 == 0 ? RequestResult::NotFound : RequestResult::Found,
                                  duration(random), at.addSecs(r));
        if (minute % 300 == 150)
            stats.setStoreUp(false, at.addSecs(10));
        if (minute % 300 == 152)
            stats.storeReopened(at.addSecs(10));
        if (minute % 5 == 0)
            stats.codeNotFound("750" + std::to_string(minute));
    }
    return stats;
}

void BM_RequestCounted(benchmark::State &state)
{
    ServerStats stats(Start);
    QDateTime at = Start;
    std::uint64_t n = 0;
    for (auto _ : state) {
        stats.requestFinished(n % 32, RequestResult::Found, 0.0005, at);
        if (++n % 1000 == 0)
            at = at.addSecs(1);
    }
}
BENCHMARK(BM_RequestCounted);

void BM_MinuteSampleOnly(benchmark::State &state)
{
    MinuteHistory history(MinuteHistory::Clock::now());
    auto at = MinuteHistory::Clock::now();
    std::uint64_t n = 0;
    for (auto _ : state) {
        history.requestFinished(RequestResult::Found, 0.0005, at);
        if (++n % 1000 == 0)
            at += std::chrono::seconds(1);
    }
}
BENCHMARK(BM_MinuteSampleOnly);

void BM_StatusPageFullDay(benchmark::State &state)
{
    const ServerStats stats = fullDay();
    const StatusInfo info{QStringLiteral("2.1"), QStringLiteral("/var/lib/lumbrio/Srv_Drel.db"),
                          QStringLiteral("SQLite")};
    const QDateTime now = Start.addSecs(1439 * 60 + 30);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const QString page = statusPageHtml(stats, info, now);
        bytes = static_cast<std::size_t>(page.size());
        benchmark::DoNotOptimize(page.constData());
    }
    state.counters["page_chars"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusPageFullDay)->Unit(benchmark::kMillisecond);

// The day above, with 64 kiosks named: 48 of them terminals that asked all day, 8 browsers,
// 8 down; and 200 unnamed terminals.
ServerStats fullDayWithKiosks()
{
    ServerStats stats = fullDay();
    std::vector<Kiosks::Named> named;
    for (int k = 0; k < 64; ++k)
        named.push_back(
            {"Kiosco " + std::to_string(k + 1) + " <pasillo " + std::to_string(k % 12) + ">",
             *KioskAddress::parse("10.1.0." + std::to_string(k + 1))});
    const auto point = [](const QDateTime &t) {
        return Kiosks::Clock::time_point(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
    };
    stats.kiosks().configure(std::move(named), 10, point(Start));
    const QDateTime at = Start.addSecs(1439 * 60);
    for (int k = 0; k < 48; ++k) {
        const auto id = static_cast<ServerStats::TerminalId>(1000 + k);
        stats.terminalOpened(id, QHostAddress(QStringLiteral("10.1.0.%1").arg(k + 1)), Start);
        for (int r = 0; r < 500; ++r)
            stats.requestFinished(id, r % 9 == 0 ? RequestResult::NotFound : RequestResult::Found,
                                  0.001, Start.addSecs(r * 170));
    }
    for (int k = 48; k < 56; ++k)
        stats.webRequest(QHostAddress(QStringLiteral("10.1.0.%1").arg(k + 1)), at);
    for (int u = 0; u < 200; ++u)
        stats.terminalOpened(
            static_cast<ServerStats::TerminalId>(5000 + u),
            QHostAddress(QStringLiteral("10.2.%1.%2").arg(u / 250).arg(u % 250 + 1)), at);
    stats.kiosks().check(point(at.addSecs(1)));
    return stats;
}

// The page written from stats, half a minute into the day's last minute.
void statusPage(benchmark::State &state, const ServerStats &stats)
{
    const StatusInfo info{QStringLiteral("2.1"), QStringLiteral("/var/lib/lumbrio/Srv_Drel.db"),
                          QStringLiteral("SQLite")};
    const QDateTime now = Start.addSecs(1439 * 60 + 30);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const QString page = statusPageHtml(stats, info, now);
        bytes = static_cast<std::size_t>(page.size());
        benchmark::DoNotOptimize(page.constData());
    }
    state.counters["page_chars"] = static_cast<double>(bytes);
}

void BM_StatusPage64Kiosks(benchmark::State &state)
{
    statusPage(state, fullDayWithKiosks());
}
BENCHMARK(BM_StatusPage64Kiosks)->Unit(benchmark::kMillisecond);

void BM_Metrics64Kiosks(benchmark::State &state)
{
    const ServerStats stats = fullDayWithKiosks();
    const QDateTime now = Start.addSecs(1439 * 60 + 30);
    for (auto _ : state) {
        const QByteArray text = stats.prometheusText(now);
        benchmark::DoNotOptimize(text.constData());
    }
}
BENCHMARK(BM_Metrics64Kiosks)->Unit(benchmark::kMicrosecond);

// The day above after 200 000 addresses without a name asked the web port once each, one every
// 50 ms (as a crowd of IPv6 addresses may): the page keeps to the named kiosks, the busiest 100
// others and a count of the rest.
QHostAddress crowdAddress(std::uint32_t i)
{
    return QHostAddress(QStringLiteral("fd00::%1:%2").arg(i >> 16, 0, 16).arg(i & 0xFFFF, 0, 16));
}

ServerStats fullDayWith200000Addresses()
{
    ServerStats stats = fullDayWithKiosks();
    for (std::uint32_t i = 0; i < 200'000; ++i)
        stats.webRequest(crowdAddress(i), Start.addMSecs(i * 50));
    return stats;
}

void BM_StatusPage200000Addresses(benchmark::State &state)
{
    const ServerStats stats = fullDayWith200000Addresses();
    statusPage(state, stats);
    state.counters["unnamed_kept"] = static_cast<double>(stats.kiosks().unnamedCount());
}
BENCHMARK(BM_StatusPage200000Addresses)->Unit(benchmark::kMillisecond);

// One more new address once 10 000 are kept: the one seen longest ago makes room.
void BM_NewAddressWhenFull(benchmark::State &state)
{
    ServerStats stats = fullDayWith200000Addresses();
    std::uint32_t i = 200'000;
    QDateTime at = Start.addSecs(1440 * 60);
    for (auto _ : state) {
        stats.webRequest(crowdAddress(i++), at);
        if (i % 1000 == 0)
            at = at.addSecs(1);
    }
}
BENCHMARK(BM_NewAddressWhenFull);

// A request of a terminal of a named kiosk counted: the kiosk's slot was found at connect time.
void BM_RequestCountedForKiosk(benchmark::State &state)
{
    ServerStats stats = fullDayWithKiosks();
    QDateTime at = Start.addSecs(1440 * 60);
    std::uint64_t n = 0;
    for (auto _ : state) {
        stats.requestFinished(1000 + n % 32, RequestResult::Found, 0.0005, at);
        if (++n % 1000 == 0)
            at = at.addSecs(1);
    }
}
BENCHMARK(BM_RequestCountedForKiosk);

// The check of the loop's timer, four times a minute.
void BM_KioskCheck(benchmark::State &state)
{
    ServerStats stats = fullDayWithKiosks();
    const auto at = Kiosks::Clock::time_point(
        std::chrono::milliseconds(Start.addSecs(1440 * 60).toMSecsSinceEpoch()));
    for (auto _ : state)
        stats.kiosks().check(at);
}
BENCHMARK(BM_KioskCheck)->Unit(benchmark::kMicrosecond);

void BM_HistoryCsvFullDay(benchmark::State &state)
{
    const ServerStats stats = fullDay();
    const QDateTime now = Start.addSecs(1439 * 60 + 30);
    for (auto _ : state) {
        const QByteArray csv = historyCsv(stats.history(now));
        benchmark::DoNotOptimize(csv.constData());
    }
}
BENCHMARK(BM_HistoryCsvFullDay)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace lumbrio

int main(int argc, char **argv)
{
    // As the server does at start: the zone is read once, not looked up at every conversion.
    if (!std::getenv("TZ"))
        setenv("TZ", ":/etc/localtime", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
