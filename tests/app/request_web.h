#pragma once

// The web port asked over loopback sockets: raw HTTP requests, whole responses read back, and
// the fields of a terminal reply to hold the price API's fields against.

#include "request_harness.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QStringList>

namespace lumbrio::testing {

/// One HTTP response as read from the wire.
struct Respuesta
{
    int status = 0;
    QByteArray head; ///< status line and header fields
    QByteArray body;
    /// The value of the header field with that name (any case), or nothing.
    QByteArray field(const QByteArray &name) const;
};

/// A client of the web port: a terminal's loopback socket that writes raw bytes, read as whole
/// HTTP responses.
class Cliente
{
public:
    explicit Cliente(quint16 port, const QHostAddress &from = QHostAddress::LocalHost)
        : m_socket(port, from)
    {
    }

    bool connected() const { return m_socket.connected(); }
    /// Writes the bytes in one write and hands them to the system at once.
    void send(const QByteArray &bytes) { m_socket.send(bytes); }
    /// The next whole response (Content-Length bytes of body, none for a HEAD); status 0 when
    /// none came.
    Respuesta next(bool headOnly = false);
    /// GET target on HTTP/1.1 with "Host: localhost" and the extra header lines.
    Respuesta get(const QByteArray &target, const QByteArray &extra = {});
    bool waitClosed(int ms = WaitMs) { return m_socket.waitClosed(ms); }
    /// The bytes received and not yet taken as a response.
    QByteArray received() const { return m_socket.received().mid(m_taken); }

private:
    bool take(Respuesta &r, bool headOnly);

    Terminal m_socket;
    qsizetype m_taken = 0; ///< the bytes of the responses already taken
};

QJsonObject jsonOf(const Respuesta &r);
/// The "campos" array of a price API answer.
QStringList camposOf(const QJsonObject &o);

/// A terminal reply's 13 fields, decoded from the terminals' code page (Windows-1252 here).
QStringList fieldsOf(const QByteArray &reply);

/// A store written by another program holds a bar, ETX, a tab and DEL in an item's description
/// and a bar in an alternate code of it: the price API's campos are the terminal reply's
/// fields, a blank for each such byte, and the kiosk page shows the blanks too.
void expectStoreTextBlankedOnTheWebPort(test::Backend backend);

} // namespace lumbrio::testing
