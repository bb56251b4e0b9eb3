#pragma once

#include "net/httphead.h"
#include "net/httplistener.h"
#include "pipeline/requestresult.h"
#include "protocol/pricereply.h"
#include "protocol/protocol.h"
#include "protocol/scannedcode.h"
#include "web/itempictures.h"

#include <functional>
#include <string>
#include <unordered_map>

namespace lumbrio {

/// One price request of the web port and how it ended: the code as asked, and the 13 fields
/// of the terminal reply (the description in UTF-8).
struct PrecioWeb
{
    std::string codigo;
    RequestResult result = RequestResult::Dropped;
    TCampos campos;
    CustomerTexts cliente; ///< what a customer reads besides, when the item was found
    std::string imagen;    ///< the path of the item's picture; empty when it has none
};

/// "GET /api/precio": 200 with the item, 404 with "ARTICULO NO ENCONTRADO", 503 with
/// Retry-After when the request got no reply; a JSON object either way.
HttpResponse apiPrecio(const PrecioWeb &precio);
/// The kiosk's page for a price request, in a customer's words: the first tier as the price,
/// further tiers as "6 por $66.12 ($11.02 c/u)", the regular price struck through beside an
/// offer's and the offer's last day, moneda before every amount. It goes back to the idle screen
/// after pantalla s.
HttpResponse kioscoPrecio(const PrecioWeb &precio, int pantalla, const std::string &moneda = "$");
/// The kiosk's idle screen: a field with the focus, for the scanner's code and Enter.
HttpResponse kioscoEspera();

/// The code a web request asks for, or why it is not asked for at all.
struct CodigoWeb
{
    enum class Estado
    {
        Bueno,
        Falta, ///< absent, or nothing a terminal's code could hold
        Largo, ///< more bytes than a code holds
    };
    Estado estado = Estado::Falta;
    ScannedCode codigo; ///< with Bueno: the code, made as from a terminal's code area
};
CodigoWeb revisaCodigo(const std::optional<std::string> &codigo, const RegionalSettings &regional,
                       const LabelRules &etiquetas = LabelRules{});

/// The web port: the price API and the kiosk's pages over the HTTP listener. A price request
/// goes through ask() to the request pipeline, which serves it as a terminal's; its reply
/// comes back through answer(). Everything runs on the thread that created it.
class WebServer
{
public:
    using ConnectionId = HttpListener::ConnectionId;

    /// pantalla: seconds before a kiosk page returns to the idle screen; regional and
    /// etiquetas: how codes read as numbers and as labels; moneda: the sign before amounts;
    /// imagenes: the folder of the items' pictures (empty: none), served as /imagen/CODE.
    WebServer(int pantalla, RegionalSettings regional, LabelRules etiquetas = LabelRules{},
              std::string moneda = "$", std::filesystem::path imagenes = {});
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    HttpListener &listener() { return m_http; }

    /// A connection asks the price of a code.
    std::function<void(ConnectionId, ScannedCode codigo)> ask;
    /// A connection is gone (whatever it asked is forgotten).
    std::function<void(ConnectionId)> closed;
    /// The peer asked for something, whatever it was: the kiosk at that address is seen.
    std::function<void(const QHostAddress &peer)> seen;

    /// Seconds between two loads of the idle screen's heartbeat, /kiosco/latido (60).
    void setLatido(int seconds) { m_latido = seconds; }

    /// The reply to the connection's price request.
    void answer(ConnectionId id, RequestResult result, const TCampos &campos,
                const CustomerTexts &cliente = CustomerTexts{});

private:
    void request(ConnectionId id, const HttpRequest &request);
    /// GET /imagen/CODE: the item's picture, 304 when the client holds it already (ETag).
    HttpResponse imagen(std::string_view code, std::string_view ifNoneMatch);

    struct Pregunta
    {
        bool kiosco = false;
        std::string codigo;
    };

    HttpListener m_http;
    int m_pantalla;
    RegionalSettings m_regional;
    LabelRules m_etiquetas;
    std::string m_moneda;
    ItemPictures m_pictures;
    std::unordered_map<ConnectionId, Pregunta> m_preguntas;
    int m_latido = 60;
};

/// GET /kiosco/latido: an empty page that loads itself again every seconds, inside the idle
/// screen, so that an idle browser kiosk asks for something without a script and without
/// reloading the screen under the scanner.
HttpResponse kioscoLatido(int seconds);

} // namespace lumbrio
