// What differs between the backends: locating the store, a missing or replaced store file, a
// PostgreSQL server that is unreachable, refuses the login or restarts.
#include <cstdlib>
#include <optional>

#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "dataserver/drelconnection.h"
#include "tests/support/storefixture.h"

namespace lumbrio::test {
namespace {

// After the store went away under the open connection, the look-up and the reading of the store
// data alike report a lost connection; one Reabre serves item 1001 again, with its description
// and price.
void expectLostThenReopened(IData_Srv_Drel &srv, const QString &descrip, double precio)
{
    Lookup lost = Lookup::scanned(QStringLiteral("1001"));
    EXPECT_THROW(lost.run(srv), ConnectionLost);
    EXPECT_THROW(srv.LeeDatosTienda(), ConnectionLost);

    srv.Reabre();
    Lookup retried = Lookup::scanned(QStringLiteral("1001"));
    EXPECT_EQ(retried.run(srv).result, 1);
    EXPECT_EQ(retried.Descrip, descrip);
    EXPECT_EQ(retried.Precio, precio);
    EXPECT_NO_THROW(srv.LeeDatosTienda());
}

TEST(StoreLocation, SettingsGiveTheStore)
{
    struct Case
    {
        const char *name;
        QString host;
        DrelSettings settings;
        bool postgres;
        QString pathOrDatabase;
        int port;
    };
    const std::vector<Case> cases = {
        {"default file",
         {},
         {{}, {}, {}, {}, QStringLiteral("/srv/lumbrio")},
         false,
         QStringLiteral("/srv/lumbrio/Srv_Drel.db"),
         -1},
        {"relative file",
         {},
         {QStringLiteral("data/tienda.db"), {}, {}, {}, QStringLiteral("/srv/lumbrio")},
         false,
         QStringLiteral("/srv/lumbrio/data/tienda.db"),
         -1},
        {"absolute file",
         {},
         {QStringLiteral("/var/db/t.db"), {}, {}, {}, QStringLiteral("/srv/lumbrio")},
         false,
         QStringLiteral("/var/db/t.db"),
         -1},
        {"default database", QStringLiteral("db.tienda"), {}, true, QStringLiteral("drel"), -1},
        {"named database and port",
         QStringLiteral("10.0.0.5"),
         {QStringLiteral("sucursal2"),
          QStringLiteral("caja"),
          QStringLiteral("s3cr3t"),
          QStringLiteral(" 5433 "),
          {}},
         true,
         QStringLiteral("sucursal2"),
         5433},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const OpenParams p = storeOpenParams(c.host, c.settings);
        EXPECT_EQ(p.postgres, c.postgres);
        EXPECT_TRUE(p.readOnly);
        EXPECT_EQ(c.postgres ? p.database : p.sqlitePath, c.pathOrDatabase);
        EXPECT_EQ(p.port, c.port);
        if (c.postgres) {
            EXPECT_EQ(p.host, c.host);
            EXPECT_EQ(p.user, c.settings.Usuario);
            EXPECT_EQ(p.password, c.settings.Clave);
        }
    }
    for (const char *port : {"abc", "0", "65536", "-5", "54 32"}) {
        SCOPED_TRACE(port);
        EXPECT_THROW(storeOpenParams(QStringLiteral("host"),
                                     DrelSettings{{}, {}, {}, QString::fromUtf8(port), {}}),
                     DataServerError);
    }
}

// A chain's settings: several hosts with one port or one each, the kind of server wanted and
// the session's encryption. An unusable value stops the start with a message naming its key.
TEST(StoreLocation, HostListsSessionKindAndEncryption)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile ca(dir.filePath(QStringLiteral("ca.crt")));
    ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
    ca.close();

