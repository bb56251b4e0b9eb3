#pragma once

#include "net/httphead.h"
#include "net/httplistener.h"
#include "pipeline/requestresult.h"
#include "protocol/pricereply.h"
#include "protocol/protocol.h"
#include "protocol/scannedcode.h"
#include "web/itempictures.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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

/// A JSON string of text from outside: a byte that is no part of a UTF-8 character becomes
/// U+FFFD; besides what JSON requires, "<", ">" and "&" are escaped, so that the text stays inert
/// wherever a page puts it.
std::string jsonString(std::string_view text);

/// "GET /api/precio": 200 with the item, 404 with "ARTICULO NO ENCONTRADO", 503 with
/// Retry-After when the request got no reply; a JSON object either way.
HttpResponse apiPrecio(const PrecioWeb &precio);
/// What the kiosk's pages show besides the price.
struct KioscoWeb
{
    int pantalla = 10;              ///< seconds before a price page returns to the idle screen
    std::string moneda = "$";       ///< the currency sign of amounts
    bool monedaDespues = false;     ///< the sign after the amount ("18,71 €"), not before
    std::filesystem::path imagenes; ///< the items' pictures (CODE.jpg ...); empty: none
    std::filesystem::path anuncios; ///< the idle screen's pictures, in name order; empty: none
    int anuncioSegundos = 8;        ///< seconds each of them is shown
};

/// The kiosk's page for a price request, in a customer's words, headed by what the thing in the
/// customer's hand costs: a label's amount, a pack's price, or the item's first tier; then
/// further tiers as "6 por $66.12 ($11.02 c/u)", the regular price struck through beside an
/// offer's and the offer's last day, the currency sign where the store writes it. It goes back
/// to the idle screen after kiosco.pantalla s.
HttpResponse kioscoPrecio(const PrecioWeb &precio, const KioscoWeb &kiosco);
/// The kiosk's idle screen: a field with the focus, for the scanner's code and Enter; above it
/// the pictures at the paths anuncios, each shown segundos in turn (none: a plain prompt).
HttpResponse kioscoEspera(const std::vector<std::string> &anuncios = {}, int segundos = 8);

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

    /// kiosco: what the pages show (the items' pictures served as /imagen/CODE, the idle
    /// screen's as /anuncio/N); regional and etiquetas: how codes read as numbers and as labels;
    /// clock: when the idle screen's folder was last listed (it is listed again after 10 s).
    explicit WebServer(KioscoWeb kiosco, RegionalSettings regional = RegionalSettings{},
                       LabelRules etiquetas = LabelRules{},
                       std::function<std::chrono::steady_clock::time_point()> clock =
                           std::chrono::steady_clock::now);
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
    /// A picture as served: 304 when the client holds it already (ETag), 404 for none.
    HttpResponse picture(const std::optional<ItemPicture> &picture, std::string_view ifNoneMatch);
    /// GET /anuncio/N: the idle screen's picture N (from 0) in name order.
    HttpResponse anuncio(std::string_view numero, std::string_view ifNoneMatch);
    HttpResponse kioscoEspera();
    /// The idle screen's pictures' names, listed at most every 10 s.
    const std::vector<std::string> &anuncios();

    struct Pregunta
    {
        bool kiosco = false;
        std::string codigo;
    };

    HttpListener m_http;
    KioscoWeb m_kiosco;
    RegionalSettings m_regional;
    LabelRules m_etiquetas;
    ItemPictures m_pictures;
    ItemPictures m_anuncios;
    std::function<std::chrono::steady_clock::time_point()> m_clock;
    std::vector<std::string> m_nombresAnuncios;
    std::optional<std::chrono::steady_clock::time_point> m_anunciosLeidos;
    std::unordered_map<ConnectionId, Pregunta> m_preguntas;
    int m_latido = 60;
};

/// GET /kiosco/latido: an empty page that loads itself again every seconds, inside the idle
/// screen, so that an idle browser kiosk asks for something without a script and without
/// reloading the screen under the scanner.
HttpResponse kioscoLatido(int seconds);

} // namespace lumbrio
