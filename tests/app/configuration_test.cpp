#include "app/configuration.h"
#include "app/inifile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace lumbrio {
namespace {

namespace fs = std::filesystem;

/// A Conf.ini in a fresh temporary folder, removed with the fixture.
class ConfFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string templ = (fs::temp_directory_path() / "lumbrio-conf-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        m_dir = templ;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path write(const std::string &text)
    {
        const fs::path path = m_dir / "Conf.ini";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    fs::path missing() const { return m_dir / "absent" / "Conf.ini"; }

    fs::path m_dir;
};

struct ConfCase
{
    const char *name;
    std::optional<std::string> text; // nothing: no file at all
    char separator;
    std::string ip;
    std::int32_t puerto;
    double moneda;
    double punto;
};

class ConfTable : public ConfFile, public ::testing::WithParamInterface<ConfCase>
{
};

TEST_P(ConfTable, ReadsSettingsOrFallsBack)
{
    const ConfCase &c = GetParam();
    const fs::path path = c.text ? write(*c.text) : missing();
    const Configuracion conf = leeConfiguracion(path, c.separator);
    EXPECT_EQ(conf.IPServidor, c.ip);
    EXPECT_EQ(conf.Puerto, c.puerto);
    EXPECT_EQ(conf.MonedaMinima, c.moneda);
    EXPECT_EQ(conf.PuntoRedondeo, c.punto);
    EXPECT_EQ(conf.usedFallback, c.puerto == 6000 && c.moneda == 0.005 && c.punto == 0.01);
}

constexpr double M = MonedaMinimaFallback;  // 0.005
constexpr double P = PuntoRedondeoFallback; // 0.01

const ConfCase confCases[] = {
    {"NoFile", std::nullopt, '.', "", 6001, 0.01, 0.005},
    {"EmptyFile", "", '.', "", 6001, 0.01, 0.005},
    {"AllKeys",
     "[SRV_DREL]\nIP=192.168.1.20\n[TCP]\nPUERTO=7001\n[GENERAL]\n"
     "MONEDA_MINIMA=0.5\nPUNTO_REDONDEO=0.25\n",
     '.', "192.168.1.20", 7001, 0.5, 0.25},
    {"PortLettersOverridesValidAmounts",
     "[SRV_DREL]\nIP=server\n[TCP]\nPUERTO=abc\n[GENERAL]\nMONEDA_MINIMA=0.5\n"
     "PUNTO_REDONDEO=0.25\n",
     '.', "server", 6000, M, P},
    {"BadRoundingPointDropsValidPort", "[TCP]\nPUERTO=7001\n[GENERAL]\nPUNTO_REDONDEO=medio\n", '.',
     "", 6000, M, P},
    {"BadCoin", "[GENERAL]\nMONEDA_MINIMA=1,5\n", '.', "", 6000, M, P},
    {"EmptyPortValue", "[TCP]\nPUERTO=\n", '.', "", 6000, M, P},
    {"PortWithFraction", "[TCP]\nPUERTO=6001.5\n", '.', "", 6000, M, P},
    {"PortBeyond32Bits", "[TCP]\nPUERTO=2147483648\n", '.', "", 6000, M, P},
    {"PortMostNegative", "[TCP]\nPUERTO=-2147483648\n", '.', "",
     std::numeric_limits<std::int32_t>::min(), 0.01, 0.005},
    {"PortDollarHex", "[TCP]\nPUERTO=$1B59\n", '.', "", 7001, 0.01, 0.005},
    {"PortZeroXHex", "[TCP]\nPUERTO=0x1b5A\n", '.', "", 7002, 0.01, 0.005},
    {"PortSignedHex", "[TCP]\nPUERTO=-$10\n", '.', "", -16, 0.01, 0.005},
    {"PortHexBeyond32Bits", "[TCP]\nPUERTO=$80000000\n", '.', "", 6000, M, P},
    {"PortGroupSeparator", "[TCP]\nPUERTO=6,001\n", '.', "", 6000, M, P},
    {"CommaDefaultsDoNotConvert", "[TCP]\nPUERTO=7001\n", ',', "", 6000, M, P},
    {"CommaOneAmountOnly", "[TCP]\nPUERTO=7001\n[GENERAL]\nMONEDA_MINIMA=0,05\n", ',', "", 6000, M,
     P},
    {"CommaBothAmounts",
     "[TCP]\nPUERTO=7001\n[GENERAL]\nMONEDA_MINIMA=0,05\nPUNTO_REDONDEO=0,025\n", ',', "", 7001,
     0.05, 0.025},
    {"CommaRejectsPoint", "[GENERAL]\nMONEDA_MINIMA=0.05\nPUNTO_REDONDEO=0,025\n", ',', "", 6000, M,
     P},
    {"NamesInOtherCase",
     "[srv_drel]\nip=db1\n[Tcp]\nPuerto=7003\n[general]\nmoneda_minima=0.1\n"
     "Punto_Redondeo=0.05\n",
     '.', "db1", 7003, 0.1, 0.05},
    {"BlanksAndQuotes",
     "  [ TCP ]  \n  PUERTO  =   \"7004\"  \n[GENERAL]\nMONEDA_MINIMA = '0.2'\n"
     "PUNTO_REDONDEO=\t0.1\t\n",
     '.', "", 7004, 0.2, 0.1},
    {"Exponent", "[GENERAL]\nMONEDA_MINIMA=5E-2\nPUNTO_REDONDEO=2.5e-2\n", '.', "", 6001, 0.05,
     0.025},
    {"ExponentWithoutDigits", "[GENERAL]\nMONEDA_MINIMA=5E\n", '.', "", 6000, M, P},
    {"AmountWithoutLeadingDigit", "[GENERAL]\nMONEDA_MINIMA=.5\nPUNTO_REDONDEO=-0.25\n", '.', "",
     6001, 0.5, -0.25},
    {"AmountOverflowsDouble", "[GENERAL]\nMONEDA_MINIMA=1E400\n", '.', "", 6000, M, P},
    {"TwoSeparators", "[GENERAL]\nMONEDA_MINIMA=0.0.1\n", '.', "", 6000, M, P},
    {"FirstDuplicateKeyWins", "[TCP]\nPUERTO=7005\nPUERTO=abc\n", '.', "", 7005, 0.01, 0.005},
    {"FirstDuplicateSectionWins", "[TCP]\nX=1\n[GENERAL]\n[TCP]\nPUERTO=abc\n", '.', "", 6001, 0.01,
     0.005},
    {"CrLfAndByteOrderMark", "\xEF\xBB\xBF[TCP]\r\nPUERTO=7006\r\n[SRV_DREL]\r\nIP=h\r\n", '.', "h",
     7006, 0.01, 0.005},
    {"CommentsAndKeysOutsideSections", "PUERTO=1\n;[TCP]\n[TCP]\n;PUERTO=abc\nPUERTO=7007\n", '.',
     "", 7007, 0.01, 0.005},
    {"IpQuotedKeepsInnerBlanks", "[SRV_DREL]\nIP = \" db host \" \n", '.', " db host ", 6001, 0.01,
     0.005},
    {"IpUnmatchedQuotesStay", "[SRV_DREL]\nIP=\"db'\n", '.', "\"db'", 6001, 0.01, 0.005},
};

INSTANTIATE_TEST_SUITE_P(Conf, ConfTable, ::testing::ValuesIn(confCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConfFile, DataServerKeysAreRawTextsOutsideTheFallback)
{
    const Configuracion conf = leeConfiguracion(
        write("[SRV_DREL]\nBASE = \"tienda 1/Srv_Drel.db\"\nUSUARIO=caja\nCLAVE=' s3cr;t '\n"
              "PUERTO_BD=no-es-numero\n[TCP]\nPUERTO=7010\n"),
        '.');
    EXPECT_EQ(conf.Base, "tienda 1/Srv_Drel.db");
    EXPECT_EQ(conf.Usuario, "caja");
    EXPECT_EQ(conf.Clave, " s3cr;t ");
    EXPECT_EQ(conf.PuertoBd, "no-es-numero");
    EXPECT_EQ(conf.Puerto, 7010);
    EXPECT_FALSE(conf.usedFallback);

    const Configuracion none = leeConfiguracion(missing(), '.');
    EXPECT_EQ(none.Base, "");
    EXPECT_EQ(none.Usuario, "");
    EXPECT_EQ(none.Clave, "");
    EXPECT_EQ(none.PuertoBd, "");
}

// ESPERA: a positive whole number of milliseconds; anything else keeps 2000, outside the
// fallback rule.
TEST_F(ConfFile, EsperaIsAPositiveWholeNumberElseItsDefault)
{
    const struct
    {
        const char *text; // nullptr: no key
        std::int32_t espera;
    } cases[] = {{nullptr, 2000}, {"150", 150},  {"0x10", 16}, {"0", 2000},
                 {"-5", 2000},    {"1.5", 2000}, {"", 2000},   {"muchos", 2000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(absent)");
        const std::string text =
            c.text ? std::string("[SRV_DREL]\nESPERA=") + c.text + "\n" : std::string("[TCP]\n");
        const Configuracion conf = leeConfiguracion(write(text), '.');
        EXPECT_EQ(conf.Espera, c.espera);
        EXPECT_FALSE(conf.usedFallback);
    }
}

/// The keys of [TCP] that bound the terminal connections: each is read on its own, and a value
/// out of its range keeps the key's default with one warning naming the key and the value.
struct TcpBoundCase
{
    const char *name;
    const char *line; // under [TCP]
    std::int32_t maxPendiente, maxPorDireccion, keepAlive, inactividad;
    const char *warning; // empty: none
    std::int32_t inactividadMinima = 60;
};

class TcpBounds : public ConfFile, public ::testing::WithParamInterface<TcpBoundCase>
{
};

TEST_P(TcpBounds, ReadEachOrKeepTheDefaultWithAWarning)
{
    const TcpBoundCase &c = GetParam();
    const Configuracion conf =
        leeConfiguracion(write(std::string("[TCP]\nPUERTO=7030\n") + c.line + "\n"), '.');
    EXPECT_EQ(conf.MaxPendiente, c.maxPendiente);
    EXPECT_EQ(conf.MaxPorDireccion, c.maxPorDireccion);
    EXPECT_EQ(conf.KeepAlive, c.keepAlive);
    EXPECT_EQ(conf.Inactividad, c.inactividad);
    EXPECT_EQ(conf.InactividadMinima, c.inactividadMinima);
    EXPECT_EQ(conf.Puerto, 7030) << "outside the fallback rule";
    if (*c.warning == '\0') {
        EXPECT_TRUE(conf.warnings.empty()) << conf.warnings.front();
    } else {
        ASSERT_EQ(conf.warnings.size(), 1u);
        EXPECT_EQ(conf.warnings.front(), c.warning);
    }
}

const TcpBoundCase tcpBoundCases[] = {
    {"Defaults", "", 65536, 16, 60, 0, ""},
    {"PendingBound", "MAX_PENDIENTE=4096", 4096, 16, 60, 0, ""},
    {"PerAddressHex", "max_por_direccion=$20", 65536, 32, 60, 0, ""},
    {"KeepAlive", "KEEPALIVE = 30", 65536, 16, 30, 0, ""},
    {"KeepAliveLargest", "KEEPALIVE=32767", 65536, 16, 32767, 0, ""},
    {"IdleTimeout", "INACTIVIDAD=300", 65536, 16, 60, 300, ""},
    {"IdleTimeoutZeroIsNever", "INACTIVIDAD=0", 65536, 16, 60, 0, ""},
    {"KeepAliveZero", "KEEPALIVE=0", 65536, 16, 60, 0,
     "Conf.ini: KEEPALIVE \"0\" is no whole number from 1 to 32767; using 60"},
    {"KeepAliveBeyondTheSystem", "KEEPALIVE=32768", 65536, 16, 60, 0,
     "Conf.ini: KEEPALIVE \"32768\" is no whole number from 1 to 32767; using 60"},
    {"PerAddressZero", "MAX_POR_DIRECCION=0", 65536, 16, 60, 0,
     "Conf.ini: MAX_POR_DIRECCION \"0\" is no whole number from 1 to 2147483647; using 16"},
    {"IdleTimeoutNegative", "INACTIVIDAD=-5", 65536, 16, 60, 0,
     "Conf.ini: INACTIVIDAD \"-5\" is no whole number from 0 to 2147483647; using 0"},
    {"PendingWithUnit", "MAX_PENDIENTE=64K", 65536, 16, 60, 0,
     "Conf.ini: MAX_PENDIENTE \"64K\" is no whole number from 1 to 2147483647; using 65536"},
    {"PresentButEmpty", "MAX_PENDIENTE=", 65536, 16, 60, 0,
     "Conf.ini: MAX_PENDIENTE \"\" is no whole number from 1 to 2147483647; using 65536"},
    {"EvictionAfter", "INACTIVIDAD_MINIMA=300", 65536, 16, 60, 0, "", 300},
    {"EvictionAtOnce", "INACTIVIDAD_MINIMA=0", 65536, 16, 60, 0, "", 0},
    {"EvictionNegative", "INACTIVIDAD_MINIMA=-1", 65536, 16, 60, 0,
     "Conf.ini: INACTIVIDAD_MINIMA \"-1\" is no whole number from 0 to 2147483647; using 60", 60},
};

INSTANTIATE_TEST_SUITE_P(Conf, TcpBounds, ::testing::ValuesIn(tcpBoundCases),
                         [](const auto &info) { return std::string(info.param.name); });

// PREFIJO_IPV6: a whole number of bits from 48 to 128, 128 when absent; anything else stops the
// start with an error naming the key, not a warning and a default.
TEST_F(ConfFile, PrefijoIpv6IsFrom48To128ElseTheStartStops)
{
    const struct
    {
        const char *text; // nullptr: no key
        std::int32_t prefix;
        const char *error; // empty: none
    } cases[] = {
        {nullptr, 128, ""},
        {"128", 128, ""},
        {"64", 64, ""},
        {"48", 48, ""},
        {" 56 ", 56, ""},
        {"47", 128, "Conf.ini: [TCP] PREFIJO_IPV6 \"47\": is not a whole number from 48 to 128"},
        {"129", 128, "Conf.ini: [TCP] PREFIJO_IPV6 \"129\": is not a whole number from 48 to 128"},
        {"/64", 128, "Conf.ini: [TCP] PREFIJO_IPV6 \"/64\": is not a whole number from 48 to 128"},
        {"", 128, "Conf.ini: [TCP] PREFIJO_IPV6 \"\": is not a whole number from 48 to 128"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(absent)");
        const std::string text = std::string("[TCP]\nPUERTO=7030\n") +
                                 (c.text ? std::string("PREFIJO_IPV6=") + c.text + "\n" : "");
        const Configuracion conf = leeConfiguracion(write(text), '.');
        EXPECT_EQ(conf.PrefijoIpv6, c.prefix);
        EXPECT_TRUE(conf.warnings.empty()) << conf.warnings.front();
        if (*c.error == '\0') {
            EXPECT_TRUE(conf.errors.empty()) << conf.errors.front();
        } else {
            ASSERT_EQ(conf.errors.size(), 1u);
            EXPECT_EQ(conf.errors.front(), c.error);
        }
        EXPECT_EQ(conf.Puerto, 7030);
    }
}

// [KIOSCOS]: each key names a kiosk by its address, as written and at most 40 characters; a
// kiosk that cannot be watched stops the start naming its key, AUSENCIA out of range keeps 10.
TEST_F(ConfFile, KioscosByNameAndAddress)
{
    using Kioscos = std::vector<std::pair<std::string, std::string>>;
    const std::string cuarenta = "Kiosco de la entrada principal, junto a1";  // 40 characters
    const std::string acentos = "Salchichonería ñandú € 漢字 Ωmega, caja nº"; // 40, not in bytes
    const struct
    {
        std::string text;
        Kioscos kioscos;
        std::int32_t ausencia;
        std::string error;   // empty: none
        std::string warning; // empty: none
    } cases[] = {
        {"", {}, 10, "", ""},
        {"Entrada=192.168.1.21\nSalchichoneria=192.168.1.22\nCajas=192.168.1.30\nAUSENCIA=10\n",
         {{"Entrada", "192.168.1.21"},
          {"Salchichoneria", "192.168.1.22"},
          {"Cajas", "192.168.1.30"}},
         10,
         "",
         ""},
        {"Caja 2=FD00:0::30\nausencia=1\n", {{"Caja 2", "fd00::30"}}, 1, "", ""},
        {"Mapped=::ffff:10.0.0.1\nAUSENCIA=1440\n", {{"Mapped", "10.0.0.1"}}, 1440, "", ""},
        {cuarenta + "=10.0.0.1\n", {{cuarenta, "10.0.0.1"}}, 10, "", ""},
        {acentos + "=10.0.0.2\n", {{acentos, "10.0.0.2"}}, 10, "", ""},
        {cuarenta + "x=10.0.0.1\n",
         {},
         10,
         "Conf.ini: [KIOSCOS] " + cuarenta +
             "x \"10.0.0.1\": the name is not UTF-8 text of at most 40 characters",
         ""},
        {"Caja\xff=10.0.0.1\n",
         {},
         10,
         "Conf.ini: [KIOSCOS] Caja\xff \"10.0.0.1\": the name is not UTF-8 text of at most 40 "
         "characters",
         ""},
        {"Entrada=192.168.1.256\n",
         {},
         10,
         "Conf.ini: [KIOSCOS] Entrada \"192.168.1.256\": is not an IPv4 or IPv6 address",
         ""},
        {"Entrada=kiosco1.tienda\n",
         {},
         10,
         "Conf.ini: [KIOSCOS] Entrada \"kiosco1.tienda\": is not an IPv4 or IPv6 address",
         ""},
        {"Entrada=192.168.1.0/24\n",
         {},
         10,
         "Conf.ini: [KIOSCOS] Entrada \"192.168.1.0/24\": is not an IPv4 or IPv6 address",
         ""},
        {"Entrada=\n",
         {},
         10,
         "Conf.ini: [KIOSCOS] Entrada \"\": is not an IPv4 or IPv6 address",
         ""},
        {"Entrada=192.168.1.21\nCajas=192.168.1.21\n",
         {{"Entrada", "192.168.1.21"}},
         10,
         "Conf.ini: [KIOSCOS] Cajas \"192.168.1.21\": the address is Entrada's already",
         ""},
        // Names match without regard to case, as every key does: one of the two would go
        // unwatched.
        {"Entrada=10.0.0.1\nENTRADA=10.0.0.2\n",
         {{"Entrada", "10.0.0.1"}},
         10,
         "Conf.ini: [KIOSCOS] ENTRADA \"10.0.0.2\": the key is given twice",
         ""},
        {"Entrada=10.0.0.1\nEntrada=10.0.0.1\n",
         {{"Entrada", "10.0.0.1"}},
         10,
         "Conf.ini: [KIOSCOS] Entrada \"10.0.0.1\": the key is given twice",
         ""},
        // The same address in another form is the same kiosk.
        {"Entrada=fd00::21\nCajas=FD00:0:0:0:0:0:0:21\n",
         {{"Entrada", "fd00::21"}},
         10,
         "Conf.ini: [KIOSCOS] Cajas \"FD00:0:0:0:0:0:0:21\": the address is Entrada's already",
         ""},
        {"Entrada=10.0.0.1\nAUSENCIA=0\n",
         {{"Entrada", "10.0.0.1"}},
         10,
         "",
         "Conf.ini: [KIOSCOS] AUSENCIA \"0\" is not a whole number of minutes from 1 to 1440; "
         "using 10"},
        {"AUSENCIA=1441\n",
         {},
         10,
         "",
         "Conf.ini: [KIOSCOS] AUSENCIA \"1441\" is not a whole number of minutes from 1 to 1440; "
         "using 10"},
        {"AUSENCIA=diez\n",
         {},
         10,
         "",
         "Conf.ini: [KIOSCOS] AUSENCIA \"diez\" is not a whole number of minutes from 1 to 1440; "
         "using 10"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const Configuracion conf = leeConfiguracion(write("[KIOSCOS]\n" + c.text), '.');
        Kioscos kioscos;
        for (const auto &k : conf.Kioscos)
            kioscos.emplace_back(k.nombre, k.direccion);
        EXPECT_EQ(kioscos, c.kioscos);
        EXPECT_EQ(conf.KioscosAusencia, c.ausencia);
        EXPECT_EQ(conf.errors,
                  c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
        EXPECT_EQ(conf.warnings, c.warning.empty() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{c.warning});
    }
}

// [ESTADO] MONITORES: the monitoring system's addresses, comma-separated, in inet_ntop's form; an
// entry that is no address stops the start, naming the key (a monitor kept out pages nobody).
TEST_F(ConfFile, MonitoresAreAddresses)
{
    using Addresses = std::vector<std::string>;
    const struct
    {
        std::string text;
        Addresses monitores;
        std::string error; // empty: none
    } cases[] = {
        {"", {}, ""},
        {"MONITORES=192.168.1.5\n", {"192.168.1.5"}, ""},
        {"MONITORES= 10.0.0.9 , FD00:0::5,::ffff:10.0.0.10,,\n",
         {"10.0.0.9", "fd00::5", "10.0.0.10"},
         ""},
        {"MONITORES=10.0.0.9, 10.0.0.9\n", {"10.0.0.9"}, ""},
        {"MONITORES=10.0.0.9, prometheus.tienda\n",
         {"10.0.0.9"},
         "Conf.ini: [ESTADO] MONITORES \"10.0.0.9, prometheus.tienda\": \"prometheus.tienda\" is "
         "not an IPv4 or IPv6 address"},
        {"MONITORES=10.0.0.0/24\n",
         {},
         "Conf.ini: [ESTADO] MONITORES \"10.0.0.0/24\": \"10.0.0.0/24\" is not an IPv4 or IPv6 "
         "address"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const Configuracion conf = leeConfiguracion(write("[ESTADO]\n" + c.text), '.');
        EXPECT_EQ(conf.EstadoMonitores, c.monitores);
        EXPECT_EQ(conf.errors,
                  c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    }
}

TEST_F(ConfFile, ChangeTakesEffectOnlyOnNextRead)
{
    const fs::path path = write("[TCP]\nPUERTO=7020\n");
    const Configuracion first = leeConfiguracion(path, '.');
    write("[TCP]\nPUERTO=7021\n");
    EXPECT_EQ(first.Puerto, 7020);
    EXPECT_EQ(leeConfiguracion(path, '.').Puerto, 7021);
}

// ---- Operations: warnings, the status page and the password file ------------------------------

struct WarningCase
{
    const char *name;
    const char *text;
    std::vector<std::string> warnings;
};

class ConfWarnings : public ConfFile, public ::testing::WithParamInterface<WarningCase>
{
};

// Every value that fell back or was refused is named once; the fallback itself is unchanged.
TEST_P(ConfWarnings, NameEachRefusedValue)
{
    EXPECT_EQ(leeConfiguracion(write(GetParam().text), '.').warnings, GetParam().warnings);
}

const std::string Fallbacks =
    "; using the fallbacks PUERTO 6000, MONEDA_MINIMA 0.005 and PUNTO_REDONDEO 0.01";

const WarningCase warningCases[] = {
    {"NoneForGoodValues",
     "[TCP]\nPUERTO=7000\nMAX_LECTURA=100\n[GENERAL]\nMONEDA_MINIMA=0.5\n[ESTADO]\nPUERTO=9100\n",
     {}},
    {"NoneForAbsentKeys", "", {}},
    {"PortLetters",
     "[TCP]\nPUERTO=abc\n",
     {"Conf.ini: [TCP] PUERTO \"abc\" is not a whole number" + Fallbacks}},
    {"PortEmpty",
     "[TCP]\nPUERTO=\n",
     {"Conf.ini: [TCP] PUERTO \"\" is not a whole number" + Fallbacks}},
    {"SmallestCoin",
     "[GENERAL]\nMONEDA_MINIMA=0,01\n",
     {"Conf.ini: [GENERAL] MONEDA_MINIMA \"0,01\" is not a decimal number with the locale's "
      "separator" +
      Fallbacks}},
    {"RoundingThreshold",
     "[GENERAL]\nMONEDA_MINIMA=1e2\nPUNTO_REDONDEO=x\n",
     {"Conf.ini: [GENERAL] PUNTO_REDONDEO \"x\" is not a decimal number with the locale's "
      "separator" +
      Fallbacks}},
    {"StatusPort",
     "[ESTADO]\nPUERTO=0\n",
     {"Conf.ini: [ESTADO] PUERTO \"0\" is not a port from 1 to 65535; using no status page"}},
};

INSTANTIATE_TEST_SUITE_P(Conf, ConfWarnings, ::testing::ValuesIn(warningCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConfFile, AFileThatCannotBeReadIsNamedAMissingOneIsNot)
{
    EXPECT_TRUE(leeConfiguracion(missing(), '.').warnings.empty());
    fs::create_directory(m_dir / "Conf.ini"); // there, and no file to read
    const Configuracion conf = leeConfiguracion(m_dir / "Conf.ini", '.');
    EXPECT_EQ(conf.Puerto, 6001);
    EXPECT_EQ(conf.warnings, std::vector<std::string>{(m_dir / "Conf.ini").string() +
                                                      " cannot be read; every setting takes its "
                                                      "default"});
}

TEST_F(ConfFile, StatusPageIsOffUnlessAPortIsGiven)
{
    const Configuracion off = leeConfiguracion(write("[ESTADO]\nDIRECCION=0.0.0.0\n"), '.');
    EXPECT_EQ(off.EstadoPuerto, 0);
    const Configuracion on = leeConfiguracion(write("[estado]\npuerto=9100\n"), '.');
    EXPECT_EQ(on.EstadoPuerto, 9100);
    EXPECT_EQ(on.EstadoDireccion, "127.0.0.1");
    const Configuracion everywhere =
        leeConfiguracion(write("[ESTADO]\nPUERTO=9100\nDIRECCION=::\n"), '.');
    EXPECT_EQ(everywhere.EstadoDireccion, "::");
}

TEST_F(ConfFile, WebPortKeys)
{
    struct Case
    {
        const char *conf;
        std::int32_t puerto;
        const char *direccion;
        std::int32_t pantalla;
        std::size_t warnings;
        const char *moneda = "$";
    };
    const Case cases[] = {
        {"", 0, "", 10, 0},
        {"[WEB]\nDIRECCION=127.0.0.1\nPANTALLA=5\n", 0, "127.0.0.1", 5, 0},
        {"[web]\npuerto=8080\n", 8080, "", 10, 0},
        {"[WEB]\nPUERTO=0\nPANTALLA=0\n", 0, "", 10, 2},
        {"[WEB]\nPUERTO=70000\nPANTALLA=3601\n", 0, "", 10, 2},
        {"[WEB]\nPUERTO=ochenta\nPANTALLA=diez\n", 0, "", 10, 2},
        {"[WEB]\nPUERTO=$1F90\nPANTALLA=3600\n", 8080, "", 3600, 0},
        {"[WEB]\nMONEDA=€\n", 0, "", 10, 0, "€"},
        {"[WEB]\nMONEDA=S/\n", 0, "", 10, 0, "S/"},
        {"[WEB]\nMONEDA=\n", 0, "", 10, 0, ""},                 // no sign at all
        {"[WEB]\nMONEDA=pesos mexicanos\n", 0, "", 10, 1, "$"}, // longer than a sign
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        const Configuracion conf = leeConfiguracion(write(c.conf), '.');
        EXPECT_EQ(conf.WebPuerto, c.puerto);
        EXPECT_EQ(conf.WebDireccion, c.direccion);
        EXPECT_EQ(conf.WebPantalla, c.pantalla);
        EXPECT_EQ(conf.WebMoneda, c.moneda);
        EXPECT_EQ(conf.warnings.size(), c.warnings);
    }
}

struct SecretCase
{
    const char *name;
    const char *conf;
    const char *fileText;       // written to <folder>/clave.txt unless null
    const char *credentialText; // written to <folder>/cred/clave unless null
    bool credentialsDirSet;
    std::string clave;
    std::size_t warnings;
};

class Secrets : public ConfFile, public ::testing::WithParamInterface<SecretCase>
{
};

TEST_P(Secrets, PasswordFromFileCredentialOrConf)
{
    const SecretCase &c = GetParam();
    fs::create_directory(m_dir / "cred");
    if (c.fileText != nullptr)
        std::ofstream(m_dir / "clave.txt", std::ios::binary) << c.fileText;
    if (c.credentialText != nullptr)
        std::ofstream(m_dir / "cred" / "clave", std::ios::binary) << c.credentialText;
    Configuracion conf = leeConfiguracion(write(c.conf), '.');
    const std::string credentials = (m_dir / "cred").string();
    resuelveClave(conf, m_dir, c.credentialsDirSet ? credentials.c_str() : nullptr);
    EXPECT_EQ(conf.Clave, c.clave);
    EXPECT_EQ(conf.warnings.size(), c.warnings);
}

const SecretCase secretCases[] = {
    {"ConfOnly", "[SRV_DREL]\nCLAVE=enconf\n", nullptr, nullptr, false, "enconf", 0},
    {"FileRelativeToConf", "[SRV_DREL]\nCLAVE=enconf\nCLAVE_ARCHIVO=clave.txt\n", "s3cr=t;\n",
     nullptr, false, "s3cr=t;", 0},
    {"FileWindowsLineEnd", "[SRV_DREL]\nCLAVE_ARCHIVO=clave.txt\n", " a b\r\n", nullptr, false,
     " a b", 0},
    {"FileWithoutLineEnd", "[SRV_DREL]\nCLAVE_ARCHIVO=clave.txt\n", "sinfin", nullptr, false,
     "sinfin", 0},
    {"FileWinsOverCredential", "[SRV_DREL]\nCLAVE_ARCHIVO=clave.txt\n", "archivo\n", "cred\n", true,
     "archivo", 0},
    {"UnreadableFileKeepsConfAndWarns", "[SRV_DREL]\nCLAVE=enconf\nCLAVE_ARCHIVO=nada.txt\n",
     nullptr, "cred", true, "enconf", 1},
    {"CredentialWinsOverConf", "[SRV_DREL]\nCLAVE=enconf\n", nullptr, "credencial\n", true,
     "credencial", 0},
    {"NoCredentialKeepsConf", "[SRV_DREL]\nCLAVE=enconf\n", nullptr, nullptr, true, "enconf", 0},
    {"FileIsAFolder", "[SRV_DREL]\nCLAVE=enconf\nCLAVE_ARCHIVO=cred\n", nullptr, nullptr, false,
     "enconf", 1},
    {"CredentialsDirUnset", "[SRV_DREL]\nCLAVE=enconf\n", nullptr, "credencial", false, "enconf",
     0},
    // Only the first line is the password, as lumbrio-db grant-reader --password-file reads it.
    {"FileOfTwoLines", "[SRV_DREL]\nCLAVE=enconf\nCLAVE_ARCHIVO=clave.txt\n", "primera\nsegunda\n",
     nullptr, false, "primera", 0},
    {"FileOfTwoWindowsLines", "[SRV_DREL]\nCLAVE_ARCHIVO=clave.txt\n", "primera\r\nsegunda\r\n",
     nullptr, false, "primera", 0},
    {"CredentialOfTwoLines", "[SRV_DREL]\nCLAVE=enconf\n", nullptr, "credencial\nsegunda", true,
     "credencial", 0},
};

INSTANTIATE_TEST_SUITE_P(Conf, Secrets, ::testing::ValuesIn(secretCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(IniFile, PresentEmptyValueIsEmptyNotDefault)
{
    const IniFile ini = IniFile::fromText("[A]\nK=\nQ=\"\"\n");
    EXPECT_EQ(ini.readString("a", "k", "default"), "");
    EXPECT_EQ(ini.readString("A", "Q", "default"), "");
    EXPECT_EQ(ini.readString("A", "missing", "default"), "default");
    EXPECT_EQ(ini.readString("B", "K", "default"), "default");
}

TEST(IniFile, ValuesAreCutTo2047Bytes)
{
    const std::string longValue(3000, 'x');
    const IniFile ini = IniFile::fromText("[SRV_DREL]\nIP=" + longValue + "\n");
    EXPECT_EQ(ini.readString("SRV_DREL", "IP", ""), std::string(2047, 'x'));
    const IniFile exact = IniFile::fromText("[S]\nK=\"" + std::string(2047, 'y') + "\"\n");
    EXPECT_EQ(exact.readString("S", "K", ""), std::string(2047, 'y'));
}

TEST(IniFile, LastLineWithoutNewlineAndLineWithoutEquals)
{
    const IniFile ini = IniFile::fromText("[S]\nNOTAKEY\nK=v");
    EXPECT_EQ(ini.value("S", "K"), std::optional<std::string>("v"));
    EXPECT_EQ(ini.value("S", "NOTAKEY"), std::nullopt);
}

TEST(ConfPath, EnvironmentNamesTheFileElseBesideTheExecutable)
{
    EXPECT_EQ(rutaConfiguracion("/opt/lumbrio/bin", nullptr),
              fs::path("/opt/lumbrio/bin/Conf.ini"));
    EXPECT_EQ(rutaConfiguracion("/opt/lumbrio/bin", ""), fs::path("/opt/lumbrio/bin/Conf.ini"));
    EXPECT_EQ(rutaConfiguracion("/opt/lumbrio/bin", "/etc/lumbrio/Conf.ini"),
              fs::path("/etc/lumbrio/Conf.ini"));
}

// Which hosts of IP are this machine, on a made-up machine: nothing is looked up.
TEST(UnverifiedSession, HostsOnThisMachine)
{
    const EstaMaquina maquina{{"127.0.0.1", "192.168.1.10", "::1", "fd00::10", "fe80::1"},
                              "caja1.tienda12.local"};
    const std::pair<const char *, bool> cases[] = {
        {"localhost", true},
        {"LOCALHOST", true},
        {"db.localhost", true},
        {"localhost.", true},
        {"127.0.0.1", true},
        {"127.1.2.3", true},
        {"0.0.0.0", true},
        {"::1", true},
        {"[::1]", true},
        {"::ffff:127.0.0.1", true},
        {"192.168.1.10", true},
        {"fd00:0:0::10", true},
        {"fe80::1%eth0", true},
        {"/var/run/postgresql", true},
        {"@pgsocket", true},
        {"caja1.tienda12.local", true},
        {"CAJA1", true},
        {"192.168.1.11", false},
        {"fd00::11", false},
        {"db.tienda12.local", false},
        {"caja1.tienda13.local", false},
        {"localhost.example", false},
        {"mylocalhost", false},
    };
    for (const auto &[host, local] : cases) {
        SCOPED_TRACE(host);
        EXPECT_EQ(hostEsLocal(host, maquina), local);
    }
    // This machine as the system sees it: its loopback address and its name are itself.
    const EstaMaquina actual = EstaMaquina::actual();
    EXPECT_TRUE(hostEsLocal("127.0.0.1", actual));
    EXPECT_FALSE(actual.nombre.empty());
    EXPECT_TRUE(hostEsLocal(actual.nombre, actual));
}

// The warning at start when a session to another machine is not verified: by SSL, by
// PGSSLMODE when SSL is empty, and by libpq's default prefer when both are.
TEST(UnverifiedSession, WarnsWhenAnotherMachineIsNotVerified)
{
    const EstaMaquina maquina{{"127.0.0.1", "192.168.1.10"}, "caja1"};
    struct Case
    {
        const char *ip;
        const char *ssl;
        const char *env;  ///< PGSSLMODE, or null when unset
        const char *said; ///< what the warning holds, or null for none
    };
    const Case cases[] = {
        {"", "", nullptr, nullptr},
        {"db.tienda", "", nullptr,
         "IP names db.tienda, not this machine, and SSL is empty "
         "(libpq's prefer): the session may go unencrypted"},
        {"db.tienda", "prefer", nullptr, "SSL is \"prefer\": the session may go unencrypted"},
        {"db.tienda", "disable", nullptr, "SSL is \"disable\""},
        {"db.tienda", "allow", nullptr, "SSL is \"allow\""},
        {"db.tienda", " Require ", nullptr,
         "SSL is \"require\": the session is encrypted but the server is not verified"},
        {"db.tienda", "verify-ca", nullptr, nullptr},
        {"db.tienda", "VERIFY-FULL", nullptr, nullptr},
        {"db.tienda", "", "verify-full", nullptr},
        {"db.tienda", "", "require", "SSL is empty and PGSSLMODE is \"require\""},
        {"db.tienda", "", "", "(libpq's prefer)"},
        {"db.tienda", "require", "verify-full", "SSL is \"require\""},
        {"localhost", "", nullptr, nullptr},
        {"127.0.0.1, 192.168.1.10, caja1, /run/postgresql", "disable", nullptr, nullptr},
        {"localhost, standby.tienda, 192.168.1.10,primario.oficina", "", nullptr,
         "IP names standby.tienda, primario.oficina, not this machine"},
        {"db.tienda", "cifrado", nullptr, nullptr}, // refused at start, with its own message
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " / " + c.ssl + " / " + (c.env ? c.env : "(unset)"));
        Configuracion conf;
        conf.IPServidor = c.ip;
        conf.Ssl = c.ssl;
        const std::optional<std::string> aviso = avisoSesionSinVerificar(conf, c.env, maquina);
        if (c.said == nullptr) {
            EXPECT_EQ(aviso, std::nullopt) << *aviso;
            continue;
        }
        ASSERT_TRUE(aviso.has_value());
        EXPECT_NE(aviso->find(c.said), std::string::npos) << *aviso;
        EXPECT_TRUE(aviso->starts_with("Conf.ini: [SRV_DREL] IP names ")) << *aviso;
        EXPECT_TRUE(aviso->ends_with("; use SSL=verify-full with SSL_RAIZ")) << *aviso;
    }
}

} // namespace
} // namespace lumbrio

namespace lumbrio {
namespace {

// [ETIQUETAS]: the layouts, CLAVE and DECIMALES_IMPORTE; anything that cannot be used is an
// error naming its key, and nothing is taken from it.
TEST(ConfLabels, LayoutsAndTheirErrors)
{
    const Configuracion good = leeConfiguracion(
        IniFile::fromText("[ETIQUETAS]\n20=20IIIIIPPPPPC\n21=21IIIIIGGGGGC\n02=02IIIIIVPPPPC\n"
                          "clave=codigo\nDECIMALES_IMPORTE=3\n"),
        '.');
    EXPECT_TRUE(good.errors.empty());
    ASSERT_EQ(good.Etiquetas.layouts.size(), 3u);
    EXPECT_EQ(good.Etiquetas.layouts[2].prefix, "02");
    EXPECT_EQ(good.Etiquetas.layouts[2].pattern, "02IIIIIVPPPPC");
    EXPECT_EQ(good.Etiquetas.keying, LabelKeying::Codigo);
    EXPECT_EQ(good.Etiquetas.amountDecimals, 3);

    const Configuracion none = leeConfiguracion(IniFile::fromText("[TCP]\nPUERTO=6001\n"), '.');
    EXPECT_TRUE(none.Etiquetas.layouts.empty());
    EXPECT_EQ(none.Etiquetas.keying, LabelKeying::Articulo);
    EXPECT_EQ(none.Etiquetas.amountDecimals, 2);

    struct Case
    {
        const char *line;
        const char *named; ///< what the error names
    };
    const Case bad[] = {
        {"20=20IIIIIPPPPC", "[ETIQUETAS] 20 \"20IIIIIPPPPC\""}, // 12 characters
        {"21=21IIIIPPGGGC", "[ETIQUETAS] 21"},                  // P and G
        {"22=23IIIIIPPPPPC", "[ETIQUETAS] 22"},                 // another prefix
        {"2X=2XIIIIIPPPPPC", "[ETIQUETAS] 2X"},
        {"CLAVE=sku", "[ETIQUETAS] CLAVE \"sku\""},
        {"DECIMALES_IMPORTE=5", "[ETIQUETAS] DECIMALES_IMPORTE \"5\""},
        {"DECIMALES_IMPORTE=dos", "[ETIQUETAS] DECIMALES_IMPORTE"},
    };
    for (const Case &c : bad) {
        SCOPED_TRACE(c.line);
        const Configuracion conf =
            leeConfiguracion(IniFile::fromText(std::string("[ETIQUETAS]\n") + c.line + "\n"), '.');
        ASSERT_EQ(conf.errors.size(), 1u);
        EXPECT_NE(conf.errors.front().find(c.named), std::string::npos) << conf.errors.front();
        EXPECT_TRUE(conf.Etiquetas.layouts.empty());
    }
}

} // namespace
} // namespace lumbrio
