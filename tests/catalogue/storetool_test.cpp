// lumbrio-db: creating stores, refusing to overwrite them, the demo catalogue.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "catalogue/storetool.h"
#include "dataserver/drelconnection.h"
#include "dataserver/errors.h"
#include "dataserver/store.h"
#include "tests/support/toolrun.h"
#include "tests/support/storefixture.h"

namespace lumbrio::test {
namespace {

class StoreTool : public ::testing::Test
{
protected:
    QString path(const char *name) const
    {
        return QDir(m_dir.path()).filePath(QString::fromUtf8(name));
    }

    /// Connects to the SQLite store at file and prepares the data as the server does.
    DatosConexion connect(TDrelConnection &conn, const char *file) const
    {
        conn.Settings = DrelSettings{QString::fromUtf8(file), {}, {}, {}, m_dir.path()};
        conn.SetConnected(true);
        return PreparaDatos(conn);
    }

    QTemporaryDir m_dir;
};

TEST_F(StoreTool, InitCreatesAnEmptyStoreAndNeverOverwritesWithoutForce)
{
    ToolRun run = runTool({QStringLiteral("init"), path("store.db")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    {
        TDrelConnection conn;
        const DatosConexion datos = connect(conn, "store.db");
        EXPECT_FALSE(datos.PreciosNetos);
        EXPECT_EQ(datos.TasasImpuesto, TTasasImpuesto{});
        Lookup l = Lookup::scanned(QStringLiteral("7501058617026"));
        EXPECT_EQ(l.run(*datos.DataSrv).result, 0);
    }

    run = runTool({QStringLiteral("demo"), path("store.db")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("--force"))) << run.err.toStdString();

    run = runTool({QStringLiteral("demo"), path("store.db"), QStringLiteral("--force")});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    TDrelConnection conn;
    const DatosConexion datos = connect(conn, "store.db");
    Lookup l = Lookup::scanned(QStringLiteral("7501058617026"));
    EXPECT_EQ(l.run(*datos.DataSrv).result, 1);
}

TEST_F(StoreTool, DemoCatalogueServesTheCasesItPromises)
{
    const ToolRun run = runTool({QStringLiteral("demo"), path("demo.db"), QStringLiteral("--items"),
                                 QStringLiteral("250")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    TDrelConnection conn;
    const DatosConexion datos = connect(conn, "demo.db");
    EXPECT_FALSE(datos.PreciosNetos);
    EXPECT_EQ(datos.TasasImpuesto, (TTasasImpuesto{0.08, 0.265, 0.16, 1.6}));
    IData_Srv_Drel &srv = *datos.DataSrv;

    struct Case
    {
        const char *scanned;
        const char *descrip;
        double mult;
        std::int8_t tieneOfer;
    };
    const Case cases[] = {
        {"7501058617026", "JABÓN DE TOCADOR 150 G", 1, 0},
        {"7501020526066", "LECHE ENTERA 1 L", 1, 1},            // active offer
        {"7501059224001", "CAFÉ SOLUBLE 200 G", 1, 0},          // expired offer
        {"17501064191012", "CERVEZA CLARA LATA 355 ML", 24, 0}, // pack barcode
        {"BOLILLO", "BOLILLO PIEZA", 1, 0},                     // alphanumeric code
        {"2000000000039", "", 1, 0},                            // empty description
        {"3000000000249", "ARTÍCULO GENÉRICO 250", 1, 0},       // the last generated item
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scanned);
        Lookup l = Lookup::scanned(QString::fromUtf8(c.scanned));
        ASSERT_EQ(l.run(srv).result, 1);
        EXPECT_EQ(l.Descrip, QString::fromUtf8(c.descrip));
        EXPECT_EQ(l.Mult, c.mult);
        EXPECT_EQ(l.Tiene_Ofer, c.tieneOfer);
    }
    Lookup beyond = Lookup::scanned(QStringLiteral("3000000000250"));
    EXPECT_EQ(beyond.run(srv).result, 0);

    // Items with and without breaks, taxes simple and compound.
    DbHandle reader(parseStoreDestination(path("demo.db")));
    reader.open();
    const auto count = [&reader](const char *sql) {
        return reader.query(QString::fromUtf8(sql)).rows.at(0).at(0).toLongLong();
    };
    EXPECT_GE(count("Select Count(*) From Mnlus Where Rup_P1 > 0 Or Rup_P2 > 0"), 5);
    EXPECT_GE(count("Select Count(*) From Mnlus Where Ban_imps <> 0"), 3);
}

TEST_F(StoreTool, BadDestinationsAndArgumentsAreClearErrors)
{
    QDir(m_dir.path()).mkdir(QStringLiteral("folder"));
    struct Case
    {
        QStringList args;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {{QStringLiteral("init"), path("missing/store.db")}, 1, "does not exist"},
        {{QStringLiteral("init"), path("folder")}, 1, "folder"},
        {{QStringLiteral("init"), QStringLiteral("mysql://host/db")}, 1, "unsupported"},
        {{QStringLiteral("init"), QStringLiteral("postgresql://[bad/db")}, 1, "URI"},
        {{}, 2, "usage"},
        {{QStringLiteral("drop"), path("x.db")}, 2, "unknown command"},
        {{QStringLiteral("init")}, 2, "no destination"},
        {{QStringLiteral("init"), path("a.db"), path("b.db")}, 2, "unexpected"},
        {{QStringLiteral("demo"), path("a.db"), QStringLiteral("--items"), QStringLiteral("-3")},
         2,
         "--items"},
        {{QStringLiteral("demo"), path("a.db"), QStringLiteral("--items")}, 2, "--items"},
        {{QStringLiteral("init"), path("a.db"), QStringLiteral("--items"), QStringLiteral("3")},
         2,
         "unexpected"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const ToolRun run = runTool(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.message))) << run.err.toStdString();
    }
    EXPECT_FALSE(QFile::exists(path("a.db")));
}

// Whatever goes wrong, the password of a PostgreSQL URI never reaches a message: the URIs
// that are quoted show "***" in its place.
TEST_F(StoreTool, NoMessageShowsThePassword)
{
    struct Case
    {
        QString destination;
        const char *message;
        QStringList secrets; // every form the password was given in
    };
    const QStringList plain{QStringLiteral("Zx9-secreto")};
    const Case cases[] = {
        {QStringLiteral("postgresql://caja:Zx9-secreto@127.0.0.1:1/drel?sslmode=a;b"),
         "caja:***@127.0.0.1:1", plain},
        {QStringLiteral("mysql://caja:Zx9-secreto@db.tienda/drel"), "caja:***@db.tienda", plain},
        {QStringLiteral("postgresql://caja:Zx9-secreto@[bad/drel"), "URI", plain},
        {QStringLiteral("postgresql://caja:Zx9-secreto@127.0.0.1:99999/drel"), "URI", plain},
        {QStringLiteral("postgresql://caja:Zx9-secreto@db.tienda/a/b"), "caja:***@db.tienda",
         plain},
        // A server that is not there: libpq's own message.
        {QStringLiteral("postgresql://caja:Zx9-secreto@127.0.0.1:1/drel"), "Couldn't open", plain},
        {QStringLiteral("postgresql://caja@127.0.0.1:1/drel?password=Zx9-secreto"), "Couldn't open",
         plain},
        {QStringLiteral("postgresql://caja:Zx9%40sec%2Freto@127.0.0.1:1/drel"),
         "Couldn't open",
         {QStringLiteral("Zx9%40sec%2Freto"), QStringLiteral("Zx9@sec/reto")}},
        {QStringLiteral("postgresql://caja:p@ss@127.0.0.1:1/drel"),
         "caja:***@127.0.0.1",
         {QStringLiteral("p@ss"), QStringLiteral("ss@")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.destination.toStdString());
        for (const QStringList &args :
             {QStringList{QStringLiteral("init"), c.destination},
              QStringList{QStringLiteral("demo"), path("a.db"), c.destination}}) {
            const ToolRun run = runTool(args);
            EXPECT_NE(run.status, 0);
            for (const QString &secret : c.secrets) {
                EXPECT_FALSE(run.out.contains(secret)) << run.out.toStdString();
                EXPECT_FALSE(run.err.contains(secret)) << run.err.toStdString();
            }
        }
        EXPECT_TRUE(runTool({QStringLiteral("init"), c.destination})
                        .err.contains(QString::fromUtf8(c.message)));
    }
}

// Every command, with a password-bearing URI in each place of its command line (instead of
// each argument, and as an argument too many before each): whatever the command makes of it,
// the password reaches no message.
TEST_F(StoreTool, NoCommandShowsAPasswordWhereverItIsGiven)
{
    ASSERT_EQ(runTool({QStringLiteral("demo"), path("store.db")}).status, 0);
    QFile items(path("items.csv"));
    ASSERT_TRUE(items.open(QIODevice::WriteOnly));
    items.write("Codigo;Descrip;Precio\n7501020526066;LECHE;1.299\n");
    items.close();
    const QString store = path("store.db");
    const QString csv = path("items.csv");
    const QString out = path("out.csv");
    const QList<QStringList> commands = {
        {QStringLiteral("init"), path("new.db"), QStringLiteral("--force")},
        {QStringLiteral("demo"), path("new.db"), QStringLiteral("--items"), QStringLiteral("3"),
         QStringLiteral("--force")},
        {QStringLiteral("import"), store, csv, QStringLiteral("--alternates"), csv,
         QStringLiteral("--taxes"), csv, QStringLiteral("--params"), csv,
         QStringLiteral("--encoding"), QStringLiteral("windows-1252"), QStringLiteral("--decimal"),
         QStringLiteral(","), QStringLiteral("--update"), QStringLiteral("--dry-run")},
        {QStringLiteral("export"), store, out, QStringLiteral("--alternates"), out,
         QStringLiteral("--taxes"), out, QStringLiteral("--params"), out},
    };
    const struct
    {
        const char *uri;
        std::vector<const char *> secrets; // every form the password may take
    } uris[] = {
        {"postgresql://caja:Zx9-secreto@127.0.0.1:1/drel", {"Zx9-secreto"}},
        {"postgres://caja:Zx9-secreto@127.0.0.1:1", {"Zx9-secreto"}},
        {"postgresql://caja@127.0.0.1:1/drel?sslmode=disable&password=Zx9-secreto",
         {"Zx9-secreto"}},
        {"postgresql://caja:Zx9%40sec%2Freto@127.0.0.1:1/drel",
         {"Zx9%40sec%2Freto", "Zx9@sec/reto"}},
        {"postgresql://caja:p@ss-word@127.0.0.1:1/drel", {"p@ss-word", "ss-word"}},
        {"postgresql://caja:Zx9-secreto@[bad/drel", {"Zx9-secreto"}},
    };
    for (const QStringList &command : commands) {
        for (const auto &u : uris) {
            const QString uri = QString::fromUtf8(u.uri);
            for (qsizetype at = 1; at <= command.size(); ++at) {
                QStringList replaced = command;
                if (at < command.size())
                    replaced[at] = uri;
                QStringList inserted = command;
                inserted.insert(at, uri);
                for (const QStringList &args : {replaced, inserted}) {
                    SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
                    const ToolRun run = runTool(args);
                    EXPECT_FALSE(run.out.isEmpty() && run.err.isEmpty());
                    for (const char *secret : u.secrets) {
                        const QString s = QString::fromUtf8(secret);
                        EXPECT_FALSE(run.out.contains(s)) << run.out.toStdString();
                        EXPECT_FALSE(run.err.contains(s)) << run.err.toStdString();
                    }
                }
            }
        }
    }
    // The URI quoted where it is the wrong argument, masked.
    const ToolRun wrongOrder =
        runTool({QStringLiteral("import"), store, QString::fromUtf8(uris[0].uri)});
    EXPECT_TRUE(wrongOrder.err.contains(
        QStringLiteral("cannot read 'postgresql://caja:***@127.0.0.1:1/drel'")))
        << wrongOrder.err.toStdString();
}

TEST(StoreToolPostgres, WritesAServerStoreOnlyOnce)
{
    if (!postgresAvailable())
        GTEST_FAIL() << "no PostgreSQL server: run these tests through scripts/pg-test.sh";
    const QString uri = postgresUri();
    ToolRun run = runTool({QStringLiteral("demo"), uri, QStringLiteral("--force")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    // The success names the store with its password masked.
    EXPECT_EQ(run.out,
              QStringLiteral("lumbrio-db: demo store written to postgresql://%1:***@%2:%3/%4\n")
                  .arg(env("LUMBRIO_PG_USER"), env("LUMBRIO_PG_HOST"), env("LUMBRIO_PG_PORT"),
                       env("LUMBRIO_PG_DATABASE")));
    run = runTool({QStringLiteral("init"), uri});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("already holds a store"))) << run.err.toStdString();

    // A server that is not there: a clear failure, no hang.
    run = runTool({QStringLiteral("init"), QStringLiteral("postgresql://127.0.0.1:1/drel")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("Couldn't open"))) << run.err.toStdString();

    TDrelConnection conn;
    StoreFixture(Backend::Postgres).configure(conn);
    conn.SetConnected(true);
    const DatosConexion datos = PreparaDatos(conn);
    Lookup l = Lookup::scanned(QStringLiteral("7501020526066"));
    ASSERT_EQ(l.run(*datos.DataSrv).result, 1);
    EXPECT_EQ(l.Descrip, QStringLiteral("LECHE ENTERA 1 L"));
    EXPECT_EQ(l.Tiene_Ofer, 1);
}

// A reader role for the servers of a chain: it reads the four store tables and nothing else;
// run again, it is updated (here: its password taken away).
TEST(StoreToolPostgres, GrantReaderMayReadTheStoreTablesAndNothingElse)
{
    if (!postgresAvailable())
        GTEST_FAIL() << "no PostgreSQL server: run these tests through scripts/pg-test.sh";
    const QString uri = postgresUri();
    ASSERT_EQ(runTool({QStringLiteral("demo"), uri, QStringLiteral("--force")}).status, 0);
    StoreFixture fixture(Backend::Postgres);
    auto owner = std::make_unique<DbHandle>(parseStoreDestination(uri));
    owner->open();
    owner->exec(QStringLiteral("DROP TABLE IF EXISTS Otra"));
    owner->exec(QStringLiteral("CREATE TABLE Otra (n INTEGER)"));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile secret(dir.filePath(QStringLiteral("clave")));
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write("lector 'secreto'\n");
    secret.close();
    ToolRun run = runTool({QStringLiteral("grant-reader"), uri, QStringLiteral("lumbrio_lector"),
                           QStringLiteral("--password-file"), secret.fileName()});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_FALSE(run.out.contains(QStringLiteral("secreto"))) << run.out.toStdString();

    OpenParams reader = parseStoreDestination(uri);
    reader.user = QStringLiteral("lumbrio_lector");
    reader.password = QStringLiteral("lector 'secreto'");
    DbHandle session(reader);
    session.open();
    // Its sessions are read-only; with that lifted, its rights still refuse every write.
    EXPECT_THROW(session.exec(QStringLiteral("DELETE FROM Mnlus")), DataServerError);
    session.exec(QStringLiteral("SET default_transaction_read_only = off"));
    for (const char *table : {"Mnlus", "Impuestos", "CodigosAlternos", "Parametros"}) {
        SCOPED_TRACE(table);
        const QString name = QString::fromLatin1(table);
        EXPECT_NO_THROW(session.query(QStringLiteral("SELECT count(*) FROM ") + name));
        const QLatin1String column(name == QLatin1String("Mnlus")        ? "Precio = 1"
                                   : name == QLatin1String("Impuestos")  ? "PCT = 1"
                                   : name == QLatin1String("Parametros") ? "Valor = 1"
                                                                         : "Mult = 1");
        const QStringList writes = {
            QStringLiteral("INSERT INTO ") + name + QStringLiteral(" DEFAULT VALUES"),
            QStringLiteral("UPDATE ") + name + QStringLiteral(" SET ") + column,
            QStringLiteral("DELETE FROM ") + name, QStringLiteral("TRUNCATE ") + name};
        for (const QString &write : writes) {
            try {
                session.exec(write);
                ADD_FAILURE() << "allowed: " << write.toStdString();
            } catch (const DataServerError &e) {
                EXPECT_NE(std::string(e.what()).find("permission denied"), std::string::npos)
                    << e.what();
            }
        }
    }
    EXPECT_THROW(session.query(QStringLiteral("SELECT count(*) FROM Otra")), DataServerError);
    session.close();

    // Again without a password file: the same role, now without a password.
    run = runTool({QStringLiteral("grant-reader"), uri, QStringLiteral("lumbrio_lector")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    DbHandle again(reader);
    EXPECT_THROW(again.open(), DataServerError);
    owner->exec(QStringLiteral("DROP TABLE Otra"));
}

} // namespace
} // namespace lumbrio::test
