#include "web/webserver.h"

#include <QString>

#include "protocol/plaintext.h"

#include <algorithm>
#include <cstdio>

namespace lumbrio {
namespace {

/// Text from outside as valid UTF-8: a byte that is no part of a UTF-8 character becomes
/// U+FFFD.
QString fromOutside(const std::string &text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

/// Whether text is UTF-8 that QString::fromUtf8 keeps byte for byte: well formed (no overlong
/// form, no surrogate, nothing past U+10FFFF), with no byte-order mark and no noncharacter,
/// which are left to Qt.
bool plainUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = b >= 0xC2 && b <= 0xDF   ? 2
                                   : b >= 0xE0 && b <= 0xEF ? 3
                                   : b >= 0xF0 && b <= 0xF4 ? 4
                                                            : 0;
        if (length == 0 || i + length > text.size())
            return false;
        char32_t code = b & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (c & 0x3F);
        }
        const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ||
            code == 0xFEFF || (code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE)
            return false;
        i += length;
    }
    return true;
}

} // namespace

std::string jsonString(std::string_view text)
{
    // Text from outside as valid UTF-8: a byte that is no part of a UTF-8 character becomes
    // U+FFFD (through Qt only when the text needs it: most texts are plain already).
    QByteArray repaired;
    if (!plainUtf8(text)) {
        repaired = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUtf8();
        text = std::string_view(repaired.constData(), static_cast<std::size_t>(repaired.size()));
    }
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || c == '<' || c == '>' || c == '&' || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + '"';
}

namespace {

struct Nivel
{
    std::size_t tier;
    std::string cantidad;
    std::string precio;
};

/// The tiers present: quantity and price of fields 3 to 12, as lumbrio-check lists them.
std::vector<Nivel> niveles(const TCampos &campos)
{
    std::vector<Nivel> out;
    for (std::size_t t = 0; t < reply_field::kTiers; ++t) {
        const std::string &cantidad = campos[reply_field::quantity(t)];
        const std::string &precio = campos[reply_field::price(t)];
        if (!isBlankField(cantidad) || !isBlankField(precio))
            out.push_back({t, cantidad, precio});
    }
    return out;
}

HttpResponse jsonResponse(int status, std::string body)
{
    return {status,
            "application/json; charset=utf-8",
            std::move(body),
            {{"Cache-Control", "no-store"}}};
}

HttpResponse jsonError(int status, const std::string &message)
{
    return jsonResponse(status, "{\"error\": " + jsonString(message) + "}\n");
}

QString html(const std::string &text)
{
    return fromOutside(text).toHtmlEscaped();
}

// Fitted to screens from 480x272 to 1920x1080, upright ones too: sizes follow the smaller of
// the screen's width and height, nothing scrolls, and the price is the largest text.
// Where the items' pictures are served: /imagen/CODE; the idle screen's: /anuncio/N.
constexpr std::string_view ImagenPrefijo = "/imagen/";
constexpr std::string_view AnuncioPrefijo = "/anuncio/";
// How long a listing of the idle screen's folder stands before it is read again.
constexpr std::chrono::seconds VigenciaAnuncios{10};

const char *const Estilo =
    "html,body{margin:0;height:100%;background:#fff;color:#111;font-family:sans-serif}"
    "body{box-sizing:border-box;height:100vh;overflow:hidden;padding:3vh 4vw;display:flex;"
    "flex-direction:column}"
    "h1{font-size:min(4.5vw,6.5vh);line-height:1.15;margin:0 0 1vh}"
    ".precio{font-size:min(10vw,15vh);font-weight:bold;line-height:1.1;margin:0}"
    ".regular{font-size:min(5vw,7vh);font-weight:normal;color:#555;margin-left:.5em}"
    ".unidad{font-size:min(3.8vw,5.5vh);color:#333;margin:.5vh 0 0}"
    ".niveles{list-style:none;padding:0;margin:1vh 0 0;font-size:min(3.8vw,5.5vh)}"
    ".niveles li{white-space:nowrap}.niveles s{color:#555;margin-left:.5em}"
    ".oferta{font-size:min(3.5vw,5vh);font-weight:bold;color:#b00000;margin:1.5vh 0 0}"
    ".etiqueta{font-size:min(3.5vw,5vh);margin:1.5vh 0 0}"
    ".fila{display:flex;gap:3vw;min-height:0}.datos{flex:1 1 auto;min-width:0}"
    ".foto{flex:0 1 auto;max-width:40vw;max-height:50vh;object-fit:contain}"
    ".aviso{font-size:min(6vw,9vh);font-weight:bold;color:#b00000;margin:auto 0 1vh}"
    ".consejo{font-size:min(3.8vw,5.5vh);margin:0 0 auto}"
    ".codigo{font-size:min(3vw,4.5vh);color:#555;margin:0 0 1vh}"
    ".pide{font-size:min(6vw,9vh);font-weight:bold;margin:auto 0 2vh;text-align:center}"
    ".anuncios{position:relative;flex:1 1 auto;min-height:0;margin:0 0 1vh}"
    ".anuncios img{position:absolute;top:0;left:0;width:100%;height:100%;object-fit:contain}"
    ".anuncios+.pide{font-size:min(4vw,6vh);margin:0 0 1vh}"
    "form{margin-top:auto}"
    "input{box-sizing:border-box;width:100%;font-size:min(3.5vw,5vh);padding:.2em}";

/// A page of the kiosk: back to the idle screen after pantalla seconds (none for the idle
/// screen itself), and a field with the focus for the next code. estilo: the page's own rules.
HttpResponse kioscoPagina(int status, const QString &cuerpo, int pantalla,
                          const QString &estilo = {})
{
    QString page = QStringLiteral("<!DOCTYPE html>\n<html lang=\"es\">\n<head>\n"
                                  "<meta charset=\"utf-8\">\n"
                                  "<meta name=\"viewport\" content=\"width=device-width\">\n");
    if (pantalla > 0)
        page += QStringLiteral("<meta http-equiv=\"refresh\" content=\"%1;url=/kiosco\">\n")
                    .arg(pantalla);
    page += QStringLiteral("<title>Consulta de precio</title>\n<style>") +
            QString::fromLatin1(Estilo) + estilo + QStringLiteral("</style>\n</head>\n<body>\n") +
            cuerpo +
            QStringLiteral("<form action=\"/kiosco\" method=\"get\" autocomplete=\"off\">"
                           "<input name=\"codigo\" maxlength=\"512\" autofocus "
                           "aria-label=\"Código\"></form>\n</body>\n</html>\n");
    HttpResponse response{status, "text/html; charset=utf-8", page.toUtf8().toStdString(), {}};
    response.headers = {{"Cache-Control", "no-store"},
                        {"Content-Security-Policy",
                         "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'; "
                         "frame-src 'self'; form-action 'self'"}};
    return response;
}

} // namespace

