/*
 * Manages one session of the store database, either a PostgreSQL backend or a SQLite file, bound
 * to the thread that created the handle. Every use passes through checkUsable, which refuses a
 * lost or closed session. On a SQLite store it also asks a StoreFileWatch whether the file's name
 * changed, and treats a replaced or removed file as a lost session. guarded marks the handle lost
 * when the backend throws ConnectionLost, and open() then opens a fresh session. The free helpers
 * build bulk-write clauses and turn cells and QVariants into numbers or text, throwing
 * DataServerError that names the column.
 */
#include "dataserver/dbhandle.h"

#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <utility>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

#include "dataserver/errors.h"
#include "dataserver/storebackend.h"
#include "protocol/plaintext.h"

namespace lumbrio {

namespace {

// Fills the device and inode of the file at path, or returns false when stat fails and leaves dev
// and ino as they were. Comparing these tells whether the name still points at the file the
// session opened.
bool fileIdentity(const QString &path, unsigned long &dev, unsigned long &ino)
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
}

} // namespace

/// Watches the folder of a SQLite store for its file's name being created, removed or renamed:
/// an open session keeps reading a file that was replaced or removed, and only a new session
/// sees the replacement. Without the watch (the system's limit of watches reached), the file's
/// identity is checked on every use instead.
class StoreFileWatch
{
public:
    explicit StoreFileWatch(const QString &path)
        : m_name(QFile::encodeName(QFileInfo(path).fileName()).toStdString())
    {
        // Non-blocking, so changed() can empty the queue without waiting. The folder is watched
        // because creating, removing or renaming the file's name are events of the folder.
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // When the watch cannot be added, the descriptor is closed and set to -1, so changed()
        // reports true on every call and checkUsable compares the file's identity on every use.
        if (m_fd >= 0 &&
            ::inotify_add_watch(m_fd, QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                                IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~StoreFileWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    StoreFileWatch(const StoreFileWatch &) = delete;
    StoreFileWatch &operator=(const StoreFileWatch &) = delete;

    /// Whether the name saw an event since the last call (always true without a watch).
    bool changed()
    {
        if (m_fd < 0)
            return true;
        bool seen = false;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            // Reads until read returns 0 or -1, which on this non-blocking descriptor means the
            // queue is empty.
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            // Each event is a fixed header followed by len bytes of name. With a 16-byte header
            // and len 16, the next event starts 32 bytes further on.
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                // A queue overflow means events may have been dropped, so it counts as a change of
                // the name.
                if ((event->mask & IN_Q_OVERFLOW) || (event->len > 0 && m_name == event->name))
                    seen = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return seen;
    }

private:
    std::string m_name;
    int m_fd = -1;
};

// The creating thread's id is kept, and checkThread rejects a call from any other thread.
DbHandle::DbHandle(OpenParams params)
    : m_params(std::move(params)), m_thread(std::this_thread::get_id())
{
}

DbHandle::~DbHandle() = default;

void DbHandle::checkThread() const
{
    if (std::this_thread::get_id() != m_thread)
        throw std::logic_error("store connection used from a thread other than its own");
}

bool DbHandle::isOpen() const
{
    return m_backend != nullptr && !m_lost;
}

void DbHandle::open()
{
    checkThread();
    if (isOpen())
        return;
    // A session that fails to open again stays lost: each later use asks for another reopen.
    m_lost = m_lost || m_backend != nullptr;
    m_backend.reset();
    // A PostgreSQL session gets the handle's breaker and has no file watch or file identity.
    if (m_params.postgres) {
        m_backend = openPostgres(m_params);
        m_backend->attachBreaker(m_breaker);
        m_lost = false;
        return;
    }
    if (m_params.mustExist) {
        const QFileInfo info(m_params.sqlitePath);
        if (!info.exists())
            throw DataServerError("store file '" + m_params.sqlitePath.toStdString() +
                                  "' not found");
        if (!info.isFile())
            throw DataServerError("store path '" + m_params.sqlitePath.toStdString() +
                                  "' is not a file");
    }
    // The watch is created once per handle and is kept across reopens.
    if (!m_watch)
        m_watch = std::make_unique<StoreFileWatch>(m_params.sqlitePath);
    m_watch->changed(); // what happened before this session does not concern it
    m_storeChanged = false;
    m_backend = openSqlite(m_params);
    m_lost = false;
    // The identity is taken after opening and is what checkUsable compares against.
    fileIdentity(m_params.sqlitePath, m_fileDev, m_fileIno);
}

void DbHandle::close()
{
    m_backend.reset();
    m_lost = false;
}

// Both handles must belong to the calling thread. The session moves here with this handle's
// breaker, and other ends up closed with no backend.
void DbHandle::takeSession(DbHandle &other)
{
    checkThread();
    other.checkThread();
    m_backend = std::move(other.m_backend);
    m_backend->attachBreaker(m_breaker);
    m_lost = false;
    other.close();
}

void SessionBreaker::arm(std::shared_ptr<void> cancel, int socket)
{
    // The mutex serialises arming and disarming with any other user of the stored cancel and
    // socket.
    const std::lock_guard lock(m_mutex);
    m_cancel = std::move(cancel);
    m_socket = socket;
}

void SessionBreaker::disarm()
{
    const std::lock_guard lock(m_mutex);
    m_cancel.reset();
    // -1 stands for no socket.
    m_socket = -1;
}

void DbHandle::markLost()
{
    // The session itself is released by the next open() or close(): a statement of it may
    // still be on the caller's stack while the failure unwinds.
    m_lost = true;
}

// The checks run in a fixed order: thread, lost, not open, then file changes unless inside a
// snapshot.
void DbHandle::checkUsable()
{
    checkThread();
    if (m_lost)
        throw ConnectionLost("the store connection was lost and has not been reopened");
    if (!m_backend)
        throw DataServerError("the store connection is not open");
    // Inside a snapshot the watch is not read, so its events stay queued and are noticed at the
    // first use after the snapshot ends.
    if (m_inSnapshot)
        return;
    if (m_watch && m_watch->changed()) {
        // Any event on the name is remembered for storeFileChanged, even when the identity turns
        // out the same.
        m_storeChanged = true;
        unsigned long dev = 0;
        unsigned long ino = 0;
        // Failing stat means the file was removed, and a different device or inode means it was
        // replaced. Either way the file name is released and the session is marked lost.
        if (!fileIdentity(m_params.sqlitePath, dev, ino) || dev != m_fileDev || ino != m_fileIno) {
            m_backend->releaseFileName();
            markLost();
            throw ConnectionLost("store file '" + m_params.sqlitePath.toStdString() +
                                 "' was replaced or removed");
        }
    }
}

// Always false for a PostgreSQL session. On a SQLite store whose watch could not be added, this is
// always true. It also reports events that checkUsable already consumed, then clears that flag.
bool DbHandle::storeFileChanged()
{
    if (!m_watch)
        return false;
    const bool changed = m_watch->changed() || m_storeChanged;
    m_storeChanged = false;
    return changed;
}

namespace {

// Runs fn on the backend; a lost session marks the handle lost before the failure goes on.
template <typename Fn>
auto guarded(DbHandle &handle, Fn fn)
{
    try {
        return fn();
    } catch (const ConnectionLost &) {
        handle.markLost();
        throw;
    }
}

} // namespace

// The default for backends without login roles; DbHandle::passwordVerifier reaches it through
// m_backend.
std::string StoreBackend::passwordVerifier(const std::string &, const std::string &)
{
    throw DataServerError("a store file has no login roles");
}

std::string DbHandle::passwordVerifier(const std::string &role, const std::string &password)
{
    checkUsable();
    return m_backend->passwordVerifier(role, password);
}

void DbHandle::exec(const QString &sql, const QVariantList &values)
{
    checkUsable();
    guarded(*this, [&] { m_backend->exec(sql, values); });
}

QueryResult DbHandle::query(const QString &sql, const QVariantList &values)
{
    checkUsable();
    return guarded(*this, [&] { return m_backend->query(sql, values); });
}

void DbHandle::readBatch(const std::string &sql, std::span<const std::vector<Param>> sets,
                         const RowFn &onRow, const FailFn &failed)
{
    checkUsable();
    guarded(*this, [&] { m_backend->readBatch(sql, sets, onRow, failed); });
}

void DbHandle::readRows(const std::string &sql, const std::vector<Param> &values,
                        const RowsFn &onRow)
{
    checkUsable();
    // A standby cancels a read that conflicts with what it replays; no row has been given then,
    // and the same statement again, a transaction of its own, is run once more.
    for (int attempt = 1;; ++attempt) {
        try {
            readRowsOnce(sql, values, onRow);
            return;
        } catch (const RecoveryConflict &) {
            if (attempt == 2)
                throw;
        }
    }
}

void DbHandle::readRowsOnce(const std::string &sql, const std::vector<Param> &values,
                            const RowsFn &onRow)
{
    guarded(*this, [&] {
        // One set of values whose rows go to onRow; a failure of onRow is the caller's.
        std::exception_ptr failure;
        m_backend->readBatch(
            sql, std::span<const std::vector<Param>>(&values, 1),
            [&](std::size_t, std::span<const Cell> row) {
                try {
                    onRow(row);
                } catch (...) {
                    failure = std::current_exception();
                    throw;
                }
            },
            [](std::size_t, const std::string &) {});
        if (failure)
            std::rethrow_exception(failure);
    });
}

void DbHandle::readSnapshot(const std::function<void()> &fn)
{
    // A nested call runs fn in the outer transaction, without checks or a new begin.
    if (m_inSnapshot) {
        fn(); // already inside one
        return;
    }
    checkUsable();
    guarded(*this, [&] {
        m_backend->beginRead();
        m_inSnapshot = true;
        try {
            fn();
        } catch (...) {
            // The flag is cleared before ending the read, and endRead(false) is skipped on a lost
            // session, which has nothing left to end.
            m_inSnapshot = false;
            if (m_backend && !m_lost)
                m_backend->endRead(false);
            throw;
        }
        m_inSnapshot = false;
        m_backend->endRead(true);
    });
}

TSesionTienda DbHandle::session()
{
    checkUsable();
    return guarded(*this, [&] { return m_backend->session(); });
}

// Stored in the parameters so a later open() uses it, and applied now if a session exists. There
// is no thread check here.
void DbHandle::setBusyTimeout(int ms)
{
    m_params.busyTimeoutMs = ms;
    if (m_backend)
        m_backend->setBusyTimeout(ms);
}

void DbHandle::beginSnapshot()
{
    // PostgreSQL gets one read-only snapshot for every statement of the transaction; SQLite's
    // plain BEGIN takes its read snapshot at the first read.
    exec(m_params.postgres ? QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY")
                           : QStringLiteral("BEGIN"));
}

void DbHandle::begin()
{
    exec(QStringLiteral("BEGIN"));
}

void DbHandle::commit()
{
    exec(QStringLiteral("COMMIT"));
}

void DbHandle::rollback()
{
    // Calls the backend directly, skipping checkUsable and guarded, so a failed rollback never
    // marks the handle lost.
    if (isOpen()) {
        try {
            m_backend->exec(QStringLiteral("ROLLBACK"), {});
        } catch (const DataServerError &) {
            // Nothing was open, or the session is gone: either way nothing is left to undo.
        }
    }
}

// ---- Bulk writing (lumbrio-db import and demo) ----

void DbHandle::beginWrite()
{
    checkUsable();
    guarded(*this, [&] { m_backend->beginWrite(); });
}

void DbHandle::writeRows(const BulkTarget &target, std::size_t count, const BulkFillFn &fill)
{
    checkUsable();
    guarded(*this, [&] { m_backend->writeRows(target, count, fill); });
}

// Columns {"a", "b"} give "a, b".
std::string bulkColumnList(const BulkTarget &target)
{
    std::string list;
    for (const std::string &column : target.columns)
        list += (list.empty() ? "" : ", ") + column;
    return list;
}

// No key gives an empty string, and a key with nothing to update gives DO NOTHING. Key "code" with
// updated {"price", "name"} gives " ON CONFLICT (code) DO UPDATE SET price = excluded.price, name
// = excluded.name".
std::string bulkConflictClause(const BulkTarget &target)
{
    if (target.key.empty())
        return {};
    if (target.updated.empty())
        return " ON CONFLICT (" + target.key + ") DO NOTHING";
    std::string clause = " ON CONFLICT (" + target.key + ") DO UPDATE SET ";
    for (std::size_t i = 0; i < target.updated.size(); ++i)
        clause += (i ? ", " : "") + target.updated[i] + " = excluded." + target.updated[i];
    return clause;
}

// ---- end of bulk writing ----

double textNumber(std::string_view text, std::string_view column)
{
    // One leading '+' is dropped because from_chars does not accept it: " +2.5 " gives 2.5, while
    // "2.5x" or an empty text throws.
    std::string_view t = trimmed(text);
    if (!t.empty() && t.front() == '+')
        t.remove_prefix(1);
    double number = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), number);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size())
        throw DataServerError("column " + std::string(column) + " holds no number: '" +
                              std::string(text) + "'");
    return number;
}

