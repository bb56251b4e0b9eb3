// What reading one request head costs the web port: a price-API client's head, a kiosk
// browser's, and a head of 8 KB of small fields, which anything on the store's network may send.
#include "net/httphead.h"

#include <benchmark/benchmark.h>

#include <string>

namespace lumbrio {
namespace {

const std::string ApiHead =
    "GET /api/precio?codigo=7501234567890 HTTP/1.1\r\n"
    "Host: 192.168.1.10:8080\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";

const std::string BrowserHead =
    "GET /kiosco?codigo=7501234567890 HTTP/1.1\r\nHost: 192.168.1.10:8080\r\n"
    "Connection: keep-alive\r\nCache-Control: max-age=0\r\nUpgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;"
    "q=0.8\r\nReferer: http://192.168.1.10:8080/kiosco\r\nAccept-Encoding: gzip, deflate\r\n"
    "Accept-Language: es-MX,es;q=0.9\r\nIf-None-Match: \"abc123\"\r\n\r\n";

std::string manySmallFields()
{
    std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
    while (head.size() < 8000)
        head += "Xxxxxxxxxxxxxxxxxx: yyyyyyyyyyyyyyyyyyy\r\n";
    return head + "\r\n";
}

void parse(benchmark::State &state, const std::string &head)
{
    if (parseHttpHead(head).estado != HttpHeadScan::Estado::Completa) {
        state.SkipWithError("the head is not taken");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(parseHttpHead(head));
}

BENCHMARK_CAPTURE(parse, api, ApiHead);
BENCHMARK_CAPTURE(parse, browser, BrowserHead);
BENCHMARK_CAPTURE(parse, many_small_fields, manySmallFields());

} // namespace
} // namespace lumbrio

BENCHMARK_MAIN();
