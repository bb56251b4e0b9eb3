#pragma once

// The engine behind a DbHandle: one per backend, each on the engine's own client library.

#include <memory>

#include "dataserver/dbhandle.h"

namespace lumbrio {

class StoreBackend
{
public:
    virtual ~StoreBackend() = default;

    /// The store file under the session was replaced or removed: hand back what the session
    /// holds under the file's name before the session is closed.
    virtual void releaseFileName() {}
    /// How long a statement waits for a writer's lock (SQLite).
    virtual void setBusyTimeout(int /*ms*/) {}

    virtual void exec(const QString &sql, const QVariantList &values) = 0;
    virtual QueryResult query(const QString &sql, const QVariantList &values) = 0;
    virtual void readBatch(const std::string &sql, std::span<const std::vector<Param>> sets,
                           const DbHandle::RowFn &onRow, const DbHandle::FailFn &failed) = 0;
};

/// Open sessions; both throw DataServerError with the reason when they cannot.
std::unique_ptr<StoreBackend> openSqlite(const OpenParams &params);
std::unique_ptr<StoreBackend> openPostgres(const OpenParams &params);

} // namespace lumbrio
