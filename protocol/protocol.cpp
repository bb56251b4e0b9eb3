#include "protocol/protocol.h"

#include <algorithm>

namespace lumbrio {
namespace {

/// A byte that would shift the fields a terminal reads.
bool breaksRecord(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || c == Bar;
}

} // namespace

std::optional<std::string_view> requestCodeArea(std::string_view request)
{
    if (request.empty() || request.front() != STX)
        return std::nullopt;
    const std::size_t bar = request.find(Bar, 1);
    if (bar == std::string_view::npos)
        return std::nullopt;
    return request.substr(bar + 1);
}

std::optional<std::string> extractCode(std::string_view request)
{
    const std::optional<std::string_view> area = requestCodeArea(request);
    if (!area)
        return std::nullopt;
    return codeFromArea(*area);
}

std::string codeFromArea(std::string_view area)
{
    // Control and 8-bit bytes are dropped wherever they stand (a terminal may end the code
    // with ETX or a line end); later bars are ordinary bytes of the code.
    std::string code;
    for (const char c : area) {
        if (code.size() == kMaxCodeLength)
            break;
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte <= 0x7F)
            code += c;
    }
    return code;
}

bool isBlankField(std::string_view field)
{
    return field.empty() || field == " ";
}

void PonMensaje(TCampos &campos, std::string_view mensaje)
{
    campos.fill(std::string(1, Blank));
    campos[reply_field::kDescription] = mensaje;
}

std::string ArmaRespuesta(const TCampos &campos)
{
    std::size_t size = campos.size();
    for (const std::string &field : campos)
        size += field.size();
    std::string body;
    body.reserve(size);
    // What the store holds is data, not syntax: a bar or a control byte inside a field would
    // shift the fields the terminal reads, so each becomes a blank.
    for (const std::string &field : campos) {
        for (const char c : field)
            body += breaksRecord(c) ? Blank : c;
        body += Bar;
    }
    return body;
}

std::string CampoSeguro(std::string_view field)
{
    std::string safe(field);
    std::replace_if(safe.begin(), safe.end(), breaksRecord, Blank);
    return safe;
}

std::string EnmarcaRespuesta(std::string_view body)
{
    std::string reply;
    reply.reserve(body.size() + 3);
    reply += STX;
    reply += body;
    reply += ETX;
    reply += EOT;
    return reply;
}

} // namespace lumbrio
