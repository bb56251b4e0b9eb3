#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace lumbrio {

// Texts on the wire are 8-bit byte strings: std::string holds the bytes unchanged.

/// Delimiter bytes of requests and replies.
inline constexpr char STX = '\x02'; ///< first byte of every request and reply
inline constexpr char ETX = '\x03'; ///< follows the bar after the last field of a reply
inline constexpr char EOT = '\x04'; ///< last byte of every reply
inline constexpr char Bar = '|';    ///< ends the terminal identifier; follows every reply field
inline constexpr char Blank = ' ';  ///< the content of a field that has nothing to show

/// The 13 fields of one reply record; field i of the record is index i - 1.
using TCampos = std::array<std::string, 13>;

/// Where each field of a reply record sits in TCampos. Every writer and reader of the record
/// names its fields through these.
namespace reply_field {
inline constexpr std::size_t kCode = 0;        ///< field 1: the code as it was scanned
inline constexpr std::size_t kDescription = 1; ///< field 2
inline constexpr std::size_t kTiers = 5;       ///< quantity tiers of a record
/// Fields 3 to 7: the quantity of tier 0 to 4.
constexpr std::size_t quantity(std::size_t tier)
{
    return 2 + tier;
}
/// Fields 8 to 12: the price of tier 0 to 4.
constexpr std::size_t price(std::size_t tier)
{
    return 7 + tier;
}
inline constexpr std::size_t kOffer = 12; ///< field 13: the offer line
} // namespace reply_field

/// Most bytes a code can hold; further bytes of the code area are dropped.
inline constexpr std::size_t kMaxCodeLength = 20;

inline constexpr std::string_view kNoEncontrado = "ARTICULO NO ENCONTRADO";

/// Recognises a request (STX, a terminal identifier, a bar, the code area) and takes out the
/// code: the first 20 bytes of the code area in 0x20..0x7F; every other byte is dropped.
/// nullopt when the bytes are not a request (empty, first byte not STX, no bar); such data gets
/// no reply. The code may be empty.
std::optional<std::string> extractCode(std::string_view request);

/// The code area of a request (what follows its first bar); nullopt when the bytes are not a
/// request, as for extractCode().
std::optional<std::string_view> requestCodeArea(std::string_view request);

/// The code in a code area (what follows the first bar of a request): its first 20 bytes in
/// 0x20..0x7F, every other byte dropped. extractCode() takes the code so; a code that comes
/// some other way (the web port) is taken so too.
std::string codeFromArea(std::string_view area);

/// A field as the record carries it: a bar or a control byte (0x00 to 0x1F, 0x7F) becomes a
/// blank. Bytes from 0x80 on are kept, so a UTF-8 text stays UTF-8.
std::string CampoSeguro(std::string_view field);

/// Whether a field has nothing to show: empty, or the one blank the record carries instead.
bool isBlankField(std::string_view field);

/// Sets every field to " " and then field 2 to mensaje.
void PonMensaje(TCampos &campos, std::string_view mensaje);

/// The 13 fields in order, each followed by a bar; a bar or a control byte (0x00 to 0x1F, 0x7F)
/// inside a field is written as a blank, so that no field can break the record.
std::string ArmaRespuesta(const TCampos &campos);

/// STX, body, ETX, EOT.
std::string EnmarcaRespuesta(std::string_view body);

} // namespace lumbrio
