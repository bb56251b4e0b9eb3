// libFuzzer target: the bytes anything on the store's network may send to the web or status
// port. The input is cut into reads at every 0xFF byte and gathered as the listener gathers a
// connection's bytes; after every read the heads at the front are parsed until one is missing
// ("need more"), refused (400, 431 or 413, and the connection ends) or each is taken. A head
// taken is read the same from its own bytes alone, the bound is exact, a head cut short is never
// refused, and the codigo of its query reads back through the form encoding. The Host check
// itself needs the listener's socket and Qt's address parsing: here the Host field is only
// read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sanitizer/asan_interface.h>

#include "net/httphead.h"

namespace {

using lumbrio::HttpHeadScan;
using Estado = HttpHeadScan::Estado;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// The parser reads from a buffer of exactly the bytes given, so that a read past them is seen.
// One buffer serves every parse (a fresh allocation each time cost more than the parse): the
// address sanitizer is told that its bytes after the given ones are out of bounds, and the
// allocator's red zone lies before its start. It grows when an input is longer than any before.
HttpHeadScan parse(std::string_view bytes, std::size_t maxHead = lumbrio::kMaxHttpHead)
{
    static std::unique_ptr<char[]> exact;
    static std::size_t capacity = 0;
    static std::size_t open = 0; // the bytes the last parse left addressable
    if (bytes.size() > capacity) {
        if (exact)
            ASAN_UNPOISON_MEMORY_REGION(exact.get(), capacity);
        capacity = std::max<std::size_t>(bytes.size(), 16 * 1024);
        exact.reset(new char[capacity]);
        ASAN_POISON_MEMORY_REGION(exact.get(), capacity);
        open = 0;
    }
    ASAN_POISON_MEMORY_REGION(exact.get(), open);
    ASAN_UNPOISON_MEMORY_REGION(exact.get(), bytes.size());
    open = bytes.size();
    if (!bytes.empty())
        std::memcpy(exact.get(), bytes.data(), bytes.size());
    return lumbrio::parseHttpHead(std::string_view(exact.get(), bytes.size()), maxHead);
}

bool sameRequest(const HttpHeadScan &a, const HttpHeadScan &b)
{
    return a.estado == b.estado && a.consumed == b.consumed &&
           a.request.method == b.request.method && a.request.path == b.request.path &&
           a.request.query == b.request.query && a.request.host == b.request.host &&
           a.request.keepAlive == b.request.keepAlive;
}

// codigo as the query gives it, written again with every byte as %XX, reads back the same.
void query(const std::string &text)
{
    const std::optional<std::string> codigo = lumbrio::queryValue(text, "codigo");
    if (!codigo)
        return;
    check(codigo->size() <= text.size());
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded = "x=1&codigo=";
    for (const char c : *codigo) {
        const auto byte = static_cast<unsigned char>(c);
        encoded += '%';
        encoded += hex[byte >> 4];
        encoded += hex[byte & 0xF];
    }
    encoded += "&codigo=otro";
    check(lumbrio::queryValue(encoded, "codigo") == codigo);
}

void taken(const HttpHeadScan &scan, std::string_view received, std::size_t cut)
{
    const lumbrio::HttpRequest &request = scan.request;
    check(scan.consumed > 0 && scan.consumed <= received.size());
    check(scan.consumed <= lumbrio::kMaxHttpHead);
    check(!request.method.empty());
    check(request.path.find('?') == std::string::npos);
    const std::string_view head = received.substr(0, scan.consumed);
    check(head.find(request.path) != std::string_view::npos);
    check(head.find(request.query) != std::string_view::npos);
    check(request.host.find_first_of("\r\n") == std::string::npos);

    // The head alone reads the same: nothing after it changes it.
    check(sameRequest(parse(head), scan));
    // The bound is exact: a head of the bound's length is taken, one byte more is too large.
    check(sameRequest(parse(received, scan.consumed), scan));
    check(parse(received, scan.consumed - 1).estado == Estado::Grande);
    // The same head arriving in two reads: its first part only waits for more.
    check(parse(head.substr(0, cut % scan.consumed)).estado == Estado::Incompleta);

    query(request.query);
    // The answer's bytes: a status line, and the body only for GET.
    const bool headOnly = request.method == "HEAD";
    lumbrio::HttpResponse response{200, "text/plain", request.path, {{"Allow", "GET, HEAD"}}};
    const std::string bytes = lumbrio::httpResponseBytes(response, request.keepAlive, headOnly);
    check(bytes.starts_with("HTTP/1.1 200 OK\r\n"));
    check(bytes.ends_with(headOnly ? "\r\n\r\n" : "\r\n\r\n" + request.path));
}

int refusal(Estado estado)
{
    switch (estado) {
    case Estado::Invalida:
        return 400;
    case Estado::Grande:
        return 431;
    case Estado::ConCuerpo:
        return 413;
    default:
        break;
    }
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    std::string received;
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('\xFF', start);
        if (end == std::string_view::npos)
            end = input.size();
        received.append(input.substr(start, end - start));
        start = end + 1;
        for (;;) {
            if (received.empty())
                break;
            const HttpHeadScan scan = parse(received);
            if (scan.estado == Estado::Incompleta) {
                check(received.size() < lumbrio::kMaxHttpHead);
                break;
            }
            if (scan.estado != Estado::Completa) {
                // Refused: the reply goes out and the connection ends.
                const int status = refusal(scan.estado);
                check(lumbrio::httpReason(status) != "Unknown");
                return 0;
            }
            taken(scan, received, size);
            received.erase(0, scan.consumed);
        }
    }
    return 0;
}
