#include "dataserver/datasrv.h"

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "dataserver/dbhandle.h"
#include "dataserver/errors.h"
#include "dataserver/textscan.h"
#include "protocol/plaintext.h"

namespace lumbrio {

namespace {

// The scanned text as an alternate code first, else the code as a number, with the item's
// price row: one statement, so the item, its multiplier and its prices come from one snapshot.
// Binds the text, then the code (NULL when it names none).
const std::string LookupSql =
    "SELECT m.Codigo, m.Descrip, m.Ban_imps, m.Imps_Act, m.Tiene_Ofer, "
    "CAST(m.Fec_ini_ofer AS TEXT), CAST(m.Fec_fin_ofer AS TEXT), m.Pct_ofer, a.Clave, a.Mult, "
    "m.Precio, m.Precio2, m.Precio3, m.Precio4, m.Precio5, "
    "m.Rup_P1, m.Rup_P2, m.Rup_P3, m.Rup_P4, m.Rup_P5 "
    "FROM (SELECT CAST($1 AS TEXT) AS Scanned) s "
    "LEFT JOIN CodigosAlternos a ON a.Clave = s.Scanned "
    "JOIN Mnlus m ON m.Codigo = COALESCE(a.Codigo, $2)";
// The same question for many codes in one statement, for a database server: every statement
// costs the server its own round of parsing, planning and executing, however small. Each row
// starts with the number (from 1) of the code it answers.
const std::string LookupManySql =
    "SELECT s.n, m.Codigo, m.Descrip, m.Ban_imps, m.Imps_Act, m.Tiene_Ofer, "
    "CAST(m.Fec_ini_ofer AS TEXT), CAST(m.Fec_fin_ofer AS TEXT), m.Pct_ofer, a.Clave, a.Mult, "
    "m.Precio, m.Precio2, m.Precio3, m.Precio4, m.Precio5, "
    "m.Rup_P1, m.Rup_P2, m.Rup_P3, m.Rup_P4, m.Rup_P5 "
    "FROM unnest(CAST($1 AS TEXT[]), CAST($2 AS BIGINT[])) WITH ORDINALITY AS s(Scanned, Code, n) "
    "LEFT JOIN CodigosAlternos a ON a.Clave = s.Scanned "
    "JOIN Mnlus m ON m.Codigo = COALESCE(a.Codigo, s.Code)";
constexpr std::size_t FirstPriceColumn = 10;
constexpr std::size_t FirstBreakColumn = 15;
constexpr std::size_t LookupColumns = 20;
// With the item's net content, when the store keeps contents: two more columns after the
// breaks, from the same statement.
constexpr std::size_t ContentColumns = 2;

std::string withContents(const std::string &sql)
{
    const std::size_t from = sql.find(" FROM ");
    return sql.substr(0, from) + ", c.Cantidad, c.Unidad" + sql.substr(from) +
           " LEFT JOIN Contenidos c ON c.Codigo = m.Codigo";
}

// Whether the store keeps contents that this connection may read: an optional table, so a store
// without it (or a reader not allowed it) is priced as before, without them.
const std::string ContentsOnFileSql =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND lower(name) = 'contenidos'";
const std::string ContentsOnServerSql =
    "SELECT CASE WHEN to_regclass('contenidos') IS NULL THEN 0 "
    "WHEN has_table_privilege('contenidos', 'SELECT') THEN 1 ELSE 0 END";

// Setting 13, and the first nine tax rates by tax number, as the columns of each row of a
// database server's look-up: one statement is one snapshot, and the server works the
// subqueries out once per statement. A rate past the table's last row reads as null, as a null
// PCT does. The order is asked for: without it a server returns rows in whatever order it keeps
// them, which may change after an update. With net prices the rates are not asked for (a store
// of net prices may have no tax table).
const std::string SettingColumn = "(SELECT Valor FROM Parametros WHERE Tipo = 13)";
std::string lookupManyWithStoreData(const std::string &lookup, bool rates)
{
    const std::size_t from = lookup.find(" FROM unnest");
    std::string columns = ", " + SettingColumn;
    for (std::size_t k = 0; rates && k < TTasasImpuesto().size(); ++k)
        columns +=
            ", (SELECT PCT FROM Impuestos ORDER BY Num LIMIT 1 OFFSET " + std::to_string(k) + ")";
    return lookup.substr(0, from) + columns + lookup.substr(from);
}

// The statements of a look-up, with the contents or without them.
struct LookupStatements
{
    std::string file;            ///< a code on a store file
    std::string serverWithRates; ///< a batch on a database server, with the tax rates
    std::string serverNet;       ///< the same for net prices
    std::size_t columns;         ///< the item's columns in a row

