#pragma once

#include <QStringList>
#include <QTextStream>

namespace lumbrio {

/// lumbrio-db grant-reader DEST ROLE [--password-file FILE] [--connections N] [--update]:
/// creates a login role of the PostgreSQL store DEST that may connect and read the store's
/// tables (the four every store has, and Contenidos where it exists) and holds no other right of its own: NOINHERIT, at most N sessions at once (default
/// 4), no other table, no right to write. An existing role is made such a reader only with
/// --update, and never when it is a superuser, has REPLICATION or BYPASSRLS, belongs to another
/// role or owns objects. The password is the first line of FILE and reaches the server only as
/// a SCRAM verifier made here; without one the role has none (a client certificate or the
/// server's trust applies). What PUBLIC gives every role (temporary tables in the store's
/// database, sessions on other databases) is no GRANT of the role: the REVOKE statements that
/// take it away are printed for an administrator. Returns the exit status: 0 done, 1 the store
/// refused, 2 a usage error.
int runGrantReader(const QStringList &args, QTextStream &out, QTextStream &err);

} // namespace lumbrio
