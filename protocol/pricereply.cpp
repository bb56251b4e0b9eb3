#include "protocol/pricereply.h"

#include <algorithm>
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
// away from zero when it has more; "-" only before a value that is not written as zero.
std::string decimalText(Decimal d, int decimals, const RegionalSettings &regional)
{
    const bool negative = d.value < 0;
    __int128 value = negative ? -static_cast<__int128>(d.value) : d.value;
    for (int i = d.decimals; i < decimals; ++i)
        value *= 10;
    __int128 divisor = 1;
    for (int i = decimals; i < d.decimals; ++i)
        divisor *= 10;
    value = (value + divisor / 2) / divisor;
    std::string digits;
    for (__int128 rest = value; rest > 0 || digits.empty(); rest /= 10)
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
    if (decimals > 0) {
        if (digits.size() <= static_cast<std::size_t>(decimals))
            digits.insert(0, static_cast<std::size_t>(decimals) + 1 - digits.size(), '0');
        digits.insert(digits.size() - static_cast<std::size_t>(decimals), 1,
                      regional.decimalSeparator);
    }
    return negative && value != 0 ? "-" + digits : digits;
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

namespace {

// A derived amount brought to what a customer is shown: to the smallest coin with the tiers'
// settings, or to the cent with net prices; nothing when it cannot be worked.
std::optional<Decimal> derivedAmount(std::optional<ExactAmount> amount,
                                     const AjustesPrecio &ajustes)
{
    if (!amount)
        return std::nullopt;
    return ajustes.PreciosNetos
               ? roundToCentExactly(*amount)
               : roundToCoinExactly(*amount, ajustes.MonedaMinima, ajustes.PuntoRedondeo);
}

// The price form of a derived amount; empty when there is none, and for zero: no customer is
// shown a price of zero.
std::string derivedText(const std::optional<Decimal> &amount, const RegionalSettings &regional)
{
    if (!amount)
        return {};
    std::string text = decimalText(*amount, 2, regional);
    return text.find_first_of("123456789") == std::string::npos ? std::string() : text;
}

// A price as shown over a quantity as shown (the units of a tier or a pack, a content), worked
// exactly.
std::optional<ExactAmount> shownOver(double shownPrice, long double quantity)
{
    const std::optional<Decimal> price = priceFormValue(shownPrice);
    const std::optional<Decimal> units = quantityFormValue(quantity);
    if (!price || !units)
        return std::nullopt;
    return exactQuotient(exactAmount(*price), exactAmount(*units));
}

// The weight of a label in kilograms as the page shows it, with 3 decimals.
constexpr int WeightDecimals = 3;

// A weight's amount at a price as shown: the shown price times the weight, a derived amount.
std::string weightAmount(double shownPrice, const Decimal &weight, const AjustesPrecio &ajustes)
{
    const std::optional<Decimal> price = priceFormValue(shownPrice);
    if (!price)
        return {};
    return derivedText(
        derivedAmount(exactProduct(exactAmount(*price), exactAmount(weight)), ajustes),
        ajustes.regional);
}

// Whether a price as shown is zero: no customer is shown such a price.
bool shownAsZero(double shownPrice)
{
    const std::optional<Decimal> price = priceFormValue(shownPrice);
    return price && price->value == 0;
}

} // namespace

TextoEtiqueta PreciaEtiqueta(const TArticulo &articulo, const LabelReading &etiqueta,
                             const AjustesPrecio &ajustes)
{
    TextoEtiqueta texto;
    // The amount printed on the label is what the customer pays: as printed, with two decimals
    // at least (an amount of 3920 has none); one of zero is no amount.
    const bool printed = etiqueta.amount && etiqueta.amount->value != 0;
    if (printed)
        texto.importe =
            decimalText(*etiqueta.amount, std::max(etiqueta.amount->decimals, 2), ajustes.regional);
    if (!etiqueta.weight)
        return texto;
    texto.peso = decimalText(*etiqueta.weight, WeightDecimals, ajustes.regional);
    if (printed)
        return texto;
    TRupturas rupturas{};
    CalculaRupturas(FilaPrecios(articulo), rupturas, articulo.Mult);
    const double precio = precioMostrado(rupturas[0].Precio, articulo, ajustes);
    if (shownAsZero(precio))
        return texto;
    texto.importe = weightAmount(precio, *etiqueta.weight, ajustes);
    if (articulo.Tiene_Ofer == 1)
        texto.importeRegular =
            weightAmount(precioMostrado(rupturas[0].Precio, articulo, ajustes, false),
                         *etiqueta.weight, ajustes);
    return texto;
}

CustomerTexts priceForCustomer(const TArticulo &articulo, const std::optional<LabelReading> &label,
                               const AjustesPrecio &ajustes)
{
    CustomerTexts texts;
    TRupturas rupturas{};
    const std::uint8_t n = CalculaRupturas(FilaPrecios(articulo), rupturas, articulo.Mult);
    const bool offer = articulo.Tiene_Ofer == 1;
    // Tier 1 of an item with breaks is of quantity 0; every tier of one without is of 1.
    const bool withBreaks = rupturas[0].Cantidad == 0;
    std::string previousQuantity;
    std::string previousPrice;
    for (std::uint8_t t = 0; t < n; ++t) {
        const double shown = precioMostrado(rupturas[t].Precio, articulo, ajustes);
        if (offer)
            texts.regularPrice[t] = formatPrice(
                precioMostrado(rupturas[t].Precio, articulo, ajustes, false), ajustes.regional);
        if (rupturas[t].Cantidad > 1)
            texts.unitPrice[t] = derivedText(
                derivedAmount(shownOver(shown, rupturas[t].Cantidad), ajustes), ajustes.regional);
        const std::string quantity = formatQuantity(rupturas[t].Cantidad, ajustes.regional);
        const std::string price = formatPrice(shown, ajustes.regional);
        texts.shownTier[t] = (withBreaks || t == 0) && !shownAsZero(shown) &&
                             !(t > 0 && quantity == previousQuantity && price == previousPrice);
        previousQuantity = quantity;
        previousPrice = price;
    }
    if (offer)
        texts.offerUntil = formatOfferDay(articulo.Fec_fin_ofer, ajustes.regional);

    // A pack: the unit price of the tier that applies to its units (the tier of the largest
    // quantity not above them; tier 1, of quantity 0, applies to any) times those units, priced
    // as a tier is.
    double contentPriceFrom = precioMostrado(rupturas[0].Precio, articulo, ajustes);
    long double contentUnits = 1;
    // A label that carries a weight or an amount is its own package; one that carries neither
    // (a GS1 form of a pack's GTIN) is the pack's code.
    const bool pack = articulo.Mult > 1 && !(label && (label->weight || label->amount));
    if (pack) {
        std::array<std::uint8_t, 5> numbers{};
        tierPriceNumbers(FilaPrecios(articulo), numbers);
        std::uint8_t applies = 0;
        for (std::uint8_t t = 1; t < n; ++t)
            if (rupturas[t].Cantidad <= articulo.Mult &&
                rupturas[t].Cantidad > rupturas[applies].Cantidad)
                applies = t;
        const double total = arith::store(arith::mul(articulo.Precio[numbers[applies] - 1],
                                                     static_cast<long double>(articulo.Mult)));
        const double shown = precioMostrado(total, articulo, ajustes);
        // A pack whose price comes to zero has no price, and none per unit of content either:
        // one unit's would pass for the pack's.
        texts.pack.quantity = formatQuantity(articulo.Mult, ajustes.regional);
        contentPriceFrom = shown;
        if (!shownAsZero(shown)) {
            texts.pack.price = formatPrice(shown, ajustes.regional);
            if (offer)
                texts.pack.regularPrice =
                    formatPrice(precioMostrado(total, articulo, ajustes, false), ajustes.regional);
            texts.pack.unitPrice = derivedText(
                derivedAmount(shownOver(shown, articulo.Mult), ajustes), ajustes.regional);
            contentUnits = articulo.Mult;
        }
    }

    if (articulo.Unidad != UnidadContenido::Ninguna) {
        if (!contenidoPosible(articulo.Contenido)) {
            texts.contentRefused = true;
        } else if (!shownAsZero(contentPriceFrom)) {
            // Grams as kilograms and millilitres as litres: a thousand of them to the unit.
            const bool thousandths = articulo.Unidad == UnidadContenido::Gramo ||
                                     articulo.Unidad == UnidadContenido::Mililitro;
            const std::optional<Decimal> price = priceFormValue(contentPriceFrom);
            const std::optional<Decimal> content = shortestDecimal(articulo.Contenido);
            const std::optional<Decimal> units = quantityFormValue(contentUnits);
            std::optional<ExactAmount> perUnit;
            if (price && content && units)
                if (const auto all = exactProduct(exactAmount(*content), exactAmount(*units)))
                    perUnit = exactQuotient(exactAmount(*price), *all);
            if (perUnit && thousandths)
                perUnit = exactProduct(*perUnit, ExactAmount{1000, 1});
            texts.contentPrice = derivedText(derivedAmount(perUnit, ajustes), ajustes.regional);
            if (!texts.contentPrice.empty())
                texts.contentUnit = nombreUnidad(
                    articulo.Unidad == UnidadContenido::Gramo       ? UnidadContenido::Kilogramo
                    : articulo.Unidad == UnidadContenido::Mililitro ? UnidadContenido::Litro
                                                                    : articulo.Unidad);
        }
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
