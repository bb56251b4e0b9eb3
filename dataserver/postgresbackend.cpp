// The PostgreSQL backend: a session through libpq.

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>

#include <libpq-fe.h>
#include <sys/socket.h>

#include <QStringList>

#include "dataserver/dbhandle.h"
#include "dataserver/errors.h"
#include "dataserver/storebackend.h"

namespace lumbrio {

namespace {

// Type identifiers of the built-in types read as numbers.
constexpr Oid Int8Oid = 20;
// PostgreSQL's fixed type identifiers for int2, int4, float4, float8, numeric and bool.
// resultValue compares PQftype against them, and a column of any other type comes back as text.
constexpr Oid Int2Oid = 21;
constexpr Oid Int4Oid = 23;
constexpr Oid Float4Oid = 700;
constexpr Oid Float8Oid = 701;
constexpr Oid NumericOid = 1700;
constexpr Oid BoolOid = 16;

// Frees the result when the scope ends, also when fail() throws. PQclear accepts null, so a null
// result from a failed call is covered as well.
struct ResultGuard
{
    PGresult *result;
    ~ResultGuard() { PQclear(result); }
};

// libpq's messages end in a newline. This strips trailing newlines and blanks, so "server closed
// the connection\n" loses its last character; a null pointer gives an empty string.
std::string trimmed(const char *text)
{
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// One libpq connection. Prepared statements are cached by their SQL text, and the attached
// SessionBreaker holds this connection's cancel object and socket so that another thread can break
// the session off.
class PostgresBackend final : public StoreBackend
{
public:
    explicit PostgresBackend(const OpenParams &params);
    ~PostgresBackend() override
    {
        // Nobody may break off the session once its socket may be closed and its number reused.
        if (m_breaker)
            m_breaker->disarm();
        PQfinish(m_conn);
    }
    // Any earlier breaker is disarmed first, so only the newest one can shut this socket. The
    // cancel object is freed with PQfreeCancel when its last shared owner lets go, which may be
    // the breaker after the backend is gone.
    void attachBreaker(std::shared_ptr<SessionBreaker> breaker) override
    {
        if (m_breaker)
            m_breaker->disarm();
        m_breaker = std::move(breaker);
        std::shared_ptr<void> cancel(PQgetCancel(m_conn),
                                     [](void *c) { PQfreeCancel(static_cast<PGcancel *>(c)); });
        m_breaker->arm(std::move(cancel), PQsocket(m_conn));
    }

    TSesionTienda session() override;
    std::string passwordVerifier(const std::string &role, const std::string &password) override
    {
        // Salted and iterated here; the server gets only the verifier.
        char *verifier =
            PQencryptPasswordConn(m_conn, password.c_str(), role.c_str(), "scram-sha-256");
        // A null verifier is a failure; fail() throws ConnectionLost instead of DataServerError
        // when the connection itself is no longer OK.
        if (verifier == nullptr)
            fail("making the password's verifier failed", PQerrorMessage(m_conn));
        // The text is copied out before PQfreemem releases libpq's buffer.
        std::string text(verifier);
        PQfreemem(verifier);
        return text;
    }
    void exec(const QString &sql, const QVariantList &values) override;
    QueryResult query(const QString &sql, const QVariantList &values) override;
    void readBatch(const std::string &sql, std::span<const std::vector<Param>> sets,
                   const BatchRowFn &onRow, const BatchFailFn &failed) override;
    void beginWrite() override;
    void writeRows(const BulkTarget &target, std::size_t count, const BulkFillFn &fill) override;

private:
    void copyIn(const std::string &table, const BulkTarget &target, std::size_t count,
                const BulkFillFn &fill);
    [[noreturn]] void fail(const std::string &context, const std::string &why,
                           std::string_view sqlState = {}, const std::string &statement = {}) const;
    const std::string &prepared(const std::string &sql, int parameters);
    PGresult *run(const QString &sql, const QVariantList &values);

    PGconn *m_conn = nullptr;
    std::shared_ptr<SessionBreaker> m_breaker;
    std::map<std::string, std::string> m_statements; // text -> prepared statement's name
};

PostgresBackend::PostgresBackend(const OpenParams &p)
{
    // Time-outs keep an unreachable or stuck server from hanging the caller; DateStyle fixes
    // the text form of timestamps. Keepalives and the user time-out notice a database host that
    // vanished within about 15 s, instead of the system's two hours.
    std::string serverOptions = "-c statement_timeout=5000 -c DateStyle=ISO";
    // With readOnly, every transaction of the session starts read-only unless a statement changes
    // that.
    if (p.readOnly)
        serverOptions += " -c default_transaction_read_only=on";
    std::vector<std::pair<std::string, std::string>> settings{
        {"dbname", p.database.toStdString()},
        {"connect_timeout", "5"},
        {"application_name", "lumbrio"},
        {"client_encoding", "UTF8"},
        {"options", serverOptions},
        {"keepalives", "1"},
        {"keepalives_idle", "5"},
        {"keepalives_interval", "2"},
        {"keepalives_count", "3"},
        {"tcp_user_timeout", "10000"},
    };
    // Without a host, libpq chooses the server by its own conventions (PGHOST, or the local
    // socket).
    if (!p.host.isEmpty())
        settings.emplace_back("host", p.host.toStdString());
    // A list of ports takes precedence over the single port.
    if (!p.ports.isEmpty())
        settings.emplace_back("port", p.ports.toStdString());
    else if (p.port > 0)
        settings.emplace_back("port", std::to_string(p.port));
    for (const auto &[key, value] : {std::pair{"target_session_attrs", &p.targetSessionAttrs},
                                     {"sslmode", &p.sslMode},
                                     {"sslrootcert", &p.sslRootCert},
                                     {"sslcert", &p.sslCert},
                                     {"sslkey", &p.sslKey}})
        if (!value->isEmpty())
            settings.emplace_back(key, value->toStdString());
    if (!p.user.isEmpty())
        settings.emplace_back("user", p.user.toStdString());
    if (!p.password.isEmpty())
        settings.emplace_back("password", p.password.toStdString());
    // extraOptions "a=b;c=d" adds the keywords a and c. An entry with no '=', or one that starts
    // with '=', is dropped.
    for (const QString &option : p.extraOptions.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const qsizetype eq = option.indexOf(QLatin1Char('='));
        if (eq > 0)
            settings.emplace_back(option.left(eq).toStdString(), option.mid(eq + 1).toStdString());
    }
    // The pointers point into the strings in settings, which outlive PQconnectdbParams. Both
    // arrays end in null, as libpq requires.
    std::vector<const char *> keys;
    std::vector<const char *> values;
    for (const auto &[key, value] : settings) {
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    m_conn = PQconnectdbParams(keys.data(), values.data(), 0);
    // PQconnectdbParams gives null only when out of memory. A constructor that throws runs no
    // destructor, so the connection is finished here.
    if (m_conn == nullptr || PQstatus(m_conn) != CONNECTION_OK) {
        const std::string why = m_conn ? trimmed(PQerrorMessage(m_conn)) : "out of memory";
        PQfinish(m_conn);
        m_conn = nullptr;
        throw DataServerError("Couldn't open PostgreSQL database '" + p.database.toStdString() +
                              "' on '" + p.host.toStdString() + "': " + why);
    }
    // The server's notices ("table does not exist, skipping") are no failures, and libpq would
    // print them on standard error.
    PQsetNoticeProcessor(
        m_conn, [](void *, const char *) {}, nullptr);
}

// ConnectionLost is checked first, so a dropped session outranks any SQLSTATE. 40001 and 40P01
// become RecoveryConflict, and anything else becomes DataServerError.
void PostgresBackend::fail(const std::string &context, const std::string &why,
                           std::string_view sqlState, const std::string &statement) const
{
    const std::string message = context + ": " + why;
    if (PQstatus(m_conn) != CONNECTION_OK)
        throw ConnectionLost(message, why, statement);
    if (sqlState == "40001" || sqlState == "40P01")
        throw RecoveryConflict(message, why, statement);
    throw DataServerError(message, why, statement);
}

// Statements are named lumbrio_1, lumbrio_2, and so on from the map's size. The names stay unique
// within the session because entries are never removed. Parameter types are left for the server to
// infer, and a failed prepare adds no entry, so the next call prepares again.
const std::string &PostgresBackend::prepared(const std::string &sql, int parameters)
{
    const auto it = m_statements.find(sql);
    if (it != m_statements.end())
        return it->second;
    const std::string name = "lumbrio_" + std::to_string(m_statements.size() + 1);
    ResultGuard result{PQprepare(m_conn, name.c_str(), sql.c_str(), parameters, nullptr)};
    if (PQresultStatus(result.result) != PGRES_COMMAND_OK)
        fail("Couldn't prepare \"" + sql + "\"", trimmed(PQresultErrorMessage(result.result)), {},
             sql);
    return m_statements.emplace(sql, name).first->second;
}

PGresult *PostgresBackend::run(const QString &sql, const QVariantList &values)
{
    const std::string text = sql.toStdString();
    PGresult *result = nullptr;
    if (values.isEmpty()) {
        result = PQexec(m_conn, text.c_str());
    } else {
        // Every text is converted before any pointer is taken: a push_back could reallocate texts
        // and move the short strings, which would leave earlier c_str pointers dangling. A null
        // value becomes a null pointer, which libpq sends as SQL NULL.
        std::vector<std::optional<std::string>> texts;
        std::vector<const char *> pointers;
        for (const QVariant &value : values)
            texts.push_back(exactText(value));
        for (const auto &t : texts)
            pointers.push_back(t ? t->c_str() : nullptr);
        const std::string &name = prepared(text, static_cast<int>(values.size()));
        result = PQexecPrepared(m_conn, name.c_str(), static_cast<int>(pointers.size()),
                                pointers.data(), nullptr, nullptr, 0);
    }
    const ExecStatusType status = PQresultStatus(result);
    // PQresultStatus of a null result reports a fatal error, so a null result also lands here,
    // with the connection's message in place of the result's.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        const std::string why =
            result ? trimmed(PQresultErrorMessage(result)) : trimmed(PQerrorMessage(m_conn));
        PQclear(result);
        fail("Couldn't run \"" + text + "\"", why, {}, text);
    }
    // The caller owns the result and must clear it.
    return result;
}

TSesionTienda PostgresBackend::session()
{
    TSesionTienda where;
    const char *host = PQhost(m_conn);
    where.host = host ? host : "";
    const char *port = PQport(m_conn);
    where.port = port ? std::atoi(port) : 0;
    where.cifrada = PQsslInUse(m_conn) != 0;
    // The standby check costs one round trip to the server on each call.
    ResultGuard recovery{run(QStringLiteral("SELECT pg_is_in_recovery()"), {})};
    where.standby = PQntuples(recovery.result) == 1 &&
                    std::string_view(PQgetvalue(recovery.result, 0, 0)) == "t";
    return where;
}

void PostgresBackend::exec(const QString &sql, const QVariantList &values)
{
    PQclear(run(sql, values));
}

// Converts one value of the text result by its column type. Integers are parsed with from_chars,
// float and numeric go through textNumber, which throws naming the column, bool is "t" or not, and
// any other type stays UTF-8 text. For example, numeric "12.50" becomes the double 12.5.
QVariant resultValue(const PGresult *result, int row, int column)
{
    if (PQgetisnull(result, row, column))
        return {};
    const char *text = PQgetvalue(result, row, column);
    const std::string_view view(text, static_cast<std::size_t>(PQgetlength(result, row, column)));
    switch (PQftype(result, column)) {
    case Int2Oid:
    case Int4Oid:
    case Int8Oid: {
        long long number = 0;
        std::from_chars(view.data(), view.data() + view.size(), number);
        return QVariant(static_cast<qlonglong>(number));
    }
    case Float4Oid:
    case Float8Oid:
    case NumericOid:
        return QVariant(textNumber(view, PQfname(result, column)));
    case BoolOid:
        return QVariant(view == "t");
    default:
        return QVariant(QString::fromUtf8(view.data(), static_cast<qsizetype>(view.size())));
    }
}

// Column names are read first, then each row is converted cell by cell with resultValue; the
// result is freed when the function returns.
QueryResult PostgresBackend::query(const QString &sql, const QVariantList &values)
{
    ResultGuard result{run(sql, values)};
    QueryResult rows;
    const int columns = PQnfields(result.result);
    for (int c = 0; c < columns; ++c)
        rows.columns.push_back(QString::fromUtf8(PQfname(result.result, c)));
    for (int r = 0; r < PQntuples(result.result); ++r) {
        std::vector<QVariant> row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c)
            row.push_back(resultValue(result.result, r, c));
        rows.rows.push_back(std::move(row));
    }
    return rows;
}

void PostgresBackend::readBatch(const std::string &sql, std::span<const std::vector<Param>> sets,
                                const BatchRowFn &onRow, const BatchFailFn &failed)
{
    // An empty batch returns before pipeline mode is entered, so the session is left as it was.
    if (sets.empty())
        return;
    // The parameter count is taken from the first set; every set runs the same prepared statement.
    const std::string &name = prepared(sql, static_cast<int>(sets.front().size()));
    const std::string context = "Couldn't run \"" + sql + "\"";
    if (PQenterPipelineMode(m_conn) != 1)
        fail(context, trimmed(PQerrorMessage(m_conn)), {}, sql);

    // Every statement goes out before any answer is read: the batch costs one round trip.
    std::string error;
    std::string errorState;
    std::vector<std::string> numbers;
    std::vector<const char *> values;
    for (const std::vector<Param> &set : sets) {
        // An Integer parameter is turned into digits held in numbers, and a Text parameter points
        // at its own string. Any other kind keeps its null pointer and goes out as SQL NULL.
        numbers.assign(set.size(), std::string());
        values.assign(set.size(), nullptr);
        for (std::size_t i = 0; i < set.size(); ++i) {
            if (set[i].kind == Param::Kind::Integer) {
                numbers[i] = std::to_string(set[i].integer);
                values[i] = numbers[i].c_str();
            } else if (set[i].kind == Param::Kind::Text) {
                values[i] = set[i].text.c_str();
            }
        }
        if (PQsendQueryPrepared(m_conn, name.c_str(), static_cast<int>(values.size()),
                                values.data(), nullptr, nullptr, 0) != 1) {
            // Sending stops at the first failure; nothing more is queued after it.
            error = trimmed(PQerrorMessage(m_conn));
            break;
        }
    }
    // The sync marks the end of the batch, and its own result closes the reading below.
    if (error.empty() && PQpipelineSync(m_conn) != 1)
        error = trimmed(PQerrorMessage(m_conn));
    if (!error.empty()) {
        // The session is unusable for more statements now; the remedy is to reopen it.
        throw ConnectionLost(context + ": " + error, error, sql);
    }

    // Text cells are views into the current PGresult, valid only during onRow, because the result
    // is cleared when each iteration ends.
    std::vector<Cell> cells;
    for (std::size_t set = 0; set < sets.size(); ++set) {
        PGresult *raw = PQgetResult(m_conn);
        if (raw == nullptr)
            throw ConnectionLost(context + ": " + trimmed(PQerrorMessage(m_conn)),
                                 trimmed(PQerrorMessage(m_conn)), sql);
        ResultGuard result{raw};
        const ExecStatusType status = PQresultStatus(raw);
        if (status == PGRES_TUPLES_OK) {
            const int columns = PQnfields(raw);
            cells.resize(static_cast<std::size_t>(columns));
            for (int r = 0; r < PQntuples(raw); ++r) {
                for (int c = 0; c < columns; ++c) {
                    Cell &cell = cells[static_cast<std::size_t>(c)];
                    if (PQgetisnull(raw, r, c)) {
                        cell.kind = Cell::Kind::Null;
                    } else {
                        cell.kind = Cell::Kind::Text;
                        cell.text =
                            std::string_view(PQgetvalue(raw, r, c),
                                             static_cast<std::size_t>(PQgetlength(raw, r, c)));
                    }
                }
                // An exception from onRow goes to failed(set, text) and skips the rest of that
                // set's rows; the following sets are still read.
                try {
                    onRow(set, cells);
                } catch (const std::exception &e) {
                    failed(set, e.what());
                    break;
                }
            }
        } else if (error.empty()) {
            error =
                status == PGRES_PIPELINE_ABORTED ? "aborted" : trimmed(PQresultErrorMessage(raw));
            const char *state = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
            errorState = state ? state : "";
        }
        // Each statement's results end with a null result.
        if (PQstatus(m_conn) != CONNECTION_OK)
            throw ConnectionLost(context + ": " + trimmed(PQerrorMessage(m_conn)),
                                 trimmed(PQerrorMessage(m_conn)), sql);
        // Each statement's results end with a null result, which has to be consumed before the
        // next statement's results.
        PQclear(PQgetResult(m_conn));
    }
    // Once every set is read, the sync result must follow and pipeline mode must end. Anything
    // else leaves the session's state unknown, so it is reported as ConnectionLost.
    ResultGuard sync{PQgetResult(m_conn)};
    if (PQresultStatus(sync.result) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(m_conn) != 1)
        throw ConnectionLost(context + ": " + trimmed(PQerrorMessage(m_conn)),
                             trimmed(PQerrorMessage(m_conn)), sql);
    // A statement's error is thrown only after the pipeline has been left cleanly, so the session
    // stays usable; fail() turns 40001 and 40P01 into RecoveryConflict. Failures inside onRow have
    // already gone to failed and are not thrown.
    if (!error.empty())
        fail(context, error, errorState, sql);
}

// ---- Bulk writing (lumbrio-db import and demo) ----

void PostgresBackend::beginWrite()
{
    exec(QStringLiteral("BEGIN"), {});
    // The session's time limit guards the server's look-ups; a large import may take longer.
    exec(QStringLiteral("SET LOCAL statement_timeout = 0"), {});
}

// Appends a cell in COPY's text format.
void appendCopyText(std::string &out, const Cell &cell)
{
    // 64 bytes hold any long long and the shortest form of any double.
    char buffer[64];
    switch (cell.kind) {
    case Cell::Kind::Null:
        out += "\\N";
        return;
    case Cell::Kind::Integer:
        out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, cell.integer).ptr);
        return;
    case Cell::Kind::Real:
        // The shortest text that reads back as the same double: the server's reading is exact.
        out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, cell.real).ptr);
        return;
    case Cell::Kind::Text:
        break;
    }
    // Escapes backslash, tab, newline and carriage return, so "a<tab>b" goes out as a, backslash,
    // t, b. A text holding backslash-N becomes two backslashes and N and is therefore not read as
    // null; all other bytes pass unchanged.
    for (const char c : cell.text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
}