    explicit LookupStatements(bool contents)
        : file(contents ? withContents(LookupSql) : LookupSql),
          serverWithRates(lookupManyWithStoreData(
              contents ? withContents(LookupManySql) : LookupManySql, true)),
          serverNet(lookupManyWithStoreData(contents ? withContents(LookupManySql) : LookupManySql,
                                            false)),
          columns(LookupColumns + (contents ? ContentColumns : 0))
    {
    }
};
const LookupStatements WithoutContents(false);
const LookupStatements WithContents(true);
// The same store data on their own.
const std::string SettingOnlySql = "SELECT " + SettingColumn;
const std::string RatesSql = "SELECT PCT FROM Impuestos ORDER BY Num LIMIT 9";
// On a standby, the seconds since the last transaction it replayed; null on a primary.
const std::string ReplayLagSql = "SELECT CASE WHEN pg_is_in_recovery() THEN "
                                 "EXTRACT(EPOCH FROM now() - pg_last_xact_replay_timestamp()) END";
// Changes whenever another session committed to a store file since it was last read.
const std::string DataVersionSql = "PRAGMA data_version";

// Item codes have at most 15 digits: a code travels as a Double and is written with at most 15
// significant digits where it is shown, so a longer one could stand for its neighbour.
constexpr long long MaxItemCode = 999'999'999'999'999LL;

const char *const PriceColumnNames[] = {"Mnlus.Precio", "Mnlus.Precio2", "Mnlus.Precio3",
                                        "Mnlus.Precio4", "Mnlus.Precio5"};
const char *const BreakColumnNames[] = {"Mnlus.Rup_P1", "Mnlus.Rup_P2", "Mnlus.Rup_P3",
                                        "Mnlus.Rup_P4", "Mnlus.Rup_P5"};

// A whole number read from an integer column, within [low, high].
long long wholeCell(const Cell &cell, std::string_view column, long long low, long long high)
{
    const double number = cellNumber(cell, column);
    if (!(number >= static_cast<double>(low) && number <= static_cast<double>(high)) ||
        number != std::trunc(number))
        throw DataServerError("column " + std::string(column) + " holds " + cellText(cell) +
                              ", outside " + std::to_string(low) + ".." + std::to_string(high));
    return static_cast<long long>(number);
}

std::optional<StoreTime> timeCell(const Cell &cell, std::string_view column)
{
    if (cell.kind == Cell::Kind::Null)
        return std::nullopt;
    if (cell.kind != Cell::Kind::Text)
        throw DataServerError("column " + std::string(column) + " holds no date and time: '" +
                              cellText(cell) + "'");
    return storeTimestamp(cell.text, column);
}

// The item's net content, when the store gives one it can show: a content that is no number
// above 0, or a unit it does not know, is none. It never keeps the price from the terminal.
void contenidoDe(TArticulo &a, const Cell &cantidad, const Cell &unidad)
{
    const UnidadContenido unit = unidad.kind == Cell::Kind::Text
                                     ? unidadDeNombre(trimmed(unidad.text))
                                     : UnidadContenido::Ninguna;
    if (unit == UnidadContenido::Ninguna)
        return;
    // A content in a known unit is passed on whatever its amount: one that no pack can have (0,
    // text that is no number) is refused where it would be priced, and said once.
    double amount = std::numeric_limits<double>::quiet_NaN();
    if (cantidad.kind == Cell::Kind::Real || cantidad.kind == Cell::Kind::Integer)
        amount = cantidad.kind == Cell::Kind::Real ? cantidad.real
                                                   : static_cast<double>(cantidad.integer);
    else if (cantidad.kind == Cell::Kind::Text)
        try {
            amount = textNumber(cantidad.text, "Contenidos.Cantidad");
        } catch (const DataServerError &) {
        }
    a.Contenido = amount;
    a.Unidad = unit;
}

// The item of one look-up row; throws DataServerError for a value that cannot be priced.
TArticulo articuloOf(std::span<const Cell> row, double askedMult, const StoreTime &now)
{
    TArticulo a;
    a.Codigo = static_cast<double>(wholeCell(row[0], "Mnlus.Codigo", -MaxItemCode, MaxItemCode));
    a.Descrip = cellText(row[1]);
    a.Ban_imps = static_cast<std::uint8_t>(wholeCell(row[2], "Mnlus.Ban_imps", 0, 255));
    a.Imps_Act = static_cast<std::int16_t>(wholeCell(row[3], "Mnlus.Imps_Act",
                                                     std::numeric_limits<std::int16_t>::min(),
                                                     std::numeric_limits<std::int16_t>::max()));
    const double offerFlag = cellNumber(row[4], "Mnlus.Tiene_Ofer");
    const std::optional<StoreTime> start = timeCell(row[5], "Mnlus.Fec_ini_ofer");
    const std::optional<StoreTime> end = timeCell(row[6], "Mnlus.Fec_fin_ofer");
    a.Pct_ofer = cellNumber(row[7], "Mnlus.Pct_ofer");
    // An alternate code gives its multiplier; the item's own code keeps the one asked with.
    a.Mult =
        row[8].kind == Cell::Kind::Null ? askedMult : cellNumber(row[9], "CodigosAlternos.Mult");
    for (std::size_t i = 0; i < a.Precio.size(); ++i) {
        a.Precio[i] = cellNumber(row[FirstPriceColumn + i], PriceColumnNames[i]);
        a.Rup_P[i] = cellNumber(row[FirstBreakColumn + i], BreakColumnNames[i]);
    }
    // An offer counts only inside its window, both ends included; an expired offer, or one
    // without dates, is no offer.
    a.Tiene_Ofer = offerFlag == 1 && start && end && *start <= now && now <= *end ? 1 : 0;
    a.Fec_ini_ofer = start ? oleDate(*start) : 0;
    a.Fec_fin_ofer = end ? oleDate(*end) : 0;
    if (row.size() >= LookupColumns + ContentColumns)
        contenidoDe(a, row[LookupColumns], row[LookupColumns + 1]);
    return a;
}

// Whether prices are net: bit 1 of setting 13 truncated toward zero to a 64-bit integer; a
// value it cannot hold is an error.
bool preciosNetos(const Cell &setting)
{
    const double value = cellNumber(setting, "Parametros.Valor");
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0))
        throw DataServerError("setting 13 holds " + std::to_string(value) +
                              ", not a whole number in range");
    return (static_cast<std::int64_t>(value) & 2) != 0;
}

