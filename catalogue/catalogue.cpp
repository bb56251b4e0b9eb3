#include "catalogue/catalogue.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <vector>

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "catalogue/csv.h"
#include "catalogue/fields.h"
#include "catalogue/textencoding.h"
#include "dataserver/dbhandle.h"
#include "dataserver/errors.h"
#include "dataserver/store.h"
#include "pricing/articulo.h"
#include "protocol/csvfield.h"
#include "protocol/plaintext.h"

namespace lumbrio {

namespace {

// ---- What the files hold ----

enum class Kind
{
    Code,        // an item code: digits, at most 15
    Description, // text a terminal shows
    Key,         // an alternate code a terminal sends
    Number,
    Whole,
    Date,
    Unit // the unit of an item's content
};

enum class Rule
{
    Any,
    NotNegative, // prices
    Fraction,    // the offer's discount, 0 to 1
    Positive,    // a pack's multiplier
    Content      // an item's content: what a pack can hold, 0.001 to 10^6 of its unit
};

// One typed value of a row, as it is written.
struct Value
{
    Cell::Kind kind = Cell::Kind::Null;
    long long integer = 0;
    double real = 0;
    std::string text;

    static Value whole(long long n) { return {Cell::Kind::Integer, n, 0, {}}; }
    static Value realNumber(double x) { return {Cell::Kind::Real, 0, x, {}}; }
    static Value textOf(std::string t) { return {Cell::Kind::Text, 0, 0, std::move(t)}; }

    Cell cell() const { return Cell{kind, integer, real, text}; }
};

struct ColumnRule
{
    const char *name;
    Kind kind;
    bool requiredColumn = false; // the first row must name it
    bool requiredValue = false;  // an empty field is a problem, not the default
    Value defaultValue{};        // for an empty field or a column the file lacks
    Rule rule = Rule::Any;
    long long low = 0; // Whole
    long long high = 0;
};

struct TableLayout
{
    const char *role;  // how the command line calls the file
    const char *table; // the store's table; its key is the first column
    std::vector<ColumnRule> columns;
};

constexpr long long Int32Min = std::numeric_limits<std::int32_t>::min();
constexpr long long Int32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t DescripLength = 60; // Mnlus.Descrip VARCHAR(60)
constexpr std::size_t ClaveLength = 20;   // CodigosAlternos.Clave VARCHAR(20)
// The server takes the tax rates by position, 1 to 9: a gap would move every later rate
// onto the wrong tax.
constexpr long long MaxTaxes = 9;

ColumnRule price(const char *name, bool required)
{
    return {name, Kind::Number, required, required, {}, Rule::NotNegative};
}

ColumnRule number(const char *name)
{
    return {name, Kind::Number};
}

ColumnRule whole(const char *name, long long low, long long high, bool required = false)
{
    return {name, Kind::Whole, required, required, Value::whole(0), Rule::Any, low, high};
}

const TableLayout &itemsLayout()
{
    static const TableLayout layout{
        "ITEMS",
        "Mnlus",
        {{"Codigo", Kind::Code, true, true},
         {"Descrip", Kind::Description, true, false, Value::textOf({})},
         price("Precio", true),
         price("Precio2", false),
         price("Precio3", false),
         price("Precio4", false),
         price("Precio5", false),
         number("Rup_P1"),
         number("Rup_P2"),
         number("Rup_P3"),
         number("Rup_P4"),
         number("Rup_P5"),
         whole("Imps_Act", std::numeric_limits<std::int16_t>::min(),
               std::numeric_limits<std::int16_t>::max()),
         whole("Ban_imps", 0, 255),
         whole("Tiene_Ofer", Int32Min, Int32Max),
         {"Fec_ini_ofer", Kind::Date},
         {"Fec_fin_ofer", Kind::Date},
         {"Pct_ofer", Kind::Number, false, false, Value::realNumber(0), Rule::Fraction}}};
    return layout;
}

const TableLayout &alternatesLayout()
{
    static const TableLayout layout{
        "ALT",
        "CodigosAlternos",
        {{"Clave", Kind::Key, true, true},
         {"Codigo", Kind::Code, true, true},
         {"Mult", Kind::Number, false, false, Value::realNumber(1), Rule::Positive}}};
    return layout;
}

const TableLayout &contentsLayout()
{
    static const TableLayout layout{"CONTENTS",
                                    "Contenidos",
                                    {{"Codigo", Kind::Code, true, true},
                                     {"Cantidad", Kind::Number, true, true, {}, Rule::Content},
                                     {"Unidad", Kind::Unit, true, true}}};
    return layout;
}

const TableLayout &taxesLayout()
{
    static const TableLayout layout{
        "TAXES", "Impuestos", {whole("Num", 1, MaxTaxes, true), {"PCT", Kind::Number, true}}};
    return layout;
}

const TableLayout &paramsLayout()
{
    static const TableLayout layout{
        "PARAMS",
        "Parametros",
        {whole("Tipo", Int32Min, Int32Max, true), {"Valor", Kind::Number, true}}};
    return layout;
}

std::size_t columnIndex(const TableLayout &layout, std::string_view name)
{
    for (std::size_t i = 0; i < layout.columns.size(); ++i)
        if (name == layout.columns[i].name)
            return i;
    throw std::logic_error("no column " + std::string(name));
}

// An item's five prices and five breaks; break k belongs to price k.
constexpr std::size_t PriceLevels = 5;

std::size_t priceColumn(std::size_t k)
{
    static const std::size_t first = columnIndex(itemsLayout(), "Precio");
    return first + k;
}

std::size_t breakColumn(std::size_t k)
{
    static const std::size_t first = columnIndex(itemsLayout(), "Rup_P1");
    return first + k;
}

// ---- Problems and notices ----

// Messages about the files' rows, shown in the order of the files and of their lines however
// they were found (a code given twice is known only once the file is read, an alternate
// without its item once every file is): the first MaxShownProblems are kept, the rest counted.
class Problems
{
public:
    /// files: the files in the order their messages are shown.
    explicit Problems(std::vector<QString> files = {}) : m_files(std::move(files)) {}