void PostgresBackend::copyIn(const std::string &table, const BulkTarget &target, std::size_t count,
                             const BulkFillFn &fill)
{
    const std::string sql = "COPY " + table + " (" + bulkColumnList(target) + ") FROM STDIN";
    const std::string context = "Couldn't run \"" + sql + "\"";
    {
        ResultGuard start{PQexec(m_conn, sql.c_str())};
        // Any status other than PGRES_COPY_IN means the server refused the COPY before any data
        // was sent.
        if (PQresultStatus(start.result) != PGRES_COPY_IN)
            fail(context, trimmed(PQresultErrorMessage(start.result)));
    }
    std::string buffer;
    const auto send = [&] {
        if (PQputCopyData(m_conn, buffer.data(), static_cast<int>(buffer.size())) != 1)
            fail(context, trimmed(PQerrorMessage(m_conn)));
        buffer.clear();
    };
    const char *abandoned = nullptr;
    std::vector<Cell> cells(target.columns.size());
    try {
        for (std::size_t row = 0; row < count; ++row) {
            // Cells are reset for each row, so a cell that fill leaves unset never carries the
            // previous row's value.
            std::fill(cells.begin(), cells.end(), Cell{});
            fill(row, cells);
            for (std::size_t i = 0; i < cells.size(); ++i) {
                if (i)
                    buffer += '\t';
                appendCopyText(buffer, cells[i]);
            }
            buffer += '\n';
            // The buffer is sent every time it reaches 1 << 20 bytes (1 MiB), which caps memory
            // for large imports.
            if (buffer.size() >= 1 << 20)
                send();
        }
        if (!buffer.empty())
            send();
    } catch (...) {
        abandoned = "abandoned by the writer";
        PQputCopyEnd(m_conn, abandoned);
        while (PGresult *result = PQgetResult(m_conn))
            PQclear(result);
        throw;
    }
    if (PQputCopyEnd(m_conn, nullptr) != 1)
        fail(context, trimmed(PQerrorMessage(m_conn)));
    std::string error;
    // Every result is drained, and the message of the first one that is not COMMAND_OK is kept.
    while (PGresult *result = PQgetResult(m_conn)) {
        if (PQresultStatus(result) != PGRES_COMMAND_OK && error.empty())
            error = trimmed(PQresultErrorMessage(result));
        PQclear(result);
    }
    if (!error.empty())
        fail(context, error);
}