// Tax rate number (from 1) of a PCT column: the percent as a fraction in double-extended
// precision, stored as a Double.
double tasa(const Cell &percentCell, std::size_t number)
{
    const double percent = cellNumber(percentCell, "Impuestos.PCT");
    if (!std::isfinite(percent))
        throw DataServerError("tax rate " + std::to_string(number) + " is not a number");
    return static_cast<double>(static_cast<long double>(percent) / 100.0L);
}

// Runs fn; a failure of the store says what failed in words and the database's reason (the
// statement is kept apart, for debug mode). A writer's lock is no failure: it goes on as it is.
template <typename Fn>
auto inWords(const char *what, Fn fn)
{
    try {
        return fn();
    } catch (const StoreBusy &) {
        throw;
    } catch (const DataServerError &e) {
        const std::string message = std::string(what) + " failed: " + e.reason();
        if (dynamic_cast<const ConnectionLost *>(&e) != nullptr)
            throw ConnectionLost(message, e.reason(), e.statement());
        if (dynamic_cast<const RecoveryConflict *>(&e) != nullptr)
            throw RecoveryConflict(message, e.reason(), e.statement());
        throw DataServerError(message, e.reason(), e.statement());
    }
}

using textscan::digits;
using textscan::literal;

// An array in PostgreSQL's text form: every element quoted, with its quotes and backslashes
// escaped; a null element unquoted.
std::string arrayLiteral(const std::vector<Param> &elements)
{
    std::string text = "{";
    for (const Param &p : elements) {
        if (text.size() > 1)
            text += ',';
        if (p.kind == Param::Kind::Null) {
            text += "NULL";
            continue;
        }
        const std::string value =
            p.kind == Param::Kind::Integer ? std::to_string(p.integer) : p.text;
        text += '"';
        for (const char c : value) {
            if (c == '"' || c == '\\')
                text += '\\';
            text += c;
        }
        text += '"';
    }
    return text + "}";
}

} // namespace

