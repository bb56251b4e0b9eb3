/*
 * Turns the computer name and the SRV_DREL settings into open parameters for the store, and holds
 * the process's one session on it. storeOpenParams chooses SQLite when the name is empty, with a
 * file path resolved against the Conf.ini folder, and PostgreSQL otherwise; it checks each key and
 * throws DataServerError naming the first one that cannot be used. TDrelConnection owns a shared
 * DbHandle that SetConnected(true) creates and only its creating thread may use. CreateDataSrv
 * hands that same handle to each DataSrv, so closing the connection closes theirs as well.
 * PreparaDatos needs the connection connected, so it works from inside AfterConnect, which runs
 * after the handle is set.
 */
#include "dataserver/drelconnection.h"

#include <utility>

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include "dataserver/datasrv.h"
#include "dataserver/dbhandle.h"
#include "protocol/plaintext.h"

namespace lumbrio {

namespace {

// Used when Base is empty and resolved against ConfDir: with ConfDir "/etc/lumbrio" the store is
// "/etc/lumbrio/Srv_Drel.db".
const QString DefaultStoreFile = QStringLiteral("Srv_Drel.db");
const QString DefaultDatabase = QStringLiteral("drel");

} // namespace

OpenParams storeOpenParams(const QString &computerName, const DrelSettings &settings)
{
    OpenParams params;
    // Set before the branch, so both kinds of store carry it.
    params.busyTimeoutMs = settings.EsperaMs;
    if (computerName.isEmpty()) {
        const QString base = settings.Base.isEmpty() ? DefaultStoreFile : settings.Base;
        // An empty ConfDir means the working directory; absoluteFilePath keeps an absolute Base as
        // it is, and cleanPath removes "." and ".." segments.
        const QDir confDir(settings.ConfDir.isEmpty() ? QStringLiteral(".") : settings.ConfDir);
        params.sqlitePath = QDir::cleanPath(confDir.absoluteFilePath(base));
        return params;
    }
    params.postgres = true;
    params.database = settings.Base.isEmpty() ? DefaultDatabase : settings.Base;
    params.user = settings.Usuario;
    params.password = settings.Clave;

    const auto refuse = [](const char *key, const QString &value, const std::string &why) {
        throw DataServerError(std::string(key) + " '" + value.toStdString() + "' " + why);
    };
    // The hosts, tried in their order; libpq takes them separated by commas.
    QStringList hosts;
    // "db1, db2" gives the hosts "db1" and "db2". A trailing or doubled comma leaves an empty
    // entry, which the next loop refuses.
    for (const QString &host : computerName.split(QLatin1Char(',')))
        hosts << host.trimmed();
    for (const QString &host : hosts)
        if (host.isEmpty() || host.contains(QLatin1Char(' ')) || host.contains(QLatin1Char(';')))
            refuse("IP", computerName, "is no list of hosts separated by commas");
    params.host = hosts.join(QLatin1Char(','));

    // One port for every host, or one for each, in decimal digits.
    if (!settings.PuertoBd.trimmed().isEmpty()) {
        QStringList ports;
        for (const QString &text : settings.PuertoBd.split(QLatin1Char(','))) {
            const std::optional<std::uint16_t> port =
                readPort(text.trimmed().toStdString(), WholeForms::Decimal);
            if (!port)
                refuse("PUERTO_BD", settings.PuertoBd, "is no port number");
            ports << QString::number(*port);
        }
        // One port and one host gives the integer port. "5432" with hosts "a,b" becomes the list
        // "5432" for both hosts, "5432,5433" pairs one port with each host, and three ports for
        // two hosts throws "gives 3 ports for 2 hosts".
        if (ports.size() == 1 && hosts.size() == 1)
            params.port = ports.front().toInt();
        else if (ports.size() == 1 || ports.size() == hosts.size())
            params.ports = ports.join(QLatin1Char(','));
        else
            refuse("PUERTO_BD", settings.PuertoBd,
                   "gives " + std::to_string(ports.size()) + " ports for " +
                       std::to_string(hosts.size()) + " hosts");
    }

    const auto oneOf = [&](const char *key, const QString &value, const QStringList &known) {
        // The value is trimmed and lower-cased, so " Primary " passes as "primary". An empty value
        // is accepted and stays empty, so the backend leaves that keyword out.
        const QString word = value.trimmed().toLower();
        if (!word.isEmpty() && !known.contains(word))
            refuse(key, value, "is none of " + known.join(QStringLiteral(", ")).toStdString());
        return word;
    };
    params.targetSessionAttrs =
        oneOf("SESION", settings.Sesion,
              {QStringLiteral("any"), QStringLiteral("read-only"), QStringLiteral("primary"),
               QStringLiteral("standby"), QStringLiteral("prefer-standby")});
    params.sslMode = oneOf("SSL", settings.Ssl,
                           {QStringLiteral("disable"), QStringLiteral("allow"),
                            QStringLiteral("prefer"), QStringLiteral("require"),
                            QStringLiteral("verify-ca"), QStringLiteral("verify-full")});

    // Certificate and key files, relative to the folder of Conf.ini; one that cannot be read
    // stops the start here, with its key, rather than as a failed connection.
    const QDir confDir(settings.ConfDir.isEmpty() ? QStringLiteral(".") : settings.ConfDir);
    const auto file = [&](const char *key, const QString &value) {
        // An absent key gives an empty path, which the backend leaves out of the connection
        // settings.
        if (value.trimmed().isEmpty())
            return QString();
        const QString path = QDir::cleanPath(confDir.absoluteFilePath(value.trimmed()));
        const QFileInfo info(path);
        if (!info.isFile() || !info.isReadable())
            refuse(key, value, "cannot be read (" + path.toStdString() + ")");
        return path;
    };
    params.sslRootCert = file("SSL_RAIZ", settings.SslRaiz);
    params.sslCert = file("SSL_CERTIFICADO", settings.SslCertificado);
    params.sslKey = file("SSL_CLAVE", settings.SslClave);
    return params;
}

// Records the creating thread; SetConnected and handle() compare the calling thread against it.
TDrelConnection::TDrelConnection() : m_thread(std::this_thread::get_id()) {}

TDrelConnection::~TDrelConnection()
{
    // The handle may still be shared with DataSrv objects, so it is closed here explicitly rather
    // than left alive through their pointers; their later calls then throw.
    if (m_handle)
        m_handle->close();
}

void TDrelConnection::checkThread() const
{
    if (std::this_thread::get_id() != m_thread)
        throw std::logic_error("store connection used from a thread other than its own");
}

bool TDrelConnection::Connected() const
{
    return m_handle != nullptr;
}

void TDrelConnection::SetConnected(bool on)
{
    checkThread();
    // A request for the state already in place does nothing, so calling SetConnected(true) twice
    // opens one session and raises AfterConnect once.
    if (on == Connected())
        return;
    if (!on) {
        m_handle->close();
        m_handle.reset();
        return;
    }
    // m_handle is replaced only after open() succeeds, so a failed open throws with Connected()
    // still false.
    auto handle = std::make_shared<DbHandle>(storeOpenParams(ComputerName, Settings));
    handle->open();
    m_handle = std::move(handle);
    // The handler runs with m_handle already set, so it can call CreateDataSrv or PreparaDatos. If
    // it throws, the recursive SetConnected(false) closes the fresh handle and the same exception
    // is rethrown.
    if (AfterConnect) {
        try {
            AfterConnect();
        } catch (...) {
            SetConnected(false);
            throw;
        }
    }
}

DbHandle &TDrelConnection::handle()
{
    checkThread();
    if (!m_handle)
        throw DataServerError("the store connection is not connected");
    return *m_handle;
}

std::unique_ptr<IData_Srv_Drel> TDrelConnection::CreateDataSrv()
{
    // DataSrv shares the connection's session: one session of this process on the store, so
    // that a reopened session never meets the write-ahead log of a file that was replaced.
    handle(); // throws when not connected
    // The DataSrv gets the shared handle itself. If prepareStatements throws, the new server is
    // freed and the caller gets no DataSrv.
    auto server = std::make_unique<DataSrv>(m_handle, Clock);
    server->prepareStatements();
    return server;
}

DatosConexion PreparaDatos(TDrelConnection &conn)
{
    DatosConexion datos;
    // A throw from CreateDataSrv or LeeDatosTienda leaves the function, and the partly filled
    // datos goes with it.
    datos.DataSrv = conn.CreateDataSrv();
    const TDatosTienda tienda = datos.DataSrv->LeeDatosTienda();
    datos.PreciosNetos = tienda.PreciosNetos;
    datos.TasasImpuesto = tienda.TasasImpuesto;
    return datos;
}

} // namespace lumbrio
