// Request heads of the HTTP listener, the query of a form and the bytes of a response: pure
// functions over bytes.
#include "net/httphead.h"
#include "tests/net/headbound.h"

#include <gtest/gtest.h>

namespace lumbrio {
namespace {

using Estado = HttpHeadScan::Estado;

struct HeadCase
{
    const char *name;
    std::string bytes;
    Estado estado;
    std::size_t consumed = 0;
    const char *method = "";
    const char *path = "";
    const char *query = "";
    const char *host = "";
    bool keepAlive = false;
    const char *ifNoneMatch = "";
};

TEST(HttpHead, ScansRequestHeads)
{
    const std::string get = "GET /api/precio?codigo=750 HTTP/1.1\r\nHost: tienda:8080\r\n\r\n";
    const HeadCase cases[] = {
        {"HTTP/1.1 keeps the connection", get, Estado::Completa, get.size(), "GET", "/api/precio",
         "codigo=750", "tienda:8080", true},
        {"a second request behind the first is not taken", get + "GET / HTTP/1.1\r\n",
         Estado::Completa, get.size(), "GET", "/api/precio", "codigo=750", "tienda:8080", true},
        {"empty lines before a request", "\r\n\r\nHEAD /kiosco HTTP/1.1\r\nhOsT: a\r\n\r\n",
         Estado::Completa, 38, "HEAD", "/kiosco", "", "a", true},
        {"bare line feeds", "GET / HTTP/1.1\nHost: a\n\n", Estado::Completa, 24, "GET", "/", "",
         "a", true},
        {"Connection: close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
         Estado::Completa, 46, "GET", "/", "", "a", false},
        {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", Estado::Completa, 18, "GET", "/", "", "",
         false},
        {"HTTP/1.0 with keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         Estado::Completa, 42, "GET", "/", "", "", true},
        {"POST is a head like any other",
         "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", Estado::Completa, 48, "POST",
         "/x", "", "a", true},
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", Estado::Invalida},
        {"HTTP/1.1 with an empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", Estado::Completa, 25,
         "GET", "/", "", "", true},
        {"nothing yet", "", Estado::Incompleta},
        {"half a request line", "GET /api/pre", Estado::Incompleta},
        {"head not ended", "GET / HTTP/1.1\r\nHost: a\r\n", Estado::Incompleta},
        {"not HTTP", "HOLA MUNDO\r\n\r\n", Estado::Invalida},
        {"garbage before the end", "\x16\x03\x01\x02\x00", Estado::Invalida},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Estado::Invalida},
        {"a length", "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", Estado::ConCuerpo},
        {"chunks", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", Estado::ConCuerpo},
        {"a head over 8 KiB", "GET / HTTP/1.1\r\nX: " + std::string(8192, 'a') + "\r\n\r\n",
         Estado::Grande},
        {"empty lines for ever", std::string(9000, '\n'), Estado::Grande},
        {"8 KiB and no end", "GET / HTTP/1.1\r\nX: " + std::string(8192, 'a'), Estado::Grande},
        {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", Estado::Invalida},
        {"two Host fields apart, cased apart",
         "GET / HTTP/1.1\r\nhost: a\r\nAccept: */*\r\nHOST: a\r\n\r\n", Estado::Invalida},
        {"a field whose name only starts with Host",
         "GET / HTTP/1.1\r\nHost: a\r\nHostX: b\r\n\r\n", Estado::Completa, 37, "GET", "/", "", "a",
         true},
        {"an empty Host field is one of two", "GET / HTTP/1.1\r\nHost:\r\nHost: b\r\n\r\n",
         Estado::Invalida},
        {"a Host value folded over two lines", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n",
         Estado::Completa, 31, "GET", "/", "", "a b", true},
        {"long field names around Host",
         "GET / HTTP/1.1\r\nX-A-Rather-Long-Field-Name: 1\r\nHost: h\r\n"
         "Y-Another-Long-Field-Name: 2\r\n\r\n",
         Estado::Completa, 88, "GET", "/", "", "h", true},
        {"the last If-None-Match counts",
         "GET / HTTP/1.1\r\nIf-None-Match: \"1\"\r\nAccept: x\r\nif-none-match: \"2\"\r\n"
         "Host: h\r\n\r\n",
         Estado::Completa, 78, "GET", "/", "", "h", true, "\"2\""},
    };
    for (const HeadCase &c : cases) {
        SCOPED_TRACE(c.name);
        const HttpHeadScan scan = parseHttpHead(c.bytes);
        EXPECT_EQ(scan.estado, c.estado);
        if (c.estado != Estado::Completa)
            continue;
        EXPECT_EQ(scan.consumed, c.consumed);
        EXPECT_EQ(scan.request.method, c.method);
        EXPECT_EQ(scan.request.path, c.path);
        EXPECT_EQ(scan.request.query, c.query);
        EXPECT_EQ(scan.request.host, c.host);
        EXPECT_EQ(scan.request.keepAlive, c.keepAlive);
        EXPECT_EQ(scan.request.ifNoneMatch, c.ifNoneMatch);
    }
}

TEST(HttpHead, AHeadJustUnderTheBoundIsTaken)
{
    const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
    const std::string head = start + std::string(kMaxHttpHead - start.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(head.size(), kMaxHttpHead);
    EXPECT_EQ(parseHttpHead(head).estado, Estado::Completa);
    EXPECT_EQ(parseHttpHead(head.substr(0, head.size() - 1) + "a\r\n\r\n").estado, Estado::Grande);
}

// The empty lines in front count against the bound. Whole, a head within it is taken and one
// over it refused; without its last byte, the one within waits for more and the one over is
// refused at once, since no end can bring it back under the bound.
TEST(HttpHead, HeadsAtTheBound)
{
    for (const test::HeadAtTheBound &c : test::headsAtTheBound()) {
        SCOPED_TRACE(c.name);
        const HttpHeadScan whole = parseHttpHead(c.bytes);
        EXPECT_EQ(whole.estado, c.taken ? Estado::Completa : Estado::Grande);
        if (c.taken) {
            EXPECT_EQ(whole.consumed, c.bytes.size());
            EXPECT_EQ(whole.request.path, "/api/precio");
            EXPECT_EQ(whole.request.query, "codigo=750");
        }
        const std::string_view allButLast(c.bytes.data(), c.bytes.size() - 1);
        EXPECT_EQ(parseHttpHead(allButLast).estado, c.taken ? Estado::Incompleta : Estado::Grande);
    }
}

TEST(HttpHead, QueryValues)
{
    const std::tuple<const char *, const char *, std::optional<std::string>> cases[] = {
        {"codigo=750", "codigo", "750"},
        {"a=1&codigo=750&codigo=751", "codigo", "750"},
        {"codigo=", "codigo", ""},
        {"codigo", "codigo", ""},
        {"otro=1", "codigo", std::nullopt},
        {"", "codigo", std::nullopt},
        {"codigo=12+34%2B5", "codigo", "12 34+5"},
        {"c%6Fdigo=%C3%91%0d", "codigo", "\xC3\x91\r"},
        {"codigo=%4", "codigo", std::nullopt},
        {"codigo=%zz", "codigo", std::nullopt},
        {"codigo=%4g", "codigo", std::nullopt},
        {"codigo=%-1", "codigo", std::nullopt},
        {"codigo=%ff%FF", "codigo", "\xFF\xFF"},
        {"codigo=%00x", "codigo", std::string("\0x", 2)},
    };
    for (const auto &[query, key, value] : cases) {
        SCOPED_TRACE(query);
        EXPECT_EQ(queryValue(query, key), value);
    }
}

TEST(HttpHead, ResponseBytes)
{
    const HttpResponse response{
        404, "application/json; charset=utf-8", "{}\n", {{"Cache-Control", "no-store"}}};
    EXPECT_EQ(httpResponseBytes(response, true, false),
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 3\r\nConnection: keep-alive\r\nX-Content-Type-Options: nosniff\r\n"
              "Cache-Control: no-store\r\n\r\n{}\n");
    // A HEAD gets the same head, with the length of the body it does not get.
    EXPECT_EQ(httpResponseBytes(response, false, true),
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 3\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n"
              "Cache-Control: no-store\r\n\r\n");
}

} // namespace
} // namespace lumbrio
