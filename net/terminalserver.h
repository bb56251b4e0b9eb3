#pragma once

#include "net/terminalfilter.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QSet>
#include <QTcpServer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace lumbrio {

/// The epoll listener of one of the server's three ports: the terminals' port itself, and the
/// web and status ports under an HttpListener each. It accepts like any QTcpServer, but keeps
/// the accepted connections itself on one epoll set that the event loop watches through a
/// single notifier: the loop then costs the same with a thousand connections as with one, where
/// a socket object per connection makes every turn of the loop look at every connection.
///
/// Everything happens on the thread that created it. The owner runs the turns: onReadable says
/// that some connection is ready, and poll() gathers what is ready (one epoll_wait that does
/// not wait) and reads it. Reads are level-triggered: what one poll does not take is reported
/// again on the next, after the other connections.
class TerminalServer final : public QTcpServer
{
public:
    using ConnectionId = std::uint64_t;

    /// Why a connection was closed.
    enum class CloseReason
    {
        PeerClosed, ///< the terminal closed
        Error,      ///< a socket error (reset, broken pipe, unacknowledged data)
        Unread,     ///< its unsent replies passed maxPending
        Idle,       ///< it sent nothing for idleTimeout
        Replaced,   ///< its address opened one connection too many and this one was silent longest
        Evicted,    ///< the server was full: the idlest of the address group holding the most
                    ///< (unreserved) connections
        Refused,    ///< closed at accept: outside the allow-list, or beyond maxConnections
        Shutdown,   ///< closeAll()
    };

    struct Limits
    {
        std::size_t maxRead = 64 * 1024;    ///< bytes taken from a connection in one event
        std::size_t maxPending = 64 * 1024; ///< unsent bytes after which it is closed
        std::size_t maxConnections = 1024;  ///< further connections are closed at once
        /// One more replaces the address's connection silent longest, when that one has been
        /// silent evictAfter; otherwise the newcomer is refused.
        std::size_t maxPerAddress = 16;
        /// IPv6 peers that share this many leading bits count as one address for maxPerAddress
        /// (48 to 128; 128: each address on its own).
        int ipv6Prefix = 128;
        std::chrono::seconds keepAliveIdle{60}; ///< silence before the first keepalive probe
        /// The system's send buffer of each connection, in bytes (the system doubles it); 0: its
        /// own, which grows to megabytes for a peer that reads slowly.
        int sendBuffer = 0;
        std::chrono::seconds idleTimeout{0}; ///< nothing received for this long: closed; 0 never
        /// With maxConnections open, a newcomer closes the connection silent longest of the
        /// address group (addressGroup()) that holds the most connections, when its own group
        /// holds fewer and that connection has been silent this long; otherwise the newcomer is
        /// refused. Silent: no complete request (heard()) since then.
        std::chrono::seconds evictAfter{60};
    };

    /// The address a peer counts as for maxPerAddress: an IPv4 address as it is, an IPv6
    /// address by its first ipv6Prefix bits (the rest zero).
    static QHostAddress addressGroup(const QHostAddress &peer, int ipv6Prefix);
    /// Keepalive probes after the first: every 10 s, 5 unanswered ones close the connection.
    static constexpr std::chrono::seconds KeepAliveInterval{10};
    static constexpr int KeepAliveProbes = 5;
    /// How long accepting rests after the system refused a connection (out of descriptors or
    /// memory) before it is tried again.
    static constexpr std::chrono::milliseconds AcceptPause{100};
    /// Connections accepted at most before the event loop looks at everything else again: a
    /// burst of a thousand (kiosks back after a power cut, a crowd) is taken a part at a time,
    /// and the terminals' requests are answered in between.
    static constexpr int AcceptsPerTurn = 64;

    explicit TerminalServer(QObject *parent = nullptr);
    ~TerminalServer() override;
    TerminalServer(const TerminalServer &) = delete;
    TerminalServer &operator=(const TerminalServer &) = delete;

    /// Sets the bounds, for connections accepted from now on. The connection bound is lowered,
    /// when it must be, so that every connection has a file descriptor with some to spare: a
    /// listener that runs out of them cannot even take a connection to close it, and spins on
    /// the waiting one. Returns the connection bound in force.
    std::size_t setLimits(const Limits &limits);
    /// The bounds in force.
    const Limits &limits() const { return m_limits; }
    void setFilter(TerminalFilter filter) { m_filter = std::move(filter); }
    /// Addresses that always get a place: the kiosks the store named, its monitoring system. A
    /// connection from one of them is never closed to make room for another address, and one
    /// that comes to a full port takes the place of the silent-longest connection of the
    /// largest group of the others, however recently that one talked. Among themselves the
    /// others keep the rules of Limits; a reserved address counts its own connections for
    /// maxPerAddress, apart from its IPv6 group. For connections accepted from now on.
    void setReserved(const QList<QHostAddress> &addresses);
    /// Whether the peer's address is one of those (an IPv4 one as IPv4).
    bool isReserved(const QHostAddress &peer) const;

