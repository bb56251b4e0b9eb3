#include "net/httphead.h"

#include <http_parser.h>

#include <algorithm>
#include <charconv>

#include "protocol/plaintext.h"

namespace lumbrio {
namespace {

/// What the parser's callbacks gather while they run over one head. Of the header fields only
/// the two the server reads are kept: the others' names are read and forgotten, so that a head
/// of many small fields costs no allocation for each. A field's name or value may come in more
/// than one piece (a value folded over lines does); a name ends when its value begins, or when
/// the head ends.
struct Gathered
{
    enum class In
    {
        Nothing,
        Name,
        Value,
    };
    std::string url;
    std::string name;             ///< the field name being read
    std::string *value = nullptr; ///< where the current field's value goes; none when unread
    In in = In::Nothing;
    int hosts = 0;           ///< Host fields seen
    std::string host;        ///< the value of the (last) Host field
    std::string ifNoneMatch; ///< the value of the last If-None-Match field
    bool headersDone = false;
    bool body = false;
    bool keepAlive = false;

    void nameEnded()
    {
        value = nullptr;
        if (equalIgnoringAsciiCase(name, "Host")) {
            ++hosts;
            value = &host;
        } else if (equalIgnoringAsciiCase(name, "If-None-Match")) {
            value = &ifNoneMatch;
        }
        if (value)
            value->clear();
    }
};

Gathered &gathered(http_parser *parser)
{
    return *static_cast<Gathered *>(parser->data);
}

int onUrl(http_parser *parser, const char *at, std::size_t length)
{
    gathered(parser).url.append(at, length);
    return 0;
}

int onHeaderField(http_parser *parser, const char *at, std::size_t length)
{
    Gathered &g = gathered(parser);
    if (g.in != Gathered::In::Name) {
        g.name.clear();
        g.in = Gathered::In::Name;
    }
    g.name.append(at, length);
    return 0;
}

int onHeaderValue(http_parser *parser, const char *at, std::size_t length)
{
    Gathered &g = gathered(parser);
    if (g.in == Gathered::In::Name)
        g.nameEnded();
    g.in = Gathered::In::Value;
    if (g.value)
        g.value->append(at, length);
    return 0;
}

int onHeadersComplete(http_parser *parser)
{
    Gathered &g = gathered(parser);
    if (g.in == Gathered::In::Name)
        g.nameEnded();
    g.headersDone = true;
    g.keepAlive = http_should_keep_alive(parser) != 0;
    g.body = (parser->flags & F_CHUNKED) != 0 ||
             ((parser->flags & F_CONTENTLENGTH) != 0 && parser->content_length > 0);
    // Nothing after the head is this request's: stop here.
    http_parser_pause(parser, 1);
    return 0;
}

std::optional<std::string> formDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Exactly two hexadecimal digits.
            unsigned char byte = 0;
            const char *first = text.data() + i + 1;
            const char *last = text.data() + std::min(i + 3, text.size());
            if (last - first != 2 || std::from_chars(first, last, byte, 16).ptr != last)
                return std::nullopt;
            out += static_cast<char>(byte);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

HttpHeadScan parseHttpHead(std::string_view bytes, std::size_t maxHead)
{
    HttpHeadScan scan;
    // Empty lines before a request are no part of it.
    const std::size_t start = std::min(bytes.find_first_not_of("\r\n"), bytes.size());
    const std::string_view head = bytes.substr(start);
    // The head ends with the first empty line; a bare LF ends a line as CR LF does.
    std::size_t end = std::string_view::npos;
    for (std::size_t lf = head.find('\n'); lf != std::string_view::npos;
         lf = head.find('\n', lf + 1)) {
        const std::size_t next = lf + 1;
        if (next < head.size() && head[next] == '\n') {
            end = next + 1;
            break;
        }
        if (next + 1 < head.size() && head[next] == '\r' && head[next + 1] == '\n') {
            end = next + 2;
            break;
        }
    }
    // Empty lines in front count against the bound too: a peer cannot send them for ever.
    if (end != std::string_view::npos && start + end > maxHead) {
        scan.estado = HttpHeadScan::Estado::Grande;
        return scan;
    }
    const std::string_view parsed = end == std::string_view::npos
                                        ? head.substr(0, std::min(head.size(), maxHead))
                                        : head.substr(0, end);

    Gathered g;
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = &g;
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_url = onUrl;
    settings.on_header_field = onHeaderField;
    settings.on_header_value = onHeaderValue;
    settings.on_headers_complete = onHeadersComplete;
    http_parser_execute(&parser, &settings, parsed.data(), parsed.size());
    const http_errno error = HTTP_PARSER_ERRNO(&parser);
    if (error != HPE_OK && error != HPE_PAUSED) {
        scan.estado = HttpHeadScan::Estado::Invalida;
        return scan;
    }
    if (end == std::string_view::npos) {
        scan.estado = bytes.size() >= maxHead ? HttpHeadScan::Estado::Grande
                                              : HttpHeadScan::Estado::Incompleta;
        return scan;
    }
    if (!g.headersDone || parser.http_major != 1) {
        scan.estado = HttpHeadScan::Estado::Invalida;
        return scan;
    }
    if (g.body) {
        scan.estado = HttpHeadScan::Estado::ConCuerpo;
        return scan;
    }
    // One Host field at most: with two, this server and a proxy in front of it could each
    // take another one.
    if (g.hosts > 1) {
        scan.estado = HttpHeadScan::Estado::Invalida;
        return scan;
    }
    // HTTP/1.1 requires one (empty when the target names no host); a request without it is
    // no HTTP/1.1 request, whatever it asks for.
    if (parser.http_minor >= 1 && g.hosts == 0) {
        scan.estado = HttpHeadScan::Estado::Invalida;
        return scan;
    }
    scan.estado = HttpHeadScan::Estado::Completa;
    scan.consumed = start + end;
    HttpRequest &request = scan.request;
    request.method = http_method_str(static_cast<http_method>(parser.method));
    const std::size_t question = g.url.find('?');
    request.path = g.url.substr(0, question);
    if (question != std::string::npos)
        request.query = g.url.substr(question + 1);
    request.host = std::move(g.host);
    request.ifNoneMatch = std::move(g.ifNoneMatch);
    request.keepAlive = g.keepAlive;
    return scan;
}

std::optional<std::string> queryValue(std::string_view query, std::string_view key)
{
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::size_t eq = pair.find('=');
        const std::optional<std::string> name = formDecode(pair.substr(0, eq));
        if (!name || *name != key)
            continue;
        return formDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    }
    return std::nullopt;
}

std::string_view httpReason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Content Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    }
    return "Unknown";
}

std::string httpResponseBytes(const HttpResponse &response, bool keepAlive, bool headOnly)
{
    std::string out = httpResponseHead(response, keepAlive);
    if (!headOnly)
        out += response.bodyBytes();
    return out;
}

std::string httpResponseHead(const HttpResponse &response, bool keepAlive)
{
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + ' ' +
                      std::string(httpReason(response.status)) + "\r\n";
    if (!response.contentType.empty())
        out += "Content-Type: " + response.contentType + "\r\n";
    out += "Content-Length: " + std::to_string(response.bodyBytes().size()) + "\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    // A browser takes every body for the type it is sent as, never for what it looks like.
    out += "X-Content-Type-Options: nosniff\r\n";
    for (const auto &[name, value] : response.headers)
        out += name + ": " + value + "\r\n";
    out += "\r\n";
    return out;
}

} // namespace lumbrio
