// The address a peer counts as, and the allow-list of terminal addresses, on the addresses a
// dual-stack listener reports.
#include "net/terminalfilter.h"

#include <gtest/gtest.h>

namespace lumbrio {
namespace {

TEST(PlainAddress, MappedIPv4CountsAsIPv4)
{
    const struct
    {
        const char *peer;
        const char *counted;
    } cases[] = {
        {"::ffff:192.168.1.20", "192.168.1.20"},
        {"::ffff:127.0.0.1", "127.0.0.1"},
        {"192.168.1.20", "192.168.1.20"},
        {"::1", "::1"},
        {"2001:db8::ffff:c0a8:114", "2001:db8::ffff:c0a8:114"},
        {"fe80::1", "fe80::1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.peer);
        const QHostAddress counted = plainAddress(QHostAddress(QString::fromLatin1(c.peer)));
        EXPECT_EQ(counted, QHostAddress(QString::fromLatin1(c.counted)));
        EXPECT_EQ(counted.protocol(), QHostAddress(QString::fromLatin1(c.counted)).protocol());
    }
}

TEST(TerminalFilter, IPv4EntriesAllowMappedPeers)
{
    const struct
    {
        const char *list;
        const char *peer;
        bool allowed;
    } cases[] = {
        {"", "::ffff:10.1.2.3", true},
        {"10.0.0.0/8", "::ffff:10.1.2.3", true},
        {"10.0.0.0/8", "10.1.2.3", true},
        {"10.0.0.0/8", "::ffff:11.1.2.3", false},
        {"192.168.1.20", "::ffff:192.168.1.20", true},
        {"192.168.1.20", "::ffff:192.168.1.21", false},
        {"fd00::/8", "fd00::7", true},
        {"fd00::/8", "::ffff:10.1.2.3", false},
        {"cocina", "10.1.2.3", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.list) + " <- " + c.peer);
        const TerminalFilter filter = TerminalFilter::parse(QString::fromLatin1(c.list));
        EXPECT_EQ(filter.allows(QHostAddress(QString::fromLatin1(c.peer))), c.allowed);
    }
}

} // namespace
} // namespace lumbrio
