#pragma once

// The plain values that pass between a store session and the engine behind it: where to open,
// bound values and the cells of a row, bulk targets, and the breaker of a server's session.

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <QString>
#include <QVariant>

namespace lumbrio {

/// Where and how to open the store database.
struct OpenParams
{
    bool postgres = false;
    QString sqlitePath; // SQLite: the store file
    QString host;       // PostgreSQL: empty fields follow libpq's own conventions
    QString database;
    QString user;
    QString password;
    int port = -1;
    QString extraOptions; // further libpq keywords, "key=value" separated by ';'
    // PostgreSQL: several hosts (host holds them separated by commas) with their ports, which
    // kind of server to settle on, and the session's encryption; empty: libpq's defaults.
    QString ports; // one port for every host, or one for each; used instead of port
    QString targetSessionAttrs;
    QString sslMode;
    QString sslRootCert;
    QString sslCert;
    QString sslKey;
    bool readOnly = true;
    bool mustExist = true;    // SQLite: a missing file is an error, never a new store
    int busyTimeoutMs = 5000; // SQLite: how long a statement waits for a writer's lock
};

/// The rows of a query: the column names as the database gives them and, for each row, the
/// values (null as QVariant(), whole numbers as qlonglong, other numbers as double, the rest as
/// text).
struct QueryResult
{
    std::vector<QString> columns;
    std::vector<std::vector<QVariant>> rows;
};

/// One value of a row read by readBatch, borrowed from the database until the next row.
struct Cell
{
    enum class Kind
    {
        Null,
        Integer,
        Real,
        Text
    };
    Kind kind = Kind::Null;
    long long integer = 0;
    double real = 0;
    std::string_view text;
};

/// One bound value of readBatch: null, a whole number or a text.
struct Param
{
    enum class Kind
    {
        Null,
        Integer,
        Text
    };
    Kind kind = Kind::Null;
    long long integer = 0;
    std::string text;
};

/// Breaks off a database server's session from another thread: sends the server libpq's cancel
/// for the statement under way and shuts the session's socket, so that a call blocked on it
/// returns at once (the session is then lost, and reopened by whoever uses it). Safe from any
/// thread at any time; nothing happens while no session is open.
class SessionBreaker
{
public:
    SessionBreaker() = default;
    SessionBreaker(const SessionBreaker &) = delete;
    SessionBreaker &operator=(const SessionBreaker &) = delete;

    void breakOff();

    // For the session's owner: what breaking off needs of the session now open, and that it
    // is closed (before its socket is).
    void arm(std::shared_ptr<void> cancel, int socket);
    void disarm();

private:
    std::mutex m_mutex;
    std::shared_ptr<void> m_cancel; ///< libpq's PGcancel of the session
    int m_socket = -1;
};

// ---- Bulk writing (lumbrio-db import and demo) ----

/// Where bulk rows go: the table, the columns every row gives, in order, and, for rows whose key
/// may already be there, the key column and the columns such a row takes from the new one.
struct BulkTarget
{
    std::string table;
    std::vector<std::string> columns;
    std::string key;                  ///< empty: plain inserts, a key already there fails
    std::vector<std::string> updated; ///< with a key: the columns an existing row takes over
};

/// Fills the cells of one bulk row, one per column; texts must stay valid until the next call.
using BulkFillFn = std::function<void(std::size_t row, std::span<Cell> cells)>;

// ---- end of bulk writing ----

/// What readBatch calls for every row, with the index of its set, and for a set that failed.
using BatchRowFn = std::function<void(std::size_t set, std::span<const Cell> row)>;
using BatchFailFn = std::function<void(std::size_t set, const std::string &why)>;

} // namespace lumbrio
