#pragma once

// The bulk writing of items is the store layer's (dataserver/store.h); this name is kept for
// the tests that include it.
#include "dataserver/store.h"