    void at(const QString &file, std::size_t line, const std::string &what)
    {
        const auto rank = static_cast<std::size_t>(std::find(m_files.begin(), m_files.end(), file) -
                                                   m_files.begin());
        Entry entry{rank, line, m_count++,
                    QFileInfo(file).fileName().toStdString() + ":" + std::to_string(line) + ": " +
                        what};
        // A heap whose top is the last of the kept: a message before it takes its place.
        if (m_kept.size() == MaxShownProblems) {
            if (!(entry < m_kept.front()))
                return;
            std::pop_heap(m_kept.begin(), m_kept.end());
            m_kept.pop_back();
        }
        m_kept.push_back(std::move(entry));
        std::push_heap(m_kept.begin(), m_kept.end());
    }
    void value(const QString &file, std::size_t line, const char *column, std::string_view value,
               const std::string &what)
    {
        at(file, line, std::string(column) + " '" + fields::shown(value) + "': " + what);
    }
    std::size_t count() const { return m_count; }
    /// The kept messages, in order.
    std::vector<std::string> take()
    {
        std::sort_heap(m_kept.begin(), m_kept.end());
        std::vector<std::string> out;
        out.reserve(m_kept.size());
        for (Entry &entry : m_kept)
            out.push_back(std::move(entry.text));
        m_kept.clear();
        return out;
    }

private:
    struct Entry
    {
        std::size_t file; // its place among the files given
        std::size_t line;
        std::size_t found; // messages of one line in the order they were found
        std::string text;
        bool operator<(const Entry &other) const
        {
            return std::tie(file, line, found) < std::tie(other.file, other.line, other.found);
        }
    };
    std::vector<QString> m_files;
    std::vector<Entry> m_kept;
    std::size_t m_count = 0;
};

// ---- Reading a file ----

// A catalogue file read line by line in its encoding: only the line being read is held.
class FileLines
{
public:
    FileLines(const QString &path, const TextDecoder &decoder) : m_file(path), m_decoder(decoder)
    {
        if (!m_file.open(QIODevice::ReadOnly))
            throw std::runtime_error("Couldn't read '" + path.toStdString() +
                                     "': " + m_file.errorString().toStdString());
        m_raw.resize(csv::MaxRowBytes + 2);
    }

    bool next(std::string &line)
    {
        if (m_file.atEnd())
            return false;
        const qint64 n = m_file.readLine(m_raw.data(), static_cast<qint64>(m_raw.size()));
        if (n < 0)
            throw std::runtime_error("Couldn't read '" + m_file.fileName().toStdString() +
                                     "': " + m_file.errorString().toStdString());
        ++m_line;
        const std::string_view bytes(m_raw.data(), static_cast<std::size_t>(n));
        if (bytes.size() > csv::MaxRowBytes && bytes.back() != '\n')
            throw csv::FormatError(m_line, "a line longer than 1 MiB");
        m_decoder.decodeLine(bytes, m_line, line);
        return true;
    }

    qint64 position() const { return m_file.pos(); }

private:
    QFile m_file;
    const TextDecoder &m_decoder;
    std::string m_raw;
    std::size_t m_line = 0;
};

// How far the files of an import are: rows, and the bytes read of all files for the bar.
struct Progress
{
    const CatalogueProgressFn &report;
    qint64 bytesBefore = 0; // of the files already read in this pass
    qint64 bytesTotal = 0;
    std::size_t rows = 0;

    void row(const char *phase, const FileLines &lines)
    {
        if (report && ++rows % 1024 == 0)
            report(phase, rows,
                   bytesTotal > 0 ? static_cast<double>(bytesBefore + lines.position()) /
                                        static_cast<double>(bytesTotal)
                                  : 1.0);
    }
};

// An item's breaks and prices as bit sets: bit k for break k+1 (above 0) and for price k+1
// (not null).
struct PriceBits
{
    unsigned breaks = 0;
    unsigned prices = 0;
};

// Updating, what pass one keeps of an item's row, by its line: its breaks and prices (five bits
// each), that it is a row to be written, and that the store holds its item.
using RowBits = std::uint16_t;
constexpr RowBits GoodRow = 1U << 15;
constexpr RowBits InStore = 1U << 14;

RowBits rowBits(PriceBits bits)
{
    return static_cast<RowBits>(GoodRow | bits.breaks | bits.prices << 5);
}

PriceBits priceBits(RowBits row)
{
    return {row & 0x1FU, row >> 5 & 0x1FU};
}

// What the first pass learned of a file; the second pass writes from it and the file again.
struct FileCheck
{
    const TableLayout *layout = nullptr;
    QString path;
    qint64 bytes = 0;
    bool usable = false;       // its first row names the columns it must
    std::vector<bool> present; // per column of the layout
    std::vector<std::size_t> fieldColumn;
    std::vector<std::string> header;
    // The decimal separator: by the delimiter or --decimal; a tab file's first number that
    // holds one decides (on decidedLine); 0 while none did.
    char decimal = 0;
    std::size_t decidedLine = 0;
    std::size_t records = 0;  // data rows in the file, with problems or not
    std::size_t goodRows = 0; // rows to be written
    // The key of every row and its line, rows with problems too: a row that is wrong in a
    // price still names an item that alternates may point at. Sorted and made unique once
    // the file is read: 16 bytes a row, the only thing that grows with the file.
    std::vector<std::pair<long long, std::size_t>> numberKeys; // items, taxes, settings
    std::vector<std::pair<std::string, std::size_t>> textKeys; // alternates
    bool keysComplete = true;                                  // every row's key was read
    // Alternates: the item of every good row, and its line.
    std::vector<std::pair<long long, std::size_t>> references;

