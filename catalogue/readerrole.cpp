#include "catalogue/readerrole.h"

#include <exception>

#include <QFile>

#include "dataserver/errors.h"
#include "dataserver/store.h"

namespace lumbrio {

namespace {

constexpr int Usage = 2;
constexpr int Failure = 1;

// Runs the statement that the server builds from a template of format() and the values, so that
// names are quoted (%I) and texts written (%L) by the server itself.
void execFormatted(DbHandle &store, const QString &format, const QVariantList &values)
{
    QVariantList arguments{format};
    arguments += values;
    QString placeholders;
    for (qsizetype i = 1; i <= values.size(); ++i)
        placeholders += QStringLiteral(", CAST($%1 AS TEXT)").arg(i + 1);
    const QueryResult statement = store.query(
        QStringLiteral("SELECT format(CAST($1 AS TEXT)%1)").arg(placeholders), arguments);
    store.exec(statement.rows.front().front().toString());
}

} // namespace

int runGrantReader(const QStringList &args, QTextStream &out, QTextStream &err)
{
    QStringList positional;
    QString passwordFile;
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--password-file") && i + 1 < args.size()) {
            passwordFile = args.at(++i);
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
        password = QString::fromUtf8(file.readLine()).remove(QLatin1Char('\n'));
        password.remove(QLatin1Char('\r'));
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
        try {
            const QueryResult existing = store.query(
                QStringLiteral("SELECT rolsuper FROM pg_roles WHERE rolname = $1"), {role});
            if (!existing.rows.empty() && existing.rows.front().front().toBool())
                throw DataServerError("role '" + role.toStdString() +
                                      "' is a superuser, which reads and writes everything; "
                                      "name another role");
            execFormatted(store,
                          existing.rows.empty()
                              ? QStringLiteral("CREATE ROLE %I LOGIN")
                              : QStringLiteral("ALTER ROLE %I LOGIN NOCREATEDB NOCREATEROLE"),
                          {role});
            try {
                if (password.isEmpty())
                    execFormatted(store, QStringLiteral("ALTER ROLE %I PASSWORD NULL"), {role});
                else
                    execFormatted(store, QStringLiteral("ALTER ROLE %I PASSWORD %L"),
                                  {role, password});
            } catch (const DataServerError &e) {
                // The statement holds the password: only the server's reason is told.
                throw DataServerError("setting the password failed: " + e.reason());
            }
            execFormatted(
                store, QStringLiteral("GRANT CONNECT ON DATABASE %I TO %I"),
                {store.query(QStringLiteral("SELECT current_database()")).rows.front().front(),
                 role});
            const QVariant schema =
                store.query(QStringLiteral("SELECT current_schema()")).rows.front().front();
            execFormatted(store, QStringLiteral("GRANT USAGE ON SCHEMA %I TO %I"), {schema, role});
            // Nothing but the four store tables, and those only to read.
            execFormatted(store, QStringLiteral("REVOKE ALL ON ALL TABLES IN SCHEMA %I FROM %I"),
                          {schema, role});
            execFormatted(
                store,
                QStringLiteral(
                    "GRANT SELECT ON Mnlus, Impuestos, CodigosAlternos, Parametros TO %I"),
                {role});
            execFormatted(store,
                          QStringLiteral("ALTER ROLE %I SET default_transaction_read_only = on"),
                          {role});
            store.commit();
        } catch (...) {
            store.rollback();
            throw;
        }
        out << "lumbrio-db: role '" << role << "' may read the store at " << destination
            << (password.isEmpty() ? " (no password)" : "") << "\n";
        return 0;
    } catch (const std::exception &e) {
        err << "lumbrio-db: " << QString::fromStdString(e.what()) << "\n";
        return Failure;
    }
}

} // namespace lumbrio
