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
    /// For a weight on offer: the amount without the offer, worked the same way.
    std::string importeRegular;

    bool operator==(const TextoEtiqueta &) const = default;
};

/// The label's texts for its item: the amount printed on it, or, for a weight, the first tier's
/// price as shown times the weight, a derived amount (see priceForCustomer). Throws
/// ArithmeticError when the first tier cannot be priced.
TextoEtiqueta PreciaEtiqueta(const TArticulo &articulo, const LabelReading &etiqueta,
                             const AjustesPrecio &ajustes);

/// What a pack's own code (an alternate code of more than one unit, or a GS1 form of it that
/// carries no weight or amount) costs, in the regional forms; every text empty for any other code.
struct PackTexts
{
    std::string quantity;     ///< the units in the pack, in the quantity form ("24")
    std::string price;        ///< the pack's price; empty when it comes to zero (no price)
    std::string regularPrice; ///< its price without the offer, when one applies
    std::string unitPrice;    ///< one unit's: a derived amount

    bool operator==(const PackTexts &) const = default;
};

/// What a customer reads on the web besides the terminal's fields, in the regional forms.
struct CustomerTexts
{
    /// Per tier: its price without the offer when one applies (empty otherwise), and the price
    /// of one unit when the tier is of more than one (empty otherwise).
    std::array<std::string, reply_field::kTiers> regularPrice;
    std::array<std::string, reply_field::kTiers> unitPrice;
    /// The tiers a customer is shown: an item without breaks has one price, its first (its
    /// other price levels are no offers of quantity); a tier whose price is zero, or that
    /// repeats the one before it, is not shown.
    std::array<bool, reply_field::kTiers> shownTier{};
    std::string offerUntil; ///< the day of the offer's end, "dd/mm/yyyy"; empty without one
    /// The price per kilogram, litre, metre or piece of the item's content (of the pack, for a
    /// pack's code), and that unit ("kg", "l", "m", "pza"); both empty when the store gives no
    /// content it could be.
    std::string contentPrice;
    std::string contentUnit;
    /// The store gives the item a content that no pack can have (below 0.001 or above 10^6 of
    /// its unit, or not a number): no price per unit is shown.
    bool contentRefused = false;
    TextoEtiqueta label;
    PackTexts pack;
    std::string itemCode; ///< the item's own code in digits (whatever code found it)

    bool operator==(const CustomerTexts &) const = default;
};

/// The customer's texts for a found item. Prices are worked as the tiers are: a tier's price
/// without the offer, and a pack's price, the unit price of the tier that applies to the pack's
/// units times those units, then the offer, the taxes and the rounding to the smallest coin.
/// Derived amounts (a label's amount, the price per unit of content, one unit's price of a tier
/// or a pack) start from a price as shown (with net prices, the net price as shown), are worked
/// exactly in decimals and are rounded to the smallest coin with the tiers' settings, half a
/// coin going up (to the cent with net prices, which are not rounded to a coin); a derived
/// amount that cannot be worked is left out. label: the label the code was, when the item was
/// found through it. Throws ArithmeticError when a tier cannot be priced.
CustomerTexts priceForCustomer(const TArticulo &articulo, const std::optional<LabelReading> &label,
                               const AjustesPrecio &ajustes);

} // namespace lumbrio
