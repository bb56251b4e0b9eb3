#include "protocol/pricereply.h"

#include <cmath>

#include "pricing/arith.h"
#include "pricing/tiers.h"
#include "protocol/textforms.h"

namespace lumbrio {
namespace {

// An amount rounded to the smallest coin as the tiers are, unless prices are net.
double redondeado(double importe, const AjustesPrecio &ajustes)
{
    return ajustes.PreciosNetos
               ? importe
               : RedondeaMoneda(ImporteFijo(importe), ajustes.MonedaMinima, ajustes.PuntoRedondeo);
}

// A tier's price as the reply shows it: after the offer (unless withOffer is false) and, unless
// prices are net, the taxes and the rounding to the smallest coin.
double precioMostrado(double precio, const TArticulo &articulo, const AjustesPrecio &ajustes,
                      bool withOffer = true)
{
    if (withOffer && articulo.Tiene_Ofer == 1)
        precio = AplicaOferta(precio, articulo.Pct_ofer);
    if (ajustes.PreciosNetos)
        return precio;
    return redondeado(
        AplicaImpuestos(articulo.Ban_imps, ajustes.TasasImpuesto, precio, articulo.Imps_Act),
        ajustes);
}

// A decimal as text with the regional separator and the given number of decimals, rounded half
// away from zero when it has more.
std::string decimalText(Decimal d, int decimals, const RegionalSettings &regional)
{
    long long value = d.value;
    for (int i = d.decimals; i < decimals; ++i)
        value *= 10;
    long long divisor = 1;
    for (int i = decimals; i < d.decimals; ++i)
        divisor *= 10;
    value = (value + divisor / 2) / divisor;
    std::string digits = std::to_string(value);
    if (decimals == 0)
        return digits;
    if (digits.size() <= static_cast<std::size_t>(decimals))
        digits.insert(0, static_cast<std::size_t>(decimals) + 1 - digits.size(), '0');
    digits.insert(digits.size() - static_cast<std::size_t>(decimals), 1, regional.decimalSeparator);
    return digits;
}

} // namespace

void PreciaArticulo(TCampos &campos, std::string_view codigo, std::string descripcion,
                    const TArticulo &articulo, const AjustesPrecio &ajustes)
{
    PonMensaje(campos, " ");
    TRupturas rupturas{};
    const std::uint8_t n = CalculaRupturas(FilaPrecios(articulo), rupturas, articulo.Mult);
    // Tiers past n keep " ".
    for (std::uint8_t t = 0; t < n; ++t) {
        campos[reply_field::quantity(t)] = formatQuantity(rupturas[t].Cantidad, ajustes.regional);
        campos[reply_field::price(t)] =
            formatPrice(precioMostrado(rupturas[t].Precio, articulo, ajustes), ajustes.regional);
    }
    campos[reply_field::kCode] = codigo;
    campos[reply_field::kDescription] = std::move(descripcion);
    campos[reply_field::kOffer] = articulo.Tiene_Ofer == 1
                                      ? offerLine(articulo.Pct_ofer, articulo.Fec_ini_ofer,
                                                  articulo.Fec_fin_ofer, ajustes.regional)
                                      : std::string(1, Blank);
}

TextoEtiqueta PreciaEtiqueta(const TArticulo &articulo, const LabelReading &etiqueta,
                             const AjustesPrecio &ajustes)
{
    TextoEtiqueta texto;
    if (etiqueta.amount) {
        texto.importe = decimalText(*etiqueta.amount, etiqueta.amount->decimals, ajustes.regional);
    }
    if (!etiqueta.weight)
        return texto;
    texto.peso = decimalText(*etiqueta.weight, 3, ajustes.regional);
    if (etiqueta.amount)
        return texto; // the amount printed on the label is what the customer pays
    TRupturas rupturas{};
    CalculaRupturas(FilaPrecios(articulo), rupturas, articulo.Mult);
    const double precio = precioMostrado(rupturas[0].Precio, articulo, ajustes);
    long double escala = 1;
    for (int i = 0; i < etiqueta.weight->decimals; ++i)
        escala = arith::mul(escala, 10);
    const long double kilos = arith::div(static_cast<long double>(etiqueta.weight->value), escala);
    texto.importe =
        formatPrice(redondeado(arith::store(arith::mul(precio, kilos)), ajustes), ajustes.regional);
    return texto;
}

CustomerTexts priceForCustomer(const TArticulo &articulo, const std::optional<LabelReading> &label,
                               const AjustesPrecio &ajustes)
{
    CustomerTexts texts;
    TRupturas rupturas{};
    const std::uint8_t n = CalculaRupturas(FilaPrecios(articulo), rupturas, articulo.Mult);
    const bool offer = articulo.Tiene_Ofer == 1;
    for (std::uint8_t t = 0; t < n; ++t) {
        if (offer)
            texts.regularPrice[t] = formatPrice(
                precioMostrado(rupturas[t].Precio, articulo, ajustes, false), ajustes.regional);
        if (rupturas[t].Cantidad > 1) {
            const double shown = precioMostrado(rupturas[t].Precio, articulo, ajustes);
            texts.unitPrice[t] = formatPrice(
                redondeado(arith::store(arith::div(shown, rupturas[t].Cantidad)), ajustes),
                ajustes.regional);
        }
    }
    if (offer)
        texts.offerUntil = formatOfferDay(articulo.Fec_fin_ofer, ajustes.regional);
    if (articulo.Unidad != UnidadContenido::Ninguna && articulo.Contenido > 0) {
        const double shown = precioMostrado(rupturas[0].Precio, articulo, ajustes);
        const bool thousandths = articulo.Unidad == UnidadContenido::Gramo ||
                                 articulo.Unidad == UnidadContenido::Mililitro;
        // A thousand times a price is exact in the extended format.
        const long double perUnit = thousandths
                                        ? arith::div(arith::mul(shown, 1000.0L), articulo.Contenido)
                                        : arith::div(shown, articulo.Contenido);
        texts.contentPrice =
            formatPrice(redondeado(arith::store(perUnit), ajustes), ajustes.regional);
        texts.contentUnit =
            nombreUnidad(articulo.Unidad == UnidadContenido::Gramo ? UnidadContenido::Kilogramo
                         : articulo.Unidad == UnidadContenido::Mililitro ? UnidadContenido::Litro
                                                                         : articulo.Unidad);
    }
    if (label)
        texts.label = PreciaEtiqueta(articulo, *label, ajustes);
    // Item codes are whole numbers within the exact range of a double.
    if (articulo.Codigo >= 1 && articulo.Codigo <= 9007199254740992.0 &&
        articulo.Codigo == std::trunc(articulo.Codigo))
        texts.itemCode = std::to_string(static_cast<long long>(articulo.Codigo));
    return texts;
}

} // namespace lumbrio
