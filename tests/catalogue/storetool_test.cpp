// lumbrio-db: creating stores, refusing to overwrite them, the demo catalogue.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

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
    run = runTool({QStringLiteral("grant-reader"), uri, QStringLiteral("lumbrio_lector"),
                   QStringLiteral("--update")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    DbHandle again(reader);
    EXPECT_THROW(again.open(), DataServerError);
    owner->exec(QStringLiteral("DROP TABLE Otra"));
}

// ---- The reader role against the server's own rules --------------------------------------

/// A session of the test server's superuser, on its Unix socket (scripts/pg-start.sh).
std::unique_ptr<DbHandle> superuser(const QString &database = env("LUMBRIO_PG_DATABASE"))
{
    OpenParams params;
    params.postgres = true;
    params.readOnly = false;
    params.host = env("LUMBRIO_PG_SOCKET");
    params.port = env("LUMBRIO_PG_PORT").toInt();
    params.user = QStringLiteral("postgres");
    params.database = database;
    auto session = std::make_unique<DbHandle>(params);
    session->open();
    return session;
}

/// A session of role with password on database (the store's by default); throws when refused.
std::unique_ptr<DbHandle> loginAs(const QString &role, const QString &password,
                                  const QString &database = env("LUMBRIO_PG_DATABASE"))
{
    OpenParams params = parseStoreDestination(postgresUri());
    params.user = role;
    params.password = password;
    params.database = database;
    auto session = std::make_unique<DbHandle>(params);
    session->open();
    return session;
}

/// The reason a session of role is refused, empty when it opens.
std::string refusal(const QString &role, const QString &password,
                    const QString &database = env("LUMBRIO_PG_DATABASE"))
{
    try {
        loginAs(role, password, database);
        return {};
    } catch (const DataServerError &e) {
        return e.what();
    }
}

/// Drops roles made by a test, with their rights on the store's database and every shared one.
void dropRoles(DbHandle &admin, const QStringList &roles)
{
    for (const QString &role : roles) {
        if (admin.query(QStringLiteral("SELECT 1 FROM pg_roles WHERE rolname = $1"), {role})
                .rows.empty())
            continue;
        admin.exec(QStringLiteral("DROP OWNED BY \"%1\"").arg(role));
        admin.exec(QStringLiteral("DROP ROLE \"%1\"").arg(role));
    }
}

QString writeFile(const QTemporaryDir &dir, const char *name, const QByteArray &text)
{
    QFile file(dir.filePath(QString::fromUtf8(name)));
    file.open(QIODevice::WriteOnly);
    file.write(text);
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return file.fileName();
}

// A role that already exists becomes the reader only when asked to (--update), and never when
// it holds more than the tool takes away: a superuser, REPLICATION, BYPASSRLS, the rights of
// another role it belongs to (pg_write_all_data here), objects of its own, rights on another
// table. Such a role is left as it was. What an updated role held on the store's database,
// schema and tables (a right to write, CREATE) is taken away.
TEST(StoreToolPostgres, GrantReaderRefusesARoleThatMayDoMoreThanRead)
{
    if (!postgresAvailable())
        GTEST_FAIL() << "no PostgreSQL server: run these tests through scripts/pg-test.sh";
    const QString uri = postgresUri();
    ASSERT_EQ(runTool({QStringLiteral("demo"), uri, QStringLiteral("--force")}).status, 0);
    auto admin = superuser();
    const QStringList roles = {QStringLiteral("lector_existente"), QStringLiteral("lector_miembro"),
                               QStringLiteral("lector_super"),     QStringLiteral("lector_replica"),
                               QStringLiteral("lector_bypass"),    QStringLiteral("lector_dueno"),
                               QStringLiteral("lector_ajeno")};
    dropRoles(*admin, roles);
    admin->exec(QStringLiteral("CREATE ROLE lector_existente LOGIN PASSWORD 'x'"));
    admin->exec(QStringLiteral("CREATE ROLE lector_miembro LOGIN PASSWORD 'x' NOINHERIT"));
    admin->exec(QStringLiteral("GRANT pg_write_all_data TO lector_miembro"));
    admin->exec(QStringLiteral("CREATE ROLE lector_super LOGIN SUPERUSER"));
    admin->exec(QStringLiteral("CREATE ROLE lector_replica LOGIN REPLICATION"));
    admin->exec(QStringLiteral("CREATE ROLE lector_bypass LOGIN BYPASSRLS"));
    admin->exec(QStringLiteral("CREATE ROLE lector_dueno LOGIN"));
    admin->exec(QStringLiteral("DROP TABLE IF EXISTS Propia"));
    admin->exec(QStringLiteral("CREATE TABLE Propia (n INTEGER)"));
    admin->exec(QStringLiteral("ALTER TABLE Propia OWNER TO lector_dueno"));
    admin->exec(QStringLiteral("CREATE ROLE lector_ajeno LOGIN"));
    admin->exec(QStringLiteral("DROP TABLE IF EXISTS Ajena"));
    admin->exec(QStringLiteral("CREATE TABLE Ajena (n INTEGER)"));
    admin->exec(QStringLiteral("GRANT INSERT ON Ajena TO lector_ajeno"));
    admin->exec(QStringLiteral("GRANT UPDATE, DELETE ON Mnlus TO lector_existente"));
    admin->exec(QStringLiteral("GRANT CREATE ON SCHEMA public TO lector_existente"));

    struct Case
    {
        const char *role;
        bool update;
        int status;
        const char *said;
    };
    const Case cases[] = {
        {"lector_existente", false, 1, "exists already; give --update"},
        {"lector_miembro", true, 1, "is a member of pg_write_all_data"},
        {"lector_miembro", false, 1, "is a member of pg_write_all_data"},
        {"lector_super", true, 1, "is a superuser"},
        {"lector_replica", true, 1, "has REPLICATION"},
        {"lector_bypass", true, 1, "has BYPASSRLS"},
        {"lector_dueno", true, 1, "owns "},
        {"lector_ajeno", true, 1, "holds rights on table ajena"},
        {"lector_existente", true, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.role) + (c.update ? " --update" : ""));
        QStringList args = {QStringLiteral("grant-reader"), uri, QString::fromUtf8(c.role)};
        if (c.update)
            args << QStringLiteral("--update");
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.status, c.status) << run.out.toStdString() << run.err.toStdString();
        if (c.said != nullptr) {
            EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.said))) << run.err.toStdString();
            // Left as it was: no bound on its sessions, no right on the store's tables.
            EXPECT_EQ(admin
                          ->query(QStringLiteral("SELECT rolconnlimit FROM pg_roles WHERE "
                                                 "rolname = $1"),
                                  {QString::fromUtf8(c.role)})
                          .rows.front()
                          .front()
                          .toLongLong(),
                      -1);
        }
    }
    // The member keeps its membership (the tool changed nothing), and so may still write.
    EXPECT_FALSE(admin
                     ->query(QStringLiteral(
                         "SELECT 1 FROM pg_auth_members m JOIN pg_roles r ON r.oid = m.member "
                         "WHERE r.rolname = 'lector_miembro'"))
                     .rows.empty());
    // The plain role, updated, reads and no longer logs in with its old password.
    EXPECT_NE(refusal(QStringLiteral("lector_existente"), QStringLiteral("x")), "");
    const QueryResult made = admin->query(
        QStringLiteral("SELECT rolinherit, rolconnlimit, rolcanlogin FROM pg_roles WHERE rolname = "
                       "'lector_existente'"));
    EXPECT_EQ(made.rows.front().at(0).toBool(), false);
    EXPECT_EQ(made.rows.front().at(1).toLongLong(), 4);
    EXPECT_EQ(made.rows.front().at(2).toBool(), true);
    const QueryResult rights = admin->query(
        QStringLiteral("SELECT has_table_privilege('lector_existente', 'mnlus', 'SELECT'), "
                       "has_table_privilege('lector_existente', 'mnlus', 'UPDATE, DELETE'), "
                       "has_schema_privilege('lector_existente', 'public', 'CREATE')"));
    EXPECT_EQ(rights.rows.front().at(0).toBool(), true);
    EXPECT_EQ(rights.rows.front().at(1).toBool(), false);
    EXPECT_EQ(rights.rows.front().at(2).toBool(), false);

    admin->exec(QStringLiteral("DROP TABLE Propia"));
    admin->exec(QStringLiteral("DROP TABLE Ajena"));
    dropRoles(*admin, roles);
}

