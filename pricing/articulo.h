#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "pricing/row.h"
#include "pricing/tiers.h"

namespace lumbrio {

/// The unit of an item's net content as the store gives it.
enum class UnidadContenido : std::uint8_t
{
    Ninguna, ///< the store gives no content
    Kilogramo,
    Gramo,
    Litro,
    Mililitro,
    Metro,
    Pieza
};

/// The unit a store writes for an item's content ("kg", "g", "l", "ml", "m", "pza"); empty for
/// none.
constexpr std::string_view nombreUnidad(UnidadContenido unidad)
{
    constexpr std::string_view nombres[] = {"", "kg", "g", "l", "ml", "m", "pza"};
    return nombres[static_cast<std::size_t>(unidad)];
}

/// The unit of a store's text, exactly as nombreUnidad writes it; none for any other text.
constexpr UnidadContenido unidadDeNombre(std::string_view nombre)
{
    for (auto u = static_cast<std::uint8_t>(UnidadContenido::Kilogramo);
         u <= static_cast<std::uint8_t>(UnidadContenido::Pieza); ++u)
        if (nombre == nombreUnidad(static_cast<UnidadContenido>(u)))
            return static_cast<UnidadContenido>(u);
    return UnidadContenido::Ninguna;
}

/// Whether a content in its unit is one a pack can have: from 0.001 to 10^6. Anything else (a
/// content of 10^-12 kg, not a number) is a mistake of whoever wrote it and is never priced.
constexpr bool contenidoPosible(double contenido)
{
    return contenido >= 0.001 && contenido <= 1e6; // false for NaN
}

/// What the store answers for a scanned code that names an item, read from one snapshot: the
/// item, the multiplier of the code, its offer (already judged against the present time), its
/// tax data and its price row. Null columns read 0.
struct TArticulo
{
    double Codigo = 0;   ///< the item's own code
    std::string Descrip; ///< UTF-8
    std::uint8_t Ban_imps = 0;
    std::int16_t Imps_Act = 0;
    std::int8_t Tiene_Ofer = 0; ///< 1: an offer whose window holds the present time
    double Fec_ini_ofer = 0;    ///< OLE Automation dates, 0 when the item has none
    double Fec_fin_ofer = 0;
    double Pct_ofer = 0;
    double Mult = 1;                ///< the alternate code's multiplier, else the one asked with
    std::array<double, 5> Precio{}; ///< Precio, Precio2 ... Precio5
    std::array<double, 5> Rup_P{};  ///< Rup_P1 ... Rup_P5
    double Contenido = 0;           ///< the item's net content in Unidad; 0 without one
    UnidadContenido Unidad = UnidadContenido::Ninguna;
};

/// The price row of an item as the tiers read it, by column name.
class FilaPrecios final : public RowView
{
public:
    explicit FilaPrecios(const TArticulo &articulo) : m_articulo(articulo) {}

    double number(std::string_view column) const override
    {
        for (std::size_t i = 0; i < NombresPrecio.size(); ++i) {
            if (column == NombresPrecio[i])
                return m_articulo.Precio[i];
            if (column == NombresRuptura[i])
                return m_articulo.Rup_P[i];
        }
        throw MissingColumn(column);
    }

private:
    const TArticulo &m_articulo;
};

} // namespace lumbrio
