#pragma once

// The engine behind a DbHandle: one per backend, each on the engine's own client library.

#include <memory>

#include "dataserver/Srv_Drel_TLB.h"
#include "dataserver/storetypes.h"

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
    /// Where a database server's session is; empty for a store file.
    virtual TSesionTienda session() { return {}; }
    /// Lets breaker break this session off from another thread (database servers).
    virtual void attachBreaker(std::shared_ptr<SessionBreaker> /*breaker*/) {}
    /// A login password as the server stores it, made here; see DbHandle.
    virtual std::string passwordVerifier(const std::string &role, const std::string &password);

    /// A read transaction around several reads, for one snapshot (SQLite); endRead(false) ends
    /// it after a failure.
    virtual void beginRead() {}
    virtual void endRead(bool /*commit*/) {}

    virtual void exec(const QString &sql, const QVariantList &values) = 0;
    virtual QueryResult query(const QString &sql, const QVariantList &values) = 0;
    virtual void readBatch(const std::string &sql, std::span<const std::vector<Param>> sets,
                           const BatchRowFn &onRow, const BatchFailFn &failed) = 0;

    // Bulk writing (lumbrio-db import and demo), as DbHandle describes it.
    virtual void beginWrite() = 0;
    virtual void writeRows(const BulkTarget &target, std::size_t count, const BulkFillFn &fill) = 0;
};

/// The columns of a bulk target joined with commas.
std::string bulkColumnList(const BulkTarget &target);
/// What follows the rows of a bulk INSERT: nothing without a key, otherwise the clause that
/// updates an existing row (ON CONFLICT, which both engines accept).
std::string bulkConflictClause(const BulkTarget &target);

/// Open sessions; both throw DataServerError with the reason when they cannot.
std::unique_ptr<StoreBackend> openSqlite(const OpenParams &params);
std::unique_ptr<StoreBackend> openPostgres(const OpenParams &params);

} // namespace lumbrio
