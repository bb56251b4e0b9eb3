#include "catalogue/cataloguetool.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include <unistd.h>

#include <QFile>
#include <QFileInfo>

#include "catalogue/catalogue.h"
#include "catalogue/textencoding.h"
#include "dataserver/dbhandle.h"
#include "dataserver/store.h"

namespace lumbrio {

namespace {

constexpr int Usage = 2;
constexpr int Failure = 1;

using Clock = std::chrono::steady_clock;

/// A progress bar with rows per second, redrawn at most ten times a second on a terminal.
class ProgressBar
{
public:
    explicit ProgressBar(QTextStream &err) : m_err(err)
    {
        // Only on a terminal: a log or a pipe gets the summary line alone.
        const auto *file = qobject_cast<QFile *>(err.device());
        m_enabled = file != nullptr && ::isatty(file->handle()) == 1;
    }
    ~ProgressBar() { clear(); }
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;

    void show(const char *phase, std::size_t rows, double fraction)
    {
        if (!m_enabled)
            return;
        const Clock::time_point now = Clock::now();
        if (m_phase != phase) {
            m_phase = phase;
            m_started = now;
        } else if (now - m_drawn < std::chrono::milliseconds(100) && fraction < 1) {
            return;
        }
        m_drawn = now;
        constexpr std::size_t Width = 30;
        const auto filled =
            static_cast<std::size_t>(static_cast<double>(Width) * std::clamp(fraction, 0.0, 1.0));
        const double seconds = std::chrono::duration<double>(now - m_started).count();
        const QString line =
            QStringLiteral("%1 [%2%3] %4 rows, %5 rows/s")
                .arg(QLatin1String(phase), -9)
                .arg(QString(static_cast<qsizetype>(filled), QLatin1Char('#')),
                     QString(static_cast<qsizetype>(Width - filled), QLatin1Char(' ')))
                .arg(rows)
                .arg(seconds > 0 ? static_cast<qulonglong>(static_cast<double>(rows) / seconds)
                                 : 0);
        m_err << '\r' << line;
        m_width = std::max(m_width, line.size());
        m_err.flush();
    }

    void clear()
    {
        if (m_width > 0) {
            m_err << '\r' << QString(m_width, QLatin1Char(' ')) << '\r';
            m_err.flush();
            m_width = 0;
        }
    }

private:
    QTextStream &m_err;
    bool m_enabled = false;
    const char *m_phase = nullptr;
    Clock::time_point m_started;
    Clock::time_point m_drawn;
    qsizetype m_width = 0;
};

struct Arguments
{
    QString destination;
    CatalogueFiles files;
    bool update = false;
    bool dryRun = false;
    QString encoding;
    QString decimal;
};

// Reads the arguments after the command; an empty optional after printing why.
std::optional<Arguments> parse(const QStringList &args, bool import, QTextStream &err)
{
    Arguments a;
    QStringList positional;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        QString *value = nullptr;
        if (arg == QLatin1String("--alternates"))
            value = &a.files.alternates;
        else if (arg == QLatin1String("--taxes"))
            value = &a.files.taxes;
        else if (arg == QLatin1String("--params"))
            value = &a.files.params;
        else if (arg == QLatin1String("--contents"))
            value = &a.files.contents;
        else if (import && arg == QLatin1String("--encoding"))
            value = &a.encoding;
        else if (import && arg == QLatin1String("--decimal"))
            value = &a.decimal;
        if (value) {
            if (i + 1 >= args.size() || args.at(i + 1).isEmpty()) {
                err << "lumbrio-db: " << arg << " needs a value\n";
                return std::nullopt;
            }
            *value = args.at(++i);
        } else if (import && arg == QLatin1String("--update")) {
            a.update = true;
        } else if (import && arg == QLatin1String("--dry-run")) {
            a.dryRun = true;
        } else if (arg.startsWith(QLatin1String("--")) || positional.size() == 2) {
            err << "lumbrio-db: unexpected argument '" << arg << "'\n";
            return std::nullopt;
        } else {
            positional << arg;
        }
    }
    if (positional.size() < 2) {
        err << "lumbrio-db: " << (positional.isEmpty() ? "no destination" : "no items' file")
            << " given\n";
        return std::nullopt;
    }
    a.destination = positional.at(0);
    a.files.items = positional.at(1);
    if (import) {
        for (const QString &path :
             {a.files.items, a.files.alternates, a.files.taxes, a.files.params, a.files.contents}) {
            const QFileInfo info(path);
            if (!path.isEmpty() && !(info.isFile() && info.isReadable())) {
                err << "lumbrio-db: cannot read '" << path << "'\n";
                return std::nullopt;
            }
        }
        if (!a.decimal.isEmpty() && a.decimal != QLatin1String(",") &&
            a.decimal != QLatin1String(".")) {
            err << "lumbrio-db: --decimal takes , or .\n";
            return std::nullopt;
        }
        if (!TextDecoder::forName(a.encoding)) {
            err << "lumbrio-db: unknown encoding '" << a.encoding
                << "': give a single-byte code page such as windows-1252, iso-8859-15 or "
                   "cp850, or leave --encoding out for UTF-8\n";
            return std::nullopt;
        }
    }
    return a;
}

std::unique_ptr<DbHandle> openStore(const OpenParams &destination, bool readOnly)
{
    OpenParams params = destination;
    params.mustExist = true; // a store made by init; never a new empty file
    params.readOnly = readOnly;
    auto store = std::make_unique<DbHandle>(params);
    store->open();
    return store;
}

// What an items' file of one price did: "; 2 items without breaks have Precio as all five
// prices, 1 item with breaks keeps Precio2 to Precio5"; empty for any other file.
QString onePriceSummary(const ImportResult &result)
{
    const auto part = [&result](std::size_t count, const char *which, const char *one,
                                const char *many, const char *maybe, const char *what) {
        return QStringLiteral("%1 %2 %3 %4 %5")
            .arg(count)
            .arg(QLatin1String(count == 1 ? "item" : "items"), QLatin1String(which),
                 QLatin1String(!result.written ? maybe
                               : count == 1    ? one
                                               : many),
                 QLatin1String(what));
    };
    QStringList parts;
    if (result.onePriceFilled > 0)
        parts << part(result.onePriceFilled, "without breaks", "has", "have", "would have",
                      "Precio as all five prices");
    if (result.onePriceKept > 0)
        parts << part(result.onePriceKept, "with breaks", "keeps", "keep", "would keep",
                      "Precio2 to Precio5");
    return parts.isEmpty() ? QString() : QStringLiteral("; ") + parts.join(QStringLiteral(", "));
}

QString seconds(Clock::time_point since)
{
    return QString::number(std::chrono::duration<double>(Clock::now() - since).count(), 'f', 2);
}

} // namespace