std::vector<std::string> lookupStatements(bool databaseServer)
{
    if (databaseServer)
        return {WithoutContents.serverWithRates, WithoutContents.serverNet,
                WithContents.serverWithRates, WithContents.serverNet};
    return {WithoutContents.file, WithContents.file};
}

std::optional<StoreTime> storeTimestamp(std::string_view text, std::string_view column)
{
    const std::string_view t = trimmed(text);
    if (t.empty())
        return std::nullopt;

    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msecs = 0;
    std::size_t pos = 0;
    bool valid = digits(t, pos, 4, year) && literal(t, pos, '-') && digits(t, pos, 2, month) &&
                 literal(t, pos, '-') && digits(t, pos, 2, day);
    if (valid && pos < t.size()) {
        valid = (literal(t, pos, ' ') || literal(t, pos, 'T')) && digits(t, pos, 2, hour) &&
                literal(t, pos, ':') && digits(t, pos, 2, minute);
        if (valid && literal(t, pos, ':')) {
            valid = digits(t, pos, 2, second);
            if (valid && literal(t, pos, '.')) {
                // The fraction, cut to the millisecond.
                const std::size_t first = pos;
                int ignored = 0;
                valid = digits(t, pos, t.size(), ignored, false);
                for (std::size_t i = 0; i < 3; ++i)
                    msecs = msecs * 10 + (first + i < pos ? t[first + i] - '0' : 0);
            }
        }
        valid = valid && pos == t.size() && hour < 24 && minute < 60 && second < 60;
    }
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!valid || !date.ok())
        throw DataServerError("column " + std::string(column) + " holds no date and time: '" +
                              std::string(t) + "'");
    constexpr std::chrono::sys_days epoch = std::chrono::year_month_day{
        std::chrono::year(1899), std::chrono::December, std::chrono::day(30)};
    return StoreTime{(std::chrono::sys_days(date) - epoch).count(),
                     ((hour * 60 + minute) * 60 + second) * 1000 + msecs};
}

StoreTime storeTime(const QDateTime &dateTime)
{
    return StoreTime{QDate(1899, 12, 30).daysTo(dateTime.date()),
                     dateTime.time().msecsSinceStartOfDay()};
}

double oleDate(const StoreTime &time)
{
    const double fraction = time.msecs / 86400000.0;
    // Before the epoch the day counts backwards but the time of day still counts forwards:
    // -1.25 is 29 December 1899, 06:00.
    return time.days >= 0 ? static_cast<double>(time.days) + fraction
                          : static_cast<double>(time.days) - fraction;
}

DataSrv::DataSrv(std::shared_ptr<DbHandle> handle, std::function<QDateTime()> clock)
    : m_handle(std::move(handle)), m_clock(std::move(clock))
{
}

