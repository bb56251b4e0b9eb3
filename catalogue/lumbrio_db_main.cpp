// lumbrio-db: creates a store database, empty or with the demo catalogue, and brings a
// store's catalogue in from CSV files and out to them.
#include <cstdio>

#include <QCoreApplication>
#include <QTextStream>

#include "catalogue/storetool.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    return lumbrio::runStoreTool(QCoreApplication::arguments().mid(1), out, err);
}
