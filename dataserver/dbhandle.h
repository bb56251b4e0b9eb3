#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QString>
#include <QVariant>

#include "dataserver/Srv_Drel_TLB.h"
#include "dataserver/storetypes.h"

namespace lumbrio {

class StoreBackend;
class StoreFileWatch;

/// One session on the store database, through the engine's own client library (SQLite's C API,
/// libpq), used by one thread at a time: the thread that created it or the one that adopted it.
/// Statements are prepared once per opened session and bound by value.
class DbHandle
{
public:
    explicit DbHandle(OpenParams params);
    ~DbHandle();
    DbHandle(const DbHandle &) = delete;
    DbHandle &operator=(const DbHandle &) = delete;

    /// Opens the session (closing a previous one first); throws DataServerError when it cannot.
    void open();
    /// Closes the session. Operations afterwards throw DataServerError.
    void close();
    /// Marks the session lost: operations afterwards throw ConnectionLost until open().
    void markLost();
    bool isOpen() const;
    const OpenParams &params() const { return m_params; }

    /// Throws std::logic_error when called from another thread than the owner's.
    void checkThread() const;
    /// Takes the session of other over (its handle is then closed), closing this one's: a
    /// second session on the same store that replaces the first once it is ready.
    void takeSession(DbHandle &other);
    /// What breaks this handle's sessions off from another thread (database servers only).
    std::shared_ptr<SessionBreaker> breaker() const { return m_breaker; }
    /// Makes the calling thread the owner (a worker taking the session over).
    void adoptThread() { m_thread = std::this_thread::get_id(); }

    /// Checks that the handle is usable: open, on its thread, and (SQLite) the store file is
    /// still the one that was opened. Throws ConnectionLost or DataServerError.
    void checkUsable();
    /// SQLite: whether the store file's name was created, removed or renamed since the last
    /// call (a lost store may be back). Always false for PostgreSQL.
    bool storeFileChanged();

    /// The SCRAM-SHA-256 verifier of password for role, made on this side of the session by
    /// the client library: a statement that sets a role's password with it carries no password
    /// (database servers only; throws DataServerError otherwise).
    std::string passwordVerifier(const std::string &role, const std::string &password);

    /// Runs one statement with positional values ($1, $2, ...), or without any; throws on
    /// failure. For writers and tests.
    void exec(const QString &sql, const QVariantList &values = {});
    /// Runs one query with positional values and returns its rows.
    QueryResult query(const QString &sql, const QVariantList &values = {});

    /// Runs the statement (prepared once) for each set of values, all inside one read
    /// transaction (SQLite) or one pipelined round trip (PostgreSQL), calling onRow for every
    /// row with the index of its set. An exception from onRow fails that set alone: failed(index,
    /// text) is called and the other sets go on. A failure of the database itself throws.
    using RowFn = BatchRowFn;
    using FailFn = BatchFailFn;
    void readBatch(const std::string &sql, std::span<const std::vector<Param>> sets,
                   const RowFn &onRow, const FailFn &failed);

    /// Runs fn with the reads it makes inside one snapshot of the store: one read transaction on
    /// SQLite (whose file is checked once, before), nothing more on PostgreSQL, where reads
    /// that must agree go in one statement. A failure inside ends the transaction and goes on.
    void readSnapshot(const std::function<void()> &fn);
    /// Where the session is (a database server: host and port in use, standby, encrypted);
    /// empty for a store file.
    TSesionTienda session();
    /// How long a read waits for a writer's lock from now on, this session and the next ones
    /// (SQLite; 0: a locked store fails the read at once with StoreBusy).
    void setBusyTimeout(int ms);

    /// Runs one statement (prepared once) with the values given and calls onRow for each row;
    /// an exception from onRow goes on to the caller. A statement a standby cancelled for a
    /// recovery conflict is run once more before the failure goes on.
    using RowsFn = std::function<void(std::span<const Cell> row)>;
    void readRows(const std::string &sql, const std::vector<Param> &values, const RowsFn &onRow);

    /// A read-only transaction whose reads all see one snapshot of the store: REPEATABLE READ,
    /// READ ONLY on PostgreSQL; on SQLite the snapshot of the first read. Ends with commit().
    void beginSnapshot();

    /// Transactions of writers.
    void begin();
    void commit();
    void rollback();

    // ---- Bulk writing (lumbrio-db import and demo) ----

    /// Starts a write transaction: on SQLite it takes the write lock at once (readers of a WAL
    /// store go on reading the last commit); on PostgreSQL its statements have no time limit.
    void beginWrite();
    /// Writes count rows into target inside the caller's transaction, asking fill for each in
    /// order: one prepared INSERT on SQLite, COPY on PostgreSQL. Throws on failure.
    void writeRows(const BulkTarget &target, std::size_t count, const BulkFillFn &fill);

    // ---- end of bulk writing ----

private:
    void readRowsOnce(const std::string &sql, const std::vector<Param> &values,
                      const RowsFn &onRow);

    OpenParams m_params;
    std::thread::id m_thread;
    std::unique_ptr<StoreBackend> m_backend;
    bool m_lost = false;
    bool m_inSnapshot = false; ///< inside readSnapshot(): the store file was checked already
    std::shared_ptr<SessionBreaker> m_breaker = std::make_shared<SessionBreaker>();
    // SQLite: the store file's name is watched, and its identity when the session was opened.
    std::unique_ptr<StoreFileWatch> m_watch;
    bool m_storeChanged = false;
    unsigned long m_fileDev = 0;
    unsigned long m_fileIno = 0;
};

/// A text value of a number column as a number; surrounding blanks are allowed. Throws
/// DataServerError naming the column for anything else.
double textNumber(std::string_view text, std::string_view column);

/// A cell as a number (null reads 0); throws DataServerError naming the column otherwise.
double cellNumber(const Cell &cell, std::string_view column);

/// A bound value in text form, nothing for null: whole numbers in digits, other numbers in
/// the shortest text that reads back as the same double, true and false as 1 and 0.
std::optional<std::string> exactText(const QVariant &value);

/// A cell as a whole number (null reads 0); throws DataServerError naming the column for
/// anything else. PostgreSQL's cells are texts.
long long cellInteger(const Cell &cell, std::string_view column);

/// A cell as text (null is empty).
std::string cellText(const Cell &cell);

} // namespace lumbrio
