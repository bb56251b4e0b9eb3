#include "net/terminalserver.h"

#include <QHostAddress>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace lumbrio {
namespace {

void setOption(int fd, int level, int name, int value)
{
    ::setsockopt(fd, level, name, &value, sizeof value);
}

} // namespace

TerminalServer::TerminalServer(QObject *parent) : QTcpServer(parent)
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0)
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    m_notifier = new QSocketNotifier(m_epoll, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        if (onReadable)
            onReadable();
        else
            poll();
    });

    // One coarse sweep a second finds the idle connections: no timer per connection.
    m_idleCheck = new QTimer(this);
    m_idleCheck->setTimerType(Qt::VeryCoarseTimer);
    m_idleCheck->setInterval(std::chrono::seconds(1));
    connect(m_idleCheck, &QTimer::timeout, this, [this] { closeIdle(); });

    m_acceptRetry = new QTimer(this);
    m_acceptRetry->setSingleShot(true);
    m_acceptRetry->setInterval(AcceptPause);
    connect(m_acceptRetry, &QTimer::timeout, this, [this] { acceptAgain(); });
    connect(this, &QTcpServer::acceptError, this, [this] { acceptFailed(); });
}

TerminalServer::~TerminalServer()
{
    // The owner may be gone already: close without telling anybody.
    onOpened = nullptr;
    onRead = nullptr;
    onError = nullptr;
    onEnded = nullptr;
    onDrained = nullptr;
    onClosed = nullptr;
    onReadable = nullptr;
    onRefused = nullptr;
    closeAll();
    delete m_notifier;
    ::close(m_epoll);
}

std::size_t TerminalServer::setLimits(const Limits &limits)
{
    m_limits = limits;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const auto available = static_cast<std::size_t>(files.rlim_cur);
        const std::size_t room =
            available > 2 * SpareDescriptors ? available - SpareDescriptors : available / 2;
        m_limits.maxConnections = std::min(m_limits.maxConnections, room);
    }
    if (m_limits.idleTimeout.count() > 0)
        m_idleCheck->start();
    else
        m_idleCheck->stop();
    return m_limits.maxConnections;
}

std::size_t TerminalServer::bufferedBytes() const
{
    // An empty string's own room is inside the object: only what lies beyond it is held.
    const std::size_t inside = std::string().capacity();
    std::size_t bytes = 0;
    for (const auto &entry : m_connections)
        if (entry.second.unsent.capacity() > inside)
            bytes += entry.second.unsent.capacity();
    return bytes;
}

std::size_t TerminalServer::unsentBytes(ConnectionId id) const
{
    const auto it = m_connections.find(id);
    return it == m_connections.end() ? 0 : it->second.unsent.size();
}

QHostAddress TerminalServer::peerAddress(ConnectionId id) const
{
    const auto it = m_connections.find(id);
    return it == m_connections.end() ? QHostAddress() : it->second.peer;
}

