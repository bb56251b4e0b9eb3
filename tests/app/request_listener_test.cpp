// The terminal listener against kiosks that vanish, crowd or go quiet: keepalive on every
// connection, the bound per address, the idle time-out, paused reading and accept failures.
// A TFMain serving a SQLite store over loopback sockets; the listener's own reports (opened,
// closed and why) are recorded beside the server's.
#include "request_harness.h"
#include "tests/app/apptestutil.h"
#include "tests/support/clientsocket.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumbrio {
namespace {

using testing::fillCatalogue;
using testing::readLine;
using testing::ServedStore;
using testing::ServerOptions;
using testing::Terminal;
using testing::waitUntil;

using Id = TerminalServer::ConnectionId;
using Reason = TerminalServer::CloseReason;

const QByteArray Jabon = testing::jabonReply();
const QByteArray Aceite = testing::aceiteReply();

/// What the listener reports, recorded in order; the server's own handlers still run.
class Reports
{
public:
    explicit Reports(TerminalServer &server)
    {
        server.onOpened = [this, next = server.onOpened](Id id, const QHostAddress &peer) {
            opened.emplace_back(id, peer);
            if (next)
                next(id, peer);
        };
        server.onClosed = [this, next = server.onClosed](Id id, Reason reason) {
            closed.emplace(id, reason);
            if (next)
                next(id, reason);
        };
    }

    std::vector<std::pair<Id, QHostAddress>> opened;
    std::map<Id, Reason> closed;
};

class Listener : public ::testing::Test
{
protected:
    void startServer(const QStringList &tcp = {})
    {
        ASSERT_TRUE(m_server.create());
        fillCatalogue(m_server.writer(), false);
        ServerOptions options;
        options.tcp = tcp;
        ASSERT_NO_FATAL_FAILURE(m_server.start(options));
        m_reports = std::make_unique<Reports>(listener());
    }
    TerminalServer &listener() { return *m_server.form().ssSocket; }
    bool waitOpened(std::size_t count)
    {
        return waitUntil([&] { return m_reports->opened.size() >= count; });
    }
    /// A server with two terminals: the one under test, with its id, and another whose
    /// exchanges show that the event loop went round.
    void startWithTwo()
    {
        ASSERT_NO_FATAL_FAILURE(startServer());
        m_terminal = std::make_unique<Terminal>(m_server.port());
        m_other = std::make_unique<Terminal>(m_server.port());
        ASSERT_TRUE(m_terminal->connected() && m_other->connected());
        ASSERT_TRUE(waitOpened(2));
        m_id = m_reports->opened[0].first;
    }

    // Outlives the server, which reports its last closes as it stops.
    std::unique_ptr<Reports> m_reports;
    ServedStore m_server;
    std::unique_ptr<Terminal> m_terminal;
    std::unique_ptr<Terminal> m_other;
    Id m_id = 0;
};

// ---- Keepalive ---------------------------------------------------------------------------------

/// The server's end of a terminal's connection: the descriptor of this process whose peer port
/// is the terminal's own port.
int serverEndOf(const Terminal &terminal)
{
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0)
            continue;
        const in_port_t port = peer.ss_family == AF_INET6
                                   ? reinterpret_cast<const sockaddr_in6 &>(peer).sin6_port
                                   : reinterpret_cast<const sockaddr_in &>(peer).sin_port;
        if (ntohs(port) == terminal.localPort())
            return fd;
    }
    return -1;
}

int tcpOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0) << name;
    return value;
}

struct KeepAliveCase
{
    const char *name;
    const char *line; // under [TCP]
    int idleS;
    int userTimeoutMs; // the idle time and 5 probes 10 s apart
};

void PrintTo(const KeepAliveCase &c, std::ostream *os)
{
    *os << c.name;
}

class KeepAlive : public Listener, public ::testing::WithParamInterface<KeepAliveCase>
{
};

// A kiosk that lost power sends nothing more: the system's probes find it gone, and replies it
// never acknowledges give up, within about two minutes by default.
TEST_P(KeepAlive, EveryAcceptedConnectionProbesItsPeer)
{
    const KeepAliveCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startServer(QStringList{QString::fromUtf8(c.line)}));
    Terminal terminal(m_server.port());
    ASSERT_TRUE(terminal.connected());
    EXPECT_EQ(terminal.exchange("\x02T1|750"), Jabon);

    const int fd = serverEndOf(terminal);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tcpOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(tcpOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idleS);
    EXPECT_EQ(tcpOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(tcpOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 5);
    EXPECT_EQ(tcpOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), c.userTimeoutMs);
    EXPECT_EQ(tcpOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
}

