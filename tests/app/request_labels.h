#pragma once

// The labels a store prints, asked by a terminal and on the web port, on either engine.

#include "tests/support/storefixture.h"

namespace lumbrio::testing {

/// Scale labels of an amount and of a weight, GS1 element strings and Digital Links are found
/// under their item with field 1 as scanned; a label whose check digit is wrong is not found;
/// the price API adds what the label carries; a code that exists as it is stays itself.
void expectLabelsServed(test::Backend backend);

} // namespace lumbrio::testing
