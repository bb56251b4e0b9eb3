// The SQLite backend: a store file opened through SQLite's C API.

#include <algorithm>
#include <map>

#include <sqlite3.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

#include "dataserver/errors.h"
#include "dataserver/mappedreads.h"
#include "dataserver/storebackend.h"

namespace lumbrio {

namespace {

// How much of a store file a reading session maps at most; past it pages are read as before.
constexpr long long MapLimit = 1LL << 30;

class SqliteBackend final : public StoreBackend
{
public:
    explicit SqliteBackend(const OpenParams &params);
    ~SqliteBackend() override;

    void releaseFileName() override;
    void setBusyTimeout(int ms) override { sqlite3_busy_timeout(m_db, ms); }
    void exec(const QString &sql, const QVariantList &values) override;
    QueryResult query(const QString &sql, const QVariantList &values) override;
    void beginRead() override;
    void endRead(bool commit) override;
    void readBatch(const std::string &sql, std::span<const std::vector<Param>> sets,
                   const BatchRowFn &onRow, const BatchFailFn &failed) override;
    void beginWrite() override;
    void writeRows(const BulkTarget &target, std::size_t count, const BulkFillFn &fill) override;

private:
    [[noreturn]] void fail(const std::string &context, const std::string &statement = {}) const;
    sqlite3_stmt *prepared(const std::string &sql);
    void bind(sqlite3_stmt *stmt, const QVariantList &values);
    void step(const std::string &sql);
    void run(const QString &sql, const QVariantList &values, QueryResult *result);
    void runStatement(const QString &sql, const QVariantList &values, QueryResult *result);
    void readSets(const std::string &sql, std::span<const std::vector<Param>> sets,
                  const BatchRowFn &onRow, const BatchFailFn &failed);
    template <typename Fn>
    void readingMapped(Fn fn);

