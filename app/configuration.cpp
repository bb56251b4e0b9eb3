#include "app/configuration.h"

#include "app/inifile.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "protocol/plaintext.h"

namespace lumbrio {
namespace {

// ---- Operations: the warnings and the keys of the status page and the password file -------

// "Conf.ini: [SECTION] KEY "text" is not what; using fallback": one refused value, named.
std::string refused(const char *section, const char *key, const std::string &text, const char *what,
                    const std::string &fallback)
{
    return std::string("Conf.ini: [") + section + "] " + key + " \"" + text + "\" is not " + what +
           "; using " + fallback;
}

// PUERTO of section, when it is there: a port from 1 to 65535, else a warning that names what
// holds instead (the port stays 0, off).
void readPortKey(const IniFile &ini, const char *section, const char *instead, std::int32_t &port,
                 Configuracion &conf)
{
    if (const std::optional<std::string> text = ini.value(section, "PUERTO")) {
        if (const std::optional<std::uint16_t> number = readPort(*text))
            port = *number;
        else
            conf.warnings.push_back(
                refused(section, "PUERTO", *text, "a port from 1 to 65535", instead));
    }
}

// [ETIQUETAS]: every key of 2 digits is a layout; CLAVE says how the store keys the items and
// DECIMALES_IMPORTE the decimals of an amount. A layout or value that cannot be used stops the
// start: a label read the wrong way would show a wrong price.
void leeEtiquetas(const IniFile &ini, Configuracion &conf)
{
    const auto error = [&](const std::string &key, const std::string &text,
                           const std::string &why) {
        conf.errors.push_back("Conf.ini: [ETIQUETAS] " + key + " \"" + text + "\": " + why);
    };
    for (const auto &[key, value] : ini.entries("ETIQUETAS")) {
        if (equalIgnoringAsciiCase(key, "CLAVE")) {
            if (value == "articulo")
                conf.Etiquetas.keying = LabelKeying::Articulo;
            else if (value == "codigo")
                conf.Etiquetas.keying = LabelKeying::Codigo;
            else if (value == "ceros")
                conf.Etiquetas.keying = LabelKeying::Ceros;
            else
                error(key, value, "is none of articulo, codigo and ceros");
        } else if (equalIgnoringAsciiCase(key, "DECIMALES_IMPORTE")) {
            const std::optional<std::int32_t> decimals = readWholeNumber(value);
            if (decimals && *decimals >= 0 && *decimals <= 4)
                conf.Etiquetas.amountDecimals = *decimals;
            else
                error(key, value, "is not a whole number from 0 to 4");
        } else if (const std::optional<std::string> problem = layoutProblem(key, value)) {
            error(key, value, *problem);
        } else {
            conf.Etiquetas.layouts.push_back(LabelLayout{key, value});
        }
    }
}

// An IPv4 or IPv6 address as inet_ntop writes it (an IPv4-mapped one as IPv4); empty when the
// text is no single address.
std::string kioskAddress(const std::string &text);

void leeOperaciones(const IniFile &ini, Configuracion &conf)
{
    readPortKey(ini, "ESTADO", "no status page", conf.EstadoPuerto, conf);
    conf.EstadoDireccion = ini.readString("ESTADO", "DIRECCION", conf.EstadoDireccion);
    conf.ClaveArchivo = ini.readString("SRV_DREL", "CLAVE_ARCHIVO", "");
    // A monitor kept out of a full status port pages nobody when the server fails: an entry
    // that names no address stops the start, as a kiosk's does.
    const std::string all = ini.readString("ESTADO", "MONITORES", "");
    std::string_view list = all;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string entry(trimmed(list.substr(0, comma)));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (entry.empty())
            continue;
        const std::string address = kioskAddress(entry);
        if (address.empty())
            conf.errors.push_back("Conf.ini: [ESTADO] MONITORES \"" + all + "\": \"" + entry +
                                  "\" is not an IPv4 or IPv6 address");
        else if (std::find(conf.EstadoMonitores.begin(), conf.EstadoMonitores.end(), address) ==
                 conf.EstadoMonitores.end())
            conf.EstadoMonitores.push_back(address);
    }
}

// A [WEB] time of the kiosk's pages: whole seconds from 1 to 3600; otherwise seconds stays.
void readWebSeconds(const IniFile &ini, const char *key, int &seconds, Configuracion &conf)
{
    const std::optional<std::string> text = ini.value("WEB", key);
    if (!text)
        return;
    const auto read = readWholeNumber(*text);
    if (read && *read >= 1 && *read <= 3600)
        seconds = *read;
    else
        conf.warnings.push_back(refused("WEB", key, *text,
                                        "a whole number of seconds from 1 to 3600",
                                        std::to_string(seconds)));
}

// [WEB]: the web port, off unless PUERTO names a port.
void leeWeb(const IniFile &ini, Configuracion &conf)
{
    readPortKey(ini, "WEB", "no web port", conf.WebPuerto, conf);
    conf.WebDireccion = ini.readString("WEB", "DIRECCION", "");
    readWebSeconds(ini, "PANTALLA", conf.WebPantalla, conf);
    // The sign as written (UTF-8, "€" or "S/"), short enough to sit before a price.
    if (const std::optional<std::string> text = ini.value("WEB", "MONEDA")) {
        if (text->size() <= 8)
            conf.WebMoneda = *text;
        else
            conf.warnings.push_back(
                refused("WEB", "MONEDA", *text, "at most 8 bytes", conf.WebMoneda));
    }
    // Where the sign goes: before the amount ("$18.71") or after it ("18,71 €"); without the
    // key, where the regional settings put it.
    if (const std::optional<std::string> text = ini.value("WEB", "MONEDA_POSICION")) {
        if (equalIgnoringAsciiCase(*text, "antes"))
            conf.WebMonedaDespues = false;
        else if (equalIgnoringAsciiCase(*text, "despues") || *text == "después" ||
                 *text == "DESPUÉS" || *text == "Después")
            conf.WebMonedaDespues = true;
        else
            conf.warnings.push_back(refused("WEB", "MONEDA_POSICION", *text,
                                            "antes or despues",
                                            "the regional settings' position"));
    }
    conf.WebImagenes = ini.readString("WEB", "IMAGENES", "");
    conf.WebAnuncios = ini.readString("WEB", "ANUNCIOS", "");
    readWebSeconds(ini, "ANUNCIO_SEGUNDOS", conf.WebAnuncioSegundos, conf);
}

// Whether text is valid UTF-8 without control characters, and how many characters it holds.
std::optional<std::size_t> printableUtf8(std::string_view text)
{
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++characters) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            if (lead < 0x20 || lead == 0x7F)
                return std::nullopt;
            length = 1;
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else {
            return std::nullopt;
        }
        if (i + length > text.size())
            return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates, beyond Unicode, and the C1 controls.
        constexpr char32_t Least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < Least[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF ||
            (code >= 0x80 && code <= 0x9F))
            return std::nullopt;
        i += length;
    }
    return characters;
}

