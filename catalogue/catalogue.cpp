#include "catalogue/catalogue.h"

#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "catalogue/csv.h"
#include "catalogue/fields.h"
#include "catalogue/textencoding.h"
#include "dataserver/dbhandle.h"
#include "dataserver/errors.h"
#include "dataserver/store.h"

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
    Date
};

enum class Rule
{
    Any,
    NotNegative, // prices
    Fraction,    // the offer's discount, 0 to 1
    Positive     // a pack's multiplier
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
    std::string keyText() const
    {
        return kind == Cell::Kind::Integer ? std::to_string(integer) : text;
    }
};

struct ColumnSpec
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
    std::vector<ColumnSpec> columns;
};

constexpr long long Int32Min = std::numeric_limits<std::int32_t>::min();
constexpr long long Int32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t DescripLength = 60; // Mnlus.Descrip VARCHAR(60)
constexpr std::size_t ClaveLength = 20;   // CodigosAlternos.Clave VARCHAR(20)

ColumnSpec price(const char *name, bool required)
{
    return {name, Kind::Number, required, required, {}, Rule::NotNegative};
}

ColumnSpec number(const char *name)
{
    return {name, Kind::Number};
}

ColumnSpec whole(const char *name, long long low, long long high, bool required = false)
{
    return {name, Kind::Whole, required, required, Value::whole(0), Rule::Any, low, high};
}

const TableLayout &itemsSpec()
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

const TableLayout &alternatesSpec()
{
    static const TableLayout layout{
        "ALT",
        "CodigosAlternos",
        {{"Clave", Kind::Key, true, true},
         {"Codigo", Kind::Code, true, true},
         {"Mult", Kind::Number, false, false, Value::realNumber(1), Rule::Positive}}};
    return layout;
}

const TableLayout &taxesSpec()
{
    static const TableLayout layout{
        "TAXES",
        "Impuestos",
        {whole("Num", Int32Min, Int32Max, true), {"PCT", Kind::Number, true}}};
    return layout;
}

const TableLayout &paramsSpec()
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

std::string lowerAscii(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// ---- Problems ----

class Problems
{
public:
    void add(std::string text)
    {
        if (m_shown.size() < MaxShownProblems)
            m_shown.push_back(std::move(text));
        ++m_count;
    }
    void at(const QString &file, std::size_t line, const std::string &what)
    {
        add(QFileInfo(file).fileName().toStdString() + ":" + std::to_string(line) + ": " + what);
    }
    void value(const QString &file, std::size_t line, const char *column, std::string_view value,
               const std::string &what)
    {
        at(file, line, std::string(column) + " '" + fields::shown(value) + "': " + what);
    }
    std::size_t count() const { return m_count; }
    std::vector<std::string> take() { return std::move(m_shown); }

private:
    std::vector<std::string> m_shown;
    std::size_t m_count = 0;
};

// ---- Reading a file ----

struct ParsedFile
{
    const TableLayout *layout = nullptr;
    QString path;
    bool usable = false;       // its first row names the columns it must
    std::vector<bool> present; // per column of the layout
    std::vector<std::vector<Value>> rows;
    std::vector<std::size_t> lines;
    // The key of every row and its line, rows with problems too: a row that is wrong in a
    // price still names an item that alternates may point at.
    std::unordered_map<std::string, std::size_t> keys;
    bool keysComplete = true; // every row's key was read
    std::size_t records = 0;  // data rows in the file, with problems or not
};

std::string readBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("Couldn't read '" + path.toStdString() +
                                 "': " + file.errorString().toStdString());
    const QByteArray bytes = file.readAll();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// The value of one field, or the reason it is none.
std::optional<Value> parseField(const ColumnSpec &column, const std::string &text,
                                bool decimalComma, std::string &why)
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
    case Kind::Number: {
        const std::optional<double> n = fields::number(text, decimalComma);
        if (!n) {
            why = "not a number";
            if (!decimalComma && text.find(',') != std::string::npos)
                why += " (a comma separates decimals only in files delimited by semicolons)";
        } else if (column.rule == Rule::NotNegative && *n < 0) {
            why = "a negative price";
        } else if (column.rule == Rule::Fraction && !(*n >= 0 && *n <= 1)) {
            why = "outside 0 to 1: the discount is a fraction (0.1 for 10 %)";
        } else if (column.rule == Rule::Positive && !(*n > 0)) {
            why = "not above 0";
        } else {
            return Value::realNumber(*n);
        }
        return std::nullopt;
    }
    case Kind::Whole:
        if (const auto n = fields::wholeNumber(text, decimalComma, column.low, column.high))
            return Value::whole(*n);
        why = "not a whole number from " + std::to_string(column.low) + " to " +
              std::to_string(column.high);
        return std::nullopt;
    case Kind::Date:
        if (auto date = fields::dateTime(text))
            return Value::textOf(std::move(*date));
        why = "not a date YYYY-MM-DD[ HH:MM[:SS]] or DD/MM/YYYY[ HH:MM[:SS]]";
        return std::nullopt;
    }
    return std::nullopt;
}

