#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "pricing/articulo.h"
#include "pricing/taxes.h"
#include "protocol/labels.h"
#include "protocol/protocol.h"
#include "protocol/regional.h"

namespace lumbrio {

/// What pricing a reply needs besides the item: the price mode and tax rates of the store, the
/// coin settings and the regional settings of the text forms.
struct AjustesPrecio
{
    bool PreciosNetos = false;
    TTasasImpuesto TasasImpuesto{};
    double MonedaMinima = 0;
    double PuntoRedondeo = 0;
    RegionalSettings regional;
};

/// The fields of the reply for a found item: every field " ", then field 1 the code as taken
/// from the request, field 2 the description (already in the terminals' code page), the
/// tiers' quantities and prices after the offer, and (unless prices are net) the taxes and the
/// rounding to the smallest coin, and field 13 the offer line. Throws ArithmeticError when a
/// figure cannot be computed; campos is then left part written.
void PreciaArticulo(TCampos &campos, std::string_view codigo, std::string descripcion,
                    const TArticulo &articulo, const AjustesPrecio &ajustes);

/// What a label adds to its item's reply, in the regional forms: the net weight in kilograms
/// with 3 decimals, and the amount; an empty text for what it does not carry.
struct TextoEtiqueta
{
    std::string peso;
    std::string importe;

    bool operator==(const TextoEtiqueta &) const = default;
};

/// The label's texts for its item: the amount printed on it, or, for a weight, the first tier's
/// price as the reply shows it (after offer, taxes and rounding) times the weight, rounded to the
/// smallest coin as the tiers are. Throws ArithmeticError when a figure cannot be computed.
TextoEtiqueta PreciaEtiqueta(const TArticulo &articulo, const LabelReading &etiqueta,
                             const AjustesPrecio &ajustes);

/// What a customer reads on the web besides the terminal's fields, in the regional forms: for
/// each tier, its price without the offer when one applies (empty otherwise) and the price of
/// one unit when the tier is of more than one (empty otherwise); the offer's last day; and what
/// a label adds.
struct CustomerTexts
{
    std::array<std::string, reply_field::kTiers> regularPrice;
    std::array<std::string, reply_field::kTiers> unitPrice;
    std::string offerUntil; ///< the day of the offer's end, "dd/mm/yyyy"; empty without one
    /// The first tier's price per kilogram, litre, metre or piece of the item's content, and
    /// that unit ("kg", "l", "m", "pza"); both empty when the store gives no content.
    std::string contentPrice;
    std::string contentUnit;
    TextoEtiqueta label;
    std::string itemCode; ///< the item's own code in digits (whatever code found it)

    bool operator==(const CustomerTexts &) const = default;
};

/// The customer's texts for a found item, from the same tiers as its reply: the regular price
/// is the same computation with no offer applied; the unit price is the tier's price as shown
/// divided by its quantity, rounded to the smallest coin as the tiers are; the price per unit of
/// content is the first tier's price as shown divided by the content (grams as kilograms,
/// millilitres as litres), rounded the same way. label: the label the
/// code was, when the item was found through it. Throws ArithmeticError when a figure cannot be
/// computed.
CustomerTexts priceForCustomer(const TArticulo &articulo, const std::optional<LabelReading> &label,
                               const AjustesPrecio &ajustes);

} // namespace lumbrio