// An IPv4 or IPv6 address as inet_ntop writes it (an IPv4-mapped one as IPv4); empty when the
// text is no single address.
std::string kioskAddress(const std::string &text)
{
    char out[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return ::inet_ntop(AF_INET, &v4, out, sizeof out) ? out : "";
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1)
        return {};
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4.s_addr, v6.s6_addr + 12, 4);
        return ::inet_ntop(AF_INET, &v4, out, sizeof out) ? out : "";
    }
    return ::inet_ntop(AF_INET6, &v6, out, sizeof out) ? out : "";
}

// [KIOSCOS]: every key but AUSENCIA names a kiosk by its address. A kiosk that cannot be
// watched (a bad address, an address or a name given twice, a name that cannot be shown) stops
// the start: nobody would learn that it is down.
void leeKioscos(const IniFile &ini, Configuracion &conf)
{
    const auto error = [&](const std::string &key, const std::string &text,
                           const std::string &why) {
        conf.errors.push_back("Conf.ini: [KIOSCOS] " + key + " \"" + text + "\": " + why);
    };
    std::vector<std::string> names; // every name given, good or not
    for (const auto &[key, value] : ini.allEntries("KIOSCOS")) {
        // A key given twice would leave one of the two kiosks unwatched, whichever were kept.
        const bool repeated = std::any_of(names.begin(), names.end(), [&](const std::string &n) {
            return equalIgnoringAsciiCase(n, key);
        });
        names.push_back(key);
        if (repeated) {
            error(key, value, "the key is given twice");
            continue;
        }
        if (equalIgnoringAsciiCase(key, "AUSENCIA")) {
            const std::optional<std::int32_t> minutes = readWholeNumber(value);
            if (minutes && *minutes >= 1 && *minutes <= 1440)
                conf.KioscosAusencia = *minutes;
            else
                conf.warnings.push_back(refused("KIOSCOS", "AUSENCIA", value,
                                                "a whole number of minutes from 1 to 1440",
                                                std::to_string(conf.KioscosAusencia)));
            continue;
        }
        const std::optional<std::size_t> characters = printableUtf8(key);
        if (!characters || *characters > 40) {
            error(key, value, "the name is not UTF-8 text of at most 40 characters");
            continue;
        }
        const std::string address = kioskAddress(value);
        if (address.empty()) {
            error(key, value, "is not an IPv4 or IPv6 address");
            continue;
        }
        const auto same = std::find_if(conf.Kioscos.begin(), conf.Kioscos.end(),
                                       [&](const auto &k) { return k.direccion == address; });
        if (same != conf.Kioscos.end()) {
            error(key, value, "the address is " + same->nombre + "'s already");
            continue;
        }
        conf.Kioscos.push_back({key, address});
    }
}