    // Items: each row's breaks and prices are judged as they will be after the import:
    // replacing, as the row gives them; updating, with the store's where the file lacks the
    // column, once the store is read (rowBits keeps them until then, 2 bytes a line). From a
    // file that gives Precio and none of Precio2 to Precio5 (onePrice), an item without breaks
    // gets that price as all five, since a terminal shows all five of them; an item with breaks
    // keeps its other prices.
    bool onePrice = false;
    std::size_t filled = 0; // replacing: the items of a one-price file without breaks
    std::vector<RowBits> rowBits;

    bool textKeyed() const { return layout->columns.front().kind == Kind::Key; }
    std::size_t keyCount() const { return textKeyed() ? textKeys.size() : numberKeys.size(); }
};

const char *separatorName(char separator)
{
    return separator == ',' ? "the comma" : "the point";
}

// Why a number breaks its column's rule; empty when it keeps it.
std::string ruleBroken(const ColumnRule &column, double n)
{
    if (column.kind == Kind::Whole) {
        if (n == std::trunc(n) && n >= static_cast<double>(column.low) &&
            n <= static_cast<double>(column.high))
            return {};
        return "not a whole number from " + std::to_string(column.low) + " to " +
               std::to_string(column.high);
    }
    if (column.rule == Rule::NotNegative && n < 0)
        return "a negative price";
    if (column.rule == Rule::Fraction && !(n >= 0 && n <= 1))
        return "outside 0 to 1: the discount is a fraction (0.1 for 10 %)";
    if (column.rule == Rule::Positive && !(n > 0))
        return "not above 0";
    if (column.rule == Rule::Content && !contenidoPosible(n))
        return "no pack's content: from 0.001 to 1000000 of its unit";
    return {};
}

// The value of one field, or the reason it is none.
std::optional<Value> parseField(FileCheck &file, std::size_t line, const ColumnRule &column,
                                const std::string &text, std::string &why)
{
    switch (column.kind) {
    case Kind::Code:
        if (const auto code = fields::itemCode(text))
            return Value::whole(*code);
        why = "not a whole number of at most 15 digits";
        return std::nullopt;
    case Kind::Description:
        if (fields::characters(text) > DescripLength)
            why = "longer than " + std::to_string(DescripLength) + " characters";
        else if (fields::breaksReply(text))
            why = "holds a line break, a control character or '|', which a terminal cannot show";
        else
            return Value::textOf(text);
        return std::nullopt;
    case Kind::Key:
        for (const char c : text)
            if (c < 0x20 || c > 0x7E) {
                why = "a code holds only the ASCII characters a terminal can send";
                return std::nullopt;
            }
        if (text.size() > ClaveLength) {
            why = "longer than " + std::to_string(ClaveLength) + " characters";
            return std::nullopt;
        }
        return Value::textOf(text);
    case Kind::Unit: {
        const UnidadContenido unit = unidadDeNombre(lowerAscii(trimmed(text)));
        if (unit != UnidadContenido::Ninguna)
            return Value::textOf(std::string(nombreUnidad(unit)));
        why = "not a unit: kg, g, l, ml, m or pza";
        return std::nullopt;
    }
    case Kind::Number:
    case Kind::Whole:
        break;
    case Kind::Date: {
        std::string reason;
        if (auto date = fields::dateTime(text, &reason))
            return Value::textOf(std::move(*date));
        why = reason.empty() ? "not a date YYYY-MM-DD[ HH:MM[:SS]] or DD/MM/YYYY[ HH:MM[:SS]]"
                             : reason;
        return std::nullopt;
    }
    }

    // A number. A tab file takes the decimal separator its first number shows.
    const char shown = fields::separatorShown(text);
    if (file.decimal == 0 && shown == '*') {
        why = "holds both a point and a comma: write no thousands separators, and one decimal "
              "separator";
        return std::nullopt;
    }
    if (file.decimal == 0 && shown != 0) {
        file.decimal = shown;
        file.decidedLine = line;
    }
    const char decimal = file.decimal == 0 ? '.' : file.decimal;
    std::string reason;
    const std::optional<double> n = fields::number(
        text, decimal, &reason, [&column](double x) { return ruleBroken(column, x).empty(); });
    if (!n) {
        why = reason;
        if (file.decidedLine != 0 && shown != 0 && shown != decimal)
            why += " (line " + std::to_string(file.decidedLine) + " uses " +
                   separatorName(decimal) + ")";
        return std::nullopt;
    }
    why = ruleBroken(column, *n);
    if (!why.empty())
        return std::nullopt;
    return column.kind == Kind::Whole ? Value::whole(static_cast<long long>(*n))
                                      : Value::realNumber(*n);
}

// Maps the first row's names to the layout's columns; false (with problems) when it cannot.
bool mapHeader(FileCheck &file, const csv::Record &header, Problems &problems)
{
    const TableLayout &layout = *file.layout;
    file.present.assign(layout.columns.size(), false);
    file.fieldColumn.clear();
    file.header = header.fields;
    bool ok = true;
    std::string known;
    for (const ColumnRule &c : layout.columns)
        known += (known.empty() ? "" : ", ") + std::string(c.name);
    for (const std::string &field : header.fields) {
        const std::string name = lowerAscii(trimmed(field));
        std::size_t found = layout.columns.size();
        for (std::size_t i = 0; i < layout.columns.size(); ++i)
            if (name == lowerAscii(layout.columns[i].name))
                found = i;
        if (found == layout.columns.size()) {
            problems.value(file.path, header.line, "column", field,
                           std::string("unknown column; ") + layout.role + " has " + known);
            ok = false;
        } else if (file.present[found]) {
            problems.value(file.path, header.line, "column", field, "named twice");
            ok = false;
        } else {
            file.present[found] = true;
        }
        file.fieldColumn.push_back(found);
    }
    for (std::size_t i = 0; i < layout.columns.size(); ++i)
        if (layout.columns[i].requiredColumn && !file.present[i]) {
            problems.at(file.path, header.line,
                        std::string("no column ") + layout.columns[i].name + ", which " +
                            layout.role + " needs");
            ok = false;
        }
    return ok;
}

enum class RowState
{
    Good,
    Bad,  // with problems, but its key read
    NoKey // its key did not read
};

// Reads one data row into row (one value per column of the layout).
RowState parseRow(FileCheck &file, const csv::Record &record, bool update, std::vector<Value> &row,
                  Problems &problems)
{
    const TableLayout &layout = *file.layout;
    if (record.fields.size() != file.fieldColumn.size()) {
        problems.at(file.path, record.line,
                    "has " + std::to_string(record.fields.size()) + " fields; the first row " +
                        "names " + std::to_string(file.fieldColumn.size()) + " columns");
        return RowState::NoKey;
    }
    const std::size_t width = layout.columns.size();
    row.resize(width);
    for (std::size_t c = 0; c < width; ++c)
        row[c] = layout.columns[c].defaultValue;
    bool good = true;
    bool keyRead = false;
    std::string why;
    for (std::size_t f = 0; f < record.fields.size(); ++f) {
        const ColumnRule &column = layout.columns[file.fieldColumn[f]];
        const std::string &text = record.fields[f];
        // Spaces around a text are kept; a number's field of blanks is empty.
        const bool blank = column.kind == Kind::Description || column.kind == Kind::Key
                               ? text.empty()
                               : trimmed(text).empty();
        if (blank) {
            if (column.requiredValue) {
                problems.value(file.path, record.line, column.name, text, "empty");
                good = false;
            }
            continue;
        }
        if (std::optional<Value> value = parseField(file, record.line, column, text, why)) {
            row[file.fieldColumn[f]] = std::move(*value);
            keyRead = keyRead || file.fieldColumn[f] == 0;
        } else {
            problems.value(file.path, record.line, column.name, text, why);
            good = false;
        }
    }
    if (!keyRead)
        return RowState::NoKey;
    if (!good)
        return RowState::Bad;
    if (&layout == &itemsLayout()) {
        // An offer needs its dates; under --update a column the file lacks keeps the store's.
        static const std::size_t offer = columnIndex(layout, "Tiene_Ofer");
        static const std::size_t start = columnIndex(layout, "Fec_ini_ofer");
        static const std::size_t end = columnIndex(layout, "Fec_fin_ofer");
        const bool datesGiven = !update || (file.present[start] && file.present[end]);
        if (row[offer].integer == 1 && datesGiven &&
            (row[start].kind == Cell::Kind::Null || row[end].kind == Cell::Kind::Null)) {
            problems.value(file.path, record.line, "Tiene_Ofer", "1",
                           "an offer without its dates (Fec_ini_ofer and Fec_fin_ofer)");
            return RowState::Bad;
        }
    }
    return RowState::Good;
}

// Whether an items' file gives Precio and none of the other four prices.
bool givesOnePrice(const FileCheck &file)
{
    for (std::size_t k = 1; k < PriceLevels; ++k)
        if (file.present[priceColumn(k)])
            return false;
    return file.present[priceColumn(0)];
}

// The breaks and prices an item's row gives.
PriceBits priceBitsOf(const FileCheck &file, const std::vector<Value> &row)
{
    PriceBits bits;
    for (std::size_t k = 0; k < PriceLevels; ++k) {
        const Value &rup = row[breakColumn(k)];
        if (file.present[breakColumn(k)] && rup.kind == Cell::Kind::Real && rup.real > 0)
            bits.breaks |= 1U << k;
        if (file.present[priceColumn(k)] && row[priceColumn(k)].kind != Cell::Kind::Null)
            bits.prices |= 1U << k;
    }
    return bits;
}

// The columns of the breaks (or prices) an items' file has, as a bit set.
unsigned columnsGiven(const FileCheck &file, std::size_t (*column)(std::size_t))
{
    unsigned given = 0;
    for (std::size_t k = 0; k < PriceLevels; ++k)
        if (file.present[column(k)])
            given |= 1U << k;
    return given;
}

enum class PriceOutcome
{
    Plain,   // the row's prices as they are
    Filled,  // a one-price file's item without breaks: its price as all five
    Kept,    // a one-price file's item with breaks: its other prices as the store holds them
    Refused, // a break whose tier has no price
};

// An item's breaks and prices as they will be after the import (the file's columns, and the
// store's where the file lacks one and the store holds the item): each break's tier is priced
// by the price of its number, and a break without one shows 0.00 on a terminal.
PriceOutcome judgePrices(const FileCheck &file, long long codigo, std::size_t line, PriceBits row,
                         const PriceBits *stored, Problems &problems, Problems &notices)
{
    const unsigned breaksGiven = columnsGiven(file, breakColumn);
    const unsigned pricesGiven = columnsGiven(file, priceColumn);
    const unsigned breaks =
        (row.breaks & breaksGiven) | (stored ? stored->breaks & ~breaksGiven & 0x1FU : 0U);
    const unsigned prices =
        (row.prices & pricesGiven) | (stored ? stored->prices & ~pricesGiven & 0x1FU : 0U);
    if (breaks == 0)
        return file.onePrice ? PriceOutcome::Filled : PriceOutcome::Plain;
    if (const unsigned unpriced = breaks & ~prices) {
        const auto k = static_cast<std::size_t>(std::countr_zero(unpriced));
        const std::string rup = file.layout->columns[breakColumn(k)].name;
        const std::string price = file.layout->columns[priceColumn(k)].name;
        problems.at(file.path, line,
                    "item " + std::to_string(codigo) + ": " +
                        (breaksGiven & (1U << k) ? "break " : "the store's break ") + rup +
                        " has no price: " +
                        (pricesGiven & (1U << k) ? price + " is empty"
                         : stored ? "the file has no " + price + " and the store holds none"
                                  : "the file has no " + price) +
                        ", and a terminal would show 0.00 for its tier");
        return PriceOutcome::Refused;
    }
    if (!file.onePrice || !stored)
        return PriceOutcome::Plain;
    notices.at(file.path, line,
               "item " + std::to_string(codigo) +
                   " has breaks: the file gives its Precio alone; Precio2 to Precio5 keep the "
                   "store's prices");
    return PriceOutcome::Kept;
}

char decimalOf(char delimiter, char given)
{
    if (given != 0)
        return given;
    return delimiter == ';' ? ',' : delimiter == ',' ? '.' : 0;
}

std::string keyShown(long long key)
{
    return std::to_string(key);
}

const std::string &keyShown(const std::string &key)
{
    return key;
}

// Sorts keys and reports every one given twice; afterwards each key is there once.
template <typename Key>
void checkUnique(const FileCheck &file, std::vector<std::pair<Key, std::size_t>> &keys,
                 Problems &problems)
{
    std::sort(keys.begin(), keys.end());
    // Reported in the order of the file: the line given twice, and the line given first.
    std::vector<std::pair<std::size_t, std::size_t>> twice;
    std::size_t first = 0;
    for (std::size_t i = 1; i < keys.size(); ++i) {
        if (keys[i].first != keys[i - 1].first)
            first = i;
        else
            twice.emplace_back(keys[i].second, first);
    }
    std::sort(twice.begin(), twice.end());
    for (const auto &[line, at] : twice)
        problems.value(file.path, line, file.layout->columns.front().name, keyShown(keys[at].first),
                       "given twice, first on line " + std::to_string(keys[at].second));
    keys.erase(std::unique(keys.begin(), keys.end(),
                           [](const auto &a, const auto &b) { return a.first == b.first; }),
               keys.end());
}

// The first pass over a file: every row checked, the keys kept.
FileCheck checkFile(const TableLayout &layout, const QString &path, const TextDecoder &decoder,
                    const ImportOptions &options, Problems &problems, Progress &progress)
{
    FileCheck file;
    file.layout = &layout;
    file.path = path;
    file.bytes = QFileInfo(path).size();
    try {
        FileLines lines(path, decoder);
        csv::Reader reader([&lines](std::string &line) { return lines.next(line); });
        file.usable = mapHeader(file, reader.header(), problems);
        file.decimal = decimalOf(reader.delimiter(), options.decimal);
        file.onePrice = file.usable && &layout == &itemsLayout() && givesOnePrice(file);
        csv::Record record;
        std::vector<Value> row;
        while (reader.next(record)) {
            ++file.records;
            progress.row("checking", lines);
            if (!file.usable)
                continue;
            const RowState state = parseRow(file, record, options.update, row, problems);
            if (state == RowState::NoKey) {
                file.keysComplete = false;
                continue;
            }
            if (file.textKeyed())
                file.textKeys.emplace_back(row.front().text, record.line);
            else
                file.numberKeys.emplace_back(row.front().integer, record.line);
            if (state == RowState::Good) {
                ++file.goodRows;
                if (&layout == &alternatesLayout())
                    file.references.emplace_back(row[1].integer, record.line);
                if (&layout == &itemsLayout()) {
                    // Replacing, the row is all there will be; updating, the store's values
                    // of the columns the file lacks count too, once they are read.
                    const PriceBits bits = priceBitsOf(file, row);
                    if (options.update) {
                        if (file.rowBits.size() <= record.line)
                            file.rowBits.resize(record.line + 1);
                        file.rowBits[record.line] = rowBits(bits);
                    } else if (judgePrices(file, row.front().integer, record.line, bits, nullptr,
                                           problems, problems) == PriceOutcome::Filled) {
                        ++file.filled;
                    }
                }
            }
        }
    } catch (const EncodingError &e) {
        problems.at(path, e.line, e.what());
        file.usable = false;
    } catch (const csv::FormatError &e) {
        problems.at(path, e.line, e.what());
        file.usable = false;
    }
    if (!file.usable)
        file.keysComplete = false;
    progress.bytesBefore += file.bytes;
    checkUnique(file, file.numberKeys, problems);
    checkUnique(file, file.textKeys, problems);
    return file;
}

// ---- The store's side ----

std::vector<long long> storeNumberKeys(DbHandle &store, const TableLayout &layout)
{
    std::vector<long long> keys;
    store.readRows("SELECT " + std::string(layout.columns.front().name) + " FROM " + layout.table,
                   {}, [&](std::span<const Cell> row) {
                       keys.push_back(cellInteger(row[0], layout.columns.front().name));
                   });
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::vector<std::string> storeTextKeys(DbHandle &store, const TableLayout &layout)
{
    std::vector<std::string> keys;
    store.readRows("SELECT " + std::string(layout.columns.front().name) + " FROM " + layout.table,
                   {}, [&](std::span<const Cell> row) { keys.push_back(cellText(row[0])); });
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Updating: each item's breaks and prices as the file and the store will make them, judged
// (the store's values are read where the file lacks a break or price column).
void judgeStoredItems(DbHandle &store, FileCheck &items, ImportResult &result, Problems &problems,
                      Problems &notices)
{
    const auto judge = [&](long long codigo, std::size_t line, const PriceBits *stored) {
        switch (judgePrices(items, codigo, line, priceBits(items.rowBits[line]), stored, problems,
                            notices)) {
        case PriceOutcome::Filled:
            ++result.onePriceFilled;
            break;
        case PriceOutcome::Kept:
            ++result.onePriceKept;
            break;
        case PriceOutcome::Plain:
        case PriceOutcome::Refused:
            break;
        }
    };
    // The line of a good row of the file with that item, or 0.
    const auto lineOf = [&items](long long codigo) -> std::size_t {
        const auto at = std::lower_bound(items.numberKeys.begin(), items.numberKeys.end(), codigo,
                                         [](const std::pair<long long, std::size_t> &key,
                                            long long c) { return key.first < c; });
        if (at == items.numberKeys.end() || at->first != codigo ||
            at->second >= items.rowBits.size() || !(items.rowBits[at->second] & GoodRow))
            return 0;
        return at->second;
    };
    if (columnsGiven(items, breakColumn) != 0x1F || columnsGiven(items, priceColumn) != 0x1F) {
        std::string columns = "Codigo";
        for (std::size_t k = 0; k < PriceLevels; ++k)
            columns += std::string(", ") + items.layout->columns[breakColumn(k)].name + ", " +
                       items.layout->columns[priceColumn(k)].name;
        store.readRows("SELECT " + columns + " FROM Mnlus", {}, [&](std::span<const Cell> cells) {
            const long long codigo = cellInteger(cells[0], "Codigo");
            const std::size_t line = lineOf(codigo);
            if (line == 0)
                return;
            PriceBits stored;
            for (std::size_t k = 0; k < PriceLevels; ++k) {
                if (cellNumber(cells[1 + 2 * k], items.layout->columns[breakColumn(k)].name) > 0)
                    stored.breaks |= 1U << k;
                if (cells[2 + 2 * k].kind != Cell::Kind::Null)
                    stored.prices |= 1U << k;
            }
            items.rowBits[line] |= InStore;
            judge(codigo, line, &stored);
        });
    }
    // Items the store does not hold, and every item of a file that has all ten columns (the
    // store's values would count for nothing).
    for (const auto &[codigo, line] : items.numberKeys)
        if (lineOf(codigo) != 0 && !(items.rowBits[line] & InStore))
            judge(codigo, line, nullptr);
    std::vector<RowBits>().swap(items.rowBits);
}

// How many of a file's (sorted, unique) keys the store's (sorted) keys hold.
template <typename Key>
std::size_t keysThere(const std::vector<std::pair<Key, std::size_t>> &file,
                      const std::vector<Key> &store)
{
    std::size_t n = 0;
    auto at = store.begin();
    for (const auto &key : file) {
        at = std::lower_bound(at, store.end(), key.first);
        n += at != store.end() && *at == key.first;
    }
    return n;
}

std::vector<long long> keysOf(const std::vector<std::pair<long long, std::size_t>> &keys)
{
    std::vector<long long> out;
    out.reserve(keys.size());
    for (const auto &key : keys)
        out.push_back(key.first);
    return out;
}

std::vector<long long> merged(const std::vector<long long> &a, const std::vector<long long> &b)
{
    std::vector<long long> out;
    out.reserve(a.size() + b.size());
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

// Tax numbers go 1, 2, 3, ... without a gap.
void checkTaxNumbers(const FileCheck &file, const std::vector<long long> &numbers,
                     Problems &problems)
{
    long long expected = 1;
    for (const long long num : numbers) {
        if (num < 1 || num > MaxTaxes)
            continue; // refused already
        if (num != expected) {
            const auto given = std::lower_bound(file.numberKeys.begin(), file.numberKeys.end(), num,
                                                [](const std::pair<long long, std::size_t> &k,
                                                   long long n) { return k.first < n; });
            const std::size_t line =
                given != file.numberKeys.end() && given->first == num ? given->second : 1;
            problems.value(file.path, line, "Num", std::to_string(num),
                           "no tax " + std::to_string(expected) +
                               " before it: the taxes are numbered from 1 without gaps");
        }
        expected = num + 1;
    }
}

class FileChanged : public std::runtime_error
{
public:
    explicit FileChanged(const QString &path)
        : std::runtime_error("'" + path.toStdString() +
                             "' changed while it was imported; nothing was written")
    {
    }
};

// A one-price file's items without breaks, as they are now written, get their price as all five
// prices. Replacing, the table holds the file's items alone; updating, their codes go to a table
// of the session, and the items the file does not name are left as they are.
void giveOnePriceAsAllFive(DbHandle &store, const FileCheck &file, bool update)
{
    std::string withoutBreaks = "NOT (";
    for (std::size_t k = 0; k < PriceLevels; ++k)
        withoutBreaks += std::string(k ? " OR " : "") + "COALESCE(" +
                         file.layout->columns[breakColumn(k)].name + ", 0) > 0";
    withoutBreaks += ")";
    std::string sql = "UPDATE Mnlus SET ";
    for (std::size_t k = 1; k < PriceLevels; ++k)
        sql += std::string(k > 1 ? ", " : "") + file.layout->columns[priceColumn(k)].name +
               " = Precio";
    sql += " WHERE " + withoutBreaks;
    if (!update) {
        store.exec(QString::fromStdString(sql));
        return;
    }
    store.exec(QStringLiteral("CREATE TEMP TABLE lumbrio_file_items (Codigo BIGINT PRIMARY KEY)"));
    BulkTarget codes;
    codes.table = "lumbrio_file_items";
    codes.columns = {"Codigo"};
    store.writeRows(codes, file.numberKeys.size(), [&](std::size_t i, std::span<Cell> cells) {
        cells[0] = Cell{Cell::Kind::Integer, file.numberKeys[i].first, 0, {}};
    });
    store.exec(
        QString::fromStdString(sql + " AND Codigo IN (SELECT Codigo FROM lumbrio_file_items)"));
    store.exec(QStringLiteral("DROP TABLE lumbrio_file_items"));
}

// The second pass over a file: its rows, read again, written inside the caller's transaction.
void writeFile(DbHandle &store, FileCheck &file, const TextDecoder &decoder, bool update,
               Progress &progress)
{
    const TableLayout &layout = *file.layout;
    BulkTarget target;
    target.table = layout.table;
    for (const ColumnRule &c : layout.columns)
        target.columns.emplace_back(c.name);
    if (update) {
        target.key = layout.columns.front().name;
        for (std::size_t c = 1; c < layout.columns.size(); ++c)
            if (file.present[c])
                target.updated.emplace_back(layout.columns[c].name);
    } else {
        // DELETE, never TRUNCATE: a reader keeps its snapshot instead of waiting for the lock.
        store.exec(QStringLiteral("DELETE FROM ") + QLatin1String(layout.table));
    }
    FileLines lines(file.path, decoder);
    csv::Reader reader([&lines](std::string &line) { return lines.next(line); });
    if (reader.header().fields != file.header)
        throw FileChanged(file.path);
    csv::Record record;
    std::vector<Value> row;
    Problems none;
    store.writeRows(target, file.goodRows, [&](std::size_t, std::span<Cell> cells) {
        if (!reader.next(record) || parseRow(file, record, update, row, none) != RowState::Good)
            throw FileChanged(file.path);
        progress.row("writing", lines);
        for (std::size_t c = 0; c < cells.size(); ++c)
            cells[c] = row[c].cell();
    });
    if (reader.next(record))
        throw FileChanged(file.path);
    progress.bytesBefore += file.bytes;
    if (file.onePrice)
        giveOnePriceAsAllFive(store, file, update);
}

} // namespace

ImportResult importCatalogue(DbHandle &store, const ImportOptions &options)
{
    const std::optional<TextDecoder> decoder = TextDecoder::forName(options.encoding);
    if (!decoder)
        throw std::invalid_argument("unknown encoding '" + options.encoding.toStdString() + "'");

    std::vector<FileCheck> files;
    const std::pair<const TableLayout *, QString> given[] = {
        {&itemsLayout(), options.files.items},
        {&alternatesLayout(), options.files.alternates},
        {&taxesLayout(), options.files.taxes},
        {&paramsLayout(), options.files.params},
        {&contentsLayout(), options.files.contents}};
    std::vector<QString> order;
    for (const auto &[layout, path] : given)
        order.push_back(path);
    Problems problems(order);
    Problems notices(order);
    Progress progress{options.progress};
    for (const auto &[layout, path] : given)
        if (!path.isEmpty())
            progress.bytesTotal += QFileInfo(path).size();
    for (const auto &[layout, path] : given)
        if (!path.isEmpty())
            files.push_back(checkFile(*layout, path, *decoder, options, problems, progress));

    ImportResult result;
    for (const FileCheck &file : files)
        result.read += file.records;

    if (options.dryRun)
        store.begin();
    else
        store.beginWrite();
    try {
        // A store made before the items' contents were kept gets their table.
        if (!options.files.contents.isEmpty())
            addContentsTable(store);
        // Which rows are there already: for the counts, and for the alternates' items.
        const std::vector<long long> storeItems = storeNumberKeys(store, itemsLayout());
        const FileCheck *itemsFile = nullptr;
        const FileCheck *alternatesFile = nullptr;
        const FileCheck *taxesFile = nullptr;
        std::vector<long long> storeTaxes;
        for (const FileCheck &file : files) {
            std::size_t kept = 0;
            std::size_t there = 0;
            if (file.textKeyed()) {
                const std::vector<std::string> keys = storeTextKeys(store, *file.layout);
                kept = keysThere(file.textKeys, keys);
                there = keys.size();
            } else if (file.layout == &itemsLayout()) {
                kept = keysThere(file.numberKeys, storeItems);
                there = storeItems.size();
            } else {
                std::vector<long long> keys = storeNumberKeys(store, *file.layout);
                kept = keysThere(file.numberKeys, keys);
                there = keys.size();
                if (file.layout == &taxesLayout())
                    storeTaxes = std::move(keys);
            }
            result.updated += kept;
            result.inserted += file.keyCount() - kept;
            if (!options.update && file.usable)
                result.deleted += there - kept;
            if (file.layout == &itemsLayout())
                itemsFile = &file;
            else if (file.layout == &alternatesLayout())
                alternatesFile = &file;
            else if (file.layout == &taxesLayout())
                taxesFile = &file;
        }

        // Until every item's code reads, which items there will be is not known.
        const bool itemsComplete = !itemsFile || itemsFile->keysComplete;
        if (alternatesFile && itemsComplete) {
            // Every alternate must point at an item the store will hold.
            std::vector<long long> items;
            if (!itemsFile)
                items = storeItems;
            else if (options.update)
                items = merged(storeItems, keysOf(itemsFile->numberKeys));
            else
                items = keysOf(itemsFile->numberKeys);
            for (const auto &[codigo, line] : alternatesFile->references)
                if (!std::binary_search(items.begin(), items.end(), codigo))
                    problems.value(alternatesFile->path, line, "Codigo", std::to_string(codigo),
                                   "no such item in " +
                                       std::string(options.update ? "the store or " : "") +
                                       "the items' file");
        } else if (!alternatesFile && itemsFile && itemsComplete && !options.update) {
            // The store's alternates stay: their items must too.
            const std::vector<long long> items = keysOf(itemsFile->numberKeys);
            store.readRows(
                "SELECT Clave, Codigo FROM CodigosAlternos ORDER BY Clave", {},
                [&](std::span<const Cell> row) {
                    const long long codigo = cellInteger(row[1], "Codigo");
                    if (!std::binary_search(items.begin(), items.end(), codigo))
                        problems.at(itemsFile->path, 1,
                                    "alternate code '" + fields::shown(cellText(row[0])) +
                                        "' of the store points at item " + std::to_string(codigo) +
                                        ", which this file leaves out; give the alternates' "
                                        "file too (--alternates)");
                });
        }
        if (itemsFile && itemsFile->usable && options.update) {
            FileCheck &items = files.front(); // the items' file is the first given
            judgeStoredItems(store, items, result, problems, notices);
        } else if (itemsFile) {
            result.onePriceFilled = itemsFile->filled;
        }
        if (taxesFile && taxesFile->keysComplete)
            checkTaxNumbers(*taxesFile,
                            options.update ? merged(storeTaxes, keysOf(taxesFile->numberKeys))
                                           : keysOf(taxesFile->numberKeys),
                            problems);

        result.problemCount = problems.count();
        result.problems = problems.take();
        result.noticeCount = notices.count();
        result.notices = notices.take();
        if (result.problemCount > 0 || options.dryRun) {
            store.rollback();
            return result;
        }
        progress.bytesBefore = 0;
        progress.rows = 0;
        for (FileCheck &file : files)
            writeFile(store, file, *decoder, options.update, progress);
        store.commit();
        result.written = true;
        if (options.progress)
            options.progress("writing", progress.rows, 1.0);
        return result;
    } catch (...) {
        store.rollback();
        throw;
    }
}

// ---- Export ----

namespace {

// Rows of a table read at a time: the memory an export needs, whatever the table's size.
constexpr int ExportPage = 10'000;

std::size_t exportTable(DbHandle &store, const TableLayout &layout, QSaveFile &file,
                        const std::function<void(std::size_t rows)> &progress)
{
    std::string columns;
    for (const ColumnRule &c : layout.columns)
        columns += (columns.empty() ? "" : ", ") +
                   (c.kind == Kind::Date ? "CAST(" + std::string(c.name) + " AS TEXT)"
                                         : std::string(c.name));
    const std::string key = layout.columns.front().name;
    const std::string from = "SELECT " + columns + " FROM " + layout.table;
    const std::string order = " ORDER BY " + key + " LIMIT " + std::to_string(ExportPage);
    // Page after page by the key, each statement prepared once.
    const std::string firstPage = from + order;
    const std::string nextPage = from + " WHERE " + key + " > $1" + order;

    std::string out;
    for (std::size_t c = 0; c < layout.columns.size(); ++c)
        out += (c ? "," : "") + std::string(layout.columns[c].name);
    out += "\r\n";
    const auto flush = [&] {
        if (file.write(out.data(), static_cast<qint64>(out.size())) !=
            static_cast<qint64>(out.size()))
            throw std::runtime_error("Couldn't write '" + file.fileName().toStdString() +
                                     "': " + file.errorString().toStdString());
        out.clear();
    };
    std::size_t rows = 0;
    std::vector<Param> after;
    for (;;) {
        int inPage = 0;
        Param last;
        store.readRows(after.empty() ? firstPage : nextPage, after, [&](std::span<const Cell> row) {
            for (std::size_t c = 0; c < row.size(); ++c) {
                if (c)
                    out += ',';
                // Numbers in their shortest exact form, whichever engine gave them.
                const ColumnRule &column = layout.columns[c];
                if (column.kind == Kind::Number && row[c].kind != Cell::Kind::Null)
                    out += fields::shortest(cellNumber(row[c], column.name));
                else
                    csv::appendField(out, cellText(row[c]), ',');
            }
            out += "\r\n";
            ++inPage;
            last = layout.columns.front().kind == Kind::Key
                       ? Param{Param::Kind::Text, 0, cellText(row[0])}
                       : Param{Param::Kind::Integer,
                               cellInteger(row[0], layout.columns.front().name),
                               {}};
        });
        rows += static_cast<std::size_t>(inPage);
        flush();
        progress(static_cast<std::size_t>(inPage));
        if (inPage < ExportPage)
            return rows;
        after = {last};
    }
}

} // namespace

std::size_t exportCatalogue(DbHandle &store, const CatalogueFiles &files,
                            const CatalogueProgressFn &progress)
{
    const std::pair<const TableLayout *, QString> wanted[] = {
        {&itemsLayout(), files.items},
        {&alternatesLayout(), files.alternates},
        {&taxesLayout(), files.taxes},
        {&paramsLayout(), files.params},
        {&contentsLayout(), files.contents}};
    std::vector<std::unique_ptr<QSaveFile>> written;
    std::size_t rows = 0;
    // Every file from one snapshot: an import that commits meanwhile is in none of them.
    store.beginSnapshot();
    try {
        if (!files.contents.isEmpty() && !keepsContents(store))
            throw std::runtime_error("the store keeps no items' contents (it has no Contenidos "
                                     "table): leave --contents out, or import a contents' file "
                                     "first");
        std::size_t total = 0;
        for (const auto &[layout, path] : wanted)
            if (!path.isEmpty())
                store.readRows("SELECT count(*) FROM " + std::string(layout->table), {},
                               [&](std::span<const Cell> row) {
                                   total += static_cast<std::size_t>(cellInteger(row[0], "count"));
                               });
        const auto exported = [&](std::size_t page) {
            rows += page;
            if (progress)
                progress("exporting", rows,
                         total > 0 ? static_cast<double>(rows) / static_cast<double>(total) : 1.0);
        };
        for (const auto &[layout, path] : wanted) {
            if (path.isEmpty())
                continue;
            auto file = std::make_unique<QSaveFile>(path);
            if (!file->open(QIODevice::WriteOnly))
                throw std::runtime_error("Couldn't write '" + path.toStdString() +
                                         "': " + file->errorString().toStdString());
            exportTable(store, *layout, *file, exported);
            written.push_back(std::move(file));
        }
        store.commit();
    } catch (...) {
        store.rollback();
        throw;
    }
    // The files appear only once every one is complete.
    for (const auto &file : written)
        if (!file->commit())
            throw std::runtime_error("Couldn't write '" + file->fileName().toStdString() +
                                     "': " + file->errorString().toStdString());
    return rows;
}

} // namespace lumbrio
