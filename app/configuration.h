#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/labels.h"

namespace lumbrio {

class IniFile;

/// The settings read from Conf.ini at start. Defaults apply to absent keys; a value that does
/// not convert switches the three converted settings to their fallback values together.
struct Configuracion
{
    // [SRV_DREL]: raw texts, no conversion; an absent key is the empty text.
    std::string IPServidor;     ///< data-server hosts, comma-separated; empty: the SQLite store
    std::string Base;           ///< BASE: SQLite path (relative to Conf.ini's folder) or database
    std::string Usuario;        ///< USUARIO
    std::string Clave;          ///< CLAVE
    std::string PuertoBd;       ///< PUERTO_BD: one port, or one for each host of IP
    std::string Sesion;         ///< SESION: which server of IP's list (any, prefer-standby, ...)
    std::string Ssl;            ///< SSL: encryption of the session (disable ... verify-full)
    std::string SslRaiz;        ///< SSL_RAIZ: the CA certificate file
    std::string SslCertificado; ///< SSL_CERTIFICADO: a client certificate file
    std::string SslClave;       ///< SSL_CLAVE: its key file
    /// ESPERA: milliseconds a request waits for the store before it is dropped; a value that is
    /// not a positive whole number keeps the default.
    std::int32_t Espera = 2000;

    // [TCP] and [GENERAL]
    std::int32_t Puerto = 6001;   ///< the listener's port
    double MonedaMinima = 0.01;   ///< smallest coin
    double PuntoRedondeo = 0.005; ///< rounding threshold

    // [TCP], serving terminals: outside the fallback rule; a value out of its range keeps its
    // default, with a line in warnings.
    std::string Codificacion = "Windows-1252"; ///< CODIFICACION: code page of descriptions
    std::string Terminales;                    ///< TERMINALES: allowed addresses; empty: all
    std::int32_t MaxLectura = 64 * 1024;       ///< MAX_LECTURA: bytes taken from one read
    std::int32_t MaxPendiente = 64 * 1024;     ///< MAX_PENDIENTE: unsent reply bytes
    std::int32_t MaxConexiones = 1024;         ///< MAX_CONEXIONES: terminal connections
    std::int32_t MaxPorDireccion = 16;         ///< MAX_POR_DIRECCION: connections of one address
    std::int32_t KeepAlive = 60;               ///< KEEPALIVE: seconds of silence before probing
    std::int32_t Inactividad = 0;              ///< INACTIVIDAD: seconds without data; 0: never
    /// INACTIVIDAD_MINIMA: seconds of silence after which a connection gives way to a newcomer
    /// on a full server
    std::int32_t InactividadMinima = 60;
    /// PREFIJO_IPV6: leading bits that IPv6 peers share to count as one address for
    /// MAX_POR_DIRECCION, from 48 to 128 (each address on its own); any other value stops the
    /// start
    std::int32_t PrefijoIpv6 = 128;

    /// True when a value of [TCP] or [GENERAL] did not convert and the fallbacks apply.
    bool usedFallback = false;
    /// One line for each value that was present but unusable and was replaced by its default.
    std::vector<std::string> warnings;

    // ---- Operations: status page, password file ----------------------------------------
    // [ESTADO]: the status page and metrics over HTTP; off without PUERTO.
    std::int32_t EstadoPuerto = 0;             ///< PUERTO; 0: off
    std::string EstadoDireccion = "127.0.0.1"; ///< DIRECCION: the address it listens on
    /// MONITORES: the addresses of the monitoring system, which always get a place on the
    /// status port (as inet_ntop writes them, an IPv4-mapped one as IPv4)
    std::vector<std::string> EstadoMonitores;
    // [SRV_DREL]
    std::string ClaveArchivo; ///< CLAVE_ARCHIVO: a file holding the database password
    // ---- end of operations ---------------------------------------------------------------

