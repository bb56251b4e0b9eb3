#include "dataserver/store.h"

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include "dataserver/errors.h"

namespace lumbrio {

namespace {

const QStringList StoreTables = {QStringLiteral("Mnlus"), QStringLiteral("Impuestos"),
                                 QStringLiteral("CodigosAlternos"), QStringLiteral("Parametros"),
                                 QStringLiteral("Contenidos")};

[[noreturn]] void bad(const QString &why)
{
    throw DataServerError(why.toStdString());
}

// Runs fn inside one transaction of the store; a failure rolls everything back.
template <typename Fn>
void inTransaction(DbHandle &store, Fn fn)
{
    store.begin();
    try {
        fn();
        store.commit();
    } catch (...) {
        store.rollback();
        throw;
    }
}

bool holdsStoreTable(DbHandle &store)
{
    const QueryResult result = store.query(QStringLiteral(
        "SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema() "
        "AND lower(table_name) IN ('mnlus', 'impuestos', 'codigosalternos', 'parametros', "
        "'contenidos')"));
    return !result.rows.empty() && result.rows.front().front().toLongLong() > 0;
}

QVariant nullDouble()
{
    return QVariant(QMetaType::fromType<double>());
}

} // namespace

QStringList storeSchemaStatements(bool postgres)
{
    QStringList lines;
    for (const QString &line : QString::fromUtf8(storeSchemaSql()).split(QLatin1Char('\n')))
        if (!line.trimmed().startsWith(QLatin1String("--")))
            lines << line;
    QStringList statements;
    for (QString statement : lines.join(QLatin1Char('\n')).split(QLatin1Char(';'))) {
        statement = statement.trimmed();
        if (statement.isEmpty())
            continue;
        // SQLite keys a table by its row number only under the type name INTEGER; its integers
        // have 64 bits whatever the name.
        if (!postgres && statement.startsWith(QLatin1String("CREATE TABLE Contenidos")))
            statement.replace(QLatin1String("Codigo BIGINT PRIMARY KEY"),
                              QLatin1String("Codigo INTEGER PRIMARY KEY"));
        statements << statement;
    }
    return statements;
}

OpenParams parseStoreDestination(const QString &destination)
{
    OpenParams params;
    params.readOnly = false;
    params.mustExist = false;
    if (destination.trimmed().isEmpty())
        bad(QStringLiteral("no destination given"));

    static const QRegularExpression scheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*)://"));
    const QRegularExpressionMatch match = scheme.match(destination);
    if (match.hasMatch()) {
        const QString name = match.captured(1).toLower();
        if (name != QLatin1String("postgresql") && name != QLatin1String("postgres"))
            bad(QStringLiteral("unsupported destination '%1': give a SQLite file path or a "
                               "postgresql:// URI")
                    .arg(destination));
        const QUrl url(destination, QUrl::StrictMode);
        if (!url.isValid()) {
            // Qt's reason goes on with the URI's parts, password included: keep the reason.
            QString why = url.errorString();
            why.truncate(why.indexOf(QLatin1String("; source was")));
            bad(QStringLiteral("bad PostgreSQL URI '%1': %2").arg(destination, why));
        }
        params.postgres = true;
        params.host = url.host();
        params.port = url.port(-1);
        params.user = url.userName();
        params.password = url.password();
        params.database = url.path().mid(1);
        if (params.database.contains(QLatin1Char('/')))
            bad(QStringLiteral("bad PostgreSQL URI '%1': the path names one database")
                    .arg(destination));
        QStringList options;
        for (const auto &[key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
            if (key.isEmpty() || value.contains(QLatin1Char(';')) ||
                value.contains(QLatin1Char(' ')) || value.contains(QLatin1Char('\'')))
                bad(QStringLiteral("bad PostgreSQL URI '%1': option '%2'").arg(destination, key));
            options << key + QLatin1Char('=') + value;
        }
        params.extraOptions = options.join(QLatin1Char(';'));
        return params;
    }

    const QFileInfo info(destination);
    if (info.isDir())
        bad(QStringLiteral("'%1' is a folder, not a store file").arg(destination));
    if (!info.absoluteDir().exists())
        bad(QStringLiteral("folder '%1' does not exist").arg(info.absolutePath()));
    params.sqlitePath = info.absoluteFilePath();
    return params;
}

QString withoutPasswords(const QString &text, const QStringList &arguments)
{
    static const QRegularExpression userPassword(
        // Up to the authority's last '@': a password may hold one. One slash is enough, for
        // a URI that became part of a file path.
        QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*:/+[^/@:?#\\s]*):[^/?#\\n]*@"));
    static const QRegularExpression passwordKey(QStringLiteral("(password=)[^&#\\s']*"),
                                                QRegularExpression::CaseInsensitiveOption);
    QString shown = text;
    // A password given in an argument goes wherever it went, in whatever form a message took
    // it; the shortest are left to the patterns, or every message would be unreadable.
    for (const QString &argument : arguments) {
        const QUrl url(argument);
        QStringList secrets{url.password(QUrl::FullyDecoded), url.password(QUrl::FullyEncoded)};
        for (const auto &[key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded))
            if (key.compare(QLatin1String("password"), Qt::CaseInsensitive) == 0)
                secrets << value;
        for (const QString &secret : secrets)
            if (secret.size() >= 4)
                shown.replace(secret, QStringLiteral("***"));
    }
    shown.replace(userPassword, QStringLiteral("\\1:***@"));
    shown.replace(passwordKey, QStringLiteral("\\1***"));
    return shown;
}

std::unique_ptr<DbHandle> createStore(const OpenParams &destination, bool force)
{
    OpenParams params = destination;
    params.readOnly = false;
    params.mustExist = false;
    if (!params.postgres && QFileInfo::exists(params.sqlitePath)) {
        if (!force)
            bad(QStringLiteral("'%1' already exists; --force replaces it").arg(params.sqlitePath));
        for (const QString &suffix : {QString(), QStringLiteral("-journal"), QStringLiteral("-wal"),
                                      QStringLiteral("-shm")}) {
            const QString path = params.sqlitePath + suffix;
            if (QFileInfo::exists(path) && !QFile::remove(path))
                bad(QStringLiteral("Couldn't remove '%1'").arg(path));
        }
    }
    auto store = std::make_unique<DbHandle>(params);
    store->open();
    // A store in WAL mode is read while it is written: a server never waits for lumbrio-db or
    // another writer, and a writer never waits for the server's readers.
    if (!params.postgres)
        store->exec(QStringLiteral("PRAGMA journal_mode = WAL"));
    if (params.postgres && holdsStoreTable(*store) && !force)
        bad(QStringLiteral("database '%1' already holds a store; --force replaces it")
                .arg(params.database));
    inTransaction(*store, [&] {
        if (params.postgres)
            for (const QString &table : StoreTables)
                store->exec(QStringLiteral("DROP TABLE IF EXISTS ") + table);
        for (const QString &statement : storeSchemaStatements(params.postgres))
            store->exec(statement);
    });
    return store;
}

void insertItem(DbHandle &store, const StoreItem &item)
{
    // A null QString binds as NULL; an empty description is an empty text.
    QVariantList values{item.Codigo, item.Descrip.isNull() ? QStringLiteral("") : item.Descrip};
    for (const QVariant &price : item.Precio)
        values << (price.isNull() ? nullDouble() : price);
    for (const QVariant &rup : item.Rup_P)
        values << (rup.isNull() ? nullDouble() : rup);
    values << item.Imps_Act << item.Ban_imps << item.Tiene_Ofer
           << (item.Fec_ini_ofer.isNull() ? QVariant(QMetaType::fromType<QString>())
                                          : item.Fec_ini_ofer)
           << (item.Fec_fin_ofer.isNull() ? QVariant(QMetaType::fromType<QString>())
                                          : item.Fec_fin_ofer)
           << item.Pct_ofer;
    store.exec(QStringLiteral("INSERT INTO Mnlus (Codigo, Descrip, Precio, Precio2, Precio3, "
                              "Precio4, Precio5, Rup_P1, Rup_P2, Rup_P3, Rup_P4, Rup_P5, "
                              "Imps_Act, Ban_imps, Tiene_Ofer, Fec_ini_ofer, Fec_fin_ofer, "
                              "Pct_ofer) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
                              "$12, $13, $14, $15, $16, $17, $18)"),
               values);
}

bool keepsContents(DbHandle &store)
{
    const QueryResult result = store.query(
        store.params().postgres
            ? QStringLiteral("SELECT count(*) FROM information_schema.tables WHERE table_schema = "
                             "current_schema() AND lower(table_name) = 'contenidos'")
            : QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                             "lower(name) = 'contenidos'"));
    return !result.rows.empty() && result.rows.front().front().toLongLong() > 0;
}

void addContentsTable(DbHandle &store)
{
    for (const QString &statement : storeSchemaStatements(store.params().postgres))
        if (statement.startsWith(QLatin1String("CREATE TABLE Contenidos")))
            store.exec(QString(statement).replace(QLatin1String("CREATE TABLE"),
                                                  QLatin1String("CREATE TABLE IF NOT EXISTS")));
}

void insertContent(DbHandle &store, qint64 codigo, double cantidad, const QString &unidad)
{
    store.exec(
        QStringLiteral("INSERT INTO Contenidos (Codigo, Cantidad, Unidad) VALUES ($1, $2, $3)"),
        {codigo, cantidad, unidad});
}

void insertTax(DbHandle &store, int num, const QVariant &pct)
{
    store.exec(QStringLiteral("INSERT INTO Impuestos (Num, PCT) VALUES ($1, $2)"),
               {num, pct.isNull() ? nullDouble() : pct});
}

void insertAlternate(DbHandle &store, const QString &clave, qint64 codigo, double mult)
{
    store.exec(
        QStringLiteral("INSERT INTO CodigosAlternos (Clave, Codigo, Mult) VALUES ($1, $2, $3)"),
        {clave, codigo, mult});
}

void insertSetting(DbHandle &store, int tipo, const QVariant &valor)
{
    store.exec(QStringLiteral("INSERT INTO Parametros (Tipo, Valor) VALUES ($1, $2)"),
               {tipo, valor.isNull() ? nullDouble() : valor});
}

void writeItems(DbHandle &store, std::size_t count, const ItemSource &source)
{
    BulkTarget target;
    target.table = "Mnlus";
    target.columns = {"Codigo",       "Descrip",      "Precio",   "Precio2",  "Precio3",
                      "Precio4",      "Precio5",      "Rup_P1",   "Rup_P2",   "Rup_P3",
                      "Rup_P4",       "Rup_P5",       "Imps_Act", "Ban_imps", "Tiene_Ofer",
                      "Fec_ini_ofer", "Fec_fin_ofer", "Pct_ofer"};
    std::string descrip, start, end;
    const auto number = [](const QVariant &v) {
        return v.isNull() ? Cell{} : Cell{Cell::Kind::Real, 0, v.toDouble(), {}};
    };
    const auto text = [](const QVariant &v, std::string &buffer) {
        if (v.isNull())
            return Cell{};
        buffer = v.toString().toStdString();
        return Cell{Cell::Kind::Text, 0, 0, buffer};
    };
    StoreItem item;
    store.writeRows(target, count, [&](std::size_t row, std::span<Cell> cells) {
        item = source(row);
        descrip = item.Descrip.toStdString();
        std::size_t c = 0;
        cells[c++] = Cell{Cell::Kind::Integer, item.Codigo, 0, {}};
        cells[c++] = Cell{Cell::Kind::Text, 0, 0, descrip};
        for (const QVariant &precio : item.Precio)
            cells[c++] = number(precio);
        for (const QVariant &rup : item.Rup_P)
            cells[c++] = number(rup);
        cells[c++] = Cell{Cell::Kind::Integer, item.Imps_Act, 0, {}};
        cells[c++] = Cell{Cell::Kind::Integer, item.Ban_imps, 0, {}};
        cells[c++] = Cell{Cell::Kind::Integer, item.Tiene_Ofer, 0, {}};
        cells[c++] = text(item.Fec_ini_ofer, start);
        cells[c++] = text(item.Fec_fin_ofer, end);
        cells[c++] = Cell{Cell::Kind::Real, 0, item.Pct_ofer, {}};
    });
}

QString storeTimestampText(const QDateTime &local)
{
    return local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

} // namespace lumbrio