    using Clock = std::chrono::steady_clock;
    /// What a connection's silence is measured against (the idle time-out, the replacement and
    /// the eviction); steady_clock's unless a test moves it.
    void setClock(std::function<Clock::time_point()> clock) { m_clock = std::move(clock); }
    /// The present time on that clock.
    Clock::time_point now() const { return m_clock(); }

    /// A connection was accepted; peer is its address (an IPv4 terminal as IPv4).
    std::function<void(ConnectionId, const QHostAddress &peer)> onOpened;
    /// The data of one read event on a connection (never empty).
    std::function<void(ConnectionId, std::string_view)> onRead;
    /// The peer ended its sending (end-of-file), after the data onRead had: nothing more is read
    /// from it, and it stays open for the replies it is owed until the owner calls
    /// closeWhenSent(), which then closes it once they are written. Without it, the end closes
    /// the connection at once.
    std::function<void(ConnectionId)> onEnded;
    /// Everything handed to send() for a connection whose replies had to wait for room is
    /// written now, or a connection that write() left with bytes to spare can take more.
    /// Called from poll() only, never from inside send() or write().
    std::function<void(ConnectionId)> onDrained;
    /// A connection failed (reset, broken pipe); it is closed right after.
    std::function<void(ConnectionId, int error)> onError;
    /// A connection is gone, whoever closed it. Called for every connection onOpened announced,
    /// never from inside send(): a close that a send causes is told by deliverClosed(), which
    /// poll(), the accept, the idle sweep and closeAll() also run when they end.
    std::function<void(ConnectionId, CloseReason)> onClosed;
    /// A connection was closed at accept and never got an id.
    std::function<void(const QHostAddress &peer, CloseReason)> onRefused;
    /// Some connection is ready: the owner is to poll(). Without it, the listener polls itself.
    std::function<void()> onReadable;
    /// A line for the operational log: accepting failed and rests, or works again; the port
    /// could not be listened on again. Nobody hears of it without this.
    std::function<void(const QString &line)> onNotice;

    /// Takes what the kernel says is ready, without waiting: writes what waited for room,
    /// reads what arrived (onRead), closes what ended.
    void poll();

    /// Hands the whole text to the connection: what the system does not take at once is kept and
    /// written as the peer reads. A connection whose unsent bytes pass the bound, or whose
    /// socket fails, is closed; onClosed hears of it at the next deliverClosed(). Nothing
    /// happens for a connection that is gone.
    void send(ConnectionId id, std::string_view data);
    /// Writes as much of first and then second as the system takes now, keeping none of it, and
    /// returns how much that was: bytes the owner holds anyway (a body many connections send)
    /// are never copied. When it takes less than all, onDrained follows once the connection can
    /// take more. Nothing is written while bytes handed to send() wait; a socket that fails
    /// closes the connection, as send() does (0 is returned).
    std::size_t write(ConnectionId id, std::string_view first, std::string_view second = {});
    /// The owner has more to write() but holds it back for now: onDrained is heard again on the
    /// next poll() (at once when the connection can take more). Nothing happens for a
    /// connection that is gone.
    void awaitWritable(ConnectionId id);
    /// Tells onClosed of the connections closed since it last ran, in the order they closed.
    void deliverClosed();
    bool isOpen(ConnectionId id) const { return m_connections.count(id) != 0; }
    /// The bytes handed to send() for the connection and not written yet (0 when it is gone).
    std::size_t unsentBytes(ConnectionId id) const;
    std::size_t connectionCount() const { return m_connections.size(); }
    /// Memory held for unsent replies over all connections, in bytes (what the buffers took,
    /// not only what they hold).
    std::size_t bufferedBytes() const;
    /// The peer's address (an IPv4 terminal as IPv4), or a null address for a connection that
    /// is gone.
    QHostAddress peerAddress(ConnectionId id) const;

    /// Stops taking data from the connection until resumeReading(): what the terminal sends
    /// waits in the system, whose full buffers then hold the terminal back. Replies are still
    /// written, and a reset is still noticed; an orderly close by the terminal is noticed on
    /// resume, after the data it sent before. A paused connection is not idle, unless replies
    /// wait for it to read them: the idle time starts again on resume. Nothing happens for a
    /// connection that is gone.
    void pauseReading(ConnectionId id);
    void resumeReading(ConnectionId id);
    bool isReadingPaused(ConnectionId id) const;

