// Which kiosk is down and since when, on a clock the test moves: terminal connections, web
// requests, the absence, the lines of the log, the unnamed addresses and the counts of the day.
#include "web/kiosks.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace lumbrio {
namespace {

using namespace std::chrono_literals;
using Clock = Kiosks::Clock;

KioskAddress address(const char *text)
{
    const std::optional<KioskAddress> a = KioskAddress::parse(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(KioskAddress{});
}

/// Kiosks with Entrada at 192.168.1.21 and Cajas at fd00::30, AUSENCIA 10, started at t0; the
/// log lines it writes are kept.
class KioskClock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kiosks.onChange = [this](const std::string &line) { lines.push_back(line); };
        kiosks.configure({{"Entrada", address("192.168.1.21")}, {"Cajas", address("fd00::30")}}, 10,
                         t0);
    }
    /// The checks of the loop every 15 s from from to to, both included.
    void checkEvery15s(Clock::time_point from, Clock::time_point to)
    {
        for (Clock::time_point t = from; t <= to; t += 15s)
            kiosks.check(t);
    }
    const Kiosks::Kiosk &kiosk(const char *addr) const
    {
        const Kiosks::Slot slot = kiosks.find(address(addr));
        EXPECT_NE(slot, Kiosks::NoSlot) << addr;
        for (const Kiosks::Kiosk *k : kiosks.listed())
            if (k->address == address(addr))
                return *k;
        static const Kiosks::Kiosk none;
        ADD_FAILURE() << addr << " is not listed";
        return none;
    }

    const Clock::time_point t0 = Clock::time_point(std::chrono::seconds(1'800'000'000));
    Kiosks kiosks;
    std::vector<std::string> lines;
};

TEST_F(KioskClock, ConnectedClosedUnseenForTheAbsenceAndBack)
{
    const KioskAddress entrada = address("192.168.1.21");
    const Kiosks::Slot slot = kiosks.opened(entrada, t0 + 1min);
    EXPECT_EQ(kiosk("192.168.1.21").kind, Kiosks::Kind::Terminal);
    // Connected for an hour: seen all along, whatever the checks find.
    checkEvery15s(t0 + 1min, t0 + 61min);
    EXPECT_FALSE(kiosk("192.168.1.21").down);
    EXPECT_EQ(Kiosks::seenAt(kiosk("192.168.1.21"), t0 + 61min), t0 + 61min);

    kiosks.closed(slot, t0 + 62min);
    // Closed: seen until then; down once 10 minutes have passed, and not before.
    checkEvery15s(t0 + 62min, t0 + 71min + 45s);
    EXPECT_FALSE(kiosk("192.168.1.21").down);
    EXPECT_EQ(Kiosks::seenAt(kiosk("192.168.1.21"), t0 + 70min), t0 + 62min);
    kiosks.check(t0 + 72min);
    EXPECT_TRUE(kiosk("192.168.1.21").down);
    EXPECT_EQ(kiosk("192.168.1.21").downSince, t0 + 72min);
    // Down for half an hour: the checks write nothing more.
    checkEvery15s(t0 + 72min, t0 + 104min);

    kiosks.opened(entrada, t0 + 104min);
    EXPECT_FALSE(kiosk("192.168.1.21").down);
    checkEvery15s(t0 + 104min, t0 + 200min);
    // Cajas never came: down 10 minutes after the start, once.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "kiosk Cajas (fd00::30) unseen for 10 min",
                         "kiosk Entrada (192.168.1.21) unseen for 10 min",
                         "kiosk Entrada (192.168.1.21) back after 42 min",
                     }));
}

TEST_F(KioskClock, TwoConnectionsFromOneAddressKeepItSeenUntilTheLastCloses)
{
    const KioskAddress entrada = address("192.168.1.21");
    const Kiosks::Slot first = kiosks.opened(entrada, t0);
    const Kiosks::Slot second = kiosks.opened(entrada, t0 + 1min);
    EXPECT_EQ(first, second);
    EXPECT_EQ(kiosk("192.168.1.21").connections, 2u);
    kiosks.closed(first, t0 + 2min);
    checkEvery15s(t0 + 2min, t0 + 60min);
    EXPECT_FALSE(kiosk("192.168.1.21").down);
    EXPECT_EQ(kiosk("192.168.1.21").connections, 1u);
    kiosks.closed(second, t0 + 60min);
    // A close told twice (or of a connection the kiosk never had) takes nothing more away.
    kiosks.closed(second, t0 + 61min);
    checkEvery15s(t0 + 60min, t0 + 69min + 45s);
    EXPECT_FALSE(kiosk("192.168.1.21").down);
    kiosks.check(t0 + 70min);
    EXPECT_TRUE(kiosk("192.168.1.21").down);
    const std::vector<std::string> entrada_lines(lines.begin() + 1, lines.end());
    EXPECT_EQ(entrada_lines,
              std::vector<std::string>{"kiosk Entrada (192.168.1.21) unseen for 10 min"});
}