// The password reaches the server only as a SCRAM verifier made by the client library: a
// server that logs every DDL statement logs no password. The role is bounded to --connections
// sessions at once (4 by default). The store's URI carries no password either: libpq takes it
// from the file PGPASSFILE names, as the README recommends.
TEST(StoreToolPostgres, GrantReaderSendsNoPasswordAndBoundsTheSessions)
{
    if (!postgresAvailable())
        GTEST_FAIL() << "no PostgreSQL server: run these tests through scripts/pg-test.sh";
    ASSERT_EQ(runTool({QStringLiteral("demo"), postgresUri(), QStringLiteral("--force")}).status,
              0);
    auto admin = superuser();
    const QString role = QStringLiteral("lector_limitado");
    dropRoles(*admin, {role});
    admin->exec(
        QStringLiteral("ALTER ROLE %1 SET log_statement = 'ddl'").arg(env("LUMBRIO_PG_USER")));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString passfile = writeFile(dir, "pgpass",
                                       QStringLiteral("%1:%2:%3:%4:%5\n")
                                           .arg(env("LUMBRIO_PG_HOST"), env("LUMBRIO_PG_PORT"),
                                                env("LUMBRIO_PG_DATABASE"), env("LUMBRIO_PG_USER"),
                                                env("LUMBRIO_PG_PASSWORD"))
                                           .toUtf8());
    const QString uri = QStringLiteral("postgresql://%1@%2:%3/%4")
                            .arg(env("LUMBRIO_PG_USER"), env("LUMBRIO_PG_HOST"),
                                 env("LUMBRIO_PG_PORT"), env("LUMBRIO_PG_DATABASE"));
    // Two lines: the first is the password, as the server reads CLAVE_ARCHIVO.
    const QString secret = writeFile(dir, "clave", "Ese-secreto 'de' lector\nsegunda linea\n");
    QFile log(env("LUMBRIO_PG_LOG"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    log.seek(log.size());

    qputenv("PGPASSFILE", QFile::encodeName(passfile));
    ToolRun run =
        runTool({QStringLiteral("grant-reader"), uri, role, QStringLiteral("--password-file"),
                 secret, QStringLiteral("--connections"), QStringLiteral("2")});
    qunsetenv("PGPASSFILE");
    admin->exec(QStringLiteral("ALTER ROLE %1 RESET log_statement").arg(env("LUMBRIO_PG_USER")));
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("at most 2 sessions at once")))
        << run.out.toStdString();

    // The statement that set the password was logged, with the verifier and not the password.
    const QByteArray logged = log.readAll();
    const QByteArray created = "CREATE ROLE " + role.toUtf8();
    EXPECT_TRUE(logged.contains(created)) << logged.toStdString();
    EXPECT_TRUE(logged.contains("PASSWORD 'SCRAM-SHA-256$4096:")) << logged.toStdString();
    EXPECT_FALSE(logged.contains("secreto")) << logged.toStdString();
    EXPECT_TRUE(
        admin->query(QStringLiteral("SELECT rolpassword FROM pg_authid WHERE rolname = $1"), {role})
            .rows.front()
            .front()
            .toString()
            .startsWith(QLatin1String("SCRAM-SHA-256$")));

    // The first line logs in, the second does not; two sessions at once and no third.
    EXPECT_NE(refusal(role, QStringLiteral("segunda linea")), "");
    const QString password = QStringLiteral("Ese-secreto 'de' lector");
    auto first = loginAs(role, password);
    auto second = loginAs(role, password);
    EXPECT_NE(refusal(role, password).find("too many connections for role"), std::string::npos)
        << refusal(role, password);
    second.reset();
    EXPECT_EQ(refusal(role, password), "");
    first.reset();

    // Updated without --connections: the default bound, and it inherits nothing.
    run = runTool({QStringLiteral("grant-reader"), postgresUri(), role,
                   QStringLiteral("--password-file"), secret, QStringLiteral("--update")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    const QueryResult made = admin->query(
        QStringLiteral("SELECT rolconnlimit, rolinherit FROM pg_roles WHERE rolname = $1"), {role});
    EXPECT_EQ(made.rows.front().at(0).toLongLong(), 4);
    EXPECT_EQ(made.rows.front().at(1).toBool(), false);

    // A user that may not make roles: the server's refusal, without the statement, which holds
    // the verifier.
    const QString plain = QStringLiteral("lector_sin_permiso");
    dropRoles(*admin, {plain});
    admin->exec(QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD 'sin-permiso'").arg(plain));
    run = runTool({QStringLiteral("grant-reader"),
                   QStringLiteral("postgresql://%1:sin-permiso@%2:%3/%4")
                       .arg(plain, env("LUMBRIO_PG_HOST"), env("LUMBRIO_PG_PORT"),
                            env("LUMBRIO_PG_DATABASE")),
                   QStringLiteral("lector_nuevo"), QStringLiteral("--password-file"), secret});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("creating the role failed: ")))
        << run.err.toStdString();
    EXPECT_FALSE(run.err.contains(QStringLiteral("SCRAM"))) << run.err.toStdString();
    EXPECT_FALSE(run.err.contains(QStringLiteral("secreto"))) << run.err.toStdString();
    dropRoles(*admin, {plain});

    for (const char *count : {"0", "-1", "10001", "cuatro"}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(runTool({QStringLiteral("grant-reader"), postgresUri(), role,
                           QStringLiteral("--update"), QStringLiteral("--connections"),
                           QString::fromUtf8(count)})
                      .status,
                  2);
    }
    dropRoles(*admin, {role});
}

// What the role gets through PUBLIC is no GRANT of its own: temporary tables in the store's
// database, sessions on every other database. Lifting the read-only default of its sessions
// lets it fill a temporary table, and it opens a session on another database; the tool prints
// the REVOKE statements that take both away, and once an administrator ran them, neither works
// and the tool prints none. Writing the store's tables stays refused throughout.
TEST(StoreToolPostgres, GrantReaderPrintsTheRevokesOfWhatPublicGives)
{
    if (!postgresAvailable())
        GTEST_FAIL() << "no PostgreSQL server: run these tests through scripts/pg-test.sh";
    const QString uri = postgresUri();
    ASSERT_EQ(runTool({QStringLiteral("demo"), uri, QStringLiteral("--force")}).status, 0);
    auto admin = superuser();
    const QString role = QStringLiteral("lector_publico");
    const QString other = QStringLiteral("lumbrio_otra");
    const QString store = env("LUMBRIO_PG_DATABASE");
    dropRoles(*admin, {role});
    admin->exec(QStringLiteral("DROP DATABASE IF EXISTS ") + other);
    admin->exec(QStringLiteral("CREATE DATABASE ") + other);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString secret = writeFile(dir, "clave", "lector-publico\n");
    const QString password = QStringLiteral("lector-publico");
    const QStringList grant = {QStringLiteral("grant-reader"), uri, role,
                               QStringLiteral("--password-file"), secret};
    ToolRun run = runTool(grant);
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    QStringList revokes;
    for (const QString &line : run.out.split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("  REVOKE ")))
            revokes << line.trimmed();
    EXPECT_TRUE(
        revokes.contains(QStringLiteral("REVOKE TEMPORARY ON DATABASE %1 FROM PUBLIC;").arg(store)))
        << run.out.toStdString();
    EXPECT_TRUE(
        revokes.contains(QStringLiteral("REVOKE CONNECT ON DATABASE %1 FROM PUBLIC;").arg(other)))
        << run.out.toStdString();
    EXPECT_FALSE(
        revokes.contains(QStringLiteral("REVOKE CONNECT ON DATABASE %1 FROM PUBLIC;").arg(store)))
        << "the reader's own CONNECT is granted; PUBLIC's on the store is not its way in";

    const auto writesRefused = [&](DbHandle &session) {
        session.exec(QStringLiteral("SET default_transaction_read_only = off"));
        for (const char *write : {"UPDATE Mnlus SET Precio = 1", "DELETE FROM Parametros",
                                  "INSERT INTO Impuestos DEFAULT VALUES"}) {
            SCOPED_TRACE(write);
            try {
                session.exec(QString::fromUtf8(write));
                ADD_FAILURE() << "allowed";
            } catch (const DataServerError &e) {
                EXPECT_NE(std::string(e.what()).find("permission denied"), std::string::npos)
                    << e.what();
            }
        }
    };
    {
        // Before: with the default lifted, a temporary table of 100 000 rows, and another
        // database.
        auto session = loginAs(role, password);
        writesRefused(*session);
        EXPECT_NO_THROW(session->exec(QStringLiteral(
            "CREATE TEMPORARY TABLE relleno AS SELECT generate_series(1, 100000) AS n")));
        EXPECT_EQ(refusal(role, password, other), "");
    }

    for (const QString &revoke : revokes)
        superuser(revoke.contains(QLatin1String("CONNECT")) ? QStringLiteral("postgres") : store)
            ->exec(revoke);
    {
        auto session = loginAs(role, password);
        writesRefused(*session);
        try {
            session->exec(QStringLiteral("CREATE TEMPORARY TABLE relleno (n INTEGER)"));
            ADD_FAILURE() << "a temporary table after the REVOKE";
        } catch (const DataServerError &e) {
            EXPECT_NE(std::string(e.what()).find("permission denied"), std::string::npos)
                << e.what();
        }
        EXPECT_NE(refusal(role, password, other).find("permission denied for database"),
                  std::string::npos)
            << refusal(role, password, other);
    }
    run = runTool(grant + QStringList{QStringLiteral("--update")});
    ASSERT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_FALSE(run.out.contains(QStringLiteral("REVOKE"))) << run.out.toStdString();

    // PUBLIC's rights back as they were, for the tests after this one.
    for (QString revoke : revokes)
        superuser(revoke.contains(QLatin1String("CONNECT")) ? QStringLiteral("postgres") : store)
            ->exec(revoke.replace(QLatin1String("REVOKE"), QLatin1String("GRANT"))
                       .replace(QLatin1String(" FROM PUBLIC"), QLatin1String(" TO PUBLIC")));
    admin->exec(QStringLiteral("DROP DATABASE ") + other);
    dropRoles(*admin, {role});
}

} // namespace
} // namespace lumbrio::test
