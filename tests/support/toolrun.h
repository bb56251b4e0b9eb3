#pragma once

// lumbrio-db commands run in the test's process, with what they print kept: the catalogue
// tests' subject, and how the app tests make their demo stores.

#include <QString>
#include <QStringList>
#include <QTextStream>

#include "catalogue/storetool.h"

namespace lumbrio::test {

/// What one lumbrio-db command gave: its exit status and what it wrote.
struct ToolRun
{
    int status;
    QString out;
    QString err;
};

inline ToolRun runTool(const QStringList &args)
{
    ToolRun run{};
    QTextStream out(&run.out);
    QTextStream err(&run.err);
    run.status = runStoreTool(args, out, err);
    return run;
}

} // namespace lumbrio::test