const KeepAliveCase keepAliveCases[] = {
    {"Default", "", 60, 110000},
    {"Configured", "KEEPALIVE=75", 75, 125000},
    {"InvalidKeepsTheDefault", "KEEPALIVE=0", 60, 110000},
};

INSTANTIATE_TEST_SUITE_P(Request, KeepAlive, ::testing::ValuesIn(keepAliveCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Bound per address -------------------------------------------------------------------------

// One connection too many from an address closes that address's longest-idle connection (not
// its oldest) once it has been silent INACTIVIDAD_MINIMA, and the connection that came is
// served; another address is untouched. IPv4 terminals reach the dual-stack listener as mapped
// addresses and count as their IPv4 address.
TEST_F(Listener, CrowdedAddressGivesUpItsIdlestConnection)
{
    ASSERT_NO_FATAL_FAILURE(startServer(QStringList{QStringLiteral("MAX_POR_DIRECCION=2"),
                                                    QStringLiteral("INACTIVIDAD_MINIMA=1")}));
    const QHostAddress two(QStringLiteral("127.0.0.2"));
    const QHostAddress three(QStringLiteral("127.0.0.3"));
    Terminal a1(m_server.port(), two);
    Terminal a2(m_server.port(), two);
    Terminal b1(m_server.port(), three);
    Terminal b2(m_server.port(), three);
    ASSERT_TRUE(a1.connected() && a2.connected() && b1.connected() && b2.connected());
    ASSERT_TRUE(waitOpened(4));
    m_server.advanceClock(std::chrono::milliseconds(1100));
    // a1 speaks after a2 came: a2 is now the idlest of 127.0.0.2, though the younger.
    EXPECT_EQ(a1.exchange("\x02T1|750"), Jabon);

    Terminal a3(m_server.port(), two);
    ASSERT_TRUE(a3.connected());
    EXPECT_TRUE(a2.waitClosed());
    EXPECT_EQ(a2.received(), QByteArray());
    EXPECT_EQ(a3.exchange("\x02T3|751"), Aceite);
    EXPECT_EQ(a1.exchange("\x02T1|751"), Aceite);
    EXPECT_EQ(b1.exchange("\x02T4|750"), Jabon);
    EXPECT_EQ(b2.exchange("\x02T5|750"), Jabon);
    EXPECT_EQ(m_server.form().terminalesAbiertas(), 4);

    ASSERT_EQ(m_reports->opened.size(), 5u);
    std::vector<QHostAddress> peers;
    for (const auto &[id, peer] : m_reports->opened)
        peers.push_back(peer);
    EXPECT_EQ(peers, (std::vector<QHostAddress>{two, two, three, three, two}));
    const Id a2Id = m_reports->opened[1].first;
    EXPECT_EQ(m_reports->closed, (std::map<Id, Reason>{{a2Id, Reason::Replaced}}));
    EXPECT_EQ(listener().peerAddress(m_reports->opened[0].first), two);
    EXPECT_TRUE(listener().peerAddress(a2Id).isNull());
}

// IPv6 peers count by their address, or by the first PREFIJO_IPV6 bits of it: a host on the
// store's network counts apart from its neighbours unless the prefix groups them.
TEST(AddressGroup, IPv4AsItIsAndIPv6ByItsAddressOrPrefix)
{
    const struct
    {
        const char *peer;
        int prefix;
        const char *group;
    } cases[] = {
        {"192.168.1.10", 128, "192.168.1.10"},
        {"192.168.1.10", 48, "192.168.1.10"},
        {"::1", 128, "::1"},
        {"::1", 64, "::"},
        {"fd00::99", 128, "fd00::99"},
        {"fd00::1:2", 128, "fd00::1:2"},
        {"fd00::99", 64, "fd00::"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 128, "2001:db8:1:2:aaaa:bbbb:cccc:dddd"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 64, "2001:db8:1:2::"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 56, "2001:db8:1::"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 61, "2001:db8:1::"},
        {"2001:db8:1:ffff::1", 61, "2001:db8:1:fff8::"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 48, "2001:db8:1::"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 127, "2001:db8:1:2:aaaa:bbbb:cccc:dddc"},
        {"fe80::1:2:3:4", 64, "fe80::"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.peer) + "/" + std::to_string(c.prefix));
        EXPECT_EQ(TerminalServer::addressGroup(QHostAddress(QString::fromLatin1(c.peer)), c.prefix),
                  QHostAddress(QString::fromLatin1(c.group)));
    }
}

struct Ipv6BoundCase
{
    const char *name;
    const char *prefix; // a line under [TCP], or none
    int ipv6Prefix;     // in force
};

void PrintTo(const Ipv6BoundCase &c, std::ostream *os)
{
    *os << c.name;
}

class Ipv6Bound : public Listener, public ::testing::WithParamInterface<Ipv6BoundCase>
{
};

// One connection too many from an IPv6 address replaces only a connection of it that has been
// silent INACTIVIDAD_MINIMA: while both talked recently the newcomer is refused and they are
// served on; once one has been silent long enough, it gives way.
TEST_P(Ipv6Bound, OneTooManyReplacesOnlyASilentConnection)
{
    const Ipv6BoundCase &c = GetParam();
    QStringList tcp{QStringLiteral("MAX_POR_DIRECCION=2"), QStringLiteral("INACTIVIDAD_MINIMA=60")};
    if (*c.prefix != '\0')
        tcp << QString::fromLatin1(c.prefix);
    ASSERT_NO_FATAL_FAILURE(startServer(tcp));
    EXPECT_EQ(listener().limits().ipv6Prefix, c.ipv6Prefix);
    Terminal a1(m_server.port(), QHostAddress::LocalHostIPv6);
    if (!a1.connected())
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    Terminal a2(m_server.port(), QHostAddress::LocalHostIPv6);
    ASSERT_TRUE(a2.connected());
    ASSERT_TRUE(waitOpened(2));
    EXPECT_EQ(a1.exchange("\x02T1|751"), Aceite);
    EXPECT_EQ(a2.exchange("\x02T2|750"), Jabon);

    Terminal refused(m_server.port(), QHostAddress::LocalHostIPv6);
    EXPECT_TRUE(refused.waitClosed());
    EXPECT_EQ(a1.exchange("\x02T1|750"), Jabon);
    EXPECT_EQ(a2.exchange("\x02T2|751"), Aceite);
    EXPECT_TRUE(m_reports->closed.empty());

    m_server.advanceClock(std::chrono::seconds(61));
    EXPECT_EQ(a2.exchange("\x02T2|750"), Jabon);
    Terminal a3(m_server.port(), QHostAddress::LocalHostIPv6);
    ASSERT_TRUE(a3.connected());
    EXPECT_TRUE(a1.waitClosed());
    EXPECT_EQ(a3.exchange("\x02T3|751"), Aceite);
    EXPECT_EQ(a2.exchange("\x02T2|751"), Aceite);
    EXPECT_EQ(m_reports->closed,
              (std::map<Id, Reason>{{m_reports->opened[0].first, Reason::Replaced}}));
}

const Ipv6BoundCase ipv6BoundCases[] = {
    {"PerAddressByDefault", "", 128},
    {"GroupedByAPrefix", "PREFIJO_IPV6=64", 64},
};

INSTANTIATE_TEST_SUITE_P(Request, Ipv6Bound, ::testing::ValuesIn(ipv6BoundCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- A full server ---------------------------------------------------------------------------

// With MAX_CONEXIONES open, a newcomer from a new address closes the connection silent longest
// once that one has been silent INACTIVIDAD_MINIMA; while every connection talked within it,
// the newcomer is refused, so that a flood of connections cannot push out kiosks in use.
struct EvictionCase
{
    const char *name;
    const char *minima;
    bool evicts;
};

class Eviction : public Listener, public ::testing::WithParamInterface<EvictionCase>
{
};

TEST_P(Eviction, ANewcomerTakesThePlaceOfTheLongestSilentConnection)
{
    const EvictionCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startServer(
        QStringList{QStringLiteral("MAX_CONEXIONES=8"), QString::fromLatin1(c.minima)}));
    std::vector<std::unique_ptr<Terminal>> terminals;
    for (int i = 0; i < 8; ++i) {
        terminals.push_back(std::make_unique<Terminal>(
            m_server.port(), QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i))));
        ASSERT_TRUE(terminals.back()->connected());
    }
    ASSERT_TRUE(waitOpened(8));
    m_server.advanceClock(std::chrono::milliseconds(1100));
    // All but the first talk: the first is the longest silent.
    for (int i = 1; i < 8; ++i)
        EXPECT_EQ(terminals[i]->exchange("\x02T|750"), Jabon);

    Terminal newcomer(m_server.port(), QHostAddress(QStringLiteral("127.0.0.20")));
    ASSERT_TRUE(newcomer.connected());
    if (c.evicts) {
        EXPECT_EQ(newcomer.exchange("\x02N|751"), Aceite);
        EXPECT_TRUE(terminals[0]->waitClosed());
        EXPECT_EQ(m_reports->closed,
                  (std::map<Id, Reason>{{m_reports->opened[0].first, Reason::Evicted}}));
    } else {
        newcomer.send("\x02N|751");
        EXPECT_TRUE(newcomer.waitClosed());
        EXPECT_EQ(newcomer.received(), QByteArray());
        EXPECT_TRUE(m_reports->closed.empty());
        EXPECT_EQ(terminals[0]->exchange("\x02T|750"), Jabon);
    }
    EXPECT_EQ(m_server.form().terminalesAbiertas(), 8);
}

