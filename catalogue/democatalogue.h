#pragma once

// The demo catalogue of lumbrio-db demo: a corner store, and generated items for load tests.

#include <QDateTime>

namespace lumbrio {

class DbHandle;

/// Fills an empty store with the demo catalogue of a corner store (offers relative to now) and
/// extraItems further generated items, in one transaction.
void writeDemoCatalogue(DbHandle &store, int extraItems, const QDateTime &now);

} // namespace lumbrio
