#include "catalogue/storetool.h"

#include <exception>

#include <QDateTime>

#include "catalogue/cataloguetool.h"
#include "catalogue/democatalogue.h"
#include "catalogue/readerrole.h"
#include "dataserver/store.h"

namespace lumbrio {

namespace {

constexpr int Usage = 2;
constexpr int Failure = 1;
constexpr int MaxGeneratedItems = 10'000'000;

void printUsage(QTextStream &err)
{
    err << "usage: lumbrio-db init DEST [--force]\n"
           "       lumbrio-db demo DEST [--items N] [--force]\n"
           "       lumbrio-db grant-reader DEST ROLE [--password-file FILE] [--connections N]\n"
           "                               [--update]\n"
        << catalogueUsage()
        << "DEST is a SQLite file path or a PostgreSQL URI, postgresql://user@host:port/database\n"
           "(with a password: user:password@host).\n"
           "An existing store is replaced only with --force.\n";
    err.flush();
}

} // namespace

namespace {

int runCommand(const QStringList &args, QTextStream &out, QTextStream &err, QTextStream &terminal)
{
    if (args.isEmpty() || args.first() == QLatin1String("--help") ||
        args.first() == QLatin1String("-h")) {
        printUsage(err);
        return args.isEmpty() ? Usage : 0;
    }
    const QString command = args.first();
    if (command == QLatin1String("import") || command == QLatin1String("export")) {
        const int status = runCatalogueTool(args, out, err, terminal);
        if (status == Usage)
            printUsage(err);
        return status;
    }
    if (command == QLatin1String("grant-reader")) {
        const int status = runGrantReader(args, out, err);
        if (status == Usage)
            printUsage(err);
        return status;
    }
    if (command != QLatin1String("init") && command != QLatin1String("demo")) {
        err << "lumbrio-db: unknown command '" << command << "'\n";
        printUsage(err);
        return Usage;
    }

    QString destination;
    bool force = false;
    int items = 0;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (arg == QLatin1String("--force")) {
            force = true;
        } else if (arg == QLatin1String("--items") && command == QLatin1String("demo")) {
            bool ok = false;
            items = i + 1 < args.size() ? args.at(i + 1).toInt(&ok) : 0;
            if (!ok || items < 0 || items > MaxGeneratedItems) {
                err << "lumbrio-db: --items needs a count from 0 to " << MaxGeneratedItems << "\n";
                return Usage;
            }
            ++i;
        } else if (arg.startsWith(QLatin1String("--")) || !destination.isEmpty()) {
            err << "lumbrio-db: unexpected argument '" << arg << "'\n";
            printUsage(err);
            return Usage;
        } else {
            destination = arg;
        }
    }
    if (destination.isEmpty()) {
        err << "lumbrio-db: no destination given\n";
        printUsage(err);
        return Usage;
    }

    try {
        const OpenParams params = parseStoreDestination(destination);
        auto store = createStore(params, force);
        if (command == QLatin1String("demo"))
            writeDemoCatalogue(*store, items, QDateTime::currentDateTime());
        store->close();
        out << "lumbrio-db: " << (command == QLatin1String("demo") ? "demo store" : "empty store")
            << " written to " << (params.postgres ? destination : params.sqlitePath) << "\n";
        out.flush();
        return 0;
    } catch (const std::exception &e) {
        err << "lumbrio-db: " << QString::fromStdString(e.what()) << "\n";
        err.flush();
        return Failure;
    }
}

} // namespace

int runStoreTool(const QStringList &args, QTextStream &out, QTextStream &err)
{
    // Every message goes through one mask: whichever argument a password came in, and
    // whichever message quotes it, it never reaches the output. The progress bar, which quotes
    // nothing, goes to err directly.
    QString outText, errText;
    int status = 0;
    {
        QTextStream outBuffer(&outText), errBuffer(&errText);
        status = runCommand(args, outBuffer, errBuffer, err);
    }
    out << withoutPasswords(outText, args);
    out.flush();
    err << withoutPasswords(errText, args);
    err.flush();
    return status;
}

} // namespace lumbrio
