#pragma once

#include <functional>
#include <memory>
#include <thread>

#include <QDateTime>
#include <QString>

#include "dataserver/Srv_Drel_TLB.h"
#include "dataserver/errors.h"
#include "pricing/taxes.h"

namespace lumbrio {

class DbHandle;
struct OpenParams;

/// The SRV_DREL keys of Conf.ini that locate the store, as raw texts (empty = absent), and the
/// folder of Conf.ini.
///   SQLite (no host): Base is the store file, relative to ConfDir; default "Srv_Drel.db".
///   PostgreSQL (a host): Base is the database, default "drel"; Usuario, Clave and PuertoBd
///   are passed on when given, otherwise libpq's conventions apply (PGUSER, PGPASSWORD, the
///   password file, PGPORT).
struct DrelSettings
{
    QString Base;
    QString Usuario;
    QString Clave;
    QString PuertoBd;
    QString ConfDir;
    /// How long a read of the store waits for a writer's lock, in milliseconds.
    int EsperaMs = 5000;
    // A database server: which server of the list, and the session's encryption.
    QString Sesion = {};
    QString Ssl = {};
    QString SslRaiz = {};
    QString SslCertificado = {};
    QString SslClave = {};
};

/// How ComputerName (one host, or several separated by commas) and the settings locate the
/// store. Throws DataServerError, naming the key, for a value that cannot be used: a port that
/// is not a number from 1 to 65535 (or a list of ports whose length is not the hosts'), an
/// unknown SESION or SSL, a certificate or key file that cannot be read.
OpenParams storeOpenParams(const QString &computerName, const DrelSettings &settings);

/// The connection with the store database. Everything runs on the thread that created it;
/// a call from another thread throws std::logic_error.
///
/// SetConnected(true) opens the store read-only (a missing SQLite file is a failure, never a
/// new store; a PostgreSQL session is read-only with connect and statement time-outs) and
/// then raises AfterConnect inside the same call: if the handler throws, the connection is
/// closed again and the exception leaves SetConnected. SetConnected(false) closes the
/// connection, and with it every DataSrv created from it (their calls throw DataServerError
/// afterwards); the DataSrv objects themselves may be released later.
///
/// Every DataSrv shares the connection's one session on the store. DataSrv::Reabre is the remedy
/// for ConnectionLost: it closes and reopens that session, keeping the same objects, so the
/// caller keeps its DataSrv and simply retries the failed request. It does not raise
/// AfterConnect again; the store data that price an item (setting 13 and the tax rates) are read
/// afresh on the new session and come with each batch of look-ups.
class TDrelConnection
{
public:
    TDrelConnection();
    ~TDrelConnection();
    TDrelConnection(const TDrelConnection &) = delete;
    TDrelConnection &operator=(const TDrelConnection &) = delete;

    QString ComputerName; ///< empty: the SQLite store file; otherwise the PostgreSQL host
    DrelSettings Settings;
    std::function<void()> AfterConnect;
    /// The present local time, for the offer windows of DataSrv handles created afterwards.
    std::function<QDateTime()> Clock = [] { return QDateTime::currentDateTime(); };

    void SetConnected(bool on);
    bool Connected() const;
    /// The data server on the connection's session (the DataSrv); needs the connection
    /// connected.
    std::unique_ptr<IData_Srv_Drel> CreateDataSrv();

private:
    void checkThread() const;
    /// The connection's own database handle; throws DataServerError when not connected.
    DbHandle &handle();

    std::thread::id m_thread;
    std::shared_ptr<DbHandle> m_handle;
};

/// What the after-connect handler prepares for request handling.
struct DatosConexion
{
    std::unique_ptr<IData_Srv_Drel> DataSrv;
    bool PreciosNetos = false;
    TTasasImpuesto TasasImpuesto{};
};

/// Steps 1 to 3 of the after-connect handler: creates DataSrv, reads setting 13 (bit 1 of its
/// value truncated to a whole number: net prices) and, unless prices are net, loads the tax
/// rates as fractions from the first nine rows of Impuestos by tax number. Rates past the last
/// row are 0, and a null PCT reads 0. Any failure throws.
DatosConexion PreparaDatos(TDrelConnection &conn);

} // namespace lumbrio