TEST_F(KioskClock, AtTheStartEveryNamedKioskIsUnseenAndOneThatNeverComesIsDownOnce)
{
    EXPECT_EQ(kiosks.listed().size(), 2u);
    for (const Kiosks::Kiosk *k : kiosks.listed()) {
        EXPECT_FALSE(k->down);
        EXPECT_FALSE(k->everSeen);
        EXPECT_EQ(k->kind, Kiosks::Kind::Unknown);
        EXPECT_FALSE(Kiosks::seenAt(*k, t0 + 1min));
    }
    // Entrada comes 9 minutes after the start and stays; Cajas never does.
    checkEvery15s(t0, t0 + 9min);
    EXPECT_TRUE(lines.empty());
    kiosks.opened(address("192.168.1.21"), t0 + 9min);
    checkEvery15s(t0 + 9min, t0 + 24 * 60min);
    EXPECT_EQ(lines, std::vector<std::string>{"kiosk Cajas (fd00::30) unseen for 10 min"});
    EXPECT_TRUE(kiosk("fd00::30").down);
    EXPECT_EQ(kiosk("fd00::30").downSince, t0 + 10min);
    EXPECT_FALSE(kiosk("192.168.1.21").down);
    // Down ones first, then the named ones in Conf.ini's order.
    const std::vector<const Kiosks::Kiosk *> listed = kiosks.listed();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]->name, "Cajas");
    EXPECT_EQ(listed[1]->name, "Entrada");
}

// A check that comes late (a busy machine, a suspended one) says how long the kiosk was unseen.
TEST_F(KioskClock, ALateCheckSaysHowLongItWasUnseen)
{
    kiosks.opened(address("fd00::30"), t0);
    kiosks.check(t0 + 95min);
    EXPECT_EQ(lines, std::vector<std::string>{"kiosk Entrada (192.168.1.21) unseen for 95 min"});
    EXPECT_EQ(kiosk("192.168.1.21").downSince, t0 + 10min);
}

TEST_F(KioskClock, ABrowserIsSeenAtEachRequestAndIsDownWhenTheyStop)
{
    const KioskAddress cajas = address("fd00::30");
    // The idle page's heartbeat once a minute for two hours, checked every 15 s.
    for (Clock::time_point t = t0; t < t0 + 120min; t += 1min) {
        kiosks.seen(cajas, t + 3s);
        checkEvery15s(t, t + 45s);
    }
    EXPECT_EQ(kiosk("fd00::30").kind, Kiosks::Kind::Browser);
    EXPECT_FALSE(kiosk("fd00::30").down);
    // The page was closed after the last heartbeat at 119 min 3 s.
    checkEvery15s(t0 + 120min, t0 + 129min);
    EXPECT_FALSE(kiosk("fd00::30").down);
    kiosks.check(t0 + 129min + 15s);
    EXPECT_TRUE(kiosk("fd00::30").down);
    kiosks.seen(cajas, t0 + 130min);
    const std::vector<std::string> cajas_lines(lines.begin() + 1, lines.end());
    EXPECT_EQ(cajas_lines, (std::vector<std::string>{"kiosk Cajas (fd00::30) unseen for 10 min",
                                                     "kiosk Cajas (fd00::30) back after 10 min"}));
    // A terminal connection makes it a terminal; a web request while it is open does not
    // change that.
    const Kiosks::Slot slot = kiosks.opened(cajas, t0 + 131min);
    kiosks.seen(cajas, t0 + 132min);
    EXPECT_EQ(kiosk("fd00::30").kind, Kiosks::Kind::Terminal);
    kiosks.closed(slot, t0 + 133min);
    kiosks.seen(cajas, t0 + 134min);
    EXPECT_EQ(kiosk("fd00::30").kind, Kiosks::Kind::Browser);
}