void TerminalServer::incomingConnection(qintptr socketDescriptor)
{
    const int fd = static_cast<int>(socketDescriptor);
    // QTcpServer accepts while connections wait, unless it holds its maximum of pending ones:
    // with that maximum at 0 it stops after this one and watches the port again only once the
    // event loop has gone round.
    if (m_acceptedThisTurn++ == 0)
        QTimer::singleShot(0, this, [this] {
            m_acceptedThisTurn = 0;
            if (maxPendingConnections() == 0) {
                setMaxPendingConnections(DefaultPendingConnections);
                if (isListening() && m_acceptFailures == 0)
                    resumeAccepting();
            }
        });
    if (m_acceptedThisTurn == AcceptsPerTurn)
        setMaxPendingConnections(0);
    if (m_acceptFailures != 0) {
        notice(QStringLiteral("Terminal listener: accepting again after %1 failed attempts")
                   .arg(m_acceptFailures));
        m_acceptFailures = 0;
    }
    sockaddr_storage name{};
    socklen_t length = sizeof name;
    const bool named = ::getpeername(fd, reinterpret_cast<sockaddr *>(&name), &length) == 0;
    const QHostAddress peer =
        named ? plainAddress(QHostAddress(reinterpret_cast<const sockaddr *>(&name)))
              : QHostAddress();
    // A terminal from outside the allow-list is closed without a read.
    if (!named || !m_filter.allows(peer)) {
        refuse(fd, peer, CloseReason::Refused);
        return;
    }
    // A kiosk that lost power comes back from the same address while its old connection still
    // looks alive; the old one gives way, and no host holds more than its share. A connection
    // that talked within evictAfter never gives way: its newcomer is refused instead.
    const bool reserved = m_reserved.contains(peer);
    const QHostAddress group = reserved ? peer : addressGroup(peer, m_limits.ipv6Prefix);
    Groups &groups = reserved ? m_reservedByAddress : m_byAddress;
    // A full server makes room at the expense of the address group that holds the most
    // connections (see evictIdlest()).
    const bool room =
        replaceIdlest(groups, group) &&
        (m_connections.size() < m_limits.maxConnections || evictIdlest(group, reserved));
    // Whatever was closed to make room is told before the newcomer is.
    deliverClosed();
    if (!room) {
        refuse(fd, peer, CloseReason::Refused);
        return;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // A reply is whole when it is written; holding it back for the acknowledgement of the
    // previous one (Nagle) would only delay the terminal.
    setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    if (m_limits.sendBuffer > 0)
        setOption(fd, SOL_SOCKET, SO_SNDBUF, m_limits.sendBuffer);
    // A kiosk that lost power or its network never closes: probes find it gone after about
    // two minutes of silence, and replies it never acknowledges give up within the same time.
    const auto idle = static_cast<int>(m_limits.keepAliveIdle.count());
    const auto interval = static_cast<int>(KeepAliveInterval.count());
    setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle);
    setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval);
    setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, KeepAliveProbes);
    setOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, (idle + interval * KeepAliveProbes) * 1000);

    const ConnectionId id = m_nextId++;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = id;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        refuse(fd, peer, CloseReason::Error);
        return;
    }
    Connection c;
    c.fd = fd;
    c.peer = peer;
    c.group = group;
    c.lastHeard = m_clock();
    c.lastTalked = c.lastHeard;
    c.watched = event.events;
    c.reserved = reserved;
    m_connections.emplace(id, std::move(c));
    groups[group].push_back(id);
    if (onOpened)
        onOpened(id, peer);
}

void TerminalServer::refuse(int fd, const QHostAddress &peer, CloseReason reason)
{
    ::close(fd);
    if (onRefused)
        onRefused(peer, reason);
}

QHostAddress TerminalServer::addressGroup(const QHostAddress &peer, int ipv6Prefix)
{
    if (peer.protocol() != QAbstractSocket::IPv6Protocol || ipv6Prefix >= 128)
        return peer;
    Q_IPV6ADDR bytes = peer.toIPv6Address();
    const int prefix = std::max(ipv6Prefix, 0);
    for (int i = 0; i < 16; ++i) {
        const int kept = std::clamp(prefix - 8 * i, 0, 8);
        bytes[i] = static_cast<quint8>(bytes[i] & (0xFF00 >> kept));
    }
    return QHostAddress(bytes);
}

void TerminalServer::setReserved(const QList<QHostAddress> &addresses)
{
    m_reserved.clear();
    for (const QHostAddress &address : addresses)
        m_reserved.insert(plainAddress(address));
}

bool TerminalServer::isReserved(const QHostAddress &peer) const
{
    return m_reserved.contains(plainAddress(peer));
}

// Among the connections of addresses that are not reserved, the group that holds the most gives
// up its connection silent longest, to a newcomer whose own group holds fewer, and only when that
// connection has made no request for evictAfter: a crowd from a few addresses cannot push out a
// kiosk alone on its address however long it stays quiet, connections that never make a request
// cannot lock the kiosks out, and a flood of new connections cannot push out kiosks in use. A
// newcomer from a reserved address takes that connection's place whatever its silence; a
// reserved connection never gives way: a crowd of many addresses, each holding one connection
// that talks now and then, can otherwise neither push out nor lock out the store's own kiosks.
bool TerminalServer::evictIdlest(const QHostAddress &newcomer, bool reserved)
{
    std::size_t most = 0;
    for (const std::vector<ConnectionId> &same : std::as_const(m_byAddress))
        most = std::max(most, same.size());
    if (most == 0)
        return false; // every place is a reserved address's
    const auto own = m_byAddress.constFind(newcomer);
    if (!reserved && (own == m_byAddress.cend() ? 0 : own->size()) >= most)
        return false;
    const auto now = m_clock();
    ConnectionId idlest = 0;
    Clock::time_point since = Clock::time_point::max();
    for (const std::vector<ConnectionId> &same : std::as_const(m_byAddress)) {
        if (same.size() != most)
            continue;
        for (const ConnectionId id : same)
            if (const auto silent = m_connections.at(id).silentSince(now); silent < since) {
                idlest = id;
                since = silent;
            }
    }
    if (!reserved && now - since < m_limits.evictAfter)
        return false;
    closeConnection(idlest, CloseReason::Evicted);
    return true;
}

