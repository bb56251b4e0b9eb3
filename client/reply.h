#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "client/codepage.h"
#include "protocol/protocol.h"

namespace lumbrio {

/// A terminal's request: STX, the terminal identifier, a bar, the code, ETX.
std::string terminalRequest(std::string_view terminalId, std::string_view code);

/// Outcome of looking for one reply at the front of received bytes.
struct ReplyScan
{
    enum class Status
    {
        Incomplete,
        Invalid,
        Complete
    };
    Status status = Status::Incomplete;
    std::size_t consumed = 0; ///< bytes of the reply (Complete) or of the garbage (Invalid)
};

/// A reply ends with a bar, ETX and EOT and begins with STX; bytes before a first STX are invalid.
ReplyScan scanReply(std::string_view received);

/// Splits a complete reply into its 13 fields. Fields are not escaped, so a bar inside the
/// code or the description yields extra pieces: quantities, prices and the offer line never hold
/// one, so the last 11 pieces are fields 3 to 13. Field 1 is the code as the server takes it
/// from the code area that was sent (codeFromArea: its first 20 bytes in 0x20..0x7F), which
/// tells it from field 2; a front that does not begin with that code and a bar is split at its
/// first bar. Returns nothing when the reply does not begin with STX or has fewer than 13
/// fields.
std::optional<TCampos> splitReply(std::string_view reply, std::string_view sentCode);

/// The fields in a readable layout: code, description, the quantity/price table of the tiers
/// present and the offer line, converted from the code page for a UTF-8 console.
std::string formatReply(const TCampos &fields, CodePage page);

} // namespace lumbrio
