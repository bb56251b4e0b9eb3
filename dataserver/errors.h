#pragma once

#include <stdexcept>
#include <string>

namespace lumbrio {

/// A failure of the store database: opening it, a statement it refused, a value it holds that
/// makes no sense. The text says what was being done and what the database answered.
class DataServerError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// The database went away under an open handle: the server restarted or dropped the session,
/// the store file was replaced or removed. TDrelConnection::Reopen() is the remedy.
class ConnectionLost : public DataServerError
{
public:
    using DataServerError::DataServerError;
};

/// A writer holds the store's lock longer than a read may wait for it; the read can be tried
/// again later.
class StoreBusy : public DataServerError
{
public:
    using DataServerError::DataServerError;
};

/// A standby cancelled the statement because the changes it replays from the primary conflict
/// with it (SQLSTATE 40001 or 40P01): the same statement in a new transaction usually succeeds.
class RecoveryConflict : public DataServerError
{
public:
    using DataServerError::DataServerError;
};

} // namespace lumbrio
