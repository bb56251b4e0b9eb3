#pragma once

#include <QStringList>
#include <QTextStream>

namespace lumbrio {

/// lumbrio-db import and export; args start with the command. Messages go to out and err, the
/// progress bar to terminal (when it is one). Returns the exit status: 0 done, 1 the files hold
/// problems or the store could not be read or written, 2 a usage error.
int runCatalogueTool(const QStringList &args, QTextStream &out, QTextStream &err,
                     QTextStream &terminal);

/// The usage lines of import and export.
const char *catalogueUsage();

} // namespace lumbrio
