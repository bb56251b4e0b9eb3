#include "protocol/pricereply.h"

#include "pricing/arith.h"
#include "pricing/tiers.h"
#include "protocol/textforms.h"

namespace lumbrio {

void PreciaArticulo(TCampos &campos, std::string_view codigo, std::string descripcion,
                    const TArticulo &articulo, const AjustesPrecio &ajustes)
{
    PonMensaje(campos, " ");
    TRupturas rupturas{};
    const std::uint8_t n = CalculaRupturas(FilaPrecios(articulo), rupturas, articulo.Mult);
    // Tiers past n keep " ".
    for (std::uint8_t t = 0; t < n; ++t) {
        campos[reply_field::quantity(t)] = formatQuantity(rupturas[t].Cantidad, ajustes.regional);
        double precio = rupturas[t].Precio;
        if (articulo.Tiene_Ofer == 1)
            precio = AplicaOferta(precio, articulo.Pct_ofer);
        if (ajustes.PreciosNetos) {
            campos[reply_field::price(t)] = formatPrice(precio, ajustes.regional);
        } else {
            const double r = AplicaImpuestos(articulo.Ban_imps, ajustes.TasasImpuesto, precio,
                                             articulo.Imps_Act);
            campos[reply_field::price(t)] = formatPrice(
                RedondeaMoneda(ImporteFijo(r), ajustes.MonedaMinima, ajustes.PuntoRedondeo),
                ajustes.regional);
        }
    }
    campos[reply_field::kCode] = codigo;
    campos[reply_field::kDescription] = std::move(descripcion);
    campos[reply_field::kOffer] = articulo.Tiene_Ofer == 1
                                      ? offerLine(articulo.Pct_ofer, articulo.Fec_ini_ofer,
                                                  articulo.Fec_fin_ofer, ajustes.regional)
                                      : std::string(1, Blank);
}

} // namespace lumbrio
