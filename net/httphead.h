#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumbrio {

/// The head of one HTTP/1.x request: the request line and the header fields.
struct HttpRequest
{
    std::string method;      ///< "GET", "HEAD", ...
    std::string path;        ///< the target before any "?", as sent (not decoded)
    std::string query;       ///< the target after the "?", as sent; empty when none
    std::string host;        ///< the Host field; empty when absent
    std::string ifNoneMatch; ///< the If-None-Match field; empty when absent
    bool keepAlive = false;  ///< the connection stays open after the reply (HTTP/1.1 unless
                             ///< "Connection: close"; HTTP/1.0 only with "keep-alive")
};

/// What parseHttpHead() found at the front of the bytes received on a connection.
struct HttpHeadScan
{
    enum class Estado
    {
        Incompleta, ///< the head has not ended yet and is within the bound: wait for more
        Invalida,   ///< not HTTP/1.x
        Grande,     ///< the head passes the bound
        ConCuerpo,  ///< the request announces a body, which no request here may carry
        Completa,   ///< request holds the head; consumed bytes of it
    };
    Estado estado = Estado::Incompleta;
    std::size_t consumed = 0;
    HttpRequest request;
};

/// Largest request head taken: the request line and every header field with their line ends.
inline constexpr std::size_t kMaxHttpHead = 8 * 1024;

/// Looks for one request head at the front of bytes (empty lines before it are skipped, as
/// HTTP/1.1 allows). Only a request without a body and with at most one Host field (exactly one
/// on HTTP/1.1) can be Completa.
HttpHeadScan parseHttpHead(std::string_view bytes, std::size_t maxHead = kMaxHttpHead);

/// The value of the first field named key in a query (application/x-www-form-urlencoded:
/// "+" is a blank, "%XX" a byte); nothing when the key is absent or a "%" is not followed by
/// two hexadecimal digits.
std::optional<std::string> queryValue(std::string_view query, std::string_view key);

/// One response: status, content type, extra header fields, body.
struct HttpResponse
{
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; ///< besides the ones always sent
    /// When set, the body instead of body: bytes built once and sent to many connections.
    std::shared_ptr<const std::string> sharedBody = nullptr;

    const std::string &bodyBytes() const { return sharedBody ? *sharedBody : body; }
};

/// The bytes of an HTTP/1.1 response: status line, Content-Type, Content-Length, Connection
/// ("close" when not keepAlive), X-Content-Type-Options: nosniff, the extra fields, and the
/// body unless for a HEAD request.
std::string httpResponseBytes(const HttpResponse &response, bool keepAlive, bool headOnly);
/// The same without the body: the status line and the header fields, up to the empty line.
std::string httpResponseHead(const HttpResponse &response, bool keepAlive);

/// The reason phrase of a status code this server sends.
std::string_view httpReason(int status);

} // namespace lumbrio
