// lumbrio-db: creates a store database, empty or with the demo catalogue, and brings a
// store's catalogue in from CSV files and out to them.
#include <clocale>
#include <cstdio>

#include <QCoreApplication>
#include <QTextStream>

#include "catalogue/storetool.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The tool speaks English: the system's and libpq's messages it quotes (a connection
    // refused, a file not found) come in English too, whatever language the session's locale
    // names, so that no message mixes two. QCoreApplication took the locale from the
    // environment; only the messages' part is set back.
    std::setlocale(LC_MESSAGES, "C");
    QTextStream out(stdout);
    QTextStream err(stderr);
    return lumbrio::runStoreTool(QCoreApplication::arguments().mid(1), out, err);
}