    // [WEB]: the price API and the kiosk pages over HTTP; off without PUERTO. TERMINALES,
    // MAX_CONEXIONES and MAX_POR_DIRECCION of [TCP] apply to it too.
    std::int32_t WebPuerto = 0;    ///< PUERTO; 0: off
    std::string WebDireccion;      ///< DIRECCION: the address it listens on; empty: every one
    std::int32_t WebPantalla = 10; ///< PANTALLA: seconds a kiosk page shows a price
    std::string WebMoneda = "$";   ///< MONEDA: the currency sign a kiosk page writes
    /// MONEDA_POSICION: the sign after amounts (despues) or before them (antes); nothing: where
    /// the regional settings put it.
    std::optional<bool> WebMonedaDespues;
    std::string WebImagenes;       ///< IMAGENES: the items' pictures' folder; empty: none
    std::string WebAnuncios;       ///< ANUNCIOS: the idle screen's pictures' folder; empty: none
    int WebAnuncioSegundos = 8;    ///< ANUNCIO_SEGUNDOS: how long each of them is shown

    // [KIOSCOS]: the kiosks by name, each KEY=address, and AUSENCIA.
    struct Kiosco
    {
        std::string nombre;    ///< the key as written, UTF-8
        std::string direccion; ///< the address as inet_ntop writes it
    };
    std::vector<Kiosco> Kioscos; ///< in the file's order
    /// AUSENCIA: minutes a named kiosk may go unseen before it is down, from 1 to 1440; a value
    /// out of range keeps the default, with a line in warnings.
    std::int32_t KioscosAusencia = 10;

    // [ETIQUETAS]: the layouts of the variable-measure labels the store's scales print, by
    // prefix (a key of 2 digits), with CLAVE and DECIMALES_IMPORTE; no layout: off.
    LabelRules Etiquetas;
    /// Values that cannot be used and stop the start, each naming its key.
    std::vector<std::string> errors;
};

inline constexpr std::int32_t PuertoFallback = 6000;
inline constexpr double MonedaMinimaFallback = 0.005;
inline constexpr double PuntoRedondeoFallback = 0.01;

/// Reads the settings from an already parsed file: whole numbers and ports as readWholeNumber()
/// and readPort() read them, the two amounts as readDecimal() does with decimalSeparator.
Configuracion leeConfiguracion(const IniFile &ini, char decimalSeparator);

/// Reads the settings from the file at path; a missing file gives every default.
Configuracion leeConfiguracion(const std::filesystem::path &path, char decimalSeparator);

// ---- Operations ---------------------------------------------------------------------------

/// Where the database password comes from, first found wins: the file CLAVE_ARCHIVO names
/// (relative to confDir), the systemd credential "clave" in credentialsDir (the value of
/// CREDENTIALS_DIRECTORY, null or empty when unset), else CLAVE as read. Of a file, the
/// password is its first line without the line break (LF or CR LF); what follows is ignored.
/// A CLAVE_ARCHIVO that cannot be read keeps CLAVE and adds a warning to conf.warnings.
void resuelveClave(Configuracion &conf, const std::filesystem::path &confDir,
                   const char *credentialsDir);

/// What tells this machine from another: the addresses of its network interfaces (as
/// inet_ntop writes them) and its host name.
struct EstaMaquina
{
    std::vector<std::string> direcciones;
    std::string nombre;

    /// This machine as the system sees it now.
    static EstaMaquina actual();
};

/// Whether a host of IP is this machine: a Unix socket folder (starting with "/" or "@"),
/// localhost or a name under .localhost, a loopback or unspecified address, an address of one
/// of the machine's interfaces, or the machine's name (or its first label). Any other name is
/// taken for another machine: nothing is looked up.
bool hostEsLocal(std::string_view host, const EstaMaquina &maquina);

/// The warning for a database connection to another machine that a machine in between may read or
/// take over: IP names a host that is not this machine and SSL (or, when SSL is empty, sslModeEnv:
/// the value of PGSSLMODE, null when unset; libpq's default is prefer) is neither verify-ca nor
/// verify-full. Nothing for a SQLite store, for hosts all on this machine, and for an SSL value
/// the start refuses anyway.
std::optional<std::string> avisoSesionSinVerificar(const Configuracion &conf,
                                                   const char *sslModeEnv,
                                                   const EstaMaquina &maquina);

// ---- end of operations -----------------------------------------------------------------------

/// Where Conf.ini is: the file named by the LUMBRIO_CONF environment value when it is set and
/// not empty, else Conf.ini in the executable's folder.
std::filesystem::path rutaConfiguracion(const std::filesystem::path &executableDir,
                                        const char *lumbrioConfEnv);

} // namespace lumbrio
