// How the engines plan the price look-up: through the keys of the item and alternate tables,
// never a scan, so that the look-up's cost stays flat however large the catalogue grows and a
// change of the schema or of the statement cannot fall back to reading whole tables unnoticed.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "dataserver/datasrv.h"
#include "dataserver/dbhandle.h"
#include "dataserver/drelconnection.h"
#include "tests/support/storefixture.h"

namespace lumbrio::test {
namespace {

constexpr qint64 FirstItem = 3000000000000;

// A large store of each engine, with a pack code for every fourth item. SQLite's planner takes a
// unique key for an equality whatever the row counts, so a tenth of a hypermarket's catalogue
// shows its choice (a million items gives the same plan, in seven times the time). PostgreSQL's
// planner weighs a scan of the whole table against a search per code by the table's size: it is
// asked at the size in question, a million items, which its bulk load writes in a few seconds.
constexpr std::size_t SqliteLargeStore = 100'000;
constexpr std::size_t PostgresLargeStore = 1'000'000;

// Adds count generated items after the first already items, a pack code ('1' and the item's
// code, 12 units) for every fourth of them and a content (500 g) for every second, in one bulk
// write.
void addItems(DbHandle &writer, std::size_t already, std::size_t count)
{
    writer.beginWrite();
    writeItems(writer, count, [&](std::size_t i) {
        return item(FirstItem + static_cast<qint64>(already + i),
                    QStringLiteral("ARTICULO %1").arg(already + i), 10.5);
    });
    BulkTarget alternates{"CodigosAlternos", {"Clave", "Codigo", "Mult"}, {}, {}};
    std::string clave;
    std::size_t first = (already + 3) / 4 * 4;
    writer.writeRows(alternates, first < already + count ? (already + count - first + 3) / 4 : 0,
                     [&](std::size_t row, std::span<Cell> cells) {
                         const long long codigo = FirstItem + static_cast<long long>(first) +
                                                  4 * static_cast<long long>(row);
                         clave = "1" + std::to_string(codigo);
                         cells[0] = Cell{Cell::Kind::Text, 0, 0, clave};
                         cells[1] = Cell{Cell::Kind::Integer, codigo, 0, {}};
                         cells[2] = Cell{Cell::Kind::Real, 0, 12, {}};
                     });
    BulkTarget contents{"Contenidos", {"Codigo", "Cantidad", "Unidad"}, {}, {}};
    first = (already + 1) / 2 * 2;
    writer.writeRows(contents, first < already + count ? (already + count - first + 1) / 2 : 0,
                     [&](std::size_t row, std::span<Cell> cells) {
                         cells[0] = Cell{Cell::Kind::Integer,
                                         FirstItem + static_cast<long long>(first + 2 * row),
                                         0,
                                         {}};
                         cells[1] = Cell{Cell::Kind::Real, 0, 500, {}};
                         cells[2] = Cell{Cell::Kind::Text, 0, 0, "g"};
                     });
    writer.commit();
}

// Runs fn on a session opened afresh, as a server started on the store has: it plans with the
// statistics the store holds now.
void withFreshSession(const StoreFixture &store, const std::function<void(DbHandle &)> &fn)
{
    TDrelConnection conn;
    store.configure(conn);
    DbHandle session(storeOpenParams(conn.ComputerName, conn.Settings));
    session.open();
    fn(session);
}

// ---- SQLite ---------------------------------------------------------------------------------

// A store of that many generated items answers through its plan: its last item by code, and a
// pack code of another one.
void expectAnswers(const StoreFixture &store, std::size_t items)
{
    TDrelConnection conn;
    store.configure(conn);
    conn.SetConnected(true);
    auto srv = conn.CreateDataSrv();
    const qint64 last = FirstItem + static_cast<qint64>(items) - 1;
    Lookup byCode = Lookup::scanned(QString::number(last));
    EXPECT_EQ(byCode.run(*srv).Descrip, QStringLiteral("ARTICULO %1").arg(items - 1));
    const qint64 packed = FirstItem + static_cast<qint64>(items / 8 * 4);
    Lookup byPack = Lookup::scanned(QStringLiteral("1%1").arg(packed));
    EXPECT_EQ(byPack.run(*srv).Codigo, static_cast<double>(packed));
    EXPECT_EQ(byPack.Mult, 12.0);
}

// What is wrong with a SQLite plan (EXPLAIN QUERY PLAN rows) for the tables named, each by its
// alias and key column: each must be searched through an index on that key; nothing may be
// scanned, nor an index built for the statement (AUTOMATIC), nor rows sorted.
std::vector<std::string> sqlitePlanProblems(const QueryResult &plan,
                                            const std::vector<std::pair<QString, QString>> &keys)
{
    std::vector<std::string> problems;
    std::vector<QString> details;
    for (const auto &row : plan.rows)
        details.push_back(row.back().toString());
    for (const QString &detail : details)
        if (detail.contains(QLatin1String("AUTOMATIC")) || detail.contains(QLatin1String("TEMP")))
            problems.push_back(detail.toStdString());
    for (const auto &[alias, key] : keys) {
        // An item table keyed by its row id would be searched as INTEGER PRIMARY KEY (rowid=?).
        const QRegularExpression search(
            QStringLiteral("^SEARCH %1 USING (INDEX \\S+|COVERING INDEX \\S+|INTEGER PRIMARY "
                           "KEY) \\((%2|rowid)=\\?\\)")
                .arg(alias, key));
        const QRegularExpression scan(QStringLiteral("^SCAN %1( |$)").arg(alias));
        int searched = 0;
        for (const QString &detail : details) {
            if (scan.match(detail).hasMatch())
                problems.push_back(detail.toStdString());
            if (search.match(detail).hasMatch())
                ++searched;
        }
        if (searched != 1)
            problems.push_back(alias.toStdString() + " is not searched once through its key " +
                               key.toStdString());
    }
    return problems;
}

QString plansText(const QueryResult &plan)
{
    QString text;
    for (const auto &row : plan.rows)
        text += row.back().toString() + QLatin1Char('\n');
    return text;
}

// The look-up of a code on a store file, at every size from an empty store to a large one, with
// the statistics ANALYZE leaves and without, and with statistics of a smaller store than the one
// that is there now (ANALYZE run before a large import).
TEST(SqliteLookupPlan, SearchesBothKeysAtEverySize)
{
    StoreFixture store(Backend::Sqlite);
    ASSERT_TRUE(store.create());
    // Without the items' contents, and with them.
    const std::vector<std::string> statements = lookupStatements(false);
    ASSERT_EQ(statements.size(), 2u);
    const std::vector<std::pair<QString, QString>> keys = {
        {QStringLiteral("a"), QStringLiteral("Clave")},
        {QStringLiteral("m"), QStringLiteral("Codigo")}};
    const std::vector<std::pair<QString, QString>> keysWithContents = [&] {
        auto all = keys;
        all.emplace_back(QStringLiteral("c"), QStringLiteral("Codigo"));
        return all;
    }();

    std::size_t items = 0;
    for (const std::size_t size : {std::size_t{0}, std::size_t{40}, SqliteLargeStore}) {
        addItems(*store.writer, items, size - items);
        items = size;
        for (const bool analyzed : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + " items" + (analyzed ? ", analyzed" : ""));
            if (analyzed)
                store.writer->exec(QStringLiteral("ANALYZE"));
            withFreshSession(store, [&](DbHandle &session) {
                // An item by its own code, a pack code, an alphanumeric code.
                for (const auto &[scanned, code] : std::vector<std::pair<QString, QVariant>>{
                         {QString::number(FirstItem + 1), FirstItem + 1},
                         {QStringLiteral("1%1").arg(FirstItem + 4),
                          QStringLiteral("1%1").arg(FirstItem + 4).toLongLong()},
                         {QStringLiteral("BOLILLO"), QVariant()}})
                    for (std::size_t k = 0; k < statements.size(); ++k) {
                        const QueryResult plan =
                            session.query(QStringLiteral("EXPLAIN QUERY PLAN ") +
                                              QString::fromStdString(statements[k]),
                                          {scanned, code});
                        const std::vector<std::string> problems =
                            sqlitePlanProblems(plan, k == 0 ? keys : keysWithContents);
                        EXPECT_TRUE(problems.empty()) << scanned.toStdString() << ":\n"
                                                      << plansText(plan).toStdString();
                    }
            });
        }
    }

