#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace lumbrio {

/// A failure of the store database: opening it, a statement it refused, a value it holds that
/// makes no sense. The text says what was being done and what the database answered.
class DataServerError : public std::runtime_error
{
public:
    explicit DataServerError(const std::string &message)
        : std::runtime_error(message), m_reason(message)
    {
    }
    /// message says what failed; reason is the database's own words alone, and statement the
    /// statement it refused, kept apart for whoever wants to show it (debug mode).
    DataServerError(const std::string &message, std::string reason, std::string statement)
        : std::runtime_error(message), m_reason(std::move(reason)),
          m_statement(std::move(statement))
    {
    }
    const std::string &reason() const { return m_reason; }
    const std::string &statement() const { return m_statement; }

private:
    std::string m_reason;
    std::string m_statement;
};

/// The database went away under an open handle: the server restarted or dropped the session,
/// the store file was replaced or removed. IData_Srv_Drel::Reabre() is the remedy.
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