CodigoWeb revisaCodigo(const std::optional<std::string> &codigo, const RegionalSettings &regional,
                       const LabelRules &etiquetas)
{
    CodigoWeb revisado;
    if (!codigo)
        return revisado;
    // Longer than a plain code only as a GS1 form: a Digital Link or a 2D code's elements.
    if (codigo->size() > kMaxCodeLength && (codigo->size() > kMaxLongCode || !readGs1(*codigo))) {
        revisado.estado = CodigoWeb::Estado::Largo;
        return revisado;
    }
    revisado.codigo = scanCode(*codigo, regional, etiquetas);
    if (!revisado.codigo.text.empty())
        revisado.estado = CodigoWeb::Estado::Bueno;
    return revisado;
}

HttpResponse apiPrecio(const PrecioWeb &precio)
{
    if (precio.result == RequestResult::Dropped) {
        HttpResponse response = jsonError(503, "el almacén no respondió; vuelva a intentarlo");
        response.headers.emplace_back("Retry-After", "1");
        return response;
    }
    const bool encontrado = precio.result == RequestResult::Found;
    const TCampos &c = precio.campos;
    std::string body = "{\"codigo\": " + jsonString(precio.codigo) +
                       ", \"encontrado\": " + (encontrado ? "true" : "false") +
                       ", \"descripcion\": " + jsonString(c[reply_field::kDescription]) +
                       ", \"niveles\": [";
    const CustomerTexts &cliente = precio.cliente;
    bool first = true;
    // The tiers a customer is shown; every price level stays in campos.
    for (const Nivel &nivel : niveles(c)) {
        if (!cliente.shownTier[nivel.tier])
            continue;
        body += std::string(first ? "" : ", ") + "{\"cantidad\": " + jsonString(nivel.cantidad) +
                ", \"precio\": " + jsonString(nivel.precio);
        if (const std::string &regular = cliente.regularPrice[nivel.tier]; !regular.empty())
            body += ", \"precio_regular\": " + jsonString(regular);
        if (const std::string &each = cliente.unitPrice[nivel.tier]; !each.empty())
            body += ", \"cada_uno\": " + jsonString(each);
        body += "}";
        first = false;
    }
    body +=
        "], \"oferta\": " +
        jsonString(isBlankField(c[reply_field::kOffer]) ? std::string() : c[reply_field::kOffer]);
    if (!cliente.offerUntil.empty())
        body += ", \"oferta_hasta\": " + jsonString(cliente.offerUntil);
    if (!cliente.contentPrice.empty())
        body += ", \"precio_unidad\": {\"precio\": " + jsonString(cliente.contentPrice) +
                ", \"unidad\": " + jsonString(cliente.contentUnit) + "}";
    if (encontrado)
        body += ", \"imagen\": " +
                (precio.imagen.empty() ? std::string("null") : jsonString(precio.imagen));
    const TextoEtiqueta &etiqueta = cliente.label;
    if (!etiqueta.peso.empty() || !etiqueta.importe.empty()) {
        body += ", \"etiqueta\": {";
        if (!etiqueta.peso.empty())
            body += "\"peso\": " + jsonString(etiqueta.peso);
        if (!etiqueta.importe.empty())
            body += std::string(etiqueta.peso.empty() ? "" : ", ") +
                    "\"importe\": " + jsonString(etiqueta.importe);
        if (!etiqueta.importeRegular.empty())
            body += ", \"importe_regular\": " + jsonString(etiqueta.importeRegular);
        body += "}";
    }
    if (const PackTexts &paquete = cliente.pack; !paquete.quantity.empty()) {
        body += ", \"paquete\": {\"cantidad\": " + jsonString(paquete.quantity);
        if (!paquete.price.empty())
            body += ", \"precio\": " + jsonString(paquete.price);
        if (!paquete.regularPrice.empty())
            body += ", \"precio_regular\": " + jsonString(paquete.regularPrice);
        if (!paquete.unitPrice.empty())
            body += ", \"precio_unidad\": " + jsonString(paquete.unitPrice);
        body += "}";
    }
    body += ", \"campos\": [";
    for (std::size_t i = 0; i < c.size(); ++i)
        body += (i == 0 ? "" : ", ") + jsonString(c[i]);
    body += "]}\n";
    return jsonResponse(encontrado ? 200 : 404, std::move(body));
}

