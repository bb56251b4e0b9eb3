#include "net/httplistener.h"

#include <QTimer>

#include <algorithm>
#include <utility>
#include <vector>

namespace lumbrio {

HttpListener::HttpListener() : m_server(std::make_unique<TerminalServer>())
{
    m_server->onOpened = [this](ConnectionId id, const QHostAddress &) { m_connections[id]; };
    m_server->onRead = [this](ConnectionId id, std::string_view data) { received(id, data); };
    m_server->onClosed = [this](ConnectionId id, TerminalServer::CloseReason) {
        m_connections.erase(id);
        m_pending.erase(id);
        if (onClosed)
            onClosed(id);
    };
    m_server->onReadable = [this] { pollAlone(); };
    m_server->onDrained = [this](ConnectionId id) { feed(id); };
}

HttpListener::~HttpListener() = default;

void HttpListener::poll()
{
    m_writtenThisPoll = 0;
    m_server->poll();
    std::vector<ConnectionId> waiting(m_pending.begin(), m_pending.end());
    m_pending.clear();
    for (const ConnectionId id : waiting)
        serve(id);
    m_server->deliverClosed();
}

// Without an owner to run its turns, the listener runs them itself, and the requests that wait
// behind a written response get one right after the event loop has looked at the sockets.
void HttpListener::pollAlone()
{
    poll();
    if (hasPending())
        QTimer::singleShot(0, m_server.get(), [this] { pollAlone(); });
}

void HttpListener::received(ConnectionId id, std::string_view data)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    it->second.received.append(data);
    serve(id);
}

// The next request in what was received; the one after it waits until its response is written.
void HttpListener::serve(ConnectionId id)
{
    m_pending.erase(id); // served here
    const auto it = m_connections.find(id);
    if (it == m_connections.end() || it->second.busy || it->second.writing ||
        it->second.received.empty())
        return;
    Connection &c = it->second;
    const HttpHeadScan scan = parseHttpHead(c.received);
    switch (scan.estado) {
    case HttpHeadScan::Estado::Incompleta:
        if (!c.headStarted) {
            c.headStarted = true;
            m_server->closeAt(id, m_server->now() + PlazoCabecera);
        }
        m_server->resumeReading(id);
        return;
    case HttpHeadScan::Estado::Invalida:
        refuse(id, 400);
        return;
    case HttpHeadScan::Estado::Grande:
        refuse(id, 431);
        return;
    case HttpHeadScan::Estado::ConCuerpo:
        refuse(id, 413);
        return;
    case HttpHeadScan::Estado::Completa:
        break;
    }
    c.received.erase(0, scan.consumed);
    m_server->heard(id); // a whole head is what counts as talking
    if (c.headStarted) {
        c.headStarted = false;
        m_server->closeAt(id, std::nullopt);
    }
    const bool get = scan.request.method == "GET";
    const bool head = scan.request.method == "HEAD";
    if (!get && !head) {
        HttpResponse response{405, "text/plain; charset=utf-8", "Solo GET y HEAD.\n", {}};
        response.headers.emplace_back("Allow", "GET, HEAD");
        c.keepAlive = false;
        c.busy = true;
        respond(id, response);
        return;
    }
    c.busy = true;
    c.headOnly = head;
    c.keepAlive = scan.request.keepAlive;
    // Until its response is written, what the peer sends meanwhile waits in the system,
    // and an end of its sending (a client that half-closes after its request) is seen
    // only once the response is out.
    m_server->pauseReading(id);
    if (onRequest)
        onRequest(id, scan.request);
}

void HttpListener::respond(ConnectionId id, const HttpResponse &response)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end() || !it->second.busy)
        return;
    Connection &c = it->second;
    c.busy = false;
    c.writing = true;
    c.outDone = 0;
    std::shared_ptr<const std::string> body;
    if (!c.headOnly && !response.bodyBytes().empty())
        body = response.sharedBody ? response.sharedBody
                                   : std::make_shared<const std::string>(response.body);
    if (body && m_budget) {
        // A body many connections send counts once; a new one only while there is room.
        std::optional<BodyBudget::Hold> hold = m_budget->hold(body);
        if (!hold) {
            m_budget->countRefusal();
            HttpResponse busy{503,
                              "text/plain; charset=utf-8",
                              "Ocupado; vuelva a intentarlo.\n",
                              {{"Retry-After", "1"}, {"Cache-Control", "no-store"}}};
            c.outHead = httpResponseHead(busy, c.keepAlive);
            c.outBody = std::make_shared<const std::string>(std::move(busy.body));
            feed(id);
            return;
        }
        c.outHold = std::move(*hold);
    }
    c.outHead = httpResponseHead(response, c.keepAlive);
    c.outBody = std::move(body);
    feed(id);
}

// Hands the system what it takes of the response being written, straight from the head and
// the body; the rest when the client has read that (onDrained).
void HttpListener::feed(ConnectionId id)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end() || !it->second.writing)
        return;
    Connection &c = it->second;
    const std::string_view body = c.outBody ? std::string_view(*c.outBody) : std::string_view();
    const std::size_t total = c.outHead.size() + body.size();
    while (c.outDone < total) {
        // This poll's share is used up: the rest on the next, after the other ports.
        if (m_writtenThisPoll >= MaxPorVuelta) {
            m_server->awaitWritable(id);
            return;
        }
        const std::size_t inHead = std::min(c.outDone, c.outHead.size());
        const std::string_view head = std::string_view(c.outHead).substr(inHead);
        const std::string_view rest =
            body.substr(c.outDone - inHead, MaxPorVuelta - m_writtenThisPoll);
        const std::size_t taken = m_server->write(id, head, rest);
        if (!m_server->isOpen(id))
            return; // onClosed follows
        c.outDone += taken;
        m_writtenThisPoll += taken;
        if (taken < head.size() + rest.size())
            return;
    }
    written(id);
}

// The response is written whole: the connection ends, or its next request is served on the
// next poll (never from inside the owner's answer), or it is read again.
void HttpListener::written(ConnectionId id)
{
    Connection &c = m_connections.at(id);
    c.writing = false;
    c.outHead.clear();
    c.outBody.reset();
    c.outHold.reset();
    if (!c.keepAlive)
        m_server->closeWhenSent(id);
    else if (!c.received.empty())
        m_pending.insert(id);
    else
        m_server->resumeReading(id);
}

bool HttpListener::hostNamesUs(ConnectionId id, std::string_view host) const
{
    std::string_view name = host;
    std::string_view port;
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        name = host.substr(1, close - 1);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':'))
            return false;
        port = rest.empty() ? rest : rest.substr(1);
    } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    if (!port.empty() && port != std::to_string(m_server->serverPort()))
        return false;
    const QString text = QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
    if (text.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress named(text);
    return !named.isNull() && named.isEqual(localAddress(id), QHostAddress::TolerantConversion);
}

void HttpListener::refuse(ConnectionId id, int status)
{
    Connection &c = m_connections.at(id);
    c.received.clear();
    c.busy = true;
    c.keepAlive = false;
    c.headOnly = false;
    respond(id, {status, "text/plain; charset=utf-8", std::string(httpReason(status)) + '\n', {}});
}

} // namespace lumbrio
