#include "web/webserver.h"

#include <QString>

#include <cstdio>

namespace lumbrio {
namespace {

/// Text from outside as valid UTF-8: a byte that is no part of a UTF-8 character becomes
/// U+FFFD.
QString fromOutside(const std::string &text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

/// A JSON string. Besides what JSON requires, "<", ">" and "&" are escaped, so that the text
/// stays inert wherever a page puts it.
std::string json(const std::string &text)
{
    const QByteArray utf8 = fromOutside(text).toUtf8();
    std::string out = "\"";
    for (const char c : utf8) {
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
    return jsonResponse(status, "{\"error\": " + json(message) + "}\n");
}

QString html(const std::string &text)
{
    return fromOutside(text).toHtmlEscaped();
}

// Fitted to screens from 480x272 to 1920x1080, upright ones too: sizes follow the smaller of
// the screen's width and height, nothing scrolls, and the price is the largest text.
// Where the items' pictures are served: /imagen/CODE.
constexpr std::string_view ImagenPrefijo = "/imagen/";

const char *const Estilo =
    "html,body{margin:0;height:100%;background:#fff;color:#111;font-family:sans-serif}"
    "body{box-sizing:border-box;height:100vh;overflow:hidden;padding:3vh 4vw;display:flex;"
    "flex-direction:column}"
    "h1{font-size:min(4.5vw,6.5vh);line-height:1.15;margin:0 0 1vh}"
    ".precio{font-size:min(10vw,15vh);font-weight:bold;line-height:1.1;margin:0}"
    ".regular{font-size:min(5vw,7vh);font-weight:normal;color:#555;margin-left:.5em}"
    ".niveles{list-style:none;padding:0;margin:1vh 0 0;font-size:min(3.8vw,5.5vh)}"
    ".niveles s{color:#555;margin-left:.5em}"
    ".oferta{font-size:min(3.5vw,5vh);font-weight:bold;color:#b00000;margin:1.5vh 0 0}"
    ".etiqueta{font-size:min(3.5vw,5vh);margin:1.5vh 0 0}"
    ".fila{display:flex;gap:3vw;min-height:0}.datos{flex:1 1 auto;min-width:0}"
    ".foto{flex:0 1 auto;max-width:40vw;max-height:50vh;object-fit:contain}"
    ".aviso{font-size:min(6vw,9vh);font-weight:bold;color:#b00000;margin:auto 0}"
    ".codigo{font-size:min(3vw,4.5vh);color:#555;margin:0 0 1vh}"
    ".pide{font-size:min(6vw,9vh);font-weight:bold;margin:auto 0 2vh;text-align:center}"
    "form{margin-top:auto}"
    "input{box-sizing:border-box;width:100%;font-size:min(3.5vw,5vh);padding:.2em}";

/// A page of the kiosk: back to the idle screen after pantalla seconds (none for the idle
/// screen itself), and a field with the focus for the next code.
HttpResponse kioscoPagina(int status, const QString &cuerpo, int pantalla)
{
    QString page = QStringLiteral("<!DOCTYPE html>\n<html lang=\"es\">\n<head>\n"
                                  "<meta charset=\"utf-8\">\n"
                                  "<meta name=\"viewport\" content=\"width=device-width\">\n");
    if (pantalla > 0)
        page += QStringLiteral("<meta http-equiv=\"refresh\" content=\"%1;url=/kiosco\">\n")
                    .arg(pantalla);
    page += QStringLiteral("<title>Consulta de precio</title>\n<style>") +
            QString::fromLatin1(Estilo) + QStringLiteral("</style>\n</head>\n<body>\n") + cuerpo +
            QStringLiteral("<form action=\"/kiosco\" method=\"get\" autocomplete=\"off\">"
                           "<input name=\"codigo\" maxlength=\"64\" autofocus "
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
    std::string body = "{\"codigo\": " + json(precio.codigo) +
                       ", \"encontrado\": " + (encontrado ? "true" : "false") +
                       ", \"descripcion\": " + json(c[reply_field::kDescription]) +
                       ", \"niveles\": [";
    const CustomerTexts &cliente = precio.cliente;
    bool first = true;
    for (const Nivel &nivel : niveles(c)) {
        body += std::string(first ? "" : ", ") + "{\"cantidad\": " + json(nivel.cantidad) +
                ", \"precio\": " + json(nivel.precio);
        if (const std::string &regular = cliente.regularPrice[nivel.tier]; !regular.empty())
            body += ", \"precio_regular\": " + json(regular);
        body += "}";
        first = false;
    }
    body += "], \"oferta\": " +
            json(isBlankField(c[reply_field::kOffer]) ? std::string() : c[reply_field::kOffer]);
    if (!cliente.offerUntil.empty())
        body += ", \"oferta_hasta\": " + json(cliente.offerUntil);
    if (encontrado)
        body +=
            ", \"imagen\": " + (precio.imagen.empty() ? std::string("null") : json(precio.imagen));
    const TextoEtiqueta &etiqueta = cliente.label;
    if (!etiqueta.peso.empty() || !etiqueta.importe.empty()) {
        body += ", \"etiqueta\": {";
        if (!etiqueta.peso.empty())
            body += "\"peso\": " + json(etiqueta.peso);
        if (!etiqueta.importe.empty())
            body += std::string(etiqueta.peso.empty() ? "" : ", ") +
                    "\"importe\": " + json(etiqueta.importe);
        body += "}";
    }
    body += ", \"campos\": [";
    for (std::size_t i = 0; i < c.size(); ++i)
        body += (i == 0 ? "" : ", ") + json(c[i]);
    body += "]}\n";
    return jsonResponse(encontrado ? 200 : 404, std::move(body));
}

HttpResponse kioscoPrecio(const PrecioWeb &precio, int pantalla, const std::string &moneda)
{
    const TCampos &c = precio.campos;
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
        return kioscoPagina(
            200,
            QStringLiteral("<p class=\"codigo\">%1</p>\n<p class=\"aviso\">%2</p>\n")
                .arg(html(precio.codigo), html(c[reply_field::kDescription])),
            pantalla);
    case RequestResult::Found:
        break;
    }
    const CustomerTexts &cliente = precio.cliente;
    const auto importe = [&](const std::string &amount) { return html(moneda + amount); };
    QString cuerpo = QStringLiteral("<p class=\"codigo\">%1</p>\n<h1>%2</h1>\n"
                                    "<div class=\"fila\">\n<div class=\"datos\">\n")
                         .arg(html(c[reply_field::kCode]), html(c[reply_field::kDescription]));
    // The first tier is the price; its quantity (0 for an item with breaks) is no customer's
    // business. Further tiers are what they are: so many for so much. A tier that repeats the
    // one before it (items without breaks have five tiers of one unit) says nothing new.
    const std::vector<Nivel> presentes = niveles(c);
    QString resto;
    for (std::size_t i = 0; i < presentes.size(); ++i) {
        const Nivel &nivel = presentes[i];
        const std::string &regular = cliente.regularPrice[nivel.tier];
        const QString tachado =
            regular.empty() ? QString() : QStringLiteral(" <s>%1</s>").arg(importe(regular));
        if (i == 0) {
            cuerpo +=
                QStringLiteral("<p class=\"precio\">%1%2</p>\n")
                    .arg(
                        importe(nivel.precio),
                        regular.empty()
                            ? QString()
                            : QStringLiteral(" <s class=\"regular\">%1</s>").arg(importe(regular)));
            continue;
        }
        const Nivel &anterior = presentes[i - 1];
        if (nivel.cantidad == anterior.cantidad && nivel.precio == anterior.precio)
            continue;
        const std::string &unidad = cliente.unitPrice[nivel.tier];
        resto +=
            QStringLiteral("<li>%1 por %2%3%4</li>\n")
                .arg(html(nivel.cantidad), importe(nivel.precio),
                     unidad.empty() ? QString() : QStringLiteral(" (%1 c/u)").arg(importe(unidad)),
                     tachado);
    }
    if (!resto.isEmpty())
        cuerpo += QStringLiteral("<ul class=\"niveles\">\n") + resto + QStringLiteral("</ul>\n");
    if (!cliente.offerUntil.empty())
        cuerpo += QStringLiteral("<p class=\"oferta\">Oferta hasta el %1</p>\n")
                      .arg(html(cliente.offerUntil));
    // A label: its weight and amount, or the amount printed on it.
    const TextoEtiqueta &etiqueta = cliente.label;
    if (!etiqueta.peso.empty())
        cuerpo += QStringLiteral("<p class=\"etiqueta\">Peso %1 kg · Importe %2</p>\n")
                      .arg(html(etiqueta.peso), importe(etiqueta.importe));
    else if (!etiqueta.importe.empty())
        cuerpo +=
            QStringLiteral("<p class=\"etiqueta\">Importe %1</p>\n").arg(importe(etiqueta.importe));
    cuerpo += QStringLiteral("</div>\n");
    // The picture only when there is one: never a broken-image sign.
    if (!precio.imagen.empty())
        cuerpo +=
            QStringLiteral("<img class=\"foto\" src=\"%1\" alt=\"\">\n").arg(html(precio.imagen));
    cuerpo += QStringLiteral("</div>\n");
    return kioscoPagina(200, cuerpo, pantalla);
}

HttpResponse kioscoEspera()
{
    return kioscoPagina(200,
                        QStringLiteral("<p class=\"pide\">Acerque el código al lector</p>\n"
                                       "<iframe src=\"/kiosco/latido\" hidden></iframe>\n"),
                        0);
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

WebServer::WebServer(int pantalla, RegionalSettings regional, LabelRules etiquetas,
                     std::string moneda, std::filesystem::path imagenes)
    : m_pantalla(pantalla), m_regional(std::move(regional)), m_etiquetas(std::move(etiquetas)),
      m_moneda(std::move(moneda)), m_pictures(std::move(imagenes))
{
    m_http.onRequest = [this](ConnectionId id, const HttpRequest &r) { request(id, r); };
    m_http.onClosed = [this](ConnectionId id) {
        m_preguntas.erase(id);
        if (closed)
            closed(id);
    };
}

HttpResponse WebServer::imagen(std::string_view code, std::string_view ifNoneMatch)
{
    const std::optional<ItemPicture> picture = m_pictures.find(code);
    if (!picture)
        return {404, "text/plain; charset=utf-8", "No existe.\n", {}};
    std::vector<std::pair<std::string, std::string>> headers = {{"ETag", picture->etag},
                                                                {"Cache-Control", "max-age=3600"}};
    if (ifNoneMatch == picture->etag)
        return {304, picture->type, {}, std::move(headers)};
    return {200, picture->type, *picture->bytes, std::move(headers)};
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
        m_http.respond(id, imagen(request.path.substr(ImagenPrefijo.size()), request.ifNoneMatch));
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
        m_http.respond(id, api ? jsonError(400, "falta el código") : kioscoEspera());
        return;
    case CodigoWeb::Estado::Largo:
        m_http.respond(id, api ? jsonError(400, "el código tiene más de 20 caracteres")
                               : kioscoPagina(400,
                                              QStringLiteral("<p class=\"aviso\">CÓDIGO NO "
                                                             "VÁLIDO</p>\n"),
                                              m_pantalla));
        return;
    case CodigoWeb::Estado::Bueno:
        break;
    }
    m_preguntas[id] = Pregunta{kiosco, *codigo};
    if (ask)
        ask(id, std::move(revisado.codigo));
}

void WebServer::answer(ConnectionId id, RequestResult result, const TCampos &campos,
                       const CustomerTexts &cliente)
{
    const auto it = m_preguntas.find(id);
    if (it == m_preguntas.end())
        return;
    PrecioWeb precio{std::move(it->second.codigo), result, campos, cliente, {}};
    if (result == RequestResult::Found && m_pictures.find(cliente.itemCode))
        precio.imagen = std::string(ImagenPrefijo) + cliente.itemCode;
    const bool kiosco = it->second.kiosco;
    m_preguntas.erase(it);
    m_http.respond(id, kiosco ? kioscoPrecio(precio, m_pantalla, m_moneda) : apiPrecio(precio));
}

} // namespace lumbrio