bool TerminalServer::replaceIdlest(const Groups &groups, const QHostAddress &group)
{
    const auto now = m_clock();
    for (auto same = groups.constFind(group);
         same != groups.cend() && !same->empty() && same->size() >= m_limits.maxPerAddress;
         same = groups.constFind(group)) {
        const auto since = [&](ConnectionId id) { return m_connections.at(id).silentSince(now); };
        const ConnectionId idlest =
            *std::min_element(same->begin(), same->end(),
                              [&](ConnectionId a, ConnectionId b) { return since(a) < since(b); });
        if (now - since(idlest) < m_limits.evictAfter)
            return false;
        closeConnection(idlest, CloseReason::Replaced);
    }
    return true;
}

void TerminalServer::heard(ConnectionId id)
{
    const auto it = m_connections.find(id);
    if (it != m_connections.end())
        it->second.lastTalked = m_clock();
}

void TerminalServer::closeAt(ConnectionId id, std::optional<Clock::time_point> when)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    it->second.deadline = when;
    if (when && !m_idleCheck->isActive())
        m_idleCheck->start();
}

void TerminalServer::closeIdle()
{
    const auto now = m_clock();
    const bool timesOut = m_limits.idleTimeout.count() > 0;
    std::vector<ConnectionId> idle;
    for (const auto &[id, c] : m_connections)
        if ((timesOut && now - c.quietSince(now) >= m_limits.idleTimeout) ||
            (c.deadline && now >= *c.deadline))
            idle.push_back(id);
    for (const ConnectionId id : idle)
        closeConnection(id, CloseReason::Idle);
    deliverClosed();
}

void TerminalServer::notice(const QString &line)
{
    if (onNotice)
        onNotice(line);
}

void TerminalServer::acceptFailed()
{
    // Out of descriptors or memory: the waiting connection would fail again at once, so rest a
    // moment instead of spinning on it, and never stop for good. One line an episode.
    if (m_acceptFailures++ == 0)
        notice(QStringLiteral(
                   "Terminal listener: cannot accept connections (%1); trying again every %2 ms")
                   .arg(errorString(), QString::number(AcceptPause.count())));
    pauseAccepting();
    m_acceptRetry->start();
}

void TerminalServer::acceptAgain()
{
    if (!isListening())
        return; // closed meanwhile
    // Qt's socket engine keeps the first error it met for good, so every later accept that
    // merely finds the queue empty would be reported as that error again, and accepting would
    // rest after every connection. A fresh engine on a copy of the listening descriptor forgets
    // it; the listening socket itself, with the terminals waiting in its queue, stays open. Out
    // of descriptors there is no copy: accepting resumes as it is, fails, and rests again.
    const int copy = ::fcntl(static_cast<int>(socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        resumeAccepting();
        return;
    }
    const QHostAddress address = serverAddress();
    const quint16 port = serverPort();
    close();
    if (setSocketDescriptor(copy))
        return;
    ::close(copy);
    if (!listen(address, port))
        notice(QStringLiteral("Terminal listener: cannot listen on port %1 again (%2)")
                   .arg(QString::number(port), errorString()));
}

void TerminalServer::poll()
{
    std::array<epoll_event, 128> events{};
    const int n = ::epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 0);
    for (int i = 0; i < n; ++i) {
        const ConnectionId id = events[i].data.u64;
        const std::uint32_t what = events[i].events;
        if (!isOpen(id))
            continue; // closed by an earlier event of this round
        if (what & EPOLLOUT) {
            // Watched only while something waits: this write may be the one that ends it.
            flush(id);
            if (isOpen(id) && m_connections.at(id).unsent.empty()) {
                // The owner writes more now, or not: one change of what is watched either way.
                m_connections.at(id).moreToWrite = false;
                if (onDrained)
                    onDrained(id);
                if (isOpen(id))
                    watch(id, m_connections.at(id));
            }
        }
        if (!isOpen(id))
            continue;
        const Connection &c = m_connections.at(id);
        if (c.readingPaused || c.ended) {
            // Reported whatever the mask, and again on every turn until dealt with.
            if (what & (EPOLLHUP | EPOLLERR))
                closeBroken(id);
        } else if (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
            readFrom(id);
        }
    }
    deliverClosed();
}

