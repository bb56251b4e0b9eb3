#pragma once

// The command line of lumbrio-db lives in the catalogue tool; this name is kept for the tests
// that make their demo stores with it (they link lumbrio_catalogue).
#include "catalogue/storetool.h"