TEST_F(KioskClock, UnnamedAddressesAreListedWhileSeenAndNeverDown)
{
    const Kiosks::Slot terminal = kiosks.opened(address("10.0.0.5"), t0);
    kiosks.seen(address("10.0.0.6"), t0 + 1min);
    kiosks.opened(address("192.168.1.21"), t0); // Entrada: only Cajas goes down
    EXPECT_EQ(kiosks.size(), 4u);
    kiosks.closed(terminal, t0 + 2min);
    checkEvery15s(t0, t0 + 10min + 45s);
    EXPECT_NE(kiosks.find(address("10.0.0.5")), Kiosks::NoSlot);
    EXPECT_NE(kiosks.find(address("10.0.0.6")), Kiosks::NoSlot);
    kiosks.check(t0 + 11min);
    EXPECT_NE(kiosks.find(address("10.0.0.5")), Kiosks::NoSlot);
    EXPECT_EQ(kiosks.find(address("10.0.0.6")), Kiosks::NoSlot); // unseen for 10 min: gone
    kiosks.check(t0 + 12min);
    EXPECT_EQ(kiosks.find(address("10.0.0.5")), Kiosks::NoSlot);
    EXPECT_EQ(kiosks.size(), 2u);
    EXPECT_EQ(lines, std::vector<std::string>{"kiosk Cajas (fd00::30) unseen for 10 min"});
    // A slot given up is taken by the next address, which starts from nothing.
    const Kiosks::Slot again = kiosks.opened(address("10.0.0.7"), t0 + 13min);
    EXPECT_EQ(kiosk("10.0.0.7").connections, 1u);
    EXPECT_EQ(kiosk("10.0.0.7").total, Kiosks::Counts{});
    kiosks.finished(again, RequestResult::Found, t0 + 14min);
    EXPECT_EQ(kiosks.unnamedTotal()[0], 1u);
    EXPECT_EQ(kiosks.unnamedLastSeen(t0 + 15min), t0 + 15min); // connected
}

// The requests of each kiosk since the local midnight for the page, since the start for the
// metrics; those of no known kiosk count among the unnamed.
TEST_F(KioskClock, CountsOfTheDayStartAgainAtMidnight)
{
    // A local 23:00 on some day.
    std::tm local{};
    local.tm_year = 127;
    local.tm_mon = 2;
    local.tm_mday = 10;
    local.tm_hour = 23;
    local.tm_isdst = -1;
    const Clock::time_point late = Clock::from_time_t(std::mktime(&local));
    kiosks.configure({{"Entrada", address("192.168.1.21")}}, 10, late);
    const Kiosks::Slot slot = kiosks.opened(address("192.168.1.21"), late);
    kiosks.finished(slot, RequestResult::Found, late + 10min);
    kiosks.finished(slot, RequestResult::NotFound, late + 20min);
    kiosks.finished(slot, RequestResult::Dropped, late + 59min);
    kiosks.finished(Kiosks::NoSlot, RequestResult::NotFound, late + 59min);
    const Kiosks::Kiosk &k = kiosk("192.168.1.21");
    EXPECT_EQ(kiosks.todayCounts(k, late + 59min), (Kiosks::Counts{1, 1, 1}));
    // After midnight the day's counts are empty, before any request as after one.
    EXPECT_EQ(kiosks.todayCounts(k, late + 61min), Kiosks::Counts{});
    kiosks.finished(slot, RequestResult::Found, late + 62min);
    EXPECT_EQ(kiosks.todayCounts(k, late + 62min), (Kiosks::Counts{1, 0, 0}));
    EXPECT_EQ(k.total, (Kiosks::Counts{2, 1, 1}));
    EXPECT_EQ(k.lastRequest, late + 62min);
    EXPECT_EQ(kiosks.unnamedTotal(), (Kiosks::Counts{0, 1, 0}));
}

TEST(KioskAddress, ParsedAsWrittenOrNotAtAll)
{
    const struct
    {
        const char *text;
        const char *shown; // nullptr: not an address
    } cases[] = {
        {"192.168.1.21", "192.168.1.21"},
        {"::ffff:192.168.1.21", "192.168.1.21"}, // the same kiosk as the IPv4 form
        {"FD00:0:0::30", "fd00::30"},
        {"::1", "::1"},
        {"192.168.1.256", nullptr},
        {"192.168.1", nullptr},
        {"192.168.1.0/24", nullptr},
        {"fe80::1%eth0", nullptr},
        {"[fd00::30]", nullptr},
        {" 192.168.1.21", nullptr},
        {"caja", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<KioskAddress> a = KioskAddress::parse(c.text);
        if (c.shown == nullptr) {
            EXPECT_FALSE(a);
            continue;
        }
        ASSERT_TRUE(a);
        EXPECT_EQ(a->text(), c.shown);
    }
    EXPECT_EQ(KioskAddress::parse("::ffff:10.1.2.3"), KioskAddress::parse("10.1.2.3"));
}

} // namespace
} // namespace lumbrio
