// The operational log: its lines, the rate limit on dropped requests and one line per store
// outage, on a clock the test moves.
#include "app/oplog.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace lumbrio {
namespace {

// Each test gets a fresh log that reads its time from m_now and hands its lines to m_lines. A test
// moves time by changing m_now and reads the output from m_lines.
class OpLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The clock is set before any event, so the drop interval and outage lengths are measured
        // on m_now rather than on real time.
        m_log.setClock([this] { return m_now; });
        m_log.setSink([this](const QString &line) { m_lines << line; });
    }

    // In milliseconds: the outage test adds 4000 and then 8500 and expects the log to report 12.5
    // s.
    std::int64_t m_now = 5'000'000;
    QStringList m_lines;
    OpLog m_log;
};

TEST_F(OpLogTest, StartLineNamesVersionPortStoreAndBackend)
{
    // The spy records every line signal, so the signalled lines can be compared with the sink's
    // lines in the same order.
    QSignalSpy emitted(&m_log, &OpLog::line);
    // The last field is empty, and the expected line has no status page part, while the second
    // start's line ends with it.
    m_log.started({QStringLiteral("2.1"), 6001, QStringLiteral("database drel on db.tienda:5432"),
                   QStringLiteral("PostgreSQL"), QString()});
    m_log.started({QStringLiteral("2.1"), 7000, QStringLiteral("/var/lib/lumbrio/Srv_Drel.db"),
                   QStringLiteral("SQLite"), QStringLiteral("http://127.0.0.1:9100/")});
    // A configuration warning is written as given, with no prefix.
    m_log.configWarning(QStringLiteral("Conf.ini: [TCP] PUERTO \"x\" is not a whole number"));
    m_log.stopped();
    EXPECT_EQ(m_lines,
              QStringList({QStringLiteral("started: version 2.1, port 6001, store database drel "
                                          "on db.tienda:5432, backend PostgreSQL"),
                           QStringLiteral("started: version 2.1, port 7000, store "
                                          "/var/lib/lumbrio/Srv_Drel.db, backend SQLite, status "
                                          "page http://127.0.0.1:9100/"),
                           QStringLiteral("Conf.ini: [TCP] PUERTO \"x\" is not a whole number"),
                           QStringLiteral("stopped")}));
    // The tray window gets the same lines.
    ASSERT_EQ(emitted.count(), m_lines.size());
    // Each signal's first argument must equal the sink line at the same position, so the signal
    // and the sink see the same text in the same order.
    for (qsizetype i = 0; i < m_lines.size(); ++i)
        EXPECT_EQ(emitted.at(i).at(0).toString(), m_lines.at(i));
}

/// One step of a dropped-requests case: at a time (ms after the start), a drop with its reason,
/// or (reason null) the interval's timer firing.
struct Step
{
    std::int64_t atMs;
    // A null reason makes the step call flushDropped, as the interval's timer would.
    const char *reason;
    // This is checked against only the lines added by this step, never against earlier ones.
    const char *expectedLine; // null: no line
};

struct DroppedCase
{
    const char *name;
    std::vector<Step> steps;
};

class DroppedRequests : public OpLogTest, public ::testing::WithParamInterface<DroppedCase>
{
};

TEST_P(DroppedRequests, AtMostOneLineEveryTenSecondsWithCountAndLastReason)
{
    const std::int64_t start = m_now;
    for (const Step &step : GetParam().steps) {
        SCOPED_TRACE(step.atMs);
        m_now = start + step.atMs;
        // Counting before the call lets each step expect exactly zero lines or exactly one line of
        // its own.
        const qsizetype before = m_lines.size();
        if (step.reason != nullptr)
            m_log.requestDropped(QString::fromUtf8(step.reason));
        else
            m_log.flushDropped();
        if (step.expectedLine == nullptr) {
            EXPECT_EQ(m_lines.size(), before);
        } else {
            ASSERT_EQ(m_lines.size(), before + 1);
            EXPECT_EQ(m_lines.last(), QString::fromUtf8(step.expectedLine));
        }
    }
}

// In LaterDropsWaitForTheInterval, the drop at 0 is written at once. The drops b at 1000 and c at
// 9999 are held, and the timer at 10000 writes count 2 with reason c. The next line is then due at
// 20000, so d and e wait and f at 20000 writes count 3.
const DroppedCase droppedCases[] = {
    {"FirstDropIsWrittenAtOnce", {{0, "a", "dropped requests: 1 (no reply sent); last reason: a"}}},
    {"LaterDropsWaitForTheInterval",
     {{0, "a", "dropped requests: 1 (no reply sent); last reason: a"},
      {1000, "b", nullptr},
      {9999, "c", nullptr},
      {10000, nullptr, "dropped requests: 2 (no reply sent); last reason: c"},
      // The interval counts from the last line.
      {15000, "d", nullptr},
      {19999, "e", nullptr},
      {20000, "f", "dropped requests: 3 (no reply sent); last reason: f"}}},
    {"AQuietIntervalWritesTheNextDropAtOnce",
     {{0, "a", "dropped requests: 1 (no reply sent); last reason: a"},
      {10000, nullptr, nullptr}, // nothing counted since: nothing written
      {60000, "b", "dropped requests: 1 (no reply sent); last reason: b"}}},
};

