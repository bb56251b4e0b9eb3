// Which kiosk is down and since when, on a clock the test moves: terminal connections, web
// requests, the absence, the lines of the log, the unnamed addresses and the counts of the day.
#include "web/kiosks.h"
#include "web/kioskstate.h"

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

// A crowd of addresses cannot make the watch grow without end: beyond MaxUnnamed the address
// unseen longest of those not connected is forgotten, never a connected one nor a named kiosk,
// and the busiest are the ones listed first.
TEST_F(KioskClock, AtMostMaxUnnamedAddressesAreKeptTheBusiestListedFirst)
{
    const auto unnamed = [](std::size_t i) {
        KioskAddress a = address("10.0.0.0");
        a.bytes[13] = static_cast<std::uint8_t>(i >> 16);
        a.bytes[14] = static_cast<std::uint8_t>(i >> 8);
        a.bytes[15] = static_cast<std::uint8_t>(i);
        return a;
    };
    const KioskAddress connected = unnamed(1);
    const Kiosks::Slot busy = kiosks.opened(connected, t0); // connected all along
    kiosks.finished(busy, RequestResult::Found, t0);
    const Kiosks::Slot browser = kiosks.seen(unnamed(2), t0);
    for (int i = 0; i < 5; ++i)
        kiosks.finished(browser, RequestResult::Found, t0 + 1s);
    // 200 000 addresses seen once each, one a millisecond.
    for (std::size_t i = 3; i < 200'003; ++i)
        kiosks.seen(unnamed(i), t0 + 1s + std::chrono::milliseconds(i));
    EXPECT_EQ(kiosks.unnamedCount(), Kiosks::MaxUnnamed);
    EXPECT_EQ(kiosks.size(), Kiosks::MaxUnnamed + 2);
    EXPECT_EQ(kiosks.unnamedForgotten(), 200'002 - Kiosks::MaxUnnamed);
    EXPECT_NE(kiosks.find(connected), Kiosks::NoSlot);
    EXPECT_EQ(kiosks.find(unnamed(2)), Kiosks::NoSlot) << "seen longest ago, not connected";
    // The connected one keeps its place: the 9 999 seen last stay with it.
    EXPECT_EQ(kiosks.find(unnamed(200'003 - Kiosks::MaxUnnamed)), Kiosks::NoSlot);
    EXPECT_NE(kiosks.find(unnamed(200'004 - Kiosks::MaxUnnamed)), Kiosks::NoSlot);
    EXPECT_NE(kiosks.find(address("192.168.1.21")), Kiosks::NoSlot);

    // Named ones first, then the busiest unnamed ones: the connected one with its request, then
    // those seen last.
    const std::vector<const Kiosks::Kiosk *> listed = kiosks.listed(3);
    ASSERT_EQ(listed.size(), 5u);
    EXPECT_EQ(listed[0]->name, "Entrada");
    EXPECT_EQ(listed[1]->name, "Cajas");
    EXPECT_EQ(listed[2]->address, connected);
    EXPECT_EQ(listed[3]->address, unnamed(200'002));
    EXPECT_EQ(listed[4]->address, unnamed(200'001));
    EXPECT_EQ(kiosks.listed().size(), Kiosks::MaxUnnamed + 2);

    // The absence forgets those not connected, oldest first, however many.
    kiosks.check(t0 + 1s + std::chrono::milliseconds(200'002) + 10min);
    EXPECT_EQ(kiosks.unnamedCount(), 1u);
    EXPECT_NE(kiosks.find(connected), Kiosks::NoSlot);
}

// What the watch keeps across a restart: a kiosk down stays down without a second line, one
// seen shortly before keeps its time (and goes down when its absence runs out, counted from
// then, not from the restart), one never seen stays never seen and is down AUSENCIA after it
// was first watched. Without it, a server restarting every 25 minutes never found a kiosk
// down, and called one seen 4 minutes before the restart never seen.
TEST_F(KioskClock, ARestartKeepsWhenEachNamedKioskWasSeen)
{
    const Kiosks::Slot slot = kiosks.opened(address("192.168.1.21"), t0 + 1min);
    kiosks.closed(slot, t0 + 2min);
    checkEvery15s(t0, t0 + 14min);
    // Cajas down since t0 + 10min (never seen); Entrada seen until t0 + 2min, down at 12.
    ASSERT_EQ(lines.size(), 2u);
    const std::vector<Kiosks::Remembered> kept = kiosks.remembered(t0 + 14min);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].address, address("192.168.1.21"));
    EXPECT_TRUE(kept[0].everSeen);
    EXPECT_EQ(kept[0].lastSeen, t0 + 2min);
    EXPECT_EQ(kept[0].downSince, t0 + 12min);
    EXPECT_FALSE(kept[1].everSeen);
    EXPECT_EQ(kept[1].lastSeen, t0);

    // The next run starts at t0 + 15min with the same kiosks.
    Kiosks next;
    std::vector<std::string> nextLines;
    next.onChange = [&](const std::string &line) { nextLines.push_back(line); };
    next.configure({{"Entrada", address("192.168.1.21")}, {"Cajas", address("fd00::30")}}, 10,
                   t0 + 15min);
    next.remember(kept, t0 + 15min);
    for (Clock::time_point t = t0 + 15min; t <= t0 + 60min; t += 15s)
        next.check(t);
    EXPECT_TRUE(nextLines.empty()) << nextLines.front();
    for (const Kiosks::Kiosk *k : next.listed())
        EXPECT_TRUE(k->down) << k->name;
    ASSERT_EQ(next.listed()[0]->name, "Entrada");
    EXPECT_EQ(Kiosks::seenAt(*next.listed()[0], t0 + 60min), t0 + 2min);
    EXPECT_EQ(next.listed()[0]->downSince, t0 + 12min);
    EXPECT_FALSE(Kiosks::seenAt(*next.listed()[1], t0 + 60min)) << "Cajas: never seen";

    // Entrada seen 4 minutes before a restart: seen then after it, and down 6 minutes later.
    Kiosks third;
    std::vector<std::string> thirdLines;
    third.onChange = [&](const std::string &line) { thirdLines.push_back(line); };
    third.configure({{"Entrada", address("192.168.1.21")}}, 10, t0 + 64min);
    third.remember({{address("192.168.1.21"), true, t0 + 60min, std::nullopt}}, t0 + 64min);
    EXPECT_EQ(Kiosks::seenAt(*third.listed()[0], t0 + 64min), t0 + 60min);
    third.check(t0 + 69min);
    EXPECT_TRUE(thirdLines.empty());
    third.check(t0 + 70min);
    EXPECT_EQ(thirdLines,
              std::vector<std::string>{"kiosk Entrada (192.168.1.21) unseen for 10 min"});
}

// The state file's text, and what a damaged one says.
TEST(KioskState, TextReadBackAndDamagedFiles)
{
    using namespace std::chrono;
    const Clock::time_point seen(milliseconds(1'800'000'000'123));
    const Clock::time_point down(milliseconds(1'800'000'600'123));
    const std::vector<Kiosks::Remembered> kiosks = {
        {address("192.168.1.21"), true, seen, down},
        {address("fd00::30"), false, seen, std::nullopt},
    };
    const std::string text = kioskStateText(kiosks);
    EXPECT_EQ(text, "lumbrio kioscos 1\n"
                    "direccion;visto;ms;caido_desde_ms\n"
                    "192.168.1.21;si;1800000000123;1800000600123\n"
                    "fd00::30;no;1800000000123;\n");
    std::string problem;
    const std::optional<std::vector<Kiosks::Remembered>> back = readKioskState(text, problem);
    ASSERT_TRUE(back) << problem;
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0].address, kiosks[0].address);
    EXPECT_EQ((*back)[0].everSeen, true);
    EXPECT_EQ((*back)[0].lastSeen, seen);
    EXPECT_EQ((*back)[0].downSince, down);
    EXPECT_EQ((*back)[1].everSeen, false);
    EXPECT_EQ((*back)[1].downSince, std::nullopt);

    const std::string head = "lumbrio kioscos 1\ndireccion;visto;ms;caido_desde_ms\n";
    const std::pair<std::string, std::string> damaged[] = {
        {"", "it is empty"},
        {"lumbrio kioscos 2\n", "line 1 is not \"lumbrio kioscos 1\""},
        {"lumbrio kioscos 1\nx\n", "line 2 does not name the fields"},
        {head + "192.168.1.21;si;1800000000123", "line 3 is cut short"},
        {head + "192.168.1.21;si;1800000000123\n", "line 3 does not hold 4 fields"},
        {head + "192.168.1.21;si;1;2;3\n", "line 3 does not hold 4 fields"},
        {head + "caja;si;1;\n", "line 3 holds no address"},
        {head + "192.168.1.21;quizas;1;\n", "line 3 says neither si nor no"},
        {head + "192.168.1.21;si;-1;\n", "line 3 holds no time"},
        {head + "192.168.1.21;si;1x;\n", "line 3 holds no time"},
        {head + "192.168.1.21;si;1;ayer\n", "line 3 holds no time it went down"},
        {std::string("\0\0\0", 3), "line 1 is cut short"},
    };
    for (const auto &[bytes, why] : damaged) {
        SCOPED_TRACE(bytes);
        EXPECT_FALSE(readKioskState(bytes, problem));
        EXPECT_EQ(problem, why);
    }
    EXPECT_EQ(kioskStateFolder(nullptr, "/etc/lumbrio"), "/etc/lumbrio");
    EXPECT_EQ(kioskStateFolder("", "/etc/lumbrio"), "/etc/lumbrio");
    EXPECT_EQ(kioskStateFolder("/var/lib/lumbrio", "/etc/lumbrio"), "/var/lib/lumbrio");
    EXPECT_EQ(kioskStateFolder("/var/lib/lumbrio:/var/lib/otro", "/etc"), "/var/lib/lumbrio");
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