    // The check itself sees a scan: an item asked for by its description, which has no index.
    withFreshSession(store, [&](DbHandle &session) {
        const QueryResult plan = session.query(
            QStringLiteral("EXPLAIN QUERY PLAN SELECT m.Precio FROM Mnlus m WHERE m.Descrip = $1"),
            {QStringLiteral("ARTICULO 7")});
        EXPECT_FALSE(
            sqlitePlanProblems(plan, {{QStringLiteral("m"), QStringLiteral("Codigo")}}).empty())
            << plansText(plan).toStdString();
    });

    // And the large store answers through that plan: an item, and a pack code of another one.
    expectAnswers(store, items);
}

// ---- PostgreSQL -----------------------------------------------------------------------------

// What is wrong with a PostgreSQL plan (EXPLAIN (FORMAT JSON)) for the tables named, each by its
// key column: every node that reads one must go through an index with a condition on that key
// (a search per code), never a sequential scan or a whole index read.
std::vector<std::string> postgresPlanProblems(const QJsonObject &root,
                                              const std::vector<std::pair<QString, QString>> &keys)
{
    std::vector<std::string> problems;
    std::map<QString, int> searched;
    std::function<void(const QJsonObject &)> visit = [&](const QJsonObject &node) {
        const QString relation = node.value(QLatin1String("Relation Name")).toString();
        const QString type = node.value(QLatin1String("Node Type")).toString();
        for (const auto &[table, key] : keys) {
            if (relation != table)
                continue;
            QString condition = node.value(QLatin1String("Index Cond")).toString();
            if (type == QLatin1String("Bitmap Heap Scan"))
                for (const QJsonValue child : node.value(QLatin1String("Plans")).toArray())
                    condition += child.toObject().value(QLatin1String("Index Cond")).toString();
            // "(codigo = ...)", or "((clave)::text = ...)" for a text key.
            const QRegularExpression onKey(QStringLiteral("\\(\\(?%1\\)?(::[a-z ]+)? = ").arg(key));
            const bool throughKey =
                (type == QLatin1String("Index Scan") || type == QLatin1String("Index Only Scan") ||
                 type == QLatin1String("Bitmap Heap Scan")) &&
                onKey.match(condition).hasMatch();
            if (throughKey)
                ++searched[table];
            else
                problems.push_back(
                    QString(type + QLatin1String(" on ") + table + QLatin1String(" ") + condition)
                        .toStdString());
        }
        for (const QJsonValue child : node.value(QLatin1String("Plans")).toArray())
            visit(child.toObject());
    };
    visit(root);
    for (const auto &[table, key] : keys)
        if (searched[table] == 0)
            problems.push_back(table.toStdString() + " is not searched through its key");
    return problems;
}

// The plan of a statement prepared in the session under plan_cache_mode (force_custom_plan: as
// planned for the values of arguments; force_generic_plan: for any values, as a prepared
// statement may come to be run), as the JSON plan's root node.
QJsonObject postgresPlan(DbHandle &session, const std::string &sql, const QString &arguments,
                         const QString &mode)
{
    session.exec(QStringLiteral("SET plan_cache_mode = ") + mode);
    session.exec(QStringLiteral("PREPARE lumbrio_plan AS ") + QString::fromStdString(sql));
    const QueryResult result = session.query(
        QStringLiteral("EXPLAIN (FORMAT JSON) EXECUTE lumbrio_plan(%1)").arg(arguments));
    session.exec(QStringLiteral("DEALLOCATE lumbrio_plan"));
    session.exec(QStringLiteral("RESET plan_cache_mode"));
    if (result.rows.size() != 1)
        return {};
    const QJsonDocument plan =
        QJsonDocument::fromJson(result.rows.front().front().toString().toUtf8());
    return plan.array().at(0).toObject().value(QLatin1String("Plan")).toObject();
}

// The batch look-up of a database server on a large store, with the tax rates and without,
// planned for the codes of a batch and for any codes, once the rows are loaded (before the
// statistics caught up with them, as right after an import) and once analyzed. On a handful of
// rows a scan of their few pages is the better plan, and the planner rightly takes it; the
// question is what it does once the tables are large.
TEST(PostgresLookupPlan, SearchesBothKeysOnALargeStore)
{
    StoreFixture store(Backend::Postgres);
    ASSERT_TRUE(store.create());
    const std::size_t items = PostgresLargeStore;
    addItems(*store.writer, 0, items);

    // A batch of 16: items by their own codes over the whole catalogue, pack codes, unknown
    // codes, an alphanumeric code; the codes as the server binds them (NULL for no number).
    QStringList scanned, codes;
    for (std::size_t k = 0; k < 16; ++k) {
        const qint64 code = FirstItem + static_cast<qint64>(k * items / 16);
        switch (k % 4) {
        case 0:
        case 1:
            scanned << QString::number(code);
            codes << QString::number(code);
            break;
        case 2:
            scanned << QStringLiteral("1%1").arg(code / 4 * 4);
            codes << QStringLiteral("1%1").arg(code / 4 * 4);
            break;
        default:
            scanned << (k == 3 ? QStringLiteral("BOLILLO") : QString::number(code + 1000000000));
            codes << (k == 3 ? QStringLiteral("NULL") : QString::number(code + 1000000000));
        }
    }
    const QString arguments =
        QStringLiteral("'{%1}', '{%2}'")
            .arg(scanned.join(QLatin1Char(',')), codes.join(QLatin1Char(',')));
    const std::vector<std::pair<QString, QString>> keys = {
        {QStringLiteral("mnlus"), QStringLiteral("codigo")},
        {QStringLiteral("codigosalternos"), QStringLiteral("clave")}};
    const std::vector<std::pair<QString, QString>> keysWithContents = [&] {
        auto all = keys;
        all.emplace_back(QStringLiteral("contenidos"), QStringLiteral("codigo"));
        return all;
    }();
    // With the tax rates and without, each without the items' contents and with them.
    const std::vector<std::string> statements = lookupStatements(true);
    ASSERT_EQ(statements.size(), 4u);

    for (const bool analyzed : {false, true}) {
        if (analyzed)
            store.writer->exec(QStringLiteral(
                "ANALYZE Mnlus, CodigosAlternos, Impuestos, Parametros, Contenidos"));
        withFreshSession(store, [&](DbHandle &session) {
            for (std::size_t k = 0; k < statements.size(); ++k)
                for (const QString &mode :
                     {QStringLiteral("force_custom_plan"), QStringLiteral("force_generic_plan")}) {
                    const std::string &sql = statements[k];
                    SCOPED_TRACE(std::string(analyzed ? "analyzed, " : "loaded, ") +
                                 mode.toStdString() + ", statement " + std::to_string(k));
                    const QJsonObject plan = postgresPlan(session, sql, arguments, mode);
                    const std::vector<std::string> problems =
                        postgresPlanProblems(plan, k < 2 ? keys : keysWithContents);
                    EXPECT_TRUE(problems.empty()) << QJsonDocument(plan).toJson().toStdString();
                    for (const std::string &problem : problems)
                        ADD_FAILURE() << problem;
                }
        });
    }

    // The check itself sees a scan: an item asked for by its description, which has no index.
    withFreshSession(store, [&](DbHandle &session) {
        const QJsonObject plan =
            postgresPlan(session, "SELECT m.Precio FROM Mnlus m WHERE m.Descrip = $1",
                         QStringLiteral("'ARTICULO 7'"), QStringLiteral("force_custom_plan"));
        EXPECT_FALSE(postgresPlanProblems(plan, {keys.front()}).empty())
            << QJsonDocument(plan).toJson().toStdString();
    });

    // And the large store answers through that plan: an item, and a pack code of another one.
    expectAnswers(store, items);
}

} // namespace
} // namespace lumbrio::test
