#pragma once

#include "net/bodybudget.h"
#include "net/httphead.h"
#include "net/terminalserver.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace lumbrio {

/// An HTTP/1.1 listener on the terminal listener's machinery: one epoll set behind one
/// notifier, the allow-list, the bounds on connections (in all and per address), on unsent
/// bytes, on idle time and on the time a request head takes. It takes GET and HEAD requests
/// without a body, one at a time per connection, and hands each to onRequest; the owner answers
/// it with respond(), at once or in a later turn. A connection's next request is taken only
/// once the response to the previous one is written whole, one request per connection and
/// turn; meanwhile its reading is paused, so that TCP holds back a client that sends requests
/// and does not read. A response goes to the system as the client reads it, straight from its
/// body, which is never copied; a body waiting for its client counts in the budget of bodies
/// (setBudget()), and one that finds no room there is answered 503 instead. Refused
/// without the owner: a head over kMaxHttpHead (431), a request with a body (413), one that is not
/// HTTP/1.x (400), a method other than GET and HEAD (405); each closes the connection. Everything
/// runs on the thread that created it.
class HttpListener
{
public:
    using ConnectionId = TerminalServer::ConnectionId;

    /// A connection that sent nothing for this long is closed.
    static constexpr std::chrono::seconds Inactividad{30};
    /// The system's send buffer of a connection (Limits::sendBuffer): what a client that does
    /// not read holds of a response in the system, besides its body in the budget.
    static constexpr int BufferEnvio = 128 * 1024;
    /// The most of all bodies handed to the system in one poll(): clients that read fast take
    /// turns, and what a terminal waits for comes between them.
    static constexpr std::size_t MaxPorVuelta = 1024 * 1024;
    /// A request head must be whole within this long of its first byte, or of the previous
    /// response when its bytes came before that: a peer that sends a byte now and then cannot
    /// keep a connection for ever.
    static constexpr std::chrono::seconds PlazoCabecera{10};

    HttpListener();
    ~HttpListener();
    HttpListener(const HttpListener &) = delete;
    HttpListener &operator=(const HttpListener &) = delete;

    /// The listener itself: listen(), setLimits(), setFilter(), onReadable.
    TerminalServer &server() { return *m_server; }
    /// The budget every body written counts in until it is sent (it must outlive the
    /// listener's connections); none: unbounded.
    void setBudget(BodyBudget *budget) { m_budget = budget; }

    /// A request to answer with respond(), exactly once, unless the connection closes first.
    std::function<void(ConnectionId, const HttpRequest &)> onRequest;
    /// A connection is gone; a request of it that was not answered yet needs no answer.
    std::function<void(ConnectionId)> onClosed;

    /// Takes what the sockets have, then the requests that waited behind an answered one.
    void poll();
    /// Requests wait behind answered ones: poll() again after the sockets were polled.
    bool hasPending() const { return !m_pending.empty(); }

    /// Answers the connection's present request; a connection that is not to stay open is
    /// closed once the response is written.
    void respond(ConnectionId id, const HttpResponse &response);

    /// Where the connection came in: its address as the peer reached it.
    QHostAddress localAddress(ConnectionId id) const { return m_server->localAddress(id); }
    /// Whether a Host field names this server as the connection reached it: its address
    /// ("127.0.0.1", "[::1]") or "localhost", with no port or the listener's.
    bool hostNamesUs(ConnectionId id, std::string_view host) const;

private:
    struct Connection
    {
        std::string received;
        bool busy = false;        ///< a request was handed over and is not answered yet
        bool headOnly = false;    ///< the request being answered is a HEAD
        bool keepAlive = false;   ///< ... and the connection stays open after it
        bool headStarted = false; ///< a head is coming in: its deadline runs
        /// The response being written: its head and body, and how much of them the system
        /// took; the body's hold in the budget while it lasts.
        bool writing = false;
        std::string outHead;
        std::shared_ptr<const std::string> outBody;
        BodyBudget::Hold outHold;
        std::size_t outDone = 0;
    };

    void pollAlone();
    void received(ConnectionId id, std::string_view data);
    void serve(ConnectionId id);
    void refuse(ConnectionId id, int status);
    void feed(ConnectionId id);
    void written(ConnectionId id);

    BodyBudget *m_budget = nullptr;
    std::unique_ptr<TerminalServer> m_server;
    std::unordered_map<ConnectionId, Connection> m_connections;
    std::unordered_set<ConnectionId> m_pending;
    std::size_t m_writtenThisPoll = 0; ///< body bytes handed over since poll() began
};

} // namespace lumbrio
