// A catalogue imported while the server answers terminals, on a SQLite store in WAL mode.
#include "request_import.h"

#include <gtest/gtest.h>

namespace lumbrio {
namespace {

TEST(ImportWhileServing, TerminalsAreAnsweredThenServedTheNewPrices)
{
    testing::importWhileServing(test::Backend::Sqlite);
}

} // namespace
} // namespace lumbrio