DataSrv::~DataSrv() = default;

void DataSrv::prepareStatements()
{
    m_sesion = m_handle->session();
    // The store data first: they decide which look-up a database server is asked.
    guardaDatosTienda(LeeDatosTienda());
    m_contenidos = inWords("looking for the items' contents", [&] { return hayContenidos(); });
    // Asking for an item no store holds prepares the look-up and reads nothing.
    BuscaPrecios(std::vector<ScannedCode>(1));
}

TDatosTienda DataSrv::LeeDatosTienda()
{
    return inWords("reading the tax rates", [&] { return leeDatosTienda(); });
}

TDatosTienda DataSrv::leeDatosTienda()
{
    TDatosTienda datos;
    m_handle->readSnapshot([&] {
        m_handle->readRows(SettingOnlySql, {}, [&](std::span<const Cell> row) {
            datos.PreciosNetos = preciosNetos(row[0]);
        });
        if (datos.PreciosNetos)
            return;
        std::size_t i = 0;
        m_handle->readRows(RatesSql, {}, [&](std::span<const Cell> row) {
            datos.TasasImpuesto[i] = tasa(row[0], i + 1);
            ++i;
        });
    });
    return datos;
}

bool DataSrv::hayContenidos()
{
    bool there = false;
    m_handle->readRows(
        m_handle->params().postgres ? ContentsOnServerSql : ContentsOnFileSql, {},
        [&](std::span<const Cell> row) { there = cellInteger(row[0], "contents") > 0; });
    return there;
}

TSesionTienda DataSrv::Sesion()
{
    return m_sesion;
}

std::function<std::unique_ptr<IData_Srv_Drel>()> DataSrv::SesionPreferida()
{
    const OpenParams &params = m_handle->params();
    if (!params.postgres || params.targetSessionAttrs != QLatin1String("prefer-standby") ||
        m_sesion.standby)
        return {};
    return [params, clock = m_clock]() -> std::unique_ptr<IData_Srv_Drel> {
        try {
            auto handle = std::make_shared<DbHandle>(params);
            handle->open();
            auto server = std::make_unique<DataSrv>(handle, clock);
            server->prepareStatements();
            if (!server->m_sesion.standby)
                return nullptr; // the standbys are still away
            return server;
        } catch (const std::exception &) {
            return nullptr; // tried again later
        }
    };
}

void DataSrv::AdoptaSesion(IData_Srv_Drel &otro)
{
    auto &server = dynamic_cast<DataSrv &>(otro);
    server.m_handle->adoptThread();
    m_handle->takeSession(*server.m_handle);
    m_tienda = std::move(server.m_tienda);
    m_version = server.m_version;
    m_sesion = server.m_sesion;
    m_contenidos = server.m_contenidos;
}

std::function<void()> DataSrv::Interruptor()
{
    return [breaker = m_handle->breaker()] { breaker->breakOff(); };
}

std::optional<double> DataSrv::RetrasoReplica()
{
    if (!m_handle->params().postgres)
        return std::nullopt;
    return inWords("reading the replication lag", [&] {
        std::optional<double> lag;
        m_handle->readRows(ReplayLagSql, {}, [&](std::span<const Cell> row) {
            if (row[0].kind != Cell::Kind::Null)
                lag = cellNumber(row[0], "replay lag");
        });
        return lag;
    });
}

void DataSrv::guardaDatosTienda(const TDatosTienda &datos)
{
    // The same object while nothing changed, so that whoever prices with it sees no change.
    if (!m_tienda || !(*m_tienda == datos))
        m_tienda = std::make_shared<const TDatosTienda>(datos);
}