namespace {

// The code as the page shows it at the top: a GS1 form asked (a Digital Link, an element string)
// as its GTIN, which is what is printed under the barcode; any other as shown, the reply's field
// 1 for an item.
std::string codigoMostrado(const std::string &asked, const std::string &shown)
{
    const std::optional<LabelReading> gs1 = readGs1(asked);
    if (!gs1)
        return shown;
    // A GTIN-14 that begins with zeros is the shorter GTIN it holds: 8, 12 or 13 digits.
    std::string digits = std::to_string(gs1->key);
    const std::size_t length = digits.size() <= 8    ? 8
                               : digits.size() <= 12 ? 12
                               : digits.size() <= 13 ? 13
                                                     : 14;
    return std::string(length - std::min(length, digits.size()), '0') + digits;
}

// A unit as a customer reads it: "L" for litres, which a small "l" would pass for a one.
QString unidadMostrada(const std::string &unidad)
{
    return unidad == "l" ? QStringLiteral("L") : html(unidad);
}

} // namespace

HttpResponse kioscoPrecio(const PrecioWeb &precio, const KioscoWeb &kiosco)
{
    const TCampos &c = precio.campos;
    const int pantalla = kiosco.pantalla;
    switch (precio.result) {
    case RequestResult::Dropped: {
        HttpResponse response = kioscoPagina(
            503,
            QStringLiteral("<p class=\"aviso\">Por ahora no podemos consultar el precio. "
                           "Intente de nuevo.</p>\n"),
            pantalla);
        response.headers.emplace_back("Retry-After", "1");
        return response;
    }
    case RequestResult::NotFound:
        // The terminals' reply keeps its text; a customer reads it with its accent, and what to do.
        return kioscoPagina(200,
                            QStringLiteral("<p class=\"codigo\">%1</p>\n<p class=\"aviso\">"
                                           "ARTÍCULO NO ENCONTRADO</p>\n<p class=\"consejo\">"
                                           "Pida ayuda al personal de la tienda.</p>\n")
                                .arg(html(codigoMostrado(precio.codigo, precio.codigo))),
                            pantalla);
    case RequestResult::Found:
        break;
    }
    const CustomerTexts &cliente = precio.cliente;
    // The sign where the store writes it; a no-break space keeps "18,71 €" on one line.
    const auto importe = [&](const std::string &amount) {
        return kiosco.monedaDespues ? html(amount + "\u00A0" + kiosco.moneda)
                                    : html(kiosco.moneda + amount);
    };
    const auto tachado = [&](const std::string &regular, const char *clase) {
        return regular.empty() ? QString()
                               : QStringLiteral(" <s class=\"%1\">%2</s>")
                                     .arg(QLatin1String(clase), importe(regular));
    };
    const auto titular = [&](const std::string &amount, const std::string &regular) {
        return QStringLiteral("<p class=\"precio\">%1%2</p>\n")
            .arg(importe(amount), tachado(regular, "regular"));
    };
    const auto linea = [](const QString &texto) {
        return QStringLiteral("<p class=\"unidad\">%1</p>\n").arg(texto);
    };
    const QString porUnidad =
        cliente.contentPrice.empty()
            ? QString()
            : linea(QStringLiteral("%1 / %2").arg(importe(cliente.contentPrice),
                                                  unidadMostrada(cliente.contentUnit)));

    // A price of zero is never shown: it says only that the store has not set one.
    const QString sinPrecio =
        QStringLiteral("<p class=\"aviso\">PRECIO NO DISPONIBLE</p>\n"
                       "<p class=\"consejo\">Pida el precio al personal de la tienda.</p>\n");

    QString cuerpo = QStringLiteral("<p class=\"codigo\">%1</p>\n<h1>%2</h1>\n"
                                    "<div class=\"fila\">\n<div class=\"datos\">\n")
                         .arg(html(codigoMostrado(precio.codigo, c[reply_field::kCode])),
                              html(c[reply_field::kDescription]));
    const TextoEtiqueta &etiqueta = cliente.label;
    const std::vector<Nivel> presentes = niveles(c);
    const auto primero = std::find_if(presentes.begin(), presentes.end(), [&](const Nivel &n) {
        return n.tier == 0 && cliente.shownTier[0];
    });
    if (!etiqueta.importe.empty()) {
        // A label: what this package costs, then its weight at the price per kilogram.
        cuerpo += titular(etiqueta.importe, etiqueta.importeRegular);
        if (!etiqueta.peso.empty() && primero != presentes.end())
            cuerpo += linea(QStringLiteral("Peso %1 kg · %2 / kg")
                                .arg(html(etiqueta.peso), importe(primero->precio)));
    } else if (!cliente.pack.quantity.empty()) {
        // A pack's own code: the pack's price, then what one of its units comes to.
        const PackTexts &paquete = cliente.pack;
        cuerpo += paquete.price.empty() ? sinPrecio : titular(paquete.price, paquete.regularPrice);
        cuerpo +=
            linea(QStringLiteral("Paquete de %1%2")
                      .arg(html(paquete.quantity),
                           paquete.unitPrice.empty()
                               ? QString()
                               : QStringLiteral(" · %1 c/u").arg(importe(paquete.unitPrice))));
        cuerpo += porUnidad;
    } else if (primero != presentes.end()) {
        // The first tier is the price; its quantity (0 for an item with breaks) is no
        // customer's business. Further tiers are what they are: so many for so much.
        cuerpo += titular(primero->precio, cliente.regularPrice[0]) + porUnidad;
        QString resto;
        for (const Nivel &nivel : presentes) {
            if (nivel.tier == 0 || !cliente.shownTier[nivel.tier])
                continue;
            const std::string &unidad = cliente.unitPrice[nivel.tier];
            resto += QStringLiteral("<li>%1 por %2%3%4</li>\n")
                         .arg(html(nivel.cantidad), importe(nivel.precio),
                              unidad.empty() ? QString()
                                             : QStringLiteral(" (%1 c/u)").arg(importe(unidad)),
                              tachado(cliente.regularPrice[nivel.tier], "nivel-regular"));
        }
        if (!resto.isEmpty())
            cuerpo +=
                QStringLiteral("<ul class=\"niveles\">\n") + resto + QStringLiteral("</ul>\n");
    } else {
        cuerpo += sinPrecio;
    }
    if (!cliente.offerUntil.empty())
        cuerpo += QStringLiteral("<p class=\"oferta\">Oferta hasta el %1</p>\n")
                      .arg(html(cliente.offerUntil));
    cuerpo += QStringLiteral("</div>\n");
    // The picture only when there is one: never a broken-image sign.
    if (!precio.imagen.empty())
        cuerpo +=
            QStringLiteral("<img class=\"foto\" src=\"%1\" alt=\"\">\n").arg(html(precio.imagen));
    cuerpo += QStringLiteral("</div>\n");
    return kioscoPagina(200, cuerpo, pantalla);
}