    std::string m_path;
    bool m_mapped = false; ///< pages of the file are read through a memory map
    sqlite3 *m_db = nullptr;
    std::map<std::string, sqlite3_stmt *> m_statements;
};

// Primary result codes that mean the file under the session is gone or no longer the store it
// was: I/O error, corrupt image, cannot open, not a database.
bool meansLost(int code)
{
    const int primary = code & 0xff;
    return primary == SQLITE_IOERR || primary == SQLITE_CORRUPT || primary == SQLITE_CANTOPEN ||
           primary == SQLITE_NOTADB;
}

// Whether this process may write the store file and create its journal beside it.
bool mayWrite(const QString &path)
{
    const QByteArray file = QFile::encodeName(path);
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    return ::access(file.constData(), R_OK | W_OK) == 0 &&
           ::access(folder.constData(), W_OK | X_OK) == 0;
}

SqliteBackend::SqliteBackend(const OpenParams &params)
    : m_path(QFile::encodeName(params.sqlitePath).toStdString())
{
    // The session is used by one thread at a time, so SQLite's own mutexes are not needed.
    int flags = SQLITE_OPEN_NOMUTEX;
    const bool writable = !params.readOnly || mayWrite(params.sqlitePath);
    // A reader opens the file for writing when it may: a writer that died inside a transaction
    // leaves a hot journal, which only a session that may write can roll back. The reader still
    // never writes data (query_only below).
    flags |= writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    if (!params.mustExist)
        flags |= SQLITE_OPEN_CREATE;

    const std::string where = "Couldn't open store file '" + params.sqlitePath.toStdString() + "'";
    if (sqlite3_open_v2(m_path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
        const std::string why = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        m_db = nullptr;
        throw DataServerError(where + ": " + why);
    }
    sqlite3_extended_result_codes(m_db, 1);
    sqlite3_busy_timeout(m_db, params.busyTimeoutMs);
    try {
        if (params.readOnly && writable)
            step("PRAGMA query_only = 1");
        // SQLite opens lazily: read the schema now, so that a file that is no database fails
        // here rather than on the first request, and a hot journal is rolled back now.
        QueryResult probe;
        run(QStringLiteral("SELECT count(*) FROM sqlite_master"), {}, &probe);
        // A reading session maps the store file (up to 1 GiB) and reads its pages in place:
        // a page costs neither a read system call nor a copy, however large the catalogue, as
        // long as the system keeps the file in memory. SQLite maps the file at its length,
        // maps it again at its new length whenever another program committed (which is how it
        // grows), and a file replaced under the session gets a new session. The other way to
        // the same end, a page cache as large as the store, is as fast once warm (a look-up at
        // a million items costs 1.15 times what it costs at 100 000 with the map, 1.17 times
        // with that cache, 2.3 times with the 32 MiB cache alone: medians of the runs of
        // lumbrio_dataserver_bench in bench/README.md), but it keeps a second copy of the
        // store in the server's own memory (110 MB at a million items), and every commit of
        // another program empties it, to be read again page by page, where the map is only
        // faulted in again from the system's cache (with a commit every half second, the
        // cache's look-ups cost 4 - 5 % more than the map's). Pages the map does not hold (a
        // log's, or past the limit) go through the 32 MiB cache, as do a writer's.
        step("PRAGMA cache_size = -32768");
        if (params.readOnly) {
            MappedReads::install();
            step("PRAGMA mmap_size = " + std::to_string(MapLimit));
            m_mapped = true;
        }
    } catch (const DataServerError &e) {
        const int code = sqlite3_extended_errcode(m_db);
        for (auto &entry : m_statements)
            sqlite3_finalize(entry.second);
        m_statements.clear();
        sqlite3_close(m_db);
        m_db = nullptr;
        if (code == SQLITE_READONLY_ROLLBACK)
            throw DataServerError(
                where +
                ": a program that wrote it stopped in the middle of a change, and its "
                "journal ('" +
                params.sqlitePath.toStdString() +
                "-journal') must be rolled back before the store can be read. This server may "
                "not write the store file or its folder: give its user write access to both "
                "(the server only undoes the unfinished change, it never writes data) and start "
                "it again.");
        throw DataServerError(where + ": " + e.what());
    }
}

SqliteBackend::~SqliteBackend()
{
    for (auto &entry : m_statements)
        sqlite3_finalize(entry.second);
    sqlite3_close(m_db);
}

void SqliteBackend::releaseFileName()
{
    // A store in WAL mode keeps its log under the file's name plus "-wal", and SQLite does not
    // empty that log when the file was renamed or removed under it: the file that comes in its
    // place would be read through the old file's log, prices and all. Moving what the log holds
    // into the old file, which it belongs to, and emptying it prevents that. No data changes.
    sqlite3_exec(m_db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
}

void SqliteBackend::fail(const std::string &context, const std::string &statement) const
{
    const int code = sqlite3_extended_errcode(m_db);
    const std::string why = sqlite3_errmsg(m_db);
    const std::string message = context + ": " + why;
    if (meansLost(code))
        throw ConnectionLost(message, why, statement);
    if ((code & 0xff) == SQLITE_BUSY)
        throw StoreBusy(message, why, statement);
    throw DataServerError(message, why, statement);
}

sqlite3_stmt *SqliteBackend::prepared(const std::string &sql)
{
    const auto it = m_statements.find(sql);
    if (it != m_statements.end())
        return it->second;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v3(m_db, sql.c_str(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        fail("Couldn't prepare \"" + sql + "\"", sql);
    if (stmt == nullptr)
        throw DataServerError("Couldn't prepare \"" + sql + "\": no statement");
    m_statements.emplace(sql, stmt);
    return stmt;
}

// Binds one value; the text stays the caller's until the statement is reset.
int bindCell(sqlite3_stmt *stmt, int index, const Cell &c)
{
    switch (c.kind) {
    case Cell::Kind::Null:
        return sqlite3_bind_null(stmt, index);
    case Cell::Kind::Integer:
        return sqlite3_bind_int64(stmt, index, c.integer);
    case Cell::Kind::Real:
        return sqlite3_bind_double(stmt, index, c.real);
    case Cell::Kind::Text:
        break;
    }
    return sqlite3_bind_text(stmt, index, c.text.data(), static_cast<int>(c.text.size()),
                             SQLITE_STATIC);
}

// Values are bound to $1, $2, ... when the statement names them so, else by position.
int parameterIndex(sqlite3_stmt *stmt, std::size_t position)
{
    const std::string name = "$" + std::to_string(position + 1);
    const int index = sqlite3_bind_parameter_index(stmt, name.c_str());
    return index > 0 ? index : static_cast<int>(position + 1);
}

void SqliteBackend::bind(sqlite3_stmt *stmt, const QVariantList &values)
{
    for (std::size_t i = 0; i < static_cast<std::size_t>(values.size()); ++i) {
        const QVariant &value = values[static_cast<qsizetype>(i)];
        const int index = parameterIndex(stmt, i);
        int rc = SQLITE_OK;
        switch (value.isNull() ? QMetaType::UnknownType : value.typeId()) {
        case QMetaType::UnknownType:
            rc = sqlite3_bind_null(stmt, index);
            break;
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
            rc = sqlite3_bind_int64(stmt, index, value.toLongLong());
            break;
        case QMetaType::Double:
        case QMetaType::Float:
            rc = sqlite3_bind_double(stmt, index, value.toDouble());
            break;
        default: {
            const QByteArray text = value.toString().toUtf8();
            rc = sqlite3_bind_text(stmt, index, text.constData(), static_cast<int>(text.size()),
                                   SQLITE_TRANSIENT);
        }
        }
        if (rc != SQLITE_OK)
            fail("Couldn't bind value " + std::to_string(i + 1));
    }
}

void SqliteBackend::step(const std::string &sql)
{
    sqlite3_stmt *stmt = prepared(sql);
    int rc = sqlite3_step(stmt);
    while (rc == SQLITE_ROW)
        rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE)
        fail("Couldn't run \"" + sql + "\"", sql);
}

QVariant columnValue(sqlite3_stmt *stmt, int column)
{
    switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
        return QVariant(static_cast<qlonglong>(sqlite3_column_int64(stmt, column)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(stmt, column));
    case SQLITE_NULL:
        return {};
    default: {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
        return QVariant(QString::fromUtf8(text, sqlite3_column_bytes(stmt, column)));
    }
    }
}

template <typename Fn>
void SqliteBackend::readingMapped(Fn fn)
{
    if (!m_mapped) {
        fn();
        return;
    }
    // A read past the end of a file cut short under the map read zeros: the session is lost,
    // whatever the statement made of them.
    const auto lost = [this] {
        throw ConnectionLost("Couldn't read store file '" + m_path +
                                 "': it was cut short while it was read",
                             "the store file was cut short while it was read", {});
    };
    MappedReads reads;
    try {
        fn();
    } catch (...) {
        if (MappedReads::faulted())
            lost();
        throw;
    }
    if (MappedReads::faulted())
        lost();
}

void SqliteBackend::run(const QString &sql, const QVariantList &values, QueryResult *result)
{
    readingMapped([&] { runStatement(sql, values, result); });
}

void SqliteBackend::runStatement(const QString &sql, const QVariantList &values,
                                 QueryResult *result)
{
    const std::string text = sql.toStdString();
    sqlite3_stmt *stmt = prepared(text);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    bind(stmt, values);
    if (result != nullptr) {
        const int columns = sqlite3_column_count(stmt);
        for (int c = 0; c < columns; ++c)
            result->columns.push_back(QString::fromUtf8(sqlite3_column_name(stmt, c)));
    }
    int rc = sqlite3_step(stmt);
    while (rc == SQLITE_ROW) {
        if (result != nullptr) {
            std::vector<QVariant> row;
            const int columns = sqlite3_column_count(stmt);
            row.reserve(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c)
                row.push_back(columnValue(stmt, c));
            result->rows.push_back(std::move(row));
        }
        rc = sqlite3_step(stmt);
    }
    // A statement left stepping would hold its read lock.
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE)
        fail("Couldn't run \"" + text + "\"", text);
}

void SqliteBackend::exec(const QString &sql, const QVariantList &values)
{
    run(sql, values, nullptr);
}

QueryResult SqliteBackend::query(const QString &sql, const QVariantList &values)
{
    QueryResult result;
    run(sql, values, &result);
    return result;
}

void SqliteBackend::beginRead()
{
    step("BEGIN");
}

void SqliteBackend::endRead(bool commit)
{
    if (sqlite3_get_autocommit(m_db) != 0)
        return;
    if (commit)
        step("COMMIT");
    else
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteBackend::readBatch(const std::string &sql, std::span<const std::vector<Param>> sets,
                              const BatchRowFn &onRow, const BatchFailFn &failed)
{
    // The rows handed over between statements count as part of the reading.
    readingMapped([&] { readSets(sql, sets, onRow, failed); });
}

void SqliteBackend::readSets(const std::string &sql, std::span<const std::vector<Param>> sets,
                             const BatchRowFn &onRow, const BatchFailFn &failed)
{
    sqlite3_stmt *stmt = prepared(sql);
    // One read transaction for the whole batch: one lock cycle, and one snapshot. A single
    // statement is a transaction of its own already.
    const bool own = sets.size() > 1 && sqlite3_get_autocommit(m_db) != 0;
    if (own)
        step("BEGIN");
    std::vector<Cell> cells(static_cast<std::size_t>(sqlite3_column_count(stmt)));
    try {
        for (std::size_t set = 0; set < sets.size(); ++set) {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
            for (std::size_t i = 0; i < sets[set].size(); ++i) {
                const Param &p = sets[set][i];
                Cell value;
                value.kind = p.kind == Param::Kind::Null      ? Cell::Kind::Null
                             : p.kind == Param::Kind::Integer ? Cell::Kind::Integer
                                                              : Cell::Kind::Text;
                value.integer = p.integer;
                value.text = p.text;
                if (bindCell(stmt, parameterIndex(stmt, i), value) != SQLITE_OK)
                    fail("Couldn't bind value " + std::to_string(i + 1));
            }
            int rc = sqlite3_step(stmt);
            for (; rc == SQLITE_ROW; rc = sqlite3_step(stmt)) {
                for (std::size_t c = 0; c < cells.size(); ++c) {
                    Cell &cell = cells[c];
                    const int column = static_cast<int>(c);
                    switch (sqlite3_column_type(stmt, column)) {
                    case SQLITE_INTEGER:
                        cell.kind = Cell::Kind::Integer;
                        cell.integer = sqlite3_column_int64(stmt, column);
                        break;
                    case SQLITE_FLOAT:
                        cell.kind = Cell::Kind::Real;
                        cell.real = sqlite3_column_double(stmt, column);
                        break;
                    case SQLITE_NULL:
                        cell.kind = Cell::Kind::Null;
                        break;
                    default:
                        cell.kind = Cell::Kind::Text;
                        cell.text = std::string_view(
                            reinterpret_cast<const char *>(sqlite3_column_text(stmt, column)),
                            static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
                    }
                }
                try {
                    onRow(set, cells);
                } catch (const std::exception &e) {
                    failed(set, e.what());
                    rc = SQLITE_DONE;
                    break;
                }
            }
            if (rc != SQLITE_DONE)
                fail("Couldn't run \"" + sql + "\"", sql);
        }
        sqlite3_reset(stmt);
        if (own)
            step("COMMIT");
    } catch (...) {
        sqlite3_reset(stmt);
        if (own && sqlite3_get_autocommit(m_db) == 0)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// ---- Bulk writing (lumbrio-db import and demo) ----

void SqliteBackend::beginWrite()
{
    // The write lock now rather than at the first write: the rows read before writing (the keys
    // already there) are then the ones the writes meet.
    step("BEGIN IMMEDIATE");
}

void SqliteBackend::writeRows(const BulkTarget &target, std::size_t count, const BulkFillFn &fill)
{
    std::string sql = "INSERT INTO " + target.table + " (" + bulkColumnList(target) + ") VALUES (";
    for (std::size_t i = 0; i < target.columns.size(); ++i)
        sql += (i ? ", $" : "$") + std::to_string(i + 1);
    sql += ")" + bulkConflictClause(target);
    sqlite3_stmt *stmt = prepared(sql);
    std::vector<Cell> cells(target.columns.size());
    try {
        for (std::size_t row = 0; row < count; ++row) {
            std::fill(cells.begin(), cells.end(), Cell{});
            fill(row, cells);
            sqlite3_reset(stmt);
            for (std::size_t i = 0; i < cells.size(); ++i) {
                if (bindCell(stmt, static_cast<int>(i + 1), cells[i]) != SQLITE_OK)
                    fail("Couldn't bind value " + std::to_string(i + 1));
            }
            if (sqlite3_step(stmt) != SQLITE_DONE)
                fail("Couldn't write row " + std::to_string(row + 1) + " of " + target.table);
        }
    } catch (...) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        throw;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt); // the texts were borrowed
}

// ---- end of bulk writing ----

} // namespace

std::unique_ptr<StoreBackend> openSqlite(const OpenParams &params)
{
    return std::make_unique<SqliteBackend>(params);
}

} // namespace lumbrio