double cellNumber(const Cell &cell, std::string_view column)
{
    switch (cell.kind) {
    case Cell::Kind::Null:
        // NULL counts as zero.
        return 0;
    case Cell::Kind::Integer:
        return static_cast<double>(cell.integer);
    case Cell::Kind::Real:
        return cell.real;
    case Cell::Kind::Text:
        break;
    }
    return textNumber(cell.text, column);
}

long long cellInteger(const Cell &cell, std::string_view column)
{
    switch (cell.kind) {
    case Cell::Kind::Null:
        return 0;
    case Cell::Kind::Integer:
        return cell.integer;
    case Cell::Kind::Real:
    case Cell::Kind::Text:
        break;
    }
    // A real goes through cellText: 3.0 prints as "3" and parses, while 2.5 prints as "2.5" and
    // throws. The text is not trimmed, so blanks or a '+' throw.
    long long number = 0;
    const std::string text = cellText(cell);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw DataServerError("column " + std::string(column) + " holds no whole number: '" + text +
                              "'");
    return number;
}

std::optional<std::string> exactText(const QVariant &value)
{
    // NULL gives nullopt, bool gives "1" or "0", and doubles use the shortest round-trip form, so
    // 0.1 gives "0.1".
    switch (value.isNull() ? QMetaType::UnknownType : value.typeId()) {
    case QMetaType::UnknownType:
        return std::nullopt;
    case QMetaType::Bool:
        return value.toBool() ? "1" : "0";
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return value.toString().toStdString();
    case QMetaType::Double:
    case QMetaType::Float: {
        char buffer[64];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value.toDouble()).ptr;
        return std::string(buffer, end);
    }
    default:
        return value.toString().toStdString();
    }
}

std::string cellText(const Cell &cell)
{
    switch (cell.kind) {
    case Cell::Kind::Null:
        // NULL gives an empty string, the same as an empty text cell.
        return {};
    case Cell::Kind::Integer:
        return std::to_string(cell.integer);
    case Cell::Kind::Real: {
        char buffer[64];
        return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, cell.real).ptr);
    }
    case Cell::Kind::Text:
        break;
    }
    return std::string(cell.text);
}

} // namespace lumbrio