    struct Case
    {
        const char *name;
        const char *ip, *puerto, *sesion, *ssl, *raiz;
        // What libpq gets; error: the start fails, and the message holds this text.
        const char *host, *ports, *attrs, *sslMode, *rootCert, *error;
    };
    const Case cases[] = {
        {"one host, one port", "db1", "5433", "", "", "", "db1", "", "", "", "", nullptr},
        {"hosts, one port for all", "db1, db2", "5433", "prefer-standby", "verify-full", "ca.crt",
         "db1,db2", "5433", "prefer-standby", "verify-full", "ca.crt", nullptr},
        {"hosts with a port each", "db1,db2,db3", "5432, 5433,5434", "STANDBY", "require", "",
         "db1,db2,db3", "5432,5433,5434", "standby", "require", "", nullptr},
        {"hosts, default port", "db1,db2", "", "primary", "disable", "", "db1,db2", "", "primary",
         "disable", "", nullptr},
        {"empty host in the list", "db1,,db2", "", "", "", "", "", "", "", "", "",
         "IP 'db1,,db2' is no list of hosts"},
        {"a blank inside a host", "db 1", "", "", "", "", "", "", "", "", "", "IP 'db 1'"},
        {"two ports for three hosts", "a,b,c", "5432,5433", "", "", "", "", "", "", "", "",
         "PUERTO_BD '5432,5433' gives 2 ports for 3 hosts"},
        {"a bad port in the list", "a,b", "5432,x", "", "", "", "", "", "", "", "",
         "PUERTO_BD '5432,x' is no port number"},
        {"unknown session kind", "a", "", "standby-first", "", "", "", "", "", "", "",
         "SESION 'standby-first' is none of any, read-only, primary, standby, prefer-standby"},
        {"unknown encryption", "a", "", "", "always", "", "", "", "", "", "",
         "SSL 'always' is none of disable, allow, prefer, require, verify-ca, verify-full"},
        {"missing CA file", "a", "", "", "verify-full", "nada.crt", "", "", "", "", "",
         "SSL_RAIZ 'nada.crt' cannot be read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DrelSettings settings;
        settings.PuertoBd = QString::fromUtf8(c.puerto);
        settings.ConfDir = dir.path();
        settings.Sesion = QString::fromUtf8(c.sesion);
        settings.Ssl = QString::fromUtf8(c.ssl);
        settings.SslRaiz = QString::fromUtf8(c.raiz);
        if (c.error != nullptr) {
            try {
                storeOpenParams(QString::fromUtf8(c.ip), settings);
                ADD_FAILURE() << "accepted";
            } catch (const DataServerError &e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
            continue;
        }
        const OpenParams p = storeOpenParams(QString::fromUtf8(c.ip), settings);
        EXPECT_EQ(p.host, QString::fromUtf8(c.host));
        EXPECT_EQ(p.ports, QString::fromUtf8(c.ports));
        EXPECT_EQ(p.targetSessionAttrs, QString::fromUtf8(c.attrs));
        EXPECT_EQ(p.sslMode, QString::fromUtf8(c.sslMode));
        EXPECT_EQ(p.sslRootCert,
                  *c.rootCert ? dir.filePath(QString::fromUtf8(c.rootCert)) : QString());
    }
}

// ---- SQLite ---------------------------------------------------------------------------------

class SqliteStore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(store.create());
        insertItem(*store.writer, item(1001, QStringLiteral("ANTES"), 10));
        store.configure(conn);
    }