void TerminalServer::readFrom(ConnectionId id)
{
    const int fd = m_connections.at(id).fd;
    m_readBuffer.resize(m_limits.maxRead);
    std::size_t got = 0;
    bool peerDone = false;
    int error = 0;
    // Everything that has arrived, up to the bound; the rest is reported again next turn.
    while (got < m_limits.maxRead) {
        const ssize_t n = ::read(fd, m_readBuffer.data() + got, m_limits.maxRead - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            // A short read took everything there was: asking again would only hear EAGAIN, a
            // system call per request. What arrives later is reported on the next turn.
            if (got < m_limits.maxRead)
                break;
        } else if (n == 0) {
            peerDone = true;
            break;
        } else if (errno == EINTR) {
            continue;
        } else {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                error = errno;
            break;
        }
    }
    if (got > 0) {
        Connection &c = m_connections.at(id);
        // What a closing connection still sends is dropped and keeps it no longer.
        if (!c.closing) {
            c.lastHeard = m_clock();
            if (onRead)
                onRead(id, std::string_view(m_readBuffer.data(), got));
        }
    }
    if (!isOpen(id))
        return;
    if (error != 0) {
        if (onError)
            onError(id, error);
        closeConnection(id, CloseReason::Error);
    } else if (peerDone && !m_connections.at(id).readingPaused) {
        // Paused while its data was handed over: the end stays readable and is seen on resume,
        // once what came before it has been served.
        Connection &c = m_connections.at(id);
        if (c.closing || !onEnded) {
            closeConnection(id, CloseReason::PeerClosed);
            return;
        }
        // A terminal that shuts its sending side after its requests still waits for their
        // replies, which may come in a later turn: it stays open, unread, until they are out.
        c.ended = true;
        watch(id, c);
        onEnded(id);
    }
}

void TerminalServer::closeBroken(ConnectionId id)
{
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(m_connections.at(id).fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error == 0) {
        closeConnection(id, CloseReason::PeerClosed);
        return;
    }
    if (onError)
        onError(id, error);
    closeConnection(id, CloseReason::Error);
}

void TerminalServer::send(ConnectionId id, std::string_view data)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    it->second.unsent.append(data);
    flush(id);
    const auto still = m_connections.find(id);
    // A terminal that never reads would make its replies pile up here without end.
    if (still != m_connections.end() && still->second.unsent.size() > m_limits.maxPending)
        closeConnection(id, CloseReason::Unread);
}

std::size_t TerminalServer::write(ConnectionId id, std::string_view first, std::string_view second)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return 0;
    Connection &c = it->second;
    if (!c.unsent.empty() || (first.empty() && second.empty())) {
        c.moreToWrite = !first.empty() || !second.empty();
        watch(id, c);
        return 0;
    }
    iovec parts[2] = {{const_cast<char *>(first.data()), first.size()},
                      {const_cast<char *>(second.data()), second.size()}};
    msghdr message{};
    message.msg_iov = first.empty() ? parts + 1 : parts;
    message.msg_iovlen = first.empty() || second.empty() ? 1 : 2;
    ssize_t n = -1;
    do
        n = ::sendmsg(c.fd, &message, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        const int error = errno;
        if (onError)
            onError(id, error);
        closeConnection(id, CloseReason::Error);
        return 0;
    }
    const std::size_t taken = n < 0 ? 0 : static_cast<std::size_t>(n);
    c.moreToWrite = taken < first.size() + second.size();
    watch(id, c);
    return taken;
}

void TerminalServer::awaitWritable(ConnectionId id)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    it->second.moreToWrite = true;
    watch(id, it->second);
}