HttpResponse kioscoEspera(const std::vector<std::string> &anuncios, int segundos)
{
    // The hidden frame reloads itself: a browser kiosk asks for something while idle, and so
    // counts as seen.
    const QString pide = QStringLiteral("<p class=\"pide\">Acerque el código al lector</p>\n"
                                        "<iframe src=\"/kiosco/latido\" hidden></iframe>\n");
    if (anuncios.empty())
        return kioscoPagina(200, pide, 0);
    // Every picture in the same place, each shown for its turn of the cycle: a CSS animation,
    // so the code field keeps the focus and a scan is taken whenever it comes.
    QString cuerpo = QStringLiteral("<div class=\"anuncios\">");
    for (const std::string &anuncio : anuncios)
        cuerpo += QStringLiteral("<img src=\"%1\" alt=\"\">").arg(html(anuncio));
    cuerpo += QStringLiteral("</div>\n") + pide;
    const std::size_t n = anuncios.size();
    if (n == 1)
        return kioscoPagina(200, cuerpo, 0);
    const long long ciclo = static_cast<long long>(n) * segundos;
    // Visible for the first n-th of the cycle; picture k starts its cycle k turns late (a
    // negative delay, so that every picture is in its cycle from the first moment).
    QString estilo =
        QStringLiteral(".anuncios img{opacity:0;animation:anuncio %1s step-end infinite}"
                       "@keyframes anuncio{0%{opacity:1}%2%{opacity:0}100%{opacity:0}}")
            .arg(ciclo)
            .arg(100.0 / static_cast<double>(n), 0, 'f', 4);
    for (std::size_t k = 0; k < n; ++k)
        estilo += QStringLiteral(".anuncios img:nth-child(%1){animation-delay:%2s}")
                      .arg(k + 1)
                      .arg(static_cast<long long>(k) * segundos - ciclo);
    return kioscoPagina(200, cuerpo, 0, estilo);
}