TRespuestaLote DataSrv::BuscaPrecios(std::span<const ScannedCode> codigos,
                                     std::span<const std::uint8_t> conContenido)
{
    // A label is looked up under its key in the same batch, so in the same snapshot, as the
    // code as scanned; its answer counts only when the code as scanned names no item.
    std::vector<std::size_t> etiquetas;
    for (std::size_t i = 0; i < codigos.size(); ++i)
        if (codigos[i].label)
            etiquetas.push_back(i);
    if (etiquetas.empty())
        return inWords("price look-up", [&] { return buscaPrecios(codigos, conContenido); });
    std::vector<ScannedCode> todos(codigos.begin(), codigos.end());
    std::vector<std::uint8_t> contenidos(codigos.size(), 0);
    std::copy(conContenido.begin(), conContenido.end(), contenidos.begin());
    for (const std::size_t i : etiquetas) {
        todos.push_back(scanCode(std::to_string(codigos[i].label->key), RegionalSettings{}));
        contenidos.push_back(contenidos[i]);
    }
    TRespuestaLote lote = inWords("price look-up", [&] { return buscaPrecios(todos, contenidos); });
    for (std::size_t k = 0; k < etiquetas.size(); ++k) {
        TRespuestaArticulo &respuesta = lote.articulos[etiquetas[k]];
        TRespuestaArticulo &porEtiqueta = lote.articulos[codigos.size() + k];
        if (respuesta.estado == TRespuestaArticulo::Estado::NoEncontrado &&
            porEtiqueta.estado != TRespuestaArticulo::Estado::NoEncontrado) {
            respuesta = std::move(porEtiqueta);
            respuesta.etiqueta = true;
        }
    }
    lote.articulos.resize(codigos.size());
    return lote;
}