const EvictionCase evictionCases[] = {
    {"SilentLongEnoughGivesWay", "INACTIVIDAD_MINIMA=1", true},
    {"AllTalkedRecentlyRefusesTheNewcomer", "INACTIVIDAD_MINIMA=60", false},
};

INSTANTIATE_TEST_SUITE_P(Request, Eviction, ::testing::ValuesIn(evictionCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Room for newcomers by address group -------------------------------------------------------

struct RoomCase
{
    const char *name;
    bool web;          // the web port, else the terminals' port
    QByteArray talk;   // a complete request
    QByteArray answer; // how its response begins
    QByteArray noise;  // bytes that make no request
};

void PrintTo(const RoomCase &c, std::ostream *os)
{
    *os << c.name;
}

class RoomByGroup : public Listener, public ::testing::WithParamInterface<RoomCase>
{
};

// On a full port a newcomer takes the place of the connection silent longest of the address
// group that holds the most connections, and only when its own group holds fewer; only a
// complete request counts as talking. A crowd from 127.0.0.2 that sends bytes making no request
// cannot push out a kiosk that is alone on its address and quiet for longer than
// INACTIVIDAD_MINIMA, nor the single connection of another address, silent even longer.
TEST_P(RoomByGroup, ANewcomerTakesThePlaceOfTheIdlestOfTheLargestGroup)
{
    const RoomCase &c = GetParam();
    ASSERT_TRUE(m_server.create());
    fillCatalogue(m_server.writer(), false);
    ServerOptions options;
    options.tcp =
        QStringList{QStringLiteral("MAX_CONEXIONES=6"), QStringLiteral("MAX_POR_DIRECCION=5"),
                    QStringLiteral("INACTIVIDAD_MINIMA=3")};
    const quint16 webPort = testing::freePort();
    if (c.web)
        options.web = QStringList{QStringLiteral("PUERTO=%1").arg(webPort)};
    ASSERT_NO_FATAL_FAILURE(m_server.start(options));
    TerminalServer *listens = c.web ? m_server.form().listenerWeb() : &listener();
    ASSERT_NE(listens, nullptr);
    m_reports = std::make_unique<Reports>(*listens);
    const quint16 port = c.web ? webPort : m_server.port();
    const auto from = [](int last) { return QHostAddress(QStringLiteral("127.0.0.%1").arg(last)); };
    const auto asked = [&](Terminal &t) {
        const qsizetype before = t.received().size();
        t.send(c.talk);
        return waitUntil([&] { return t.received().mid(before).startsWith(c.answer); });
    };

    Terminal kiosk(port, from(9));
    ASSERT_TRUE(kiosk.connected());
    EXPECT_TRUE(asked(kiosk));
    Terminal alone(port, from(3)); // connected, never asks
    ASSERT_TRUE(alone.connected());
    std::vector<std::unique_ptr<Terminal>> crowd;
    for (int i = 0; i < 4; ++i) {
        crowd.push_back(std::make_unique<Terminal>(port, from(2)));
        ASSERT_TRUE(crowd.back()->connected());
    }
    ASSERT_TRUE(waitOpened(6));
    m_server.advanceClock(std::chrono::seconds(4));
    for (const auto &t : crowd)
        t->send(c.noise);

    // Its own group holds the most: refused, whatever the crowd's silence.
    Terminal more(port, from(2));
    EXPECT_TRUE(more.waitClosed());
    EXPECT_TRUE(m_reports->closed.empty());

    // A newcomer from elsewhere: the crowd gives up one of its connections.
    Terminal newcomer(port, from(4));
    ASSERT_TRUE(newcomer.connected());
    EXPECT_TRUE(asked(newcomer));
    ASSERT_EQ(m_reports->closed.size(), 1u);
    const auto [evicted, reason] = *m_reports->closed.begin();
    EXPECT_EQ(reason, Reason::Evicted);
    const Id crowdIds[] = {m_reports->opened[2].first, m_reports->opened[3].first,
                           m_reports->opened[4].first, m_reports->opened[5].first};
    EXPECT_NE(std::find(std::begin(crowdIds), std::end(crowdIds), evicted), std::end(crowdIds));
    EXPECT_EQ(m_reports->opened[2].second, from(2));

    EXPECT_TRUE(kiosk.connected());
    EXPECT_TRUE(alone.connected());
    EXPECT_TRUE(asked(kiosk));
}

const RoomCase roomCases[] = {
    {"TerminalPortNulBytes", false, "\x02K|750",
     "\x02"
     "750|",
     QByteArray(4, '\0')},
    {"WebPortBlankLines", true, "GET /api/precio?codigo=750 HTTP/1.1\r\nHost: x\r\n\r\n",
     "HTTP/1.1 200 ", "\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Request, RoomByGroup, ::testing::ValuesIn(roomCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Reserved places: the store's kiosks, its monitor -------------------------------------------

struct ReservedCase
{
    const char *name;
    enum
    {
        Terminals,
        Web,
        Status,
    } port;
    const char *reserved; // the kiosk's or monitor's address
    QByteArray talk;      // a complete request
    QByteArray answer;    // how its response begins
};

void PrintTo(const ReservedCase &c, std::ostream *os)
{
    *os << c.name;
}

class Reserved : public Listener, public ::testing::WithParamInterface<ReservedCase>
{
};

// A kiosk named in [KIOSCOS] (on the status port, a monitor of [ESTADO] MONITORES) is never
// pushed out by other addresses, however long it stays silent, and takes the place of one of
// theirs whenever it comes to a full port, however recently they talked; the others keep their
// rules among themselves: a newcomer of theirs is refused while every one of them talked within
// INACTIVIDAD_MINIMA. Without the reservation the silent kiosk was pushed out by a crowd of one
// connection per address, and a crowd that asks now and then held every place against it.
TEST_P(Reserved, ANamedAddressKeepsItsPlaceAndTakesOneOnAFullPort)
{
    const ReservedCase &c = GetParam();
    const QHostAddress kioskAddress(QString::fromLatin1(c.reserved));
    ASSERT_TRUE(m_server.create());
    fillCatalogue(m_server.writer(), false);
    ServerOptions options;
    const quint16 otherPort = testing::freePort();
    if (c.port == ReservedCase::Status) {
        options.estado =
            QStringList{QStringLiteral("PUERTO=%1").arg(otherPort),
                        QStringLiteral("MONITORES=10.9.9.9, %1").arg(QLatin1String(c.reserved))};
    } else {
        options.tcp = QStringList{QStringLiteral("MAX_CONEXIONES=6")};
        options.kioscos = QStringList{QStringLiteral("Entrada=%1").arg(QLatin1String(c.reserved))};
        if (c.port == ReservedCase::Web)
            options.web = QStringList{QStringLiteral("PUERTO=%1").arg(otherPort)};
    }
    ASSERT_NO_FATAL_FAILURE(m_server.start(options));
    TerminalServer *listens = c.port == ReservedCase::Terminals ? &listener()
                              : c.port == ReservedCase::Web     ? m_server.form().listenerWeb()
                                                                : m_server.form().listenerEstado();
    ASSERT_NE(listens, nullptr);
    m_reports = std::make_unique<Reports>(*listens);
    const quint16 port = c.port == ReservedCase::Terminals ? m_server.port() : otherPort;
    const auto asked = [&](Terminal &t) {
        const qsizetype before = t.received().size();
        t.send(c.talk);
        return waitUntil([&] { return t.received().mid(before).startsWith(c.answer); });
    };
    // The status port holds 64, 16 from one address; the others here 6.
    const int places = c.port == ReservedCase::Status ? 64 : 6;
    const int perAddress = c.port == ReservedCase::Status ? 16 : 1;
    int nextAddress = 2;
    std::vector<std::unique_ptr<Terminal>> crowd;
    const auto join = [&] {
        const int address = nextAddress + static_cast<int>(crowd.size()) / perAddress;
        crowd.push_back(std::make_unique<Terminal>(
            port, QHostAddress(QStringLiteral("127.0.0.%1").arg(address))));
        return crowd.back()->connected();
    };
    // Every member the server did not close talks; those it closed are seen closed first.
    const auto crowdTalks = [&](int members) {
        const auto open = [&] {
            return std::count_if(crowd.begin(), crowd.end(),
                                 [](const auto &t) { return t->connected(); });
        };
        if (!waitUntil([&] { return open() == members; }))
            return false;
        for (const auto &t : crowd)
            if (t->connected() && !asked(*t))
                return false;
        return true;
    };

    auto kiosk = std::make_unique<Terminal>(port, kioskAddress);
    if (!kiosk->connected() && kioskAddress.protocol() == QAbstractSocket::IPv6Protocol)
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    ASSERT_TRUE(kiosk->connected());
    EXPECT_TRUE(asked(*kiosk));
    for (int i = 1; i < places; ++i)
        ASSERT_TRUE(join());
    ASSERT_TRUE(waitOpened(static_cast<std::size_t>(places)));
    // The kiosk falls silent for longer than INACTIVIDAD_MINIMA; the crowd talks.
    m_server.advanceClock(std::chrono::seconds(61));
    ASSERT_TRUE(crowdTalks(places - 1));

    // A newcomer of the crowd's kind: the kiosk does not give way, the crowd talked.
    Terminal stranger(port, QHostAddress(QStringLiteral("127.0.0.99")));
    EXPECT_TRUE(stranger.waitClosed());
    EXPECT_TRUE(m_reports->closed.empty());
    EXPECT_TRUE(asked(*kiosk));

    // The kiosk loses its connection and a stranger takes the place; the kiosk comes back three
    // times to a full port, beside a crowd that talked a moment ago, and gets in each time.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::size_t closedBefore = m_reports->closed.size();
        kiosk.reset();
        ASSERT_TRUE(waitUntil([&] { return m_reports->closed.size() == closedBefore + 1; }));
        ASSERT_TRUE(join());
        ASSERT_TRUE(waitUntil([&] { return listens->connectionCount() == std::size_t(places); }));
        ASSERT_TRUE(crowdTalks(places));
        kiosk = std::make_unique<Terminal>(port, kioskAddress);
        ASSERT_TRUE(kiosk->connected());
        EXPECT_TRUE(asked(*kiosk));
        ASSERT_TRUE(waitUntil([&] { return m_reports->closed.size() == closedBefore + 2; }));
        const auto evicted =
            std::count_if(m_reports->closed.begin(), m_reports->closed.end(),
                          [](const auto &e) { return e.second == Reason::Evicted; });
        EXPECT_EQ(evicted, round + 1);
        EXPECT_EQ(listens->connectionCount(), std::size_t(places));
    }
}

const ReservedCase reservedCases[] = {
    {"TerminalPort", ReservedCase::Terminals, "127.0.0.50", "\x02K|750",
     "\x02"
     "750|"},
    {"TerminalPortIpv6", ReservedCase::Terminals, "::1", "\x02K|750",
     "\x02"
     "750|"},
    {"WebPort", ReservedCase::Web, "127.0.0.50",
     "GET /api/precio?codigo=750 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 "},
    {"StatusPortMonitor", ReservedCase::Status, "127.0.0.50",
     "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200 "},
};

INSTANTIATE_TEST_SUITE_P(Request, Reserved, ::testing::ValuesIn(reservedCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Idle time-out and paused reading ----------------------------------------------------------

// With INACTIVIDAD a terminal that sends nothing is closed, one that keeps asking is not, and
// neither is one whose reading the server paused: that silence is the server's.
TEST_F(Listener, SilentTerminalIsClosedButNotATalkingOrPausedOne)
{
    ASSERT_NO_FATAL_FAILURE(startServer(QStringList{QStringLiteral("INACTIVIDAD=1")}));
    Terminal paused(m_server.port());
    Terminal talker(m_server.port());
    ASSERT_TRUE(paused.connected() && talker.connected());
    ASSERT_TRUE(waitOpened(2));
    const Id pausedId = m_reports->opened[0].first;
    listener().pauseReading(pausedId);
    paused.send("\x02T1|750");

    // Accepted after the paused one: silent for less time than it.
    Terminal silent(m_server.port());
    ASSERT_TRUE(silent.connected());
    ASSERT_TRUE(waitOpened(3));
    for (int round = 0; silent.connected() && round < 300; ++round) {
        ASSERT_EQ(talker.exchange("\x02T2|751"), Aceite) << "round " << round;
        waitUntil([&] { return !silent.connected(); }, 50);
    }
    EXPECT_FALSE(silent.connected());
    EXPECT_EQ(m_reports->closed,
              (std::map<Id, Reason>{{m_reports->opened[2].first, Reason::Idle}}));
    EXPECT_TRUE(talker.connected());
    EXPECT_TRUE(paused.connected());
    EXPECT_EQ(paused.received(), QByteArray());

    listener().resumeReading(pausedId);
    EXPECT_TRUE(paused.waitForReplies(1));
    EXPECT_EQ(paused.received(), Jabon);
}

// While paused nothing is read from a connection, yet replies to it are written; on resume what
// it sent meanwhile is read and answered.
TEST_F(Listener, PausedConnectionIsNotReadButIsWritten)
{
    ASSERT_NO_FATAL_FAILURE(startWithTwo());
    Terminal &terminal = *m_terminal;
    const Id id = m_id;

    listener().pauseReading(id);
    EXPECT_TRUE(listener().isReadingPaused(id));
    terminal.send("\x02T1|750");
    // Sent after it, answered: the loop went round and left the paused data where it was.
    EXPECT_EQ(m_other->exchange("\x02T2|751"), Aceite);
    EXPECT_FALSE(m_server.lines().contains(readLine("\x02T1|750")));

    listener().send(id, Aceite.toStdString());
    EXPECT_TRUE(terminal.waitForReplies(1));
    EXPECT_EQ(terminal.received(), Aceite);

    listener().resumeReading(id);
    EXPECT_FALSE(listener().isReadingPaused(id));
    EXPECT_TRUE(terminal.waitForReplies(2));
    EXPECT_EQ(terminal.received(), Aceite + Jabon);
    EXPECT_TRUE(m_server.lines().contains(readLine("\x02T1|750")));
}

// Replies the system cannot take at once wait on the server; once written out they leave no
// buffer behind, so a thousand terminals that each once had a backlog do not each keep its room.
TEST_F(Listener, WrittenBacklogLeavesNoBuffer)
{
    ASSERT_NO_FATAL_FAILURE(startServer(QStringList{QStringLiteral("MAX_PENDIENTE=33554432")}));
    Terminal terminal(m_server.port());
    ASSERT_TRUE(terminal.connected());
    ASSERT_TRUE(waitOpened(1));
    const Id id = m_reports->opened[0].first;

    // 8 MB, more than the system holds for one connection.
    const QByteArray replies = Aceite.repeated(8 * 1024 * 1024 / Aceite.size());
    listener().send(id, replies.toStdString());
    EXPECT_GT(listener().bufferedBytes(), 0u);
    EXPECT_TRUE(waitUntil([&] { return terminal.received().size() == replies.size(); }));
    EXPECT_TRUE(terminal.received() == replies);
    EXPECT_EQ(listener().bufferedBytes(), 0u);
    EXPECT_EQ(terminal.exchange("\x02T1|750"), Jabon);
    EXPECT_EQ(listener().bufferedBytes(), 0u);
}

struct EndCase
{
    const char *name;
    bool reset;    // else an orderly close after a request
    Reason reason; // as the listener reports it
    bool seenWhilePaused;
};

void PrintTo(const EndCase &c, std::ostream *os)
{
    *os << c.name;
}

class PausedEnd : public Listener, public ::testing::WithParamInterface<EndCase>
{
};

// A reset leaves nothing to serve and is noticed at once; an orderly close waits behind the
// data sent before it, which is read and answered on resume, and is noticed then.
TEST_P(PausedEnd, IsNoticedWhenItMatters)
{
    const EndCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startWithTwo());
    Terminal &terminal = *m_terminal;
    const Id id = m_id;
    listener().pauseReading(id);

    terminal.send("\x02T1|750");
    if (c.reset)
        terminal.reset();
    else
        terminal.close();
    EXPECT_EQ(m_other->exchange("\x02T2|751"), Aceite); // the loop went round
    if (c.seenWhilePaused) {
        EXPECT_TRUE(waitUntil([&] { return !listener().isOpen(id); }));
    } else {
        EXPECT_TRUE(listener().isOpen(id));
        listener().resumeReading(id);
        EXPECT_TRUE(waitUntil([&] { return !listener().isOpen(id); }));
        EXPECT_TRUE(m_server.lines().contains(readLine("\x02T1|750")));
    }
    EXPECT_EQ(m_reports->closed, (std::map<Id, Reason>{{id, c.reason}}));
    EXPECT_EQ(m_other->exchange("\x02T2|750"), Jabon);
}

const EndCase endCases[] = {
    {"ResetIsSeenWhilePaused", true, Reason::Error, true},
    {"OrderlyCloseIsSeenOnResumeAfterTheData", false, Reason::PeerClosed, false},
};

INSTANTIATE_TEST_SUITE_P(Request, PausedEnd, ::testing::ValuesIn(endCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Half-closed terminals --------------------------------------------------------------------

struct HalfCloseCase
{
    const char *name;
    bool commit;        // the writer lets go of the lock in time; else ESPERA runs out
    QByteArray replies; // what the half-closed terminal gets before the close
    std::uint64_t descartadas;
};

void PrintTo(const HalfCloseCase &c, std::ostream *os)
{
    *os << c.name;
}

class HalfClose : public Listener, public ::testing::WithParamInterface<HalfCloseCase>
{
};

// A terminal that shuts its sending side right after its requests still gets their replies
// though the store gives them only in a later turn (a writer holds the store file's lock), and
// is closed once they are written, or once the requests are dropped. A terminal that ends
// owing nothing is closed at once.
TEST_P(HalfClose, TerminalGetsTheRepliesItIsOwedBeforeTheClose)
{
    const HalfCloseCase &c = GetParam();
    ASSERT_TRUE(m_server.create());
    fillCatalogue(m_server.writer(), false);
    const QueryResult mode =
        m_server.writer().query(QStringLiteral("PRAGMA journal_mode = DELETE"));
    ASSERT_EQ(mode.rows.front().front().toString(), QStringLiteral("delete"));
    ServerOptions options;
    options.srvDrel = QStringList{QStringLiteral("ESPERA=1500")};
    ASSERT_NO_FATAL_FAILURE(m_server.start(options));
    m_reports = std::make_unique<Reports>(listener());

    Terminal held(m_server.port());
    Terminal answered(m_server.port());
    ASSERT_TRUE(held.connected() && answered.connected());
    ASSERT_TRUE(waitOpened(2));
    const Id heldId = m_reports->opened[0].first;
    const Id answeredId = m_reports->opened[1].first;
    EXPECT_EQ(answered.exchange("\x02T2|751"), Aceite);

    m_server.writer().exec(QStringLiteral("BEGIN EXCLUSIVE"));
    held.send("\x02T1|750\x02T1|751");
    held.halfClose();
    answered.halfClose();
    EXPECT_TRUE(answered.waitClosed());
    EXPECT_EQ(answered.received(), Aceite);
    // The loop went round with the requests still held.
    Terminal other(m_server.port());
    ASSERT_TRUE(other.connected());
    EXPECT_EQ(other.exchange("\x02T3|"), testing::notFoundReply());
    EXPECT_TRUE(listener().isOpen(heldId));
    EXPECT_EQ(held.received(), QByteArray());

    if (c.commit)
        m_server.writer().exec(QStringLiteral("COMMIT"));
    EXPECT_TRUE(held.waitClosed());
    EXPECT_EQ(held.received(), c.replies);
    EXPECT_EQ(m_server.form().solicitudesDescartadas(), c.descartadas);
    EXPECT_EQ(m_reports->closed, (std::map<Id, Reason>{{heldId, Reason::PeerClosed},
                                                       {answeredId, Reason::PeerClosed}}));
    if (!c.commit)
        m_server.writer().exec(QStringLiteral("COMMIT"));
}

const HalfCloseCase halfCloseCases[] = {
    {"AnsweredInALaterTurn", true, Jabon + Aceite, 0},
    {"DroppedWhenEsperaRunsOut", false, QByteArray(), 2},
};

INSTANTIATE_TEST_SUITE_P(Request, HalfClose, ::testing::ValuesIn(halfCloseCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Accept failures ---------------------------------------------------------------------------

// Out of descriptors, accepting fails: the listener rests and tries again, says so once for the
// whole episode in the operational log, and takes the waiting terminal as soon as the system
// allows, which the log says too.
TEST_F(Listener, AcceptFailureRestsAndResumes)
{
    ASSERT_NO_FATAL_FAILURE(startServer());
    int failures = 0;
    QObject::connect(&listener(), &QTcpServer::acceptError, [&failures] { ++failures; });

    // New descriptors take the lowest free numbers: leave exactly one under the limit, for the
    // terminal's own socket; the server's end of it then has none.
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    ASSERT_GT(next, lowest);
    ::close(lowest);
    ::close(next);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(next);
    const qsizetype logged = m_server.logLines().size();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    testing::ClientSocket waiting(m_server.port());
    const bool connected = waiting.connected();
    QElapsedTimer failing;
    failing.start();
    const bool retried = connected && waitUntil([&] { return failures >= 4; });
    const qint64 elapsedMs = failing.elapsed();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    const bool accepted =
        connected && waitUntil([&] { return m_server.form().terminalesAbiertas() == 1; });
    const QStringList lines = m_server.logLines().mid(logged);

    ASSERT_TRUE(connected) << "terminal socket " << waiting.fd();
    EXPECT_TRUE(retried) << failures << " failed attempts";
    // Each attempt after the first follows a rest: no spinning on the waiting connection.
    EXPECT_LE(failures, elapsedMs / 50 + 2) << "in " << elapsedMs << " ms";
    ASSERT_EQ(lines.size(), 2) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(
        lines.front().startsWith(QStringLiteral("Terminal listener: cannot accept connections (")))
        << lines.front().toStdString();
    EXPECT_TRUE(lines.front().endsWith(QStringLiteral("); trying again every 100 ms")))
        << lines.front().toStdString();
    EXPECT_EQ(lines.back(), QStringLiteral("Terminal listener: accepting again after %1 failed "
                                           "attempts")
                                .arg(failures));
    EXPECT_TRUE(accepted);
    const int failed = failures;

    EXPECT_TRUE(waiting.write("\x02T1|750"));
    EXPECT_TRUE(m_server.waitForLine(readLine("\x02T1|750")));
    waiting.close();
    Terminal later(m_server.port());
    ASSERT_TRUE(later.connected());
    EXPECT_EQ(later.exchange("\x02T2|751"), Aceite);
    EXPECT_EQ(failures, failed) << "accepting failed again after the episode";
}

} // namespace
} // namespace lumbrio