// A secret file's first line, without its line break (LF or CR LF): what lumbrio-db
// grant-reader --password-file sets, so that one file sets and logs in with one password.
std::optional<std::string> readSecret(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text;
    try {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure &) {
        return std::nullopt; // a folder, an I/O error
    }
    if (const std::size_t lf = text.find('\n'); lf != std::string::npos)
        text.erase(lf);
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    return text;
}

// ---- end of operations ---------------------------------------------------------------------

} // namespace

Configuracion leeConfiguracion(const IniFile &ini, char decimalSeparator)
{
    Configuracion conf;
    conf.IPServidor = ini.readString("SRV_DREL", "IP", "");
    conf.Base = ini.readString("SRV_DREL", "BASE", "");
    conf.Usuario = ini.readString("SRV_DREL", "USUARIO", "");
    conf.Clave = ini.readString("SRV_DREL", "CLAVE", "");
    conf.PuertoBd = ini.readString("SRV_DREL", "PUERTO_BD", "");
    conf.Sesion = ini.readString("SRV_DREL", "SESION", "");
    conf.Ssl = ini.readString("SRV_DREL", "SSL", "");
    conf.SslRaiz = ini.readString("SRV_DREL", "SSL_RAIZ", "");
    conf.SslCertificado = ini.readString("SRV_DREL", "SSL_CERTIFICADO", "");
    conf.SslClave = ini.readString("SRV_DREL", "SSL_CLAVE", "");
    if (const auto espera = readWholeNumber(ini.readString("SRV_DREL", "ESPERA", ""));
        espera && *espera > 0)
        conf.Espera = *espera;

    conf.Codificacion = ini.readString("TCP", "CODIFICACION", conf.Codificacion);
    conf.Terminales = ini.readString("TCP", "TERMINALES", "");
    // An absent key is its default; one present with anything but a whole number from min to
    // max is too, and says so.
    const auto whole = [&ini, &conf](const char *key, std::int32_t &setting, std::int32_t min,
                                     std::int32_t max) {
        const std::optional<std::string> text = ini.value("TCP", key);
        if (!text)
            return;
        const auto value = readWholeNumber(*text);
        if (value && *value >= min && *value <= max) {
            setting = *value;
            return;
        }
        conf.warnings.push_back("Conf.ini: " + std::string(key) + " \"" + *text +
                                "\" is no whole number from " + std::to_string(min) + " to " +
                                std::to_string(max) + "; using " + std::to_string(setting));
    };
    constexpr std::int32_t most = std::numeric_limits<std::int32_t>::max();
    whole("MAX_LECTURA", conf.MaxLectura, 1, most);
    whole("MAX_PENDIENTE", conf.MaxPendiente, 1, most);
    whole("MAX_CONEXIONES", conf.MaxConexiones, 1, most);
    whole("MAX_POR_DIRECCION", conf.MaxPorDireccion, 1, most);
    // The system takes at most 32 767 s before the first probe.
    whole("KEEPALIVE", conf.KeepAlive, 1, 32767);
    whole("INACTIVIDAD", conf.Inactividad, 0, most);
    whole("INACTIVIDAD_MINIMA", conf.InactividadMinima, 0, most);
    // A grouping read the wrong way would let one host close its neighbours' kiosks, or give a
    // whole network one bound: it stops the start instead of falling back.
    if (const std::optional<std::string> text = ini.value("TCP", "PREFIJO_IPV6")) {
        const auto bits = readWholeNumber(*text);
        if (bits && *bits >= 48 && *bits <= 128)
            conf.PrefijoIpv6 = *bits;
        else
            conf.errors.push_back("Conf.ini: [TCP] PREFIJO_IPV6 \"" + *text +
                                  "\": is not a whole number from 48 to 128");
    }

    // The three converted values stand or fall together: one value that does not convert
    // replaces all three with the fallbacks, whatever the others hold.
    const auto puerto = readWholeNumber(ini.readString("TCP", "PUERTO", "6001"));
    const auto moneda =
        readDecimal(ini.readString("GENERAL", "MONEDA_MINIMA", "0.01"), decimalSeparator);
    const auto punto =
        readDecimal(ini.readString("GENERAL", "PUNTO_REDONDEO", "0.005"), decimalSeparator);
    if (puerto && moneda && punto) {
        conf.Puerto = *puerto;
        conf.MonedaMinima = *moneda;
        conf.PuntoRedondeo = *punto;
    } else {
        conf.Puerto = PuertoFallback;
        conf.MonedaMinima = MonedaMinimaFallback;
        conf.PuntoRedondeo = PuntoRedondeoFallback;
        conf.usedFallback = true;
        // Name the first value that did not convert, in the order they are read.
        const char *section = "GENERAL";
        const char *key = "PUNTO_REDONDEO";
        const char *byDefault = "0.005";
        if (!puerto) {
            section = "TCP";
            key = "PUERTO";
            byDefault = "6001";
        } else if (!moneda) {
            key = "MONEDA_MINIMA";
            byDefault = "0.01";
        }
        conf.warnings.push_back(
            refused(section, key, ini.readString(section, key, byDefault),
                    puerto ? "a decimal number with the locale's separator" : "a whole number",
                    "the fallbacks PUERTO 6000, MONEDA_MINIMA 0.005 and PUNTO_REDONDEO 0.01"));
    }
    leeOperaciones(ini, conf);
    leeEtiquetas(ini, conf);
    leeWeb(ini, conf);
    leeKioscos(ini, conf);
    return conf;
}