void PostgresBackend::writeRows(const BulkTarget &target, std::size_t count, const BulkFillFn &fill)
{
    // Without a key, the rows are copied straight into the target.
    if (target.key.empty()) {
        copyIn(target.table, target, count, fill);
        return;
    }
    // COPY cannot update: the rows go to a table of this session first, and from there into
    // the target with one INSERT that updates the rows already there.
    const QString columns = QString::fromStdString(bulkColumnList(target));
    const QString table = QString::fromStdString(target.table);
    // WITH NO DATA creates an empty table with the target's column types. ON COMMIT DROP removes
    // it at the end of the caller's transaction.
    exec(QStringLiteral("CREATE TEMP TABLE lumbrio_bulk ON COMMIT DROP AS SELECT %1 FROM %2 "
                        "WITH NO DATA")
             .arg(columns, table),
         {});
    copyIn("lumbrio_bulk", target, count, fill);
    // bulkConflictClause adds the clause that makes the INSERT update rows whose key is already
    // present.
    exec(QStringLiteral("INSERT INTO %1 (%2) SELECT %2 FROM lumbrio_bulk").arg(table, columns) +
             QString::fromStdString(bulkConflictClause(target)),
         {});
    // Dropping the table now, rather than at commit, lets a second writeRows in the same
    // transaction create it again.
    exec(QStringLiteral("DROP TABLE lumbrio_bulk"), {});
}

// ---- end of bulk writing ----

} // namespace

// Called from another thread than the session's. The socket is copied under the lock, so disarm()
// cannot close it and let its number be reused in between.
void SessionBreaker::breakOff()
{
    std::shared_ptr<void> cancel;
    {
        const std::lock_guard lock(m_mutex);
        // A disarmed breaker, or one never armed, has nothing to break.
        if (m_socket < 0)
            return;
        // The socket shut releases the caller at once, even from a server that answers nothing
        // at all (a frozen backend, a host under heavy swap); under the lock, so that it is
        // still the session's socket.
        ::shutdown(m_socket, SHUT_RDWR);
        cancel = m_cancel;
    }
    // The cancel tells a server that still works through the statement to stop; it may take
    // as long as reaching the server does, so no lock is held meanwhile.
    char why[256];
    // PQcancel's result is ignored; why only receives its error text.
    if (cancel)
        PQcancel(static_cast<PGcancel *>(cancel.get()), why, sizeof why);
}

// The one way to create this backend outside this file.
std::unique_ptr<StoreBackend> openPostgres(const OpenParams &params)
{
    return std::make_unique<PostgresBackend>(params);
}

} // namespace lumbrio
