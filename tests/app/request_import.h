#pragma once

#include "request_harness.h"

namespace lumbrio::testing {

/// A server on a store of 100 000 items answers a terminal all through a lumbrio-db import
/// that changes every price, each reply from the old catalogue or the new one, and then serves
/// the new prices.
void importWhileServing(test::Backend backend);

} // namespace lumbrio::testing
