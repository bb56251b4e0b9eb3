#pragma once

// Serving terminals end to end: a TFMain in this process, in debug mode, on a store the test
// fills, and terminals on real loopback sockets. Everything runs on the test's thread; waits
// run the event loop until a condition holds.

#include "app/UMain.h"
#include "dataserver/store.h"
#include "tests/support/storefixture.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QStringList>
#include <QTcpSocket>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace lumbrio::testing {

class Terminal;

/// A guard against hanging, not a speed goal.
inline constexpr int WaitMs = 20000;

/// Runs one of the commands of scripts/pg-test.sh that stop, start or restart the database,
/// named by its environment variable (LUMBRIO_PG_STOP, ...), while the event loop keeps serving
/// the test's sockets. Fails the test when it is missing or does not succeed.
void runDatabaseCommand(const char *variable);

/// Runs the event loop until done() holds or WaitMs pass; true when it holds. Objects whose
/// deletion was deferred are deleted on the way, as a running event loop would.
template <typename Predicate>
bool waitUntil(Predicate done, int ms = WaitMs)
{
    const QDeadlineTimer deadline(ms);
    QTimer heartbeat; // wakes the loop so that the deadline is seen even when nothing happens
    heartbeat.start(20);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

/// A reply record with the given 13 fields: STX, each field and a bar, ETX, EOT.
QByteArray replyOf(const QByteArrayList &fields);

/// An item reply: the code, the description, the tiers' quantities and prices (1 to 5 each;
/// the rest " ") and the offer line.
QByteArray itemReply(const QByteArray &code, const QByteArray &descrip,
                     const QByteArrayList &quantities, const QByteArrayList &prices,
                     const QByteArray &offer = " ");

/// The 50 bytes of every not-found reply, written out byte by byte.
QByteArray notFoundReply();

/// Five tiers of one unit each: the quantities of an item without breaks.
QByteArrayList oneUnitEach();
/// Item 750 of the test catalogue, five tiers without taxes.
QByteArray jabonReply();
/// Item 751 of the test catalogue, three tiers from the breaks 5, 11 and 23.
QByteArray aceiteReply();

/// A writer changes item 750's first price to 19.90 inside an open transaction: the terminal is
/// answered at once from the committed catalogue, and from the new price at its next request
/// once the writer commits.
void expectReadersNeverWaitForAWriter(DbHandle &writer, Terminal &terminal);

/// Item 765, ten at the first price with tax 1 (16 % in the test catalogue), then the tax rate
/// and setting 13 change under the running server: each next request is priced with what the
/// store holds then (50 %, net prices, taxed again).
void expectStoreDataChangesServed(DbHandle &writer, Terminal &terminal);
/// Item 765's reply with the given first price.
QByteArray pruebaIvaReply(const QByteArray &first);

/// "R" followed by the data, as the debug log shows a read.
QString readLine(const QByteArray &data);
/// "SE ENVIÓ:" followed directly by the reply, as the debug log shows a reply sent.
QString sentLine(const QByteArray &reply);

/// The test catalogue: items, alternate codes and the tax rates 16 %, 8 % and 5 %. Prices are
/// net when net is set (setting 13 with bit 1 set), otherwise taxed and rounded.
void fillCatalogue(DbHandle &store, bool net);

/// How the server is started: the lines of [SRV_DREL], [TCP], [GENERAL] and [ESTADO] besides the
/// store and the port, the regional settings and the present time the data server sees (offers
/// are judged against it).
struct ServerOptions
{
    QStringList srvDrel;
    QStringList tcp;
    QStringList general;
    QStringList estado;    ///< lines of [ESTADO], the status page
    QStringList web;       ///< lines of [WEB], the web port
    QStringList etiquetas; ///< lines of [ETIQUETAS], the layouts of the store's scales
    QStringList kioscos;   ///< lines of [KIOSCOS], the store's kiosks by name
    /// How long a minute of the kiosks' watch lasts.
    std::chrono::milliseconds minutoKioscos = std::chrono::minutes(1);
    /// The bound of the HTTP ports' bodies in memory.
    std::size_t memoriaCuerpos = BodyBudget::DefaultBound;
    /// PostgreSQL: IP and PUERTO_BD instead of the test server's host and port.
    QString ip = {};
    QString puertoBd = {};
    RegionalSettings regional;
    QDateTime now = QDateTime(QDate(2020, 6, 15), QTime(12, 0));
};

/// A store on one backend and the TFMain serving it, with every debug line recorded.
class ServedStore
{
public:
    explicit ServedStore(test::Backend backend = test::Backend::Sqlite);
    ~ServedStore();

    /// Creates the empty store (false, with a failure recorded, when it cannot).
    bool create() { return m_store.create(); }
    /// The writable handle for filling the store.
    DbHandle &writer() { return *m_store.writer; }
    /// Closes the writable handle (a store file can then be moved whole).
    void closeWriter() { m_store.writer.reset(); }
    /// The SQLite store file the server reads.
    QString storeFile() const { return m_store.storeFile(); }
    QString dir() const { return m_store.dir(); }
    /// Replaces the store file as another tool does, with a new store that fill writes; the
    /// writable handle is closed first.
    bool replaceStoreFile(const std::function<void(DbHandle &)> &fill)
    {
        return m_store.replaceStoreFile(fill);
    }

    /// Writes Conf.ini and starts the server on a free port; throws StartFailure as TFMain does.
    void start(const ServerOptions &options = {});
    /// Stops the server: every terminal connection is closed.
    void stop() { m_form.reset(); }

    TFMain &form() { return *m_form; }
    quint16 port() const { return m_port; }
    /// Every debug line so far, in order.
    const QStringList &lines() const { return m_lines; }
    /// Every line of the operational log so far, in order.
    const QStringList &logLines() const { return m_logLines; }
    /// Waits until the debug log holds line, counting from the line with index from.
    bool waitForLine(const QString &line, qsizetype from = 0);

    /// Moves the server's clock (its requests' waits, its loop's timer, its store's retries and
    /// the care of its database connection, its terminals' silence) on by this much at once. A
    /// store thread sees it at its next request.
    void advanceClock(std::chrono::milliseconds by) { m_clockAhead += by.count(); }

private:
    test::StoreFixture m_store;
    /// How far the server's clock is ahead of steady_clock, in milliseconds.
    std::atomic<long long> m_clockAhead{0};
    std::unique_ptr<TFMain> m_form;
    quint16 m_port = 0;
    QStringList m_lines;
    QStringList m_logLines;
};

/// A price-checker terminal on a loopback socket that collects every byte the server sends.
class Terminal
{
public:
    /// Connects to the port from the given local address (any loopback address works on Linux;
    /// from an IPv6 address, to ::1); check connected().
    explicit Terminal(quint16 port, const QHostAddress &from = QHostAddress::LocalHost);

    bool connected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    /// Writes the bytes in one write and hands them to the system at once.
    void send(const QByteArray &bytes);
    /// Everything received so far.
    const QByteArray &received() const { return m_received; }
    /// The complete replies received so far (each ending in ETX EOT), in order.
    QByteArrayList replies() const;
    /// Waits until count complete replies have arrived in all.
    bool waitForReplies(qsizetype count);
    /// Sends the bytes and waits for one more reply; returns it, or nothing after WaitMs.
    QByteArray exchange(const QByteArray &bytes);
    /// Waits until the server has closed the connection.
    bool waitClosed(int ms = WaitMs);
    void close() { m_socket.abort(); }
    /// Closes with a reset instead of an orderly end, as a terminal that crashed mid-way.
    void reset();
    /// Ends its sending side only (shutdown(SHUT_WR)): the server sees the end, and the
    /// terminal still reads what it is sent.
    void halfClose();
    /// The terminal's own port, which the server sees as its peer's.
    quint16 localPort() const { return m_socket.localPort(); }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
};

} // namespace lumbrio::testing