TRespuestaLote DataSrv::buscaPrecios(std::span<const ScannedCode> codigos,
                                     std::span<const std::uint8_t> conContenido)
{
    // Whether code i wants its item's content: only where the store keeps contents.
    const auto quiereContenido = [&](std::size_t i) {
        return m_contenidos && i < conContenido.size() && conContenido[i] != 0;
    };
    std::vector<std::vector<Param>> sets;
    sets.reserve(codigos.size());
    for (const ScannedCode &c : codigos) {
        // A code without an item key names no item by itself: NULL.
        Param key;
        if (c.itemKey)
            key = Param{Param::Kind::Integer, *c.itemKey, {}};
        sets.push_back({Param{Param::Kind::Text, 0, c.text}, std::move(key)});
    }
    const StoreTime now = storeTime(m_clock().toLocalTime());
    TRespuestaLote lote;
    std::vector<TRespuestaArticulo> &respuestas = lote.articulos;
    respuestas.resize(codigos.size());
    const auto found = [&](std::size_t i, std::span<const Cell> row) {
        if (row.size() < LookupColumns)
            throw DataServerError("the look-up gave " + std::to_string(row.size()) + " columns");
        if (respuestas[i].estado != TRespuestaArticulo::Estado::NoEncontrado)
            return; // the first row names the item
        respuestas[i].articulo = articuloOf(row, codigos[i].multiplier(), now);
        // A batch of a database server reads contents for all its codes or none: a code that
        // did not ask for one gets none, on either engine.
        if (!quiereContenido(i)) {
            respuestas[i].articulo.Contenido = 0;
            respuestas[i].articulo.Unidad = UnidadContenido::Ninguna;
        }
        respuestas[i].estado = TRespuestaArticulo::Estado::Encontrado;
    };
    const auto failed = [&](std::size_t i, const std::string &why) {
        respuestas[i].estado = TRespuestaArticulo::Estado::Fallo;
        respuestas[i].error = why;
    };
    if (!m_handle->params().postgres) {
        // A file store: one statement a code, all in one read transaction, which reads the store
        // data again first when another session committed since they were read.
        m_handle->readSnapshot([&] {
            long long version = 0;
            m_handle->readRows(DataVersionSql, {},
                               [&](std::span<const Cell> row) { version = row[0].integer; });
            if (!m_tienda || version != m_version) {
                guardaDatosTienda(leeDatosTienda());
                m_contenidos = hayContenidos();
                m_version = version;
            }
            // A terminal's code is looked up without the content it never shows, a customer's
            // with it: two statements in the one transaction.
            std::array<std::vector<std::size_t>, 2> cuales;
            for (std::size_t i = 0; i < sets.size(); ++i)
                cuales[quiereContenido(i) ? 1 : 0].push_back(i);
            for (const bool conContenidos : {false, true}) {
                const std::vector<std::size_t> &indices = cuales[conContenidos ? 1 : 0];
                if (indices.empty())
                    continue;
                if (indices.size() == sets.size()) {
                    m_handle->readBatch(conContenidos ? WithContents.file : WithoutContents.file,
                                        sets, found, failed);
                    continue;
                }
                std::vector<std::vector<Param>> parte;
                parte.reserve(indices.size());
                for (const std::size_t i : indices)
                    parte.push_back(sets[i]);
                m_handle->readBatch(
                    conContenidos ? WithContents.file : WithoutContents.file, parte,
                    [&](std::size_t k, std::span<const Cell> row) { found(indices[k], row); },
                    [&](std::size_t k, const std::string &why) { failed(indices[k], why); });
            }
        });
        lote.tienda = m_tienda;
        return lote;
    }
    // One statement for the batch: with the contents when any code of it wants one.
    bool alguno = false;
    for (std::size_t i = 0; i < codigos.size() && !alguno; ++i)
        alguno = quiereContenido(i);
    const LookupStatements &lookup = alguno ? WithContents : WithoutContents;
    std::vector<Param> scanned;
    std::vector<Param> codes;
    for (std::vector<Param> &set : sets) {
        scanned.push_back(std::move(set[0]));
        codes.push_back(std::move(set[1]));
    }
    const std::vector<Param> values = {Param{Param::Kind::Text, 0, arrayLiteral(scanned)},
                                       Param{Param::Kind::Text, 0, arrayLiteral(codes)}};
    // The rates are asked for unless prices were net; when they no longer are, the batch is
    // looked up again with them, so that the items and their rates share one snapshot.
    for (bool rates : {!(m_tienda && m_tienda->PreciosNetos), true}) {
        std::optional<TDatosTienda> datos;
        std::fill(respuestas.begin(), respuestas.end(), TRespuestaArticulo{});
        m_handle->readRows(
            rates ? lookup.serverWithRates : lookup.serverNet, values,
            [&](std::span<const Cell> row) {
                const auto n = static_cast<std::size_t>(
                    wholeCell(row[0], "n", 1, static_cast<long long>(sets.size())));
                // Every row carries the same store data; store data that cannot
                // be read fail the whole batch.
                if (!datos) {
                    const std::span<const Cell> extra = row.subspan(1 + lookup.columns);
                    datos.emplace();
                    datos->PreciosNetos = preciosNetos(extra[0]);
                    for (std::size_t i = 1; !datos->PreciosNetos && i < extra.size(); ++i)
                        datos->TasasImpuesto[i - 1] = tasa(extra[i], i);
                }
                try {
                    found(n - 1, row.subspan(1, lookup.columns));
                } catch (const std::exception &e) {
                    failed(n - 1, e.what());
                }
            });
        if (!rates && datos && !datos->PreciosNetos)
            continue;
        // No row, no item to price: the store data last read stand.
        if (datos)
            guardaDatosTienda(*datos);
        break;
    }
    lote.tienda = m_tienda;
    return lote;
}

void DataSrv::Reabre()
{
    // A new session, perhaps on another store file: its store data are read afresh.
    m_tienda.reset();
    m_version = 0;
    m_handle->markLost();
    m_handle->open();
    prepareStatements();
}

bool DataSrv::ArchivoCambiado()
{
    return m_handle->storeFileChanged();
}

void DataSrv::AdoptaHilo()
{
    m_handle->adoptThread();
}

void DataSrv::FijaEsperaBloqueo(int ms)
{
    m_handle->setBusyTimeout(ms);
}

bool DataSrv::EsServidor() const
{
    return m_handle->params().postgres;
}

} // namespace lumbrio
