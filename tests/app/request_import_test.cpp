// Catalogues imported while the server answers terminals, on a SQLite store in WAL mode.
#include "request_import.h"

#include <gtest/gtest.h>

namespace lumbrio {
namespace {

TEST(ImportWhileServing, TerminalsAreAnsweredThenServedTheNewPrices)
{
    testing::importWhileServing(test::Backend::Sqlite);
}

TEST(ImportWhileServing, AFileOfOnePriceShowsThatPriceInEveryTier)
{
    testing::onePriceImportAndUpdate(test::Backend::Sqlite);
}

TEST(ImportWhileServing, TheSampleFilesServeTheReadmeFigures)
{
    testing::sampleFilesServeTheReadmeFigures(test::Backend::Sqlite);
}

} // namespace
} // namespace lumbrio