const char *catalogueUsage()
{
    return "       lumbrio-db import DEST ITEMS.csv [--alternates ALT.csv] [--taxes TAXES.csv]\n"
           "                         [--params PARAMS.csv] [--contents CONTENTS.csv] [--update]\n"
           "                         [--encoding NAME] [--decimal , | .] [--dry-run]\n"
           "       lumbrio-db export DEST ITEMS.csv [--alternates ALT.csv] [--taxes TAXES.csv]\n"
           "                         [--params PARAMS.csv] [--contents CONTENTS.csv]\n";
}

int runCatalogueTool(const QStringList &args, QTextStream &out, QTextStream &err,
                     QTextStream &terminal)
{
    const bool import = args.first() == QLatin1String("import");
    const std::optional<Arguments> a = parse(args, import, err);
    if (!a) {
        err.flush();
        return Usage;
    }
    const Clock::time_point started = Clock::now();
    try {
        const OpenParams params = parseStoreDestination(a->destination);
        const QString where = params.postgres ? a->destination : params.sqlitePath;
        auto store = openStore(params, !import || a->dryRun);
        if (!import) {
            ProgressBar bar(terminal);
            const std::size_t rows = exportCatalogue(
                *store, a->files, [&bar](const char *phase, std::size_t rows, double fraction) {
                    bar.show(phase, rows, fraction);
                });
            bar.clear();
            out << "lumbrio-db: " << rows << " rows exported from " << where << " in "
                << seconds(started) << " s\n";
            out.flush();
            return 0;
        }
        if (!params.postgres && !a->dryRun) {
            // A WAL store is read while it is written: the server answers from the last
            // catalogue until the import commits. Stores of older lumbrio-db are switched.
            const QueryResult mode = store->query(QStringLiteral("PRAGMA journal_mode"));
            if (mode.rows.empty() || mode.rows.front().front().toString().compare(
                                         QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
                store->exec(QStringLiteral("PRAGMA journal_mode = WAL"));
                out << "lumbrio-db: " << where << " switched to WAL mode\n";
                out.flush();
            }
        }
        ProgressBar bar(terminal);
        ImportOptions options;
        options.files = a->files;
        options.update = a->update;
        options.dryRun = a->dryRun;
        options.encoding = a->encoding;
        options.decimal = a->decimal.isEmpty() ? 0 : a->decimal.front().toLatin1();
        options.progress = [&bar](const char *phase, std::size_t rows, double fraction) {
            bar.show(phase, rows, fraction);
        };
        const ImportResult result = importCatalogue(*store, options);
        bar.clear();
        // The problems first, then what the import did or would do, the summary last.
        for (const std::string &problem : result.problems)
            err << QString::fromStdString(problem) << '\n';
        if (result.problemCount > result.problems.size())
            err << "... and " << result.problemCount - result.problems.size() << " more problems\n";
        err.flush();
        const bool clean = result.problemCount == 0;
        if (clean) {
            for (const std::string &notice : result.notices)
                out << QString::fromStdString(notice) << '\n';
            if (result.noticeCount > result.notices.size())
                out << "... and " << result.noticeCount - result.notices.size()
                    << " more items with breaks\n";
        }
        const bool written = result.written;
        out << "lumbrio-db: " << result.read << (result.read == 1 ? " row read, " : " rows read, ")
            << result.inserted << (written ? " inserted, " : " to insert, ") << result.updated
            << (written ? " updated, " : " to update, ") << result.deleted
            << (written ? " deleted" : " to delete") << " in " << seconds(started) << " s";
        if (!clean)
            out << "; " << result.problemCount
                << (result.problemCount == 1 ? " problem" : " problems") << ", nothing written to "
                << where;
        else if (a->dryRun)
            out << onePriceSummary(result) << "; dry run, nothing written to " << where;
        else
            out << onePriceSummary(result) << " (" << where << ")";
        out << '\n';
        out.flush();
        return result.problemCount > 0 ? Failure : 0;
    } catch (const std::exception &e) {
        err << "lumbrio-db: " << QString::fromStdString(e.what()) << '\n';
        err.flush();
        return Failure;
    }
}

} // namespace lumbrio
