// One terminal sending requests without pause does not hold up the others.
#include "request_harness.h"

#include <gtest/gtest.h>

namespace lumbrio {
namespace {

using testing::ServedStore;
using testing::Terminal;

// A client pipelines thousands of requests in full reads; a terminal that asks once meanwhile
// is answered within the next turns of the server, not after all of them. The debug log shows
// the order in which the replies went out.
TEST(Fairness, APipeliningClientDoesNotHoldUpAnotherTerminal)
{
    ServedStore server;
    ASSERT_TRUE(server.create());
    testing::fillCatalogue(server.writer(), false);
    ASSERT_NO_FATAL_FAILURE(server.start());

    Terminal greedy(server.port());
    Terminal normal(server.port());
    ASSERT_TRUE(greedy.connected() && normal.connected());
    constexpr int Requests = 8000; // about 8 reads of 8 KiB, each thousands of requests
    greedy.send(QByteArray("\x02G|750").repeated(Requests));
    normal.send("\x02N|751");
    ASSERT_TRUE(normal.waitForReplies(1));
    EXPECT_EQ(normal.received(), testing::aceiteReply());
    ASSERT_TRUE(greedy.waitForReplies(Requests));
    EXPECT_EQ(greedy.received(), testing::jabonReply().repeated(Requests));

    const QString jabonSent = testing::sentLine(testing::jabonReply());
    const qsizetype aceite = server.lines().indexOf(testing::sentLine(testing::aceiteReply()));
    ASSERT_GE(aceite, 0);
    const auto before =
        std::count(server.lines().begin(), server.lines().begin() + aceite, jabonSent);
    // A turn serves at most 16 requests of one terminal; the other terminal waits a turn or two.
    EXPECT_LE(before, 64) << "replies to the pipelining client before the other terminal's";
    EXPECT_EQ(server.form().solicitudesDescartadas(), 0u);
}

} // namespace
} // namespace lumbrio
