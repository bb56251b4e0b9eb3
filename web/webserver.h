#pragma once

#include "net/bodybudget.h"
#include "net/httphead.h"
#include "net/httplistener.h"
#include "pipeline/requestresult.h"
#include "protocol/pricereply.h"
#include "protocol/protocol.h"
#include "protocol/scannedcode.h"
#include "web/diskworker.h"
#include "web/itempictures.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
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
/// comes back through answer(). The pictures are the disk thread's to read, check and list:
/// a request for one, or a price whose page names one, is answered when that thread has
/// looked, in a later turn (turn()). Everything else runs on the thread that created it.
class WebServer
{
public:
    using ConnectionId = HttpListener::ConnectionId;
    using Clock = std::chrono::steady_clock;

    /// How long a picture waits for room among the bodies in flight before it is answered 503.
    static constexpr std::chrono::seconds EsperaMemoria{2};
    /// Room of the budget that pictures leave to pages, so that a crowd asking for pictures
    /// does not turn the kiosks' prices away: this much, and an eighth of a smaller bound.
    static constexpr std::size_t RoomForPages = 8 * 1024 * 1024;

    /// kiosco: what the pages show (the items' pictures served as /imagen/CODE, the idle
    /// screen's as /anuncio/N); disk: the thread that reads them; budget: where the bodies in
    /// flight and the pictures kept count (both must outlive the server); regional and
    /// etiquetas: how codes read as numbers and as labels; clock: when the idle screen's folder
    /// was last listed (it is listed again after 10 s) and how long a picture waited for room.
    WebServer(KioscoWeb kiosco, DiskWorker &disk, BodyBudget &budget,
              RegionalSettings regional = RegionalSettings{}, LabelRules etiquetas = LabelRules{},
              std::function<Clock::time_point()> clock = Clock::now);
    ~WebServer();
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

    /// What the disk thread looked at is answered, and pictures that waited for room are read
    /// when there is room now, or answered 503 once they waited EsperaMemoria. Run by the
    /// loop's turn, after the disk's work was delivered.
    void turn();
    /// When turn() is due although nothing else happens: a picture's wait for room ends.
    std::optional<Clock::time_point> nextDeadline() const;

    /// The pictures kept.
    const PictureCache &pictureCache() const { return m_cache; }

private:
    class PictureJob;
    class ListJob;

    /// A picture asked for: served to the connection, or only looked for, for a price page.
    struct PictureAsk
    {
        ConnectionId id = 0;
        bool probe = false;   ///< only whether there is one (a price page names it)
        bool anuncio = false; ///< of the idle screen's folder, else the items'
        std::string key;      ///< in the cache: an item's code, or "/" and a file's name
        std::vector<std::string> names;
        std::string ifNoneMatch;
        std::size_t room = kMaxPictureBytes; ///< what reading it may take
        bool looked = false; ///< looked for without room already (the client's tag, the size)
        std::optional<Clock::time_point> waiting; ///< since when it waits for room
    };
    /// A request that waits for the idle screen's folder to be listed.
    struct ListingWait
    {
        ConnectionId id = 0;
        bool idle = false; ///< the idle screen, else /anuncio/N
        std::string numero;
        std::string ifNoneMatch;
    };

    void request(ConnectionId id, const HttpRequest &request);
    /// Asks the disk thread about the picture, with room set aside to read it unless a copy
    /// is kept; waits for room when there is none.
    void askPicture(PictureAsk ask);
    void looked(PictureAsk ask, PictureLook look, std::optional<BodyBudget::Hold> room);
    /// A picture as served: 304 when the client holds it already (ETag).
    HttpResponse picture(const ItemPicture &picture, std::string_view ifNoneMatch);
    /// The idle screen, or GET /anuncio/N (picture N, from 0, in name order), once the folder
    /// was listed within 10 s.
    void serveListed(const ListingWait &wait);
    void listing(ListingWait wait);
    void listed(std::vector<std::string> names, Clock::time_point at);
    HttpResponse kioscoEspera();
    void finishPrice(ConnectionId id, bool withPicture);
    std::size_t roomForPages() const { return std::min(RoomForPages, m_budget.bound() / 8); }

    struct Pregunta
    {
        bool kiosco = false;
        std::string codigo;
        /// Answered, and waiting for the disk to say whether the item has a picture.
        std::optional<PrecioWeb> precio;
    };

    HttpListener m_http;
    KioscoWeb m_kiosco;
    RegionalSettings m_regional;
    LabelRules m_etiquetas;
    DiskWorker &m_disk;
    BodyBudget &m_budget;
    PictureCache m_cache;
    std::function<Clock::time_point()> m_clock;
    /// The jobs given to the disk hold it weakly: their answers are dropped once this is gone.
    std::shared_ptr<WebServer *> m_alive;
    std::deque<PictureAsk> m_waitingRoom; ///< pictures waiting for room, the oldest first
    /// Pictures given up on at most in one turn; more: the next turn at once.
    static constexpr std::size_t ExpiredPerTurn = 64;
    bool m_moreToExpire = false;
    std::vector<std::string> m_nombresAnuncios;
    std::optional<Clock::time_point> m_anunciosLeidos;
    bool m_listando = false; ///< a listing of the folder is at the disk
    std::vector<ListingWait> m_esperanListado;
    std::unordered_map<ConnectionId, Pregunta> m_preguntas;
    int m_latido = 60;
};

/// GET /kiosco/latido: an empty page that loads itself again every seconds, inside the idle
/// screen, so that an idle browser kiosk asks for something without a script and without
/// reloading the screen under the scanner.
HttpResponse kioscoLatido(int seconds);

} // namespace lumbrio
