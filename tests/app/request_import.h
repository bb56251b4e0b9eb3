#pragma once

#include "request_harness.h"

namespace lumbrio::testing {

/// A server on a store of 100 000 items answers a terminal all through a lumbrio-db import
/// that changes every price, each reply from the old catalogue or the new one, and then serves
/// the new prices.
void importWhileServing(test::Backend backend);

/// A file of one price per item, imported and then updated while the server runs: every
/// terminal reply, byte for byte, shows that price as all five tiers of an item without
/// breaks, and an item with breaks keeps its other prices, as lumbrio-db says.
void onePriceImportAndUpdate(test::Backend backend);

/// docs/catalogo's files imported as the README shows: each reply, byte for byte, and each
/// price per unit is the figure the README's worked examples give; with setting 13 the
/// prices go net; five different prices without breaks are five prices for one unit; a tax
/// mask of 3 is taxes 1 and 2.
void sampleFilesServeTheReadmeFigures(test::Backend backend);

} // namespace lumbrio::testing