void TerminalServer::flush(ConnectionId id)
{
    Connection &c = m_connections.at(id);
    std::size_t done = 0;
    while (done < c.unsent.size()) {
        const ssize_t n =
            ::send(c.fd, c.unsent.data() + done, c.unsent.size() - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else {
            const int error = errno;
            if (onError)
                onError(id, error);
            closeConnection(id, CloseReason::Error);
            return;
        }
    }
    // A thousand terminals that each once had replies waiting must not each keep the room.
    if (done == c.unsent.size()) {
        std::string().swap(c.unsent);
        if (c.closing && c.ended) {
            // Both sides are done: everything it sent was read, so the close loses nothing.
            closeConnection(id, CloseReason::PeerClosed);
            return;
        }
        if (c.closing && !c.writeShut) {
            ::shutdown(c.fd, SHUT_WR);
            c.writeShut = true;
        }
    } else if (done > 0) {
        c.unsent.erase(0, done);
        if (c.unsent.capacity() > 2 * c.unsent.size())
            c.unsent.shrink_to_fit();
    }
    watch(id, c);
}

void TerminalServer::pauseReading(ConnectionId id)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end() || it->second.readingPaused)
        return;
    it->second.readingPaused = true;
    watch(id, it->second);
}

void TerminalServer::resumeReading(ConnectionId id)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end() || !it->second.readingPaused)
        return;
    it->second.readingPaused = false;
    // The time it was paused was the server's, not the terminal's silence.
    it->second.lastHeard = m_clock();
    it->second.lastTalked = it->second.lastHeard;
    watch(id, it->second);
}

bool TerminalServer::isReadingPaused(ConnectionId id) const
{
    const auto it = m_connections.find(id);
    return it != m_connections.end() && it->second.readingPaused;
}

void TerminalServer::watch(ConnectionId id, Connection &c)
{
    // Level-triggered: a paused connection must not be watched for its data or its end, or
    // every turn would report them again; an ended one has nothing more to read.
    const std::uint32_t wanted =
        (c.readingPaused || c.ended ? 0u : std::uint32_t{EPOLLIN | EPOLLRDHUP}) |
        (c.unsent.empty() && !c.moreToWrite ? 0u : std::uint32_t{EPOLLOUT});
    if (c.watched == wanted)
        return;
    epoll_event event{};
    event.events = wanted;
    event.data.u64 = id;
    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &event);
    c.watched = wanted;
}

void TerminalServer::closeConnection(ConnectionId id, CloseReason reason)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
    ::close(it->second.fd);
    Groups &groups = it->second.reserved ? m_reservedByAddress : m_byAddress;
    const auto same = groups.find(it->second.group);
    if (same != groups.end()) {
        std::erase(*same, id);
        if (same->empty())
            groups.erase(same);
    }
    m_connections.erase(it);
    m_closed.emplace_back(id, reason);
}

void TerminalServer::deliverClosed()
{
    // A close told here may lead to more (the owner closes another connection meanwhile): those
    // are told in the same call.
    while (!m_closed.empty())
        for (const auto &[id, reason] : std::exchange(m_closed, {}))
            if (onClosed)
                onClosed(id, reason);
}

void TerminalServer::closeWhenSent(ConnectionId id)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end() || it->second.closing)
        return;
    it->second.closing = true;
    it->second.readingPaused = false; // its end must be seen
    flush(id);
}

QHostAddress TerminalServer::localAddress(ConnectionId id) const
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return QHostAddress();
    sockaddr_storage name{};
    socklen_t length = sizeof name;
    if (::getsockname(it->second.fd, reinterpret_cast<sockaddr *>(&name), &length) != 0)
        return QHostAddress();
    return plainAddress(QHostAddress(reinterpret_cast<const sockaddr *>(&name)));
}

void TerminalServer::closeAll()
{
    std::vector<ConnectionId> ids;
    ids.reserve(m_connections.size());
    for (const auto &entry : m_connections)
        ids.push_back(entry.first);
    for (const ConnectionId id : ids) {
        const auto it = m_connections.find(id);
        if (it == m_connections.end())
            continue;
        const Connection &c = it->second;
        if (!c.unsent.empty())
            ::send(c.fd, c.unsent.data(), c.unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        closeConnection(id, CloseReason::Shutdown);
    }
    deliverClosed();
}

} // namespace lumbrio
