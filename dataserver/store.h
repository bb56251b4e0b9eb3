#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "dataserver/dbhandle.h"

namespace lumbrio {

/// The store schema, one file for both backends.
const char *storeSchemaSql();
/// Its statements for one backend, comments dropped.
QStringList storeSchemaStatements(bool postgres);

/// Where a store is written: a SQLite file path, or a PostgreSQL connection URI
/// (postgresql://user:password@host:port/database?key=value, the query keys passed to libpq).
/// Throws DataServerError with the reason for a destination that cannot be one.
OpenParams parseStoreDestination(const QString &destination);

/// A text as lumbrio-db shows it: the password of every URI in it (and of a password query
/// key) masked as ***, and so is the password of every URI among arguments wherever the text
/// holds it, so that no output holds a password.
QString withoutPasswords(const QString &text, const QStringList &arguments = {});

/// Creates an empty store at the destination and returns a writable handle on it. An existing
/// store (for SQLite any existing file) is an error unless force is set, in which case it is
/// replaced. Throws DataServerError.
std::unique_ptr<DbHandle> createStore(const OpenParams &destination, bool force);

/// One row of Mnlus; null prices and breaks are QVariant().
struct StoreItem
{
    qint64 Codigo = 0;
    QString Descrip;
    QVariant Precio[5];
    QVariant Rup_P[5];
    int Imps_Act = 0;
    int Ban_imps = 0;
    int Tiene_Ofer = 0;
    QVariant Fec_ini_ofer; // 'YYYY-MM-DD HH:MM:SS' local time, or null
    QVariant Fec_fin_ofer;
    double Pct_ofer = 0;
};

void insertItem(DbHandle &store, const StoreItem &item);
/// The items' contents (Contenidos): a table stores made before it may lack. Whether the store
/// has it; and, inside the caller's transaction, the table added when it has not.
bool keepsContents(DbHandle &store);
void addContentsTable(DbHandle &store);
void insertContent(DbHandle &store, qint64 codigo, double cantidad, const QString &unidad);
void insertTax(DbHandle &store, int num, const QVariant &pct);
void insertAlternate(DbHandle &store, const QString &clave, qint64 codigo, double mult);
void insertSetting(DbHandle &store, int tipo, const QVariant &valor);

/// Gives item number index (0 to count - 1) of a bulk write.
using ItemSource = std::function<StoreItem(std::size_t index)>;

/// Adds count items to Mnlus in bulk, inside the caller's transaction, taking each from item
/// as it is written (a generated catalogue is never held whole). Throws.
void writeItems(DbHandle &store, std::size_t count, const ItemSource &item);

/// A local date and time in the store's text form.
QString storeTimestampText(const QDateTime &local);

} // namespace lumbrio
