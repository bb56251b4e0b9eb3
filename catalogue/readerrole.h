#pragma once

#include <QStringList>
#include <QTextStream>

namespace lumbrio {

/// lumbrio-db grant-reader DEST ROLE [--password-file FILE]: creates, or updates, a login role of
/// the PostgreSQL store DEST that may connect and read the four store tables, and nothing else
/// (no other table, no writing; its sessions are read-only). The password is the first line of
/// FILE; without one the role has none (a client certificate or the server's trust applies).
/// Returns the exit status: 0 done, 1 the store refused, 2 a usage error.
int runGrantReader(const QStringList &args, QTextStream &out, QTextStream &err);

} // namespace lumbrio