Configuracion leeConfiguracion(const std::filesystem::path &path, char decimalSeparator)
{
    Configuracion conf = leeConfiguracion(IniFile::fromFile(path), decimalSeparator);
    // A missing file is normal; one that is there and cannot be read is worth a line.
    std::error_code error;
    if (std::filesystem::exists(path, error) &&
        (!std::filesystem::is_regular_file(path, error) || !std::ifstream(path)))
        conf.warnings.insert(conf.warnings.begin(), path.string() + " cannot be read; every "
                                                                    "setting takes its default");
    return conf;
}

// ---- Operations ---------------------------------------------------------------------------

void resuelveClave(Configuracion &conf, const std::filesystem::path &confDir,
                   const char *credentialsDir)
{
    if (!conf.ClaveArchivo.empty()) {
        const std::filesystem::path file = confDir / conf.ClaveArchivo; // absolute stays
        if (const std::optional<std::string> secret = readSecret(file)) {
            conf.Clave = *secret;
            return;
        }
        conf.warnings.push_back(refused("SRV_DREL", "CLAVE_ARCHIVO", conf.ClaveArchivo,
                                        "a file this server can read",
                                        conf.Clave.empty() ? "no password" : "CLAVE"));
        return;
    }
    if (credentialsDir != nullptr && *credentialsDir != '\0') {
        if (const std::optional<std::string> secret =
                readSecret(std::filesystem::path(credentialsDir) / "clave")) {
            conf.Clave = *secret;
            return;
        }
    }
}