    StoreFixture store{Backend::Sqlite};
    TDrelConnection conn;
};

TEST_F(SqliteStore, MissingOrBrokenFileFailsTheConnectAndCreatesNothing)
{
    conn.Settings.Base = QStringLiteral("absent.db");
    EXPECT_THROW(conn.SetConnected(true), DataServerError);
    EXPECT_FALSE(conn.Connected());
    EXPECT_FALSE(QFileInfo::exists(QDir(store.dir()).filePath(QStringLiteral("absent.db"))));

    QFile junk(QDir(store.dir()).filePath(QStringLiteral("junk.db")));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write(QByteArray(4096, 'x'));
    junk.close();
    conn.Settings.Base = QStringLiteral("junk.db");
    EXPECT_THROW(conn.SetConnected(true), DataServerError);

    conn.Settings.Base = QStringLiteral(".");
    EXPECT_THROW(conn.SetConnected(true), DataServerError);
    EXPECT_FALSE(conn.Connected());
}

TEST_F(SqliteStore, ReplacedFileIsALostConnectionThatReabreRecovers)
{
    conn.SetConnected(true);
    auto srv = conn.CreateDataSrv();
    Lookup first = Lookup::scanned(QStringLiteral("1001"));
    EXPECT_EQ(first.run(*srv).Descrip, QStringLiteral("ANTES"));

    // Another tool writes a new store beside it and renames it over the old one.
    ASSERT_TRUE(store.replaceStoreFile(
        [](DbHandle &next) { insertItem(next, item(1001, QStringLiteral("DESPUES"), 11)); }));

    expectLostThenReopened(*srv, QStringLiteral("DESPUES"), 11.0);
}

TEST_F(SqliteStore, RemovedFileStaysLostUntilItIsBack)
{
    conn.SetConnected(true);
    auto srv = conn.CreateDataSrv();
    const QString path = store.storeFile();
    const QString aside = path + QStringLiteral(".aside");
    ASSERT_TRUE(QFile::rename(path, aside));

    EXPECT_THROW(srv->LeeDatosTienda(), ConnectionLost);
    EXPECT_THROW(srv->Reabre(), DataServerError);
    EXPECT_THROW(srv->LeeDatosTienda(), ConnectionLost); // still lost: ask for another reopen

    ASSERT_TRUE(QFile::rename(aside, path));
    srv->Reabre();
    Lookup l = Lookup::scanned(QStringLiteral("1001"));
    EXPECT_EQ(l.run(*srv).result, 1);
}

// The server reads a store file through a memory map. Another program that writes over the file
// in place (cp onto it) cuts it short under the map while a writer's committed change still sits
// in the log, so that nothing tells the session its pages are gone: a read past the new end
// must be a lost store, not a bus error that stops the process.
TEST_F(SqliteStore, FileCutShortUnderTheMapIsALostStore)
{
    constexpr std::size_t Items = 20'000;
    store.writer->beginWrite();
    writeItems(*store.writer, Items, [](std::size_t i) {
        return item(2'000'000 + static_cast<qint64>(i), QStringLiteral("ITEM %1").arg(i), 5);
    });
    store.writer->commit();
    // Into the file, as a writer leaves it when it closes.
    store.writer->exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    conn.SetConnected(true);
    auto srv = conn.CreateDataSrv();
    const QString last = QString::number(2'000'000 + Items - 1);
    Lookup before = Lookup::scanned(last);
    ASSERT_EQ(before.run(*srv).result, 1);

    // A committed change the writer keeps in the log (its session stays open), seen by the
    // server's session, which maps the file as it is then.
    store.writer->exec(QStringLiteral("UPDATE Mnlus SET Precio = 6 WHERE Codigo = 1001"));
    Lookup changed = Lookup::scanned(QStringLiteral("1001"));
    ASSERT_EQ(changed.run(*srv).Precio, 6.0);

    const QString path = QDir(store.dir()).filePath(QStringLiteral("store.db"));
    const qint64 size = QFileInfo(path).size();
    ASSERT_GT(size, 1'000'000);
    ASSERT_EQ(::truncate(QFile::encodeName(path).constData(), size / 4), 0);

    Lookup cut = Lookup::scanned(last);
    try {
        cut.run(*srv);
        ADD_FAILURE() << "the look-up past the end of the file succeeded";
    } catch (const ConnectionLost &e) {
        EXPECT_NE(std::string(e.what()).find("cut short"), std::string::npos) << e.what();
    }
    // Opened again, the file is a store cut short: what lay past its end is not there to read.
    srv->Reabre();
    Lookup again = Lookup::scanned(last);
    EXPECT_THROW(again.run(*srv), DataServerError);
}

// ---- PostgreSQL -----------------------------------------------------------------------------

class PostgresStore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(store.create());
        insertItem(*store.writer, item(1001, QStringLiteral("ITEM"), 10));
        insertSetting(*store.writer, 13, 0.0);
        store.configure(conn);
    }

    StoreFixture store{Backend::Postgres};
    TDrelConnection conn;
};

TEST_F(PostgresStore, RestartIsALostConnectionThatReabreRecovers)
{
    conn.SetConnected(true);
    auto srv = conn.CreateDataSrv();
    ASSERT_FALSE(srv->LeeDatosTienda().PreciosNetos);

    store.writer.reset();
    ASSERT_EQ(std::system(env("LUMBRIO_PG_RESTART").toLocal8Bit().constData()), 0);

    expectLostThenReopened(*srv, QStringLiteral("ITEM"), 10.0);
}

TEST_F(PostgresStore, UnreachableOrRefusingServerFailsTheConnect)
{
    struct Case
    {
        const char *name;
        void (*change)(TDrelConnection &);
    };
    const Case cases[] = {
        {"wrong password", [](TDrelConnection &c) { c.Settings.Clave = QStringLiteral("nope"); }},
        {"unknown database", [](TDrelConnection &c) { c.Settings.Base = QStringLiteral("nodb"); }},
        {"nothing listening",
         [](TDrelConnection &c) { c.Settings.PuertoBd = QStringLiteral("1"); }},
        {"bad port", [](TDrelConnection &c) { c.Settings.PuertoBd = QStringLiteral("5432x"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        store.configure(conn);
        c.change(conn);
        EXPECT_THROW(conn.SetConnected(true), DataServerError);
        EXPECT_FALSE(conn.Connected());
    }
}

TEST_F(PostgresStore, AbsentKeysFollowLibpqConventions)
{
    // No user or password in Conf.ini: libpq takes them from its environment variables.
    const QByteArray user = env("LUMBRIO_PG_USER").toLocal8Bit();
    const QByteArray password = env("LUMBRIO_PG_PASSWORD").toLocal8Bit();
    ::setenv("PGUSER", user.constData(), 1);
    ::setenv("PGPASSWORD", password.constData(), 1);
    conn.Settings.Usuario.clear();
    conn.Settings.Clave.clear();
    EXPECT_NO_THROW({
        conn.SetConnected(true);
        EXPECT_FALSE(conn.CreateDataSrv()->LeeDatosTienda().PreciosNetos);
    });
    ::unsetenv("PGUSER");
    ::unsetenv("PGPASSWORD");
}

} // namespace
} // namespace lumbrio::test
