#include "net/httplistener.h"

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
    m_server->onReadable = [this] { poll(); };
}

HttpListener::~HttpListener() = default;

void HttpListener::poll()
{
    m_server->poll();
    std::vector<ConnectionId> waiting(m_pending.begin(), m_pending.end());
    m_pending.clear();
    for (const ConnectionId id : waiting)
        serve(id);
    m_server->deliverClosed();
}

void HttpListener::received(ConnectionId id, std::string_view data)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    it->second.received.append(data);
    serve(id);
}

// The requests in what was received, one after the other, as long as each is answered at once.
void HttpListener::serve(ConnectionId id)
{
    for (;;) {
        m_pending.erase(id); // served here
        const auto it = m_connections.find(id);
        if (it == m_connections.end() || it->second.busy || it->second.received.empty())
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
        if (onRequest)
            onRequest(id, scan.request);
        const auto still = m_connections.find(id);
        if (still != m_connections.end() && still->second.busy) {
            // Answered later: what the peer sends meanwhile waits in the system, and an end
            // of its sending (a client that half-closes after its request) is seen only once
            // the answer is out.
            m_server->pauseReading(id);
            return;
        }
    }
}

void HttpListener::respond(ConnectionId id, const HttpResponse &response)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end() || !it->second.busy)
        return;
    Connection &c = it->second;
    c.busy = false;
    const bool keepAlive = c.keepAlive;
    const bool more = !c.received.empty();
    m_server->send(id, httpResponseBytes(response, keepAlive, c.headOnly));
    if (!keepAlive)
        m_server->closeWhenSent(id);
    else if (more)
        m_pending.insert(id); // served on the next poll, never from inside the owner's answer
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