HttpResponse kioscoLatido(int seconds)
{
    return {200,
            "text/html; charset=utf-8",
            QStringLiteral("<!DOCTYPE html>\n<html lang=\"es\">\n<head>\n<meta charset=\"utf-8\">\n"
                           "<meta http-equiv=\"refresh\" content=\"%1\">\n<title>latido</title>\n"
                           "</head>\n<body></body>\n</html>\n")
                .arg(seconds)
                .toStdString(),
            {{"Cache-Control", "no-store"},
             {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'self'"}}};
}

/// A picture looked for by the disk thread: the names and what the loop knows go there as
/// plain values; what it found comes back. The room set aside stays with the job, untouched on
/// the disk's side.
class WebServer::PictureJob final : public DiskWorker::Job
{
public:
    PictureJob(std::weak_ptr<WebServer *> owner, PictureAsk ask, std::filesystem::path folder,
               std::optional<std::pair<std::string, FileIdentity>> known,
               std::optional<BodyBudget::Hold> room)
        : m_owner(std::move(owner)), m_ask(std::move(ask)), m_folder(std::move(folder)),
          m_known(std::move(known)), m_roomBytes(room ? room->reserved() : 0),
          m_room(std::move(room))
    {
    }
    void run() override
    {
        m_look = lookPicture(m_folder, m_ask.names, m_known, m_roomBytes, kMaxPictureBytes,
                             m_ask.ifNoneMatch);
    }
    void done() override
    {
        if (const std::shared_ptr<WebServer *> owner = m_owner.lock())
            (*owner)->looked(std::move(m_ask), std::move(m_look), std::move(m_room));
    }

private:
    std::weak_ptr<WebServer *> m_owner;
    PictureAsk m_ask;
    std::filesystem::path m_folder;
    std::optional<std::pair<std::string, FileIdentity>> m_known;
    std::size_t m_roomBytes;
    std::optional<BodyBudget::Hold> m_room; ///< the loop's: never touched in run()
    PictureLook m_look;
};

/// The idle screen's folder listed by the disk thread.
class WebServer::ListJob final : public DiskWorker::Job
{
public:
    ListJob(std::weak_ptr<WebServer *> owner, std::filesystem::path folder, Clock::time_point at)
        : m_owner(std::move(owner)), m_folder(std::move(folder)), m_at(at)
    {
    }
    void run() override { m_names = listPictures(m_folder); }
    void done() override
    {
        if (const std::shared_ptr<WebServer *> owner = m_owner.lock())
            (*owner)->listed(std::move(m_names), m_at);
    }

private:
    std::weak_ptr<WebServer *> m_owner;
    std::filesystem::path m_folder;
    Clock::time_point m_at;
    std::vector<std::string> m_names;
};

WebServer::WebServer(KioscoWeb kiosco, DiskWorker &disk, BodyBudget &budget,
                     RegionalSettings regional, LabelRules etiquetas,
                     std::function<Clock::time_point()> clock)
    : m_kiosco(std::move(kiosco)), m_regional(std::move(regional)),
      m_etiquetas(std::move(etiquetas)), m_disk(disk), m_budget(budget), m_clock(std::move(clock)),
      m_alive(std::make_shared<WebServer *>(this))
{
    m_http.setBudget(&m_budget);
    // Pictures kept give way to whatever needs the room now.
    m_budget.shed = [this] { return m_cache.shed(); };
    m_http.onRequest = [this](ConnectionId id, const HttpRequest &r) { request(id, r); };
    m_http.onClosed = [this](ConnectionId id) {
        m_preguntas.erase(id);
        std::erase_if(m_waitingRoom, [id](const PictureAsk &ask) { return ask.id == id; });
        std::erase_if(m_esperanListado, [id](const ListingWait &wait) { return wait.id == id; });
        if (closed)
            closed(id);
    };
}

WebServer::~WebServer()
{
    m_budget.shed = nullptr;
}

void WebServer::askPicture(PictureAsk ask)
{
    const std::filesystem::path &folder = ask.anuncio ? m_kiosco.anuncios : m_kiosco.imagenes;
    // A copy kept is checked against the file, and read again only when the file changed: no
    // room needed for that.
    if (const PictureCache::Entry *kept = m_cache.find(ask.key, false)) {
        std::pair<std::string, FileIdentity> known{kept->name, kept->identity};
        m_disk.submit(std::make_unique<PictureJob>(m_alive, std::move(ask), folder,
                                                   std::move(known), std::nullopt));
        return;
    }
    // Whether there is one, or whether the client holds it already, takes no room: a browser
    // that checks its copy costs no memory.
    if (ask.probe || (!ask.ifNoneMatch.empty() && !ask.looked)) {
        ask.looked = true;
        m_disk.submit(std::make_unique<PictureJob>(m_alive, std::move(ask), folder, std::nullopt,
                                                   std::nullopt));
        return;
    }
    // Whoever waits for room goes first.
    std::optional<BodyBudget::Hold> room;
    if (m_waitingRoom.empty() || ask.waiting)
        room = m_budget.reserve(ask.room, roomForPages());
    if (!room) {
        if (!ask.waiting)
            ask.waiting = m_clock();
        m_waitingRoom.push_back(std::move(ask));
        return;
    }
    m_disk.submit(std::make_unique<PictureJob>(m_alive, std::move(ask), folder, std::nullopt,
                                               std::move(room)));
}

void WebServer::looked(PictureAsk ask, PictureLook look, std::optional<BodyBudget::Hold> room)
{
    if (ask.probe) {
        finishPrice(ask.id, look.outcome != PictureLook::Outcome::None);
        return;
    }
    switch (look.outcome) {
    case PictureLook::Outcome::None:
        m_cache.forget(ask.key);
        m_http.respond(ask.id, {404, "text/plain; charset=utf-8", "No existe.\n", {}});
        return;
    case PictureLook::Outcome::Unchanged:
        if (const PictureCache::Entry *kept = m_cache.find(ask.key);
            kept && kept->name == look.name && kept->identity == look.identity) {
            m_http.respond(ask.id, picture(kept->picture, ask.ifNoneMatch));
            return;
        }
        // Given up for room meanwhile: read again.
        ask.room = static_cast<std::size_t>(look.identity.size);
        askPicture(std::move(ask));
        return;
    case PictureLook::Outcome::Tagged:
        m_http.respond(ask.id, picture(look.picture, ask.ifNoneMatch));
        return;
    case PictureLook::Outcome::Found:
        // Changed, or larger than the room set aside: read it with the room it needs.
        m_cache.forget(ask.key);
        room.reset();
        ask.room = static_cast<std::size_t>(look.identity.size);
        askPicture(std::move(ask));
        return;
    case PictureLook::Outcome::Read:
        break;
    }
    BodyBudget::Hold held =
        m_budget.fill(room ? std::move(*room) : BodyBudget::Hold{}, look.picture.bytes);
    const ItemPicture served = look.picture;
    m_cache.put(ask.key, PictureCache::Entry{look.name, look.identity, std::move(look.picture)},
                std::move(held));
    m_http.respond(ask.id, picture(served, ask.ifNoneMatch));
}

void WebServer::turn()
{
    // The oldest first, each as soon as there is room for it.
    while (!m_waitingRoom.empty()) {
        std::optional<BodyBudget::Hold> room =
            m_budget.reserve(m_waitingRoom.front().room, roomForPages());
        if (!room)
            break;
        PictureAsk ask = std::move(m_waitingRoom.front());
        m_waitingRoom.pop_front();
        const std::filesystem::path &folder = ask.anuncio ? m_kiosco.anuncios : m_kiosco.imagenes;
        m_disk.submit(std::make_unique<PictureJob>(m_alive, std::move(ask), folder, std::nullopt,
                                                   std::move(room)));
    }
    const Clock::time_point now = m_clock();
    // A turn answers a part of them: a thousand answers at once would hold the terminals up.
    std::size_t answered = 0;
    m_moreToExpire = false;
    std::erase_if(m_waitingRoom, [&](const PictureAsk &ask) {
        if (now - *ask.waiting < EsperaMemoria)
            return false;
        if (answered == ExpiredPerTurn) {
            m_moreToExpire = true;
            return false;
        }
        ++answered;
        m_budget.countRefusal();
        m_http.respond(ask.id, {503,
                                "text/plain; charset=utf-8",
                                "Ocupado; vuelva a intentarlo.\n",
                                {{"Retry-After", "1"}, {"Cache-Control", "no-store"}}});
        return true;
    });
}

std::optional<WebServer::Clock::time_point> WebServer::nextDeadline() const
{
    if (m_moreToExpire)
        return m_clock();
    std::optional<Clock::time_point> first;
    for (const PictureAsk &ask : m_waitingRoom)
        if (!first || *ask.waiting + EsperaMemoria < *first)
            first = *ask.waiting + EsperaMemoria;
    return first;
}

HttpResponse WebServer::kioscoEspera()
{
    // By their place in the listing: no name from a request ever reaches the disk.
    std::vector<std::string> rutas;
    for (std::size_t k = 0; k < m_nombresAnuncios.size(); ++k)
        rutas.push_back(std::string(AnuncioPrefijo) + std::to_string(k));
    return lumbrio::kioscoEspera(rutas, m_kiosco.anuncioSegundos);
}

void WebServer::serveListed(const ListingWait &wait)
{
    if (wait.idle) {
        m_http.respond(wait.id, kioscoEspera());
        return;
    }
    const std::optional<std::int32_t> k = readWholeNumber(wait.numero, WholeForms::Decimal);
    if (!k || *k < 0 || static_cast<std::size_t>(*k) >= m_nombresAnuncios.size() ||
        wait.numero != std::to_string(*k)) {
        m_http.respond(wait.id, {404, "text/plain; charset=utf-8", "No existe.\n", {}});
        return;
    }
    const std::string &nombre = m_nombresAnuncios[static_cast<std::size_t>(*k)];
    PictureAsk ask;
    ask.id = wait.id;
    ask.anuncio = true;
    // Under a key no item code can be, so that an item and a file share no entry.
    ask.key = "/" + nombre;
    ask.names = {nombre};
    ask.ifNoneMatch = wait.ifNoneMatch;
    askPicture(std::move(ask));
}

void WebServer::listed(std::vector<std::string> names, Clock::time_point at)
{
    m_listando = false;
    m_nombresAnuncios = std::move(names);
    m_anunciosLeidos = at;
    for (const ListingWait &wait : std::exchange(m_esperanListado, {}))
        serveListed(wait);
}

HttpResponse WebServer::picture(const ItemPicture &picture, std::string_view ifNoneMatch)
{
    std::vector<std::pair<std::string, std::string>> headers = {{"ETag", picture.etag},
                                                                {"Cache-Control", "max-age=3600"}};
    if (ifNoneMatch == picture.etag)
        return {304, picture.type, {}, std::move(headers)};
    // The cache's bytes themselves, never a copy: the picture is written straight from them.
    return {200, picture.type, {}, std::move(headers), picture.bytes};
}

void WebServer::request(ConnectionId id, const HttpRequest &request)
{
    if (seen)
        seen(m_http.server().peerAddress(id));
    if (request.path == "/kiosco/latido") {
        m_http.respond(id, kioscoLatido(m_latido));
        return;
    }
    const bool api = request.path == "/api/precio";
    const bool kiosco = request.path == "/kiosco";
    if (request.path.starts_with(ImagenPrefijo)) {
        const std::string code = request.path.substr(ImagenPrefijo.size());
        std::optional<std::vector<std::string>> names = pictureNames(code);
        if (!names || m_kiosco.imagenes.empty()) {
            m_http.respond(id, {404, "text/plain; charset=utf-8", "No existe.\n", {}});
            return;
        }
        PictureAsk picture;
        picture.id = id;
        picture.key = code;
        picture.names = std::move(*names);
        picture.ifNoneMatch = request.ifNoneMatch;
        askPicture(std::move(picture));
        return;
    }
    if (request.path.starts_with(AnuncioPrefijo)) {
        listing(ListingWait{id, false, request.path.substr(AnuncioPrefijo.size()),
                            request.ifNoneMatch});
        return;
    }
    if (!api && !kiosco) {
        if (request.path == "/")
            m_http.respond(
                id, {303, "text/plain; charset=utf-8", "/kiosco\n", {{"Location", "/kiosco"}}});
        else
            m_http.respond(id, {404, "text/plain; charset=utf-8", "No existe.\n", {}});
        return;
    }
    const std::optional<std::string> codigo = queryValue(request.query, "codigo");
    CodigoWeb revisado = revisaCodigo(codigo, m_regional, m_etiquetas);
    switch (revisado.estado) {
    case CodigoWeb::Estado::Falta:
        if (api)
            m_http.respond(id, jsonError(400, "falta el código"));
        else
            listing(ListingWait{id, true, {}, {}});
        return;
    case CodigoWeb::Estado::Largo:
        m_http.respond(id, api ? jsonError(400, "el código tiene más de 20 caracteres")
                               : kioscoPagina(400,
                                              QStringLiteral("<p class=\"aviso\">CÓDIGO NO "
                                                             "VÁLIDO</p>\n"),
                                              m_kiosco.pantalla));
        return;
    case CodigoWeb::Estado::Bueno:
        break;
    }
    m_preguntas[id] = Pregunta{kiosco, *codigo, std::nullopt};
    if (ask)
        ask(id, std::move(revisado.codigo));
}

void WebServer::answer(ConnectionId id, RequestResult result, const TCampos &campos,
                       const CustomerTexts &cliente)
{
    const auto it = m_preguntas.find(id);
    if (it == m_preguntas.end())
        return;
    it->second.precio = PrecioWeb{std::move(it->second.codigo), result, campos, cliente, {}};
    // Whether the item has a picture is the disk's to say: the page waits for it, off the loop.
    std::optional<std::vector<std::string>> names = pictureNames(cliente.itemCode);
    if (result != RequestResult::Found || !names || m_kiosco.imagenes.empty()) {
        finishPrice(id, false);
        return;
    }
    PictureAsk probe;
    probe.id = id;
    probe.probe = true;
    probe.key = cliente.itemCode;
    probe.names = std::move(*names);
    askPicture(std::move(probe));
}

void WebServer::finishPrice(ConnectionId id, bool withPicture)
{
    const auto it = m_preguntas.find(id);
    if (it == m_preguntas.end() || !it->second.precio)
        return;
    PrecioWeb precio = std::move(*it->second.precio);
    if (withPicture)
        precio.imagen = std::string(ImagenPrefijo) + precio.cliente.itemCode;
    const bool kiosco = it->second.kiosco;
    m_preguntas.erase(it);
    m_http.respond(id, kiosco ? kioscoPrecio(precio, m_kiosco) : apiPrecio(precio));
}

// The idle screen and its pictures need the folder listed within 10 s: at once when it is, else
// once the disk thread has listed it again.
void WebServer::listing(ListingWait wait)
{
    const Clock::time_point now = m_clock();
    if (m_kiosco.anuncios.empty() ||
        (m_anunciosLeidos && now < *m_anunciosLeidos + VigenciaAnuncios)) {
        serveListed(wait);
        return;
    }
    m_esperanListado.push_back(std::move(wait));
    if (!m_listando) {
        m_listando = true;
        m_disk.submit(std::make_unique<ListJob>(m_alive, m_kiosco.anuncios, now));
    }
}

} // namespace lumbrio
