#pragma once

// The store builder of the tests: a store in a folder of its own, on SQLite or on the throw-away
// PostgreSQL server of scripts/pg-test.sh, with what tests do around it (Conf.ini beside it, a
// connection pointed at it, the file replaced by another tool).

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "dataserver/dbhandle.h"
#include "dataserver/drelconnection.h"
#include "dataserver/store.h"

namespace lumbrio::test {

enum class Backend
{
    Sqlite,
    Postgres
};

inline std::string backendName(const ::testing::TestParamInfo<Backend> &info)
{
    return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

inline QString env(const char *name)
{
    const char *value = std::getenv(name);
    return value ? QString::fromLocal8Bit(value) : QString();
}

/// Where the throw-away PostgreSQL server of scripts/pg-test.sh listens; empty when the tests
/// were not started through it.
inline bool postgresAvailable()
{
    return !env("LUMBRIO_PG_PORT").isEmpty();
}

inline QString postgresUri()
{
    return QStringLiteral("postgresql://%1:%2@%3:%4/%5")
        .arg(env("LUMBRIO_PG_USER"), env("LUMBRIO_PG_PASSWORD"), env("LUMBRIO_PG_HOST"),
             env("LUMBRIO_PG_PORT"), env("LUMBRIO_PG_DATABASE"));
}

/// A store on one backend in a temporary folder of its own, a writable handle on it for filling
/// it, and the settings that point a TDrelConnection at it. The folder also holds what the
/// test puts beside the store (Conf.ini, another store file).
class StoreFixture
{
public:
    explicit StoreFixture(Backend backend = Backend::Sqlite,
                          QString fileName = QStringLiteral("store.db"))
        : m_backend(backend), m_fileName(std::move(fileName))
    {
    }

    /// Creates the store, empty; returns false (with a failure recorded) when it cannot.
    bool create()
    {
        if (m_backend == Backend::Postgres && !postgresAvailable()) {
            ADD_FAILURE() << "no PostgreSQL server: run these tests through scripts/pg-test.sh";
            return false;
        }
        if (!m_dir.isValid()) {
            ADD_FAILURE() << "no temporary folder";
            return false;
        }
        writer = createStore(parseStoreDestination(destination()), true);
        return true;
    }

    /// Points a connection at the store.
    void configure(TDrelConnection &conn) const
    {
        if (m_backend == Backend::Sqlite) {
            conn.ComputerName.clear();
            conn.Settings = DrelSettings{m_fileName, {}, {}, {}, m_dir.path()};
        } else {
            conn.ComputerName = env("LUMBRIO_PG_HOST");
            conn.Settings =
                DrelSettings{env("LUMBRIO_PG_DATABASE"), env("LUMBRIO_PG_USER"),
                             env("LUMBRIO_PG_PASSWORD"), env("LUMBRIO_PG_PORT"), QString()};
        }
    }

    Backend backend() const { return m_backend; }
    QString dir() const { return m_dir.path(); }
    /// A file in the store's folder.
    QString path(const QString &name) const { return m_dir.filePath(name); }
    /// The SQLite store file.
    QString storeFile() const { return path(m_fileName); }
    /// Where the store is, as lumbrio-db is given it: the file, or the server's URI.
    QString destination() const
    {
        return m_backend == Backend::Sqlite ? storeFile() : postgresUri();
    }

    /// Writes Conf.ini beside the store and returns its path (empty, with a failure recorded,
    /// when it cannot be written).
    QString writeConf(const QString &text) const
    {
        const QString conf = path(QStringLiteral("Conf.ini"));
        QFile file(conf);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(text.toUtf8()) != text.toUtf8().size()) {
            ADD_FAILURE() << "cannot write " << conf.toStdString();
            return {};
        }
        return conf;
    }

    /// Replaces the SQLite store file as another tool does: a new store written beside it by
    /// fill, then renamed over it. The writable handle is closed first: a store's write-ahead
    /// log belongs to its file's name, so nobody may still be writing the old file. False (with
    /// a failure recorded) when it cannot.
    bool replaceStoreFile(const std::function<void(DbHandle &)> &fill)
    {
        const QString next = storeFile() + QStringLiteral(".next");
        {
            std::unique_ptr<DbHandle> store = createStore(parseStoreDestination(next), true);
            fill(*store);
        }
        writer.reset();
        if (std::rename(QFile::encodeName(next).constData(),
                        QFile::encodeName(storeFile()).constData()) != 0) {
            ADD_FAILURE() << "cannot rename " << next.toStdString();
            return false;
        }
        return true;
    }

    std::unique_ptr<DbHandle> writer;

private:
    Backend m_backend;
    QString m_fileName;
    QTemporaryDir m_dir;
};

/// A plain item with the given code, description and first price.
inline StoreItem item(qint64 codigo, const QString &descrip, double precio)
{
    StoreItem row;
    row.Codigo = codigo;
    row.Descrip = descrip;
    row.Precio[0] = precio;
    return row;
}

/// One typed look-up of a scanned text, with the inputs the request handler gives, and what
/// the store answered.
struct Lookup
{
    ScannedCode consulta;
    std::int8_t result = -1; ///< 1 found, 0 not found
    double Codigo = 0;
    QString Descrip;
    double Precio = 0; ///< the first price
    std::int8_t Ban_imps = 0;
    std::int8_t Tiene_Ofer = 0;
    double Fec_ini_ofer = 0;
    double Fec_fin_ofer = 0;
    double Pct_ofer = 0;
    std::int16_t Imps_Act = 0;
    double Mult = 0;
    TArticulo articulo;

    /// Fills the inputs as the request handler does for a scanned text.
    static Lookup scanned(const QString &text)
    {
        Lookup l;
        l.consulta = scanCode(text.toStdString(), RegionalSettings{});
        return l;
    }

    /// Asks the store as the request handler does, in a batch of one; a row that cannot be
    /// priced throws DataServerError.
    Lookup &run(IData_Srv_Drel &server)
    {
        TRespuestaArticulo answer = std::move(server.BuscaPrecios({&consulta, 1}).articulos.at(0));
        if (answer.estado == TRespuestaArticulo::Estado::Fallo)
            throw DataServerError(answer.error);
        const bool found = answer.estado == TRespuestaArticulo::Estado::Encontrado;
        result = found ? 1 : 0;
        if (found) {
            articulo = std::move(answer.articulo);
            Codigo = articulo.Codigo;
            Descrip = QString::fromStdString(articulo.Descrip);
            Precio = articulo.Precio[0];
            Ban_imps = static_cast<std::int8_t>(articulo.Ban_imps);
            Tiene_Ofer = articulo.Tiene_Ofer;
            Fec_ini_ofer = articulo.Fec_ini_ofer;
            Fec_fin_ofer = articulo.Fec_fin_ofer;
            Pct_ofer = articulo.Pct_ofer;
            Imps_Act = articulo.Imps_Act;
            Mult = articulo.Mult;
        }
        return *this;
    }
};

} // namespace lumbrio::test