// The case's name becomes the test's suffix, so a failure names the case.
INSTANTIATE_TEST_SUITE_P(OpLog, DroppedRequests, ::testing::ValuesIn(droppedCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(OpLogTest, StopWritesTheDropsNotYetReported)
{
    // The first drop is written at once and starts an interval.
    m_log.requestDropped(QStringLiteral("a"));
    m_now += 100;
    // This drop is only 100 ms later, inside the interval, so it is held back and nothing is
    // written yet.
    m_log.requestDropped(QStringLiteral("b"));
    // Stopping writes the held drop as its own line before "stopped".
    m_log.stopped();
    EXPECT_EQ(m_lines, QStringList({QStringLiteral("dropped requests: 1 (no reply sent); last "
                                                   "reason: a"),
                                    QStringLiteral("dropped requests: 1 (no reply sent); last "
                                                   "reason: b"),
                                    QStringLiteral("stopped")}));
}

TEST_F(OpLogTest, OneLineForEachChangeOfTheStore)
{
    // Only the first report of an outage writes a line.
    m_log.storeLost(QStringLiteral("store file 'x.db' was replaced or removed"));
    m_log.storeUnreachable(QStringLiteral("store file 'x.db' not found"));
    m_now += 4000;
    // Every later request of the same outage finds it lost and unreachable again.
    m_log.storeLost(QStringLiteral("the store connection was lost and has not been reopened"));
    // A repeat in the same outage writes nothing, even with a different reason, as the expected
    // list shows.
    m_log.storeUnreachable(QStringLiteral("store file 'x.db' not found"));
    m_now += 8500;
    m_log.storeLost(QStringLiteral("the store connection was lost and has not been reopened"));
    // The time counts from the first storeLost: 4000 + 8500 = 12500 ms, written as "12.5 s".
    m_log.storeReopened();
    // A new outage, reopened at once.
    m_log.storeLost(QStringLiteral("server closed the connection unexpectedly"));
    // The clock did not move since the loss, so this reopening is reported as "0.0 s".
    m_log.storeReopened();
    EXPECT_EQ(m_lines,
              QStringList({QStringLiteral("store lost: store file 'x.db' was replaced or removed; "
                                          "reopening it"),
                           QStringLiteral("store unreachable: store file 'x.db' not found; "
                                          "requests get no reply until it is back"),
                           QStringLiteral("store reopened after 12.5 s"),
                           QStringLiteral("store lost: server closed the connection unexpectedly; "
                                          "reopening it"),
                           QStringLiteral("store reopened after 0.0 s")}));
}

// A reason with line breaks and tabs (libpq's hints) is one line; a long one is cut, never
// inside a character, so that a line with the program's name holds at most 300 bytes.
TEST_F(OpLogTest, EachEventIsOneLineOfAtMostThreeHundredBytes)
{
    // Each line break and tab becomes one space. So "\n\t" gives two spaces, and the trailing "\n"
    // leaves a space before ";".
    m_log.storeLost(QStringLiteral("server closed the connection unexpectedly\n\tThis probably "
                                   "means the server terminated abnormally\n\tbefore or while "
                                   "processing the request.\n"));
    // 400 characters of two bytes each make 800 bytes, far over the limit, so the reason must be
    // cut.
    m_log.requestDropped(QString(400, QChar(0x00D1))); // Ñ, two bytes each
    ASSERT_EQ(m_lines.size(), 2);
    EXPECT_EQ(m_lines[0], QStringLiteral("store lost: server closed the connection unexpectedly  "
                                         "This probably means the server terminated abnormally  "
                                         "before or while processing the request. ; reopening "
                                         "it"));
    // The bound covers the program's name, plus two more bytes, in front of the line.
    const qsizetype name = QCoreApplication::applicationName().toUtf8().size() + 2;
    for (const QString &line : m_lines) {
        SCOPED_TRACE(line.toStdString());
        EXPECT_LE(name + line.toUtf8().size(), OpLog::MaxLineBytes);
        // No replacement character means that no two-byte character was split by the cut.
        EXPECT_FALSE(line.contains(QChar(QChar::ReplacementCharacter)));
    }
    EXPECT_TRUE(m_lines[1].startsWith(QStringLiteral("dropped requests: 1 (no reply sent); last "
                                                     "reason: \u00D1\u00D1")));
    // A cut reason ends in "..." after its last whole character.
    EXPECT_TRUE(m_lines[1].endsWith(QStringLiteral("\u00D1...")));
    // Greater than MaxLineBytes - 2 means the line falls at most one byte short of the limit. That
    // is the gap a cut between two-byte characters can leave.
    EXPECT_GT(name + m_lines[1].toUtf8().size(), OpLog::MaxLineBytes - 2);
}

} // namespace
} // namespace lumbrio
