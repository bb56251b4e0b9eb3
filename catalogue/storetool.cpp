#include "catalogue/storetool.h"

#include <exception>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QIODevice>

#include "catalogue/cataloguetool.h"
#include "catalogue/democatalogue.h"
#include "catalogue/readerrole.h"
#include "dataserver/store.h"

namespace lumbrio {

namespace {

constexpr int Usage = 2;
constexpr int Failure = 1;
constexpr int MaxGeneratedItems = 10'000'000;

// What a command writes to its two streams, kept in the order the streams were flushed.
class Transcript
{
public:
    struct Piece
    {
        bool toErr;
        QByteArray text;
    };

    // One of the two streams; what it is given joins the last piece when that is its own.
    class Channel final : public QIODevice
    {
    public:
        Channel(Transcript &owner, bool toErr) : m_owner(owner), m_toErr(toErr)
        {
            open(QIODevice::WriteOnly);
        }

    protected:
        qint64 readData(char *, qint64) override { return -1; }
        qint64 writeData(const char *data, qint64 size) override
        {
            std::vector<Piece> &pieces = m_owner.pieces;
            if (pieces.empty() || pieces.back().toErr != m_toErr)
                pieces.push_back({m_toErr, {}});
            pieces.back().text.append(data, size);
            return size;
        }

    private:
        Transcript &m_owner;
        bool m_toErr;
    };

    std::vector<Piece> pieces;
    Channel out{*this, false};
    Channel err{*this, true};
};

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
    // nothing, goes to err directly. The messages reach both streams in the order they were
    // written (problems before the summary), also where the two end up in one file.
    Transcript transcript;
    int status = 0;
    {
        QTextStream outBuffer(&transcript.out), errBuffer(&transcript.err);
        status = runCommand(args, outBuffer, errBuffer, err);
    }
    for (const Transcript::Piece &piece : transcript.pieces) {
        QTextStream &to = piece.toErr ? err : out;
        to << withoutPasswords(QString::fromUtf8(piece.text), args);
        to.flush();
    }
    return status;
}

} // namespace lumbrio