// Maps the first row's names to the layout's columns; false (with problems) when it cannot.
bool mapHeader(ParsedFile &file, const csv::Record &header, std::vector<std::size_t> &fieldColumn,
               Problems &problems)
{
    const TableLayout &layout = *file.layout;
    file.present.assign(layout.columns.size(), false);
    bool ok = true;
    std::string known;
    for (const ColumnSpec &c : layout.columns)
        known += (known.empty() ? "" : ", ") + std::string(c.name);
    for (const std::string &field : header.fields) {
        const std::string name = lowerAscii(fields::trimmed(field));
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
        fieldColumn.push_back(found);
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

ParsedFile parseFile(const TableLayout &layout, const QString &path, const TextDecoder &decoder,
                     bool update, Problems &problems, const CatalogueProgressFn &progress)
{
    ParsedFile file;
    file.layout = &layout;
    file.path = path;
    csv::Table table;
    try {
        table = csv::read(decoder.decode(readBytes(path)));
    } catch (const EncodingError &e) {
        problems.at(path, e.line, e.what());
        return file;
    } catch (const csv::FormatError &e) {
        problems.at(path, e.line, e.what());
        return file;
    }
    file.records = table.records.size();
    std::vector<std::size_t> fieldColumn;
    if (!mapHeader(file, table.header, fieldColumn, problems))
        return file;
    file.usable = true;

    const bool decimalComma = table.delimiter == ';';
    const std::size_t width = layout.columns.size();
    const bool isItems = &layout == &itemsSpec();
    const std::size_t offer = isItems ? columnIndex(layout, "Tiene_Ofer") : 0;
    const std::size_t start = isItems ? columnIndex(layout, "Fec_ini_ofer") : 0;
    const std::size_t end = isItems ? columnIndex(layout, "Fec_fin_ofer") : 0;
    file.rows.reserve(table.records.size());
    file.keys.reserve(table.records.size());
    for (std::size_t r = 0; r < table.records.size(); ++r) {
        const csv::Record &record = table.records[r];
        if (progress && r % 1024 == 0)
            progress("checking", r, table.records.size());
        if (record.fields.size() != fieldColumn.size()) {
            problems.at(path, record.line,
                        "has " + std::to_string(record.fields.size()) + " fields; the first row " +
                            "names " + std::to_string(fieldColumn.size()) + " columns");
            file.keysComplete = false;
            continue;
        }
        std::vector<Value> row(width);
        for (std::size_t c = 0; c < width; ++c)
            row[c] = layout.columns[c].defaultValue;
        bool good = true;
        for (std::size_t f = 0; f < record.fields.size(); ++f) {
            const ColumnSpec &column = layout.columns[fieldColumn[f]];
            const std::string &text = record.fields[f];
            // Spaces around a text are kept; a number's field of blanks is empty.
            const bool blank = column.kind == Kind::Description || column.kind == Kind::Key
                                   ? text.empty()
                                   : fields::trimmed(text).empty();
            if (blank) {
                if (column.requiredValue) {
                    problems.value(path, record.line, column.name, text, "empty");
                    good = false;
                }
                continue;
            }
            std::string why;
            if (std::optional<Value> value = parseField(column, text, decimalComma, why)) {
                row[fieldColumn[f]] = std::move(*value);
            } else {
                problems.value(path, record.line, column.name, text, why);
                good = false;
            }
        }
        if (row.front().kind == Cell::Kind::Null) {
            file.keysComplete = false;
            continue;
        }
        const auto [at, fresh] = file.keys.emplace(row.front().keyText(), record.line);
        if (!fresh) {
            problems.value(path, record.line, layout.columns.front().name, row.front().keyText(),
                           "given twice, first on line " + std::to_string(at->second));
            continue;
        }
        if (!good)
            continue;
        // An offer needs its dates; under --update a column the file lacks keeps the store's.
        const bool datesGiven = !update || (file.present[start] && file.present[end]);
        if (isItems && row[offer].integer == 1 && datesGiven &&
            (row[start].kind == Cell::Kind::Null || row[end].kind == Cell::Kind::Null)) {
            problems.value(path, record.line, "Tiene_Ofer", "1",
                           "an offer without its dates (Fec_ini_ofer and Fec_fin_ofer)");
            continue;
        }
        file.rows.push_back(std::move(row));
        file.lines.push_back(record.line);
    }
    return file;
}

// ---- The store's side ----

std::unordered_set<std::string> storeKeys(DbHandle &store, const TableLayout &layout)
{
    const QueryResult result = store.query(
        QStringLiteral("SELECT %1 FROM %2")
            .arg(QLatin1String(layout.columns.front().name), QLatin1String(layout.table)));
    std::unordered_set<std::string> keys;
    keys.reserve(result.rows.size());
    for (const auto &row : result.rows)
        keys.insert(row.front().typeId() == QMetaType::QString
                        ? row.front().toString().toStdString()
                        : std::to_string(row.front().toLongLong()));
    return keys;
}

void writeFile(DbHandle &store, const ParsedFile &file, bool update, std::size_t &done,
               std::size_t total, const CatalogueProgressFn &progress)
{
    const TableLayout &layout = *file.layout;
    BulkTarget target;
    target.table = layout.table;
    for (const ColumnSpec &c : layout.columns)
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
    store.writeRows(target, file.rows.size(), [&](std::size_t row, std::span<Cell> cells) {
        const std::vector<Value> &values = file.rows[row];
        for (std::size_t c = 0; c < cells.size(); ++c)
            cells[c] = values[c].cell();
        if (progress && ++done % 1024 == 0)
            progress("writing", done, total);
    });
}

} // namespace

ImportResult importCatalogue(DbHandle &store, const ImportOptions &options)
{
    const std::optional<TextDecoder> decoder = TextDecoder::forName(options.encoding);
    if (!decoder)
        throw std::invalid_argument("unknown encoding '" + options.encoding.toStdString() + "'");

    Problems problems;
    std::vector<ParsedFile> files;
    const std::pair<const TableLayout *, QString> given[] = {
        {&itemsSpec(), options.files.items},
        {&alternatesSpec(), options.files.alternates},
        {&taxesSpec(), options.files.taxes},
        {&paramsSpec(), options.files.params}};
    for (const auto &[layout, path] : given)
        if (!path.isEmpty())
            files.push_back(
                parseFile(*layout, path, *decoder, options.update, problems, options.progress));

    ImportResult result;
    for (const ParsedFile &file : files)
        result.read += file.records;

    if (options.dryRun)
        store.begin();
    else
        store.beginWrite();
    try {
        // Which rows are there already: for the counts, and for the alternates' items.
        std::unordered_set<std::string> items = storeKeys(store, itemsSpec());
        const ParsedFile *itemsFile = nullptr;
        const ParsedFile *alternatesFile = nullptr;
        for (const ParsedFile &file : files) {
            const std::unordered_set<std::string> others = file.layout == &itemsSpec()
                                                               ? std::unordered_set<std::string>{}
                                                               : storeKeys(store, *file.layout);
            const std::unordered_set<std::string> &there =
                file.layout == &itemsSpec() ? items : others;
            std::size_t kept = 0;
            for (const auto &key : file.keys)
                kept += there.count(key.first);
            result.updated += kept;
            result.inserted += file.keys.size() - kept;
            if (!options.update && file.usable)
                result.deleted += there.size() - kept;
            if (file.layout == &itemsSpec())
                itemsFile = &file;
            if (file.layout == &alternatesSpec())
                alternatesFile = &file;
        }

        // Every alternate must point at an item the store will hold.
        if (itemsFile && itemsFile->usable && !options.update)
            items.clear();
        if (itemsFile)
            for (const auto &key : itemsFile->keys)
                items.insert(key.first);
        // Until every item's code reads, which items there will be is not known.
        const bool itemsComplete = !itemsFile || (itemsFile->usable && itemsFile->keysComplete);
        if (alternatesFile && itemsComplete) {
            for (std::size_t r = 0; r < alternatesFile->rows.size(); ++r) {
                const std::string codigo = alternatesFile->rows[r][1].keyText();
                if (!items.count(codigo))
                    problems.value(alternatesFile->path, alternatesFile->lines[r], "Codigo", codigo,
                                   "no such item in " +
                                       std::string(options.update ? "the store or " : "") +
                                       "the items' file");
            }
        } else if (!alternatesFile && itemsFile && itemsComplete && !options.update) {
            // The store's alternates stay: their items must too.
            const QueryResult kept = store.query(
                QStringLiteral("SELECT Clave, Codigo FROM CodigosAlternos ORDER BY Clave"));
            for (const auto &row : kept.rows) {
                const std::string codigo = std::to_string(row[1].toLongLong());
                if (!items.count(codigo))
                    problems.at(itemsFile->path, 1,
                                "alternate code '" +
                                    fields::shown(row[0].toString().toStdString()) +
                                    "' of the store points at item " + codigo +
                                    ", which this file leaves out; give the alternates' file "
                                    "too (--alternates)");
            }
        }

        result.problemCount = problems.count();
        result.problems = problems.take();
        if (result.problemCount > 0 || options.dryRun) {
            store.rollback();
            return result;
        }
        std::size_t done = 0;
        for (const ParsedFile &file : files)
            writeFile(store, file, options.update, done, result.read, options.progress);
        store.commit();
        result.written = true;
        if (options.progress)
            options.progress("writing", result.read, result.read);
        return result;
    } catch (...) {
        store.rollback();
        throw;
    }
}

// ---- Export ----

namespace {

std::size_t exportTable(DbHandle &store, const TableLayout &layout, const QString &path)
{
    QString select;
    for (const ColumnSpec &c : layout.columns) {
        const QString name = QLatin1String(c.name);
        select += (select.isEmpty() ? QString() : QStringLiteral(", ")) +
                  (c.kind == Kind::Date ? QStringLiteral("CAST(%1 AS TEXT)").arg(name) : name);
    }
    const QueryResult result = store.query(
        QStringLiteral("SELECT %1 FROM %2 ORDER BY %3")
            .arg(select, QLatin1String(layout.table), QLatin1String(layout.columns.front().name)));
    std::string out;
    for (std::size_t c = 0; c < layout.columns.size(); ++c)
        out += (c ? "," : "") + std::string(layout.columns[c].name);
    out += "\r\n";
    for (const auto &row : result.rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            if (c)
                out += ',';
            csv::appendField(out, exactText(row[c]).value_or(std::string()), ',');
        }
        out += "\r\n";
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(out.data(), static_cast<qint64>(out.size())) !=
            static_cast<qint64>(out.size()) ||
        !file.commit())
        throw std::runtime_error("Couldn't write '" + path.toStdString() +
                                 "': " + file.errorString().toStdString());
    return result.rows.size();
}

} // namespace

std::size_t exportCatalogue(DbHandle &store, const CatalogueFiles &files)
{
    std::size_t rows = 0;
    const std::pair<const TableLayout *, QString> wanted[] = {{&itemsSpec(), files.items},
                                                              {&alternatesSpec(), files.alternates},
                                                              {&taxesSpec(), files.taxes},
                                                              {&paramsSpec(), files.params}};
    for (const auto &[layout, path] : wanted)
        if (!path.isEmpty())
            rows += exportTable(store, *layout, path);
    return rows;
}

} // namespace lumbrio