    /// The connection made a complete request (a recognised code, a whole HTTP head): only that
    /// counts as talking when a connection must give way (maxPerAddress, maxConnections); bytes
    /// that make no request keep a connection from the idle time-out only. Nothing happens for
    /// a connection that is gone.
    void heard(ConnectionId id);

    /// Closes the connection (as Idle) once the listener's clock reaches when, whatever it sends
    /// meanwhile; nothing takes the deadline away again. The sweep that finds the idle
    /// connections, once a second, finds it. Nothing happens for a connection that is gone.
    void closeAt(ConnectionId id, std::optional<Clock::time_point> when);

    /// Closes every terminal connection, after a last attempt to write what is unsent.
    void closeAll();

    /// Ends the connection once what is unsent is written: its sending side is shut, and what
    /// the peer still sends is read and dropped until it closes or goes idle, so that the last
    /// reply is not lost to a reset. Nothing more is handed to onRead. A connection whose peer
    /// already ended (onEnded) is closed as soon as what is unsent is written.
    void closeWhenSent(ConnectionId id);
    /// The address the connection came in on (an IPv4 one as IPv4), or a null address.
    QHostAddress localAddress(ConnectionId id) const;

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    struct Connection
    {
        int fd = -1;
        QHostAddress peer;
        QHostAddress group; ///< addressGroup(peer, ipv6Prefix); the peer itself when reserved
        std::string unsent;
        Clock::time_point lastHeard;  ///< the last byte received, the accept or the resume
        Clock::time_point lastTalked; ///< the last complete request, the accept or the resume
        std::uint32_t watched = 0;    ///< the epoll events asked for
        bool readingPaused = false;
        bool closing = false;     ///< closeWhenSent(): no more data for onRead
        bool writeShut = false;   ///< closing, and everything was written
        bool ended = false;       ///< the peer ended its sending: not read any more
        bool reserved = false;    ///< from an address of setReserved()
        bool moreToWrite = false; ///< write() left bytes the owner holds: onDrained awaited
        std::optional<Clock::time_point> deadline; ///< closeAt()

        /// Since when it has made no request, and since when it has sent nothing: a paused
        /// connection has requests waiting to be served, so it is not idle at all, unless
        /// what holds it up is its own replies, which it does not read.
        Clock::time_point silentSince(Clock::time_point now) const
        {
            return heldByServer() ? now : lastTalked;
        }
        Clock::time_point quietSince(Clock::time_point now) const
        {
            return heldByServer() ? now : lastHeard;
        }
        bool heldByServer() const { return readingPaused && unsent.empty() && !moreToWrite; }
    };

    void refuse(int fd, const QHostAddress &peer, CloseReason reason);
    void readFrom(ConnectionId id);
    void closeBroken(ConnectionId id);
    void flush(ConnectionId id);
    void watch(ConnectionId id, Connection &c);
    using Groups = QHash<QHostAddress, std::vector<ConnectionId>>;
    bool replaceIdlest(const Groups &groups, const QHostAddress &group);
    bool evictIdlest(const QHostAddress &newcomer, bool reserved);
    void closeIdle();
    void notice(const QString &line);
    void acceptFailed();
    void acceptAgain();
    void closeConnection(ConnectionId id, CloseReason reason);

    /// File descriptors kept for everything but terminals (the store, the event loop, logs).
    static constexpr std::size_t SpareDescriptors = 64;
    /// QTcpServer's own maximum of pending connections, which this listener never fills.
    static constexpr int DefaultPendingConnections = 30;

    Limits m_limits;
    TerminalFilter m_filter;
    std::function<Clock::time_point()> m_clock = [] { return Clock::now(); };
    int m_epoll = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_idleCheck = nullptr;
    QTimer *m_acceptRetry = nullptr;
    std::uint64_t m_acceptFailures = 0; ///< of the present episode; 0: accepting works
    int m_acceptedThisTurn = 0;         ///< since the event loop last went round
    ConnectionId m_nextId = 1;
    /// Closed, and not yet told to onClosed.
    std::vector<std::pair<ConnectionId, CloseReason>> m_closed;
    std::unordered_map<ConnectionId, Connection> m_connections;
    /// The connections of the other addresses by their address group, and those of the
    /// reserved addresses by their own address.
    Groups m_byAddress;
    Groups m_reservedByAddress;
    QSet<QHostAddress> m_reserved;
    std::string m_readBuffer;
};

} // namespace lumbrio
