#include "catalogue/readerrole.h"

#include <exception>

#include <QFile>

#include "dataserver/errors.h"
#include "dataserver/store.h"

namespace lumbrio {

namespace {

constexpr int Usage = 2;
constexpr int Failure = 1;
constexpr int DefaultConnections = 4;
constexpr int MostConnections = 10000;

// Builds a statement from a template of format() and the values on the server, so that names
// are quoted (%I) and texts written (%L) by the server itself.
QString formatted(DbHandle &store, const QString &format, const QVariantList &values)
{
    QVariantList arguments{format};
    arguments += values;
    QString placeholders;
    for (qsizetype i = 1; i <= values.size(); ++i)
        placeholders += QStringLiteral(", CAST($%1 AS TEXT)").arg(i + 1);
    const QueryResult statement = store.query(
        QStringLiteral("SELECT format(CAST($1 AS TEXT)%1)").arg(placeholders), arguments);
    return statement.rows.front().front().toString();
}

void execFormatted(DbHandle &store, const QString &format, const QVariantList &values)
{
    store.exec(formatted(store, format, values));
}

// The tables the role reads: the four every store has, and the items' contents where the store
// keeps them.
QString storeTables(DbHandle &store)
{
    return QStringLiteral("Mnlus, Impuestos, CodigosAlternos, Parametros") +
           (keepsContents(store) ? QStringLiteral(", Contenidos") : QString());
}

// What makes an existing role more than a reader, whatever it is granted here: rights no GRANT
// takes away, the rights of every role it belongs to (which NOINHERIT does not stop: a member
// may SET ROLE to it), objects of its own, and rights of its own on anything but the store's
// database, schema and store tables (those are revoked and granted again). Empty when there is
// nothing.
QStringList beyondReading(DbHandle &store, const QString &role)
{
    const QueryResult found = store.query(
        QStringLiteral(
            "SELECT r.rolsuper, r.rolreplication, r.rolbypassrls, "
            "  (SELECT string_agg(quote_ident(g.rolname), ', ' ORDER BY g.rolname) "
            "     FROM pg_auth_members m JOIN pg_roles g ON g.oid = m.roleid "
            "    WHERE m.member = r.oid), "
            "  (SELECT count(*) FROM pg_shdepend d "
            "    WHERE d.refclassid = 'pg_authid'::regclass AND d.refobjid = r.oid "
            "      AND d.deptype = 'o'), "
            "  (SELECT string_agg(CASE WHEN d.dbid IN (0, db.oid) "
            "                     THEN pg_describe_object(d.classid, d.objid, d.objsubid) "
            "                     ELSE 'an object of another database' END, ', ') "
            "     FROM pg_shdepend d, pg_database db "
            "    WHERE db.datname = current_database() "
            "      AND d.refclassid = 'pg_authid'::regclass AND d.refobjid = r.oid "
            "      AND d.deptype = 'a' "
            "      AND NOT (d.classid = 'pg_database'::regclass AND d.objid = db.oid) "
            "      AND NOT (d.classid = 'pg_namespace'::regclass "
            "               AND d.objid = current_schema()::regnamespace) "
            "      AND NOT (d.classid = 'pg_class'::regclass AND d.dbid = db.oid "
            "               AND d.objid IN (SELECT to_regclass(t) FROM unnest($2::text[]) t))) "
            "FROM pg_roles r WHERE r.rolname = $1"),
        {role, QStringLiteral("{%1}").arg(storeTables(store))});
    const std::vector<QVariant> &row = found.rows.front();
    QStringList what;
    if (row.at(0).toBool())
        what << QStringLiteral("is a superuser");
    if (row.at(1).toBool())
        what << QStringLiteral("has REPLICATION");
    if (row.at(2).toBool())
        what << QStringLiteral("has BYPASSRLS");
    if (!row.at(3).isNull())
        what << QStringLiteral("is a member of ") + row.at(3).toString();
    if (row.at(4).toLongLong() > 0)
        what << QStringLiteral("owns %1 objects, which it may change").arg(row.at(4).toLongLong());
    if (!row.at(5).isNull())
        what << QStringLiteral("holds rights on ") + row.at(5).toString();
    return what;
}

// The statements an administrator may run so that the role gets through PUBLIC neither
// temporary tables in the store's database nor a session on another database: PUBLIC's rights
// are every role's, and no GRANT or REVOKE of the role's own takes them away.
QStringList publicRevokes(DbHandle &store)
{
    QStringList statements;
    const QueryResult databases =
        store.query(QStringLiteral("SELECT quote_ident(datname), datname = current_database(), "
                                   "  has_database_privilege('public', oid, 'CONNECT'), "
                                   "  has_database_privilege('public', oid, 'TEMPORARY') "
                                   "FROM pg_database WHERE datallowconn "
                                   "ORDER BY datname = current_database() DESC, datname"));
    for (const std::vector<QVariant> &row : databases.rows) {
        const QString name = row.at(0).toString();
        if (row.at(1).toBool() && row.at(3).toBool())
            statements << QStringLiteral("REVOKE TEMPORARY ON DATABASE %1 FROM PUBLIC;").arg(name);
        else if (!row.at(1).toBool() && row.at(2).toBool())
            statements << QStringLiteral("REVOKE CONNECT ON DATABASE %1 FROM PUBLIC;").arg(name);
    }
    return statements;
}

} // namespace

int runGrantReader(const QStringList &args, QTextStream &out, QTextStream &err)
{
    QStringList positional;
    QString passwordFile;
    bool update = false;
    int connections = DefaultConnections;
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--password-file") && i + 1 < args.size()) {
            passwordFile = args.at(++i);
        } else if (args.at(i) == QLatin1String("--update")) {
            update = true;
        } else if (args.at(i) == QLatin1String("--connections")) {
            bool ok = false;
            connections = i + 1 < args.size() ? args.at(++i).toInt(&ok) : 0;
            if (!ok || connections < 1 || connections > MostConnections) {
                err << "lumbrio-db: --connections needs a count from 1 to " << MostConnections
                    << "\n";
                return Usage;
            }
        } else if (args.at(i).startsWith(QLatin1String("--"))) {
            err << "lumbrio-db: unexpected argument '" << args.at(i) << "'\n";
            return Usage;
        } else {
            positional << args.at(i);
        }
    }
    if (positional.size() != 2 || positional.at(1).isEmpty() ||
        positional.at(1).toUtf8().size() > 63) {
        err << "lumbrio-db: grant-reader needs a destination and a role name (1 to 63 bytes)\n";
        return Usage;
    }
    const QString &destination = positional.at(0);
    const QString &role = positional.at(1);

    QString password;
    if (!passwordFile.isEmpty()) {
        QFile file(passwordFile);
        if (!file.open(QIODevice::ReadOnly)) {
            err << "lumbrio-db: cannot read '" << passwordFile << "': " << file.errorString()
                << "\n";
            return Usage;
        }
        // The first line without its line break (LF or CR LF), as the server reads the file.
        QByteArray line = file.readLine();
        if (line.endsWith('\n'))
            line.chop(1);
        if (line.endsWith('\r'))
            line.chop(1);
        password = QString::fromUtf8(line);
        if (password.isEmpty()) {
            err << "lumbrio-db: '" << passwordFile << "' holds no password on its first line\n";
            return Usage;
        }
    }

    try {
        OpenParams params = parseStoreDestination(destination);
        if (!params.postgres) {
            err << "lumbrio-db: grant-reader is for a PostgreSQL store; a store file is read "
                   "with the rights of its folder\n";
            return Usage;
        }
        DbHandle store(params);
        store.open();
        store.begin();
        QStringList revokes;
        try {
            const bool exists =
                !store.query(QStringLiteral("SELECT 1 FROM pg_roles WHERE rolname = $1"), {role})
                     .rows.empty();
            if (exists) {
                const QStringList beyond = beyondReading(store, role);
                if (!beyond.isEmpty())
                    throw DataServerError("role '" + role.toStdString() + "' " +
                                          beyond.join(QStringLiteral(", ")).toStdString() +
                                          ": it would read and write more than the store; name "
                                          "another role");
                if (!update)
                    throw DataServerError("role '" + role.toStdString() +
                                          "' exists already; give --update to make it this "
                                          "reader (its password and connection limit are "
                                          "set again)");
            }
            // Inheriting nothing, and with a bound on its sessions. The password goes as the
            // verifier made on this side: the statement, which a server may log, holds no
            // password.
            QString statement =
                exists ? QStringLiteral("ALTER ROLE %I ") : QStringLiteral("CREATE ROLE %I ");
            statement +=
                QStringLiteral("LOGIN NOINHERIT NOCREATEDB NOCREATEROLE CONNECTION LIMIT ") +
                QString::number(connections);
            QVariantList values{role};
            if (password.isEmpty()) {
                statement += QStringLiteral(" PASSWORD NULL");
            } else {
                statement += QStringLiteral(" PASSWORD %L");
                values << QString::fromStdString(
                    store.passwordVerifier(role.toStdString(), password.toStdString()));
            }
            try {
                execFormatted(store, statement, values);
            } catch (const DataServerError &e) {
                // The statement holds the verifier: only the server's reason is told.
                throw DataServerError((exists ? "updating" : "creating") +
                                      std::string(" the role failed: ") + e.reason());
            }
            const QVariant database =
                store.query(QStringLiteral("SELECT current_database()")).rows.front().front();
            const QVariant schema =
                store.query(QStringLiteral("SELECT current_schema()")).rows.front().front();
            if (exists) {
                // What it held there before (TEMPORARY, CREATE, a right to write) goes.
                execFormatted(store, QStringLiteral("REVOKE ALL ON DATABASE %I FROM %I"),
                              {database, role});
                execFormatted(store, QStringLiteral("REVOKE ALL ON SCHEMA %I FROM %I"),
                              {schema, role});
                execFormatted(store,
                              QStringLiteral("REVOKE ALL ON ") + storeTables(store) +
                                  QStringLiteral(" FROM %I"),
                              {role});
            }
            // Nothing but the store tables, and those only to read.
            execFormatted(store, QStringLiteral("GRANT CONNECT ON DATABASE %I TO %I"),
                          {database, role});
            execFormatted(store, QStringLiteral("GRANT USAGE ON SCHEMA %I TO %I"), {schema, role});
            execFormatted(store,
                          QStringLiteral("GRANT SELECT ON ") + storeTables(store) +
                              QStringLiteral(" TO %I"),
                          {role});
            // Its sessions start read-only too; only a default, which it may change: what keeps
            // it from writing is that it holds no right to write.
            execFormatted(store,
                          QStringLiteral("ALTER ROLE %I SET default_transaction_read_only = on"),
                          {role});
            revokes = publicRevokes(store);
            store.commit();
        } catch (...) {
            store.rollback();
            throw;
        }
        out << "lumbrio-db: role '" << role << "' may read the store at " << destination
            << (password.isEmpty() ? " (no password)" : "") << ", at most " << connections
            << (connections == 1 ? " session" : " sessions") << " at once\n";
        if (!revokes.isEmpty()) {
            out << "lumbrio-db: through PUBLIC, which every role belongs to, the role may still "
                   "create temporary tables in this database or open sessions on others. To "
                   "take that away, an administrator (a superuser or each database's owner) "
                   "runs the statements below; roles that used these rights through PUBLIC then "
                   "need them granted:\n";
            for (const QString &revoke : revokes)
                out << "  " << revoke << "\n";
        }
        return 0;
    } catch (const std::exception &e) {
        err << "lumbrio-db: " << QString::fromStdString(e.what()) << "\n";
        return Failure;
    }
}

} // namespace lumbrio