EstaMaquina EstaMaquina::actual()
{
    EstaMaquina maquina;
    ifaddrs *interfaces = nullptr;
    if (::getifaddrs(&interfaces) == 0) {
        for (const ifaddrs *i = interfaces; i != nullptr; i = i->ifa_next) {
            if (i->ifa_addr == nullptr)
                continue;
            char text[INET6_ADDRSTRLEN] = {};
            const int family = i->ifa_addr->sa_family;
            const void *address =
                family == AF_INET
                    ? static_cast<const void *>(
                          &reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr)
                : family == AF_INET6
                    ? static_cast<const void *>(
                          &reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr)->sin6_addr)
                    : nullptr;
            if (address != nullptr && ::inet_ntop(family, address, text, sizeof text) != nullptr)
                maquina.direcciones.emplace_back(text);
        }
        ::freeifaddrs(interfaces);
    }
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0)
        maquina.nombre = name;
    return maquina;
}

namespace {

// An address literal in the form inet_ntop gives, without brackets or a zone; empty when the
// text is no address.
std::string canonicalAddress(std::string_view host, bool &loopback)
{
    std::string text(host);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    if (const std::size_t zone = text.find('%'); zone != std::string::npos)
        text.erase(zone);
    char out[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        const std::uint32_t a = ntohl(v4.s_addr);
        loopback = (a >> 24) == 127 || a == 0;
        ::inet_ntop(AF_INET, &v4, out, sizeof out);
        return out;
    }
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        loopback = IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) ||
                   (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
        ::inet_ntop(AF_INET6, &v6, out, sizeof out);
        return out;
    }
    return {};
}

} // namespace

bool hostEsLocal(std::string_view host, const EstaMaquina &maquina)
{
    if (host.starts_with('/') || host.starts_with('@'))
        return true;
    bool loopback = false;
    const std::string address = canonicalAddress(host, loopback);
    if (!address.empty()) {
        if (loopback)
            return true;
        for (const std::string &own : maquina.direcciones) {
            bool ignored = false;
            if (canonicalAddress(own, ignored) == address)
                return true;
        }
        return false;
    }
    std::string name = lowerAscii(host);
    if (name.ends_with('.'))
        name.pop_back();
    if (name == "localhost" || name.ends_with(".localhost"))
        return true;
    const std::string own = lowerAscii(maquina.nombre);
    return !own.empty() && (name == own || name == own.substr(0, own.find('.')));
}

std::optional<std::string> avisoSesionSinVerificar(const Configuracion &conf,
                                                   const char *sslModeEnv,
                                                   const EstaMaquina &maquina)
{
    std::string mode = lowerAscii(trimmed(conf.Ssl));
    std::string setting = "SSL is \"" + mode + '"';
    if (mode.empty()) {
        const bool fromEnv = sslModeEnv != nullptr && *sslModeEnv != '\0';
        mode = fromEnv ? lowerAscii(sslModeEnv) : "prefer";
        setting = fromEnv ? "SSL is empty and PGSSLMODE is \"" + mode + '"'
                          : std::string("SSL is empty (libpq's prefer)");
    }
    const char *risk = nullptr;
    if (mode == "require")
        risk = "the session is encrypted but the server is not verified: a machine in between "
               "can pose as it";
    else if (mode == "disable" || mode == "allow" || mode == "prefer")
        risk = "the session may go unencrypted: a machine in between can read it, strip the "
               "encryption or pose as the server";
    if (risk == nullptr)
        return std::nullopt; // verify-ca, verify-full, or a mode the start refuses
    std::string remote;
    std::string_view hosts = conf.IPServidor;
    while (!hosts.empty()) {
        const std::size_t comma = hosts.find(',');
        std::string_view host = hosts.substr(0, comma);
        hosts = comma == std::string_view::npos ? std::string_view() : hosts.substr(comma + 1);
        host = trimmed(host);
        if (!host.empty() && !hostEsLocal(host, maquina))
            remote += (remote.empty() ? "" : ", ") + std::string(host);
    }
    if (remote.empty())
        return std::nullopt;
    return "Conf.ini: [SRV_DREL] IP names " + remote + ", not this machine, and " + setting + ": " +
           risk + "; use SSL=verify-full with SSL_RAIZ";
}

// ---- end of operations -----------------------------------------------------------------------

std::filesystem::path rutaConfiguracion(const std::filesystem::path &executableDir,
                                        const char *lumbrioConfEnv)
{
    if (lumbrioConfEnv != nullptr && *lumbrioConfEnv != '\0')
        return std::filesystem::path(lumbrioConfEnv);
    return executableDir / "Conf.ini";
}

} // namespace lumbrio
