// What a customer reads besides the terminal's fields, worked by hand: prices without the offer,
// a pack's price, the tiers a customer is shown, and the amounts derived from prices as shown
// (a label's amount, the price per unit of content, one unit's price), with net prices, a coin
// of 0.05 and exact halves of a coin.
#include "protocol/pricereply.h"

#include <cmath>

#include <gtest/gtest.h>

#include "tests/support/printers.h"

namespace lumbrio {
namespace {

using Tiers = std::array<std::string, reply_field::kTiers>;
using Shown = std::array<bool, reply_field::kTiers>;

// A store with a tax 1 of 16 %, and the coin: 0.05 (half a coin or more adding one), 0.01, or
// net prices (which are not rounded to a coin).
enum class Store
{
    FiveCents,
    OneCent,
    Net,
};

AjustesPrecio settings(Store store)
{
    AjustesPrecio ajustes;
    ajustes.PreciosNetos = store == Store::Net;
    ajustes.TasasImpuesto[0] = 0.16;
    ajustes.MonedaMinima = store == Store::FiveCents ? 0.05 : 0.01;
    ajustes.PuntoRedondeo = store == Store::FiveCents ? 0.025 : 0.005;
    return ajustes;
}

struct Item
{
    std::array<double, 5> precio{};
    std::array<double, 5> rupturas{};
    double pctOferta = 0; ///< a fraction; 0: no offer
    bool tax16 = false;
    double mult = 1;
};

// The item with an offer of pct (none when 0) from 1 January to 31 December 2024, 23:58, and
// with tax 1 when tax16.
TArticulo articuloOf(const Item &item)
{
    TArticulo articulo;
    articulo.Codigo = 7501000000001;
    articulo.Precio = item.precio;
    articulo.Rup_P = item.rupturas;
    articulo.Mult = item.mult;
    if (item.pctOferta > 0) {
        articulo.Tiene_Ofer = 1;
        articulo.Pct_ofer = item.pctOferta;
        articulo.Fec_ini_ofer = 45292;
        articulo.Fec_fin_ofer = 45657.999;
    }
    if (item.tax16)
        articulo.Imps_Act = 1;
    return articulo;
}

LabelReading weighed(long long grams)
{
    return LabelReading{1, Decimal{grams, 3}, std::nullopt};
}

// A label's amount: the first tier's price as shown times the weight, rounded to the smallest
// coin, half a coin going up; with net prices, the net price as shown times the weight, to the
// cent. The amount printed on a label is what the customer pays.
TEST(LabelTexts, TheAmountOfAWeightIsThePriceAsShownTimesTheWeight)
{
    struct Case
    {
        const char *name;
        Item item;
        Store store;
        LabelReading label;
        TextoEtiqueta expected;
    };
    const Case cases[] = {
        // 10.00 a kg: 12.37 leaves 0.02 over 12.35, short of the half coin; 12.38 reaches it.
        {"below half a coin", {{10}}, Store::FiveCents, weighed(1237), {"1.237", "12.35", ""}},
        {"half a coin or more", {{10}}, Store::FiveCents, weighed(1238), {"1.238", "12.40", ""}},
        // 12.50 x 0.990 = 12.375, exactly half a coin over 12.35: up. (The tiers' own rounding,
        // in binary, takes a price of 12.375 down to 12.35.)
        {"exact half of 0.05", {{12.5}}, Store::FiveCents, weighed(990), {"0.990", "12.40", ""}},
        // 10.01 x 0.500 = 5.005: half a cent, up.
        {"exact half of a cent", {{10.01}}, Store::OneCent, weighed(500), {"0.500", "5.01", ""}},
        // 0.10 x 0.250 = 0.025 (the tiers' rounding gives 0.02 for a price of 0.025).
        {"0.025", {{0.1}}, Store::OneCent, weighed(250), {"0.250", "0.03", ""}},
        // 10.00 with 16 % tax shows 11.60: half a kilo is 5.80.
        {"taxed", {{10}, {}, 0, true}, Store::FiveCents, weighed(500), {"0.500", "5.80", ""}},
        // 10 % off and 16 % tax: 10.44, shown 10.45; two kilos 20.90. Without the offer 11.60
        // a kilo, 23.20.
        {"offer and tax",
         {{10}, {}, 0.1, true},
         Store::FiveCents,
         weighed(2000),
         {"2.000", "20.90", "23.20"}},
        // A net price of 22.2139 is shown 22.21: four kilos are 88.84, not 88.86.
        {"net", {{22.2139}}, Store::Net, weighed(4000), {"4.000", "88.84", ""}},
        // Net prices are not rounded to a coin, and neither is their amount: 22.21 x 0.755 =
        // 16.76855, to the cent 16.77.
        {"net, no coin", {{22.2139}}, Store::Net, weighed(755), {"0.755", "16.77", ""}},
        {"net, half a cent", {{10.01}}, Store::Net, weighed(500), {"0.500", "5.01", ""}},
        {"two decimals of weight",
         {{10}},
         Store::FiveCents,
         LabelReading{1, Decimal{75, 2}, std::nullopt},
         {"0.750", "7.50", ""}},
        // The weight as read: 10.00 x 1.23456 = 12.3456, 12.35 (the page shows 1.235 kg).
        {"five decimals of weight",
         {{10}},
         Store::FiveCents,
         LabelReading{1, Decimal{123456, 5}, std::nullopt},
         {"1.235", "12.35", ""}},
        {"printed amount",
         {{10}},
         Store::FiveCents,
         LabelReading{1, std::nullopt, Decimal{6743, 2}},
         {"", "67.43", ""}},
        // As printed, with two decimals at least: AI 3920 carries none, 3923 three.
        {"printed whole amount",
         {{10}},
         Store::FiveCents,
         LabelReading{1, std::nullopt, Decimal{12345, 0}},
         {"", "12345.00", ""}},
        {"printed amount of three decimals",
         {{10}},
         Store::FiveCents,
         LabelReading{1, std::nullopt, Decimal{12345, 3}},
         {"", "12.345", ""}},
        // A printed amount of zero is no amount: the weight's is worked out instead.
        {"printed zero",
         {{10}},
         Store::FiveCents,
         LabelReading{1, std::nullopt, Decimal{0, 2}},
         {}},
        {"printed zero and a weight",
         {{10}},
         Store::FiveCents,
         LabelReading{1, Decimal{500, 3}, Decimal{0, 2}},
         {"0.500", "5.00", ""}},
        {"weight and printed amount",
         {{10}},
         Store::FiveCents,
         LabelReading{1, Decimal{750, 3}, Decimal{999, 2}},
         {"0.750", "9.99", ""}},
        // No customer is shown an amount of zero: a first tier of 0.00 gives none.
        {"no price", {{0}}, Store::FiveCents, weighed(750), {"0.750", "", ""}},
        {"no measure",
         {{10}},
         Store::FiveCents,
         LabelReading{1, std::nullopt, std::nullopt},
         {"", "", ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PreciaEtiqueta(articuloOf(c.item), c.label, settings(c.store)), c.expected);
    }
}

// The prices of the tiers without the offer, one unit's price of a tier of several (the tier's
// price as shown over its quantity), the tiers a customer is shown, the offer's last day.
TEST(CustomerTexts, TiersAsACustomerReadsThem)
{
    struct Case
    {
        const char *name;
        Item item;
        Store store;
        Tiers regular;
        Tiers unit;
        Shown shown;
        std::string offerUntil;
    };
    const Case cases[] = {
        // Breaks 5, 11 and 23: tiers (0, 10.00), (6, 9.50 x 6 = 57.00), (12, 9.00 x 12 = 108.00).
        {"breaks",
         {{10, 9.5, 9}, {5, 11, 23}},
         Store::FiveCents,
         Tiers{},
         Tiers{"", "9.50", "9.00", "", ""},
         Shown{true, true, true},
         ""},
        // 10 % off and 16 % tax. Tier 1: 9.00 taxed 10.44 shows 10.45; without the offer 11.60.
        // Tier 2: 51.30 taxed 59.508 shows 59.50 (9.9166 a unit: 9.90); without the offer 66.12
        // shows 66.10. Tier 3: 97.20 taxed 112.752 shows 112.75 (9.3958 a unit: 9.40); without
        // the offer 125.28 shows 125.30.
        {"offer and tax",
         {{10, 9.5, 9}, {5, 11, 23}, 0.1, true},
         Store::FiveCents,
         Tiers{"11.60", "66.10", "125.30", "", ""},
         Tiers{"", "9.90", "9.40", "", ""},
         Shown{true, true, true},
         "31/12/2024"},
        // Net: 9.99 x 2 = 19.98, 9.99 each.
        {"net",
         {{10, 9.99}, {1, 2}},
         Store::Net,
         Tiers{},
         Tiers{"", "9.99", "", "", ""},
         Shown{true, true},
         ""},
        // Net: 3.3333 x 2 = 6.6666 is shown 6.67, and one of two is 3.335: 3.34, not 3.33.
        {"net, from the price as shown",
         {{4, 3.3333}, {1, 2}},
         Store::Net,
         Tiers{},
         Tiers{"", "3.34", "", "", ""},
         Shown{true, true},
         ""},
        // Exactly half a coin a unit: tier 2, of 2 units at 6.225, shows 12.45; one of them is
        // 6.225, half of 0.05 over 6.20: 6.25.
        {"exact half of a coin a unit",
         {{7, 6.225}, {1, 2}},
         Store::FiveCents,
         Tiers{},
         Tiers{"", "6.25", "", "", ""},
         Shown{true, true},
         ""},
        // No breaks: five price levels for one unit, of which a customer sees the first.
        {"no breaks",
         {{10, 9, 8, 7, 6}, {}, 0.5},
         Store::FiveCents,
         Tiers{"10.00", "9.00", "8.00", "7.00", "6.00"},
         Tiers{},
         Shown{true},
         "31/12/2024"},
        // A file with Precio alone: the other levels are 0.00 and never shown.
        {"one price", {{18.5}}, Store::FiveCents, Tiers{}, Tiers{}, Shown{true}, ""},
        // A zero price is never shown, first tier or further.
        {"no price", {{0, 9}}, Store::FiveCents, Tiers{}, Tiers{}, Shown{}, ""},
        {"a further tier of 0.00",
         {{10, 0, 9}, {5, 11, 23}},
         Store::FiveCents,
         Tiers{},
         Tiers{"", "", "9.00", "", ""},
         Shown{true, false, true},
         ""},
        // Equal breaks 7, 7 and 7: tiers (8, 9.00 x 8) twice; the second says nothing new.
        {"a repeated tier",
         {{10, 9, 9}, {7, 7, 7}},
         Store::FiveCents,
         Tiers{},
         Tiers{"", "9.00", "9.00", "", ""},
         Shown{true, true, false},
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CustomerTexts texts =
            priceForCustomer(articuloOf(c.item), std::nullopt, settings(c.store));
        EXPECT_EQ(texts.regularPrice, c.regular);
        EXPECT_EQ(texts.unitPrice, c.unit);
        EXPECT_EQ(texts.shownTier, c.shown);
        EXPECT_EQ(texts.offerUntil, c.offerUntil);
        EXPECT_EQ(texts.pack, PackTexts{});
    }
}

// A pack's own code: the unit price of the tier that applies to the pack's units (the tier of
// the largest quantity not above them) times those units, then offer, taxes and the coin as
// every tier; one unit's price is the pack's price as shown over its units.
TEST(CustomerTexts, APacksCodeCostsThePack)
{
    struct Case
    {
        const char *name;
        Item item;
        Store store;
        PackTexts expected;
    };
    // Breaks 5, 11 and 23 make tiers of 1, 6 and 12 units at 10.00, 9.50 and 9.00 each.
    const std::array<double, 5> precio{10, 9.5, 9};
    const std::array<double, 5> rupturas{5, 11, 23};
    const Case cases[] = {
        // 24 units at the 12-unit price: 216.00, taxed 250.56, shown 250.55 (a coin of 0.05);
        // 250.55 / 24 = 10.4396: 0.0396 over 10.40, past half a coin: 10.45.
        {"24 at the largest tier",
         {precio, rupturas, 0, true, 24},
         Store::FiveCents,
         {"24", "250.55", "", "10.45"}},
        // 10 % off: 194.40, taxed 225.504, 225.50; 9.3958 a unit: 9.40. Regular 250.55.
        {"on offer",
         {precio, rupturas, 0.1, true, 24},
         Store::FiveCents,
         {"24", "225.50", "250.55", "9.40"}},
        // 8 units: the 6-unit tier, 9.50 x 8 = 76.00, taxed 88.16, 88.15; 11.01875 each: 11.00.
        {"between two tiers",
         {precio, rupturas, 0, true, 8},
         Store::FiveCents,
         {"8", "88.15", "", "11.00"}},
        {"on a tier's quantity",
         {precio, rupturas, 0, true, 6},
         Store::FiveCents,
         {"6", "66.10", "", "11.00"}},
        {"below the first break",
         {precio, rupturas, 0, true, 3},
         Store::FiveCents,
         {"3", "34.80", "", "11.60"}},
        // Without breaks the first price applies: 12 x 10.00, taxed 139.20.
        {"no breaks",
         {{10, 9, 8, 7, 6}, {}, 0, true, 12},
         Store::FiveCents,
         {"12", "139.20", "", "11.60"}},
        // Net: 6 x 3.3333 = 19.9998, shown 20.00; 3.33 each.
        {"net", {{3.3333}, {}, 0, false, 6}, Store::Net, {"6", "20.00", "", "3.33"}},
        {"a fractional pack",
         {{10}, {}, 0, false, 2.5},
         Store::OneCent,
         {"2.5", "25.00", "", "10.00"}},
        {"one unit is no pack", {{10}, {}, 0, false, 1}, Store::OneCent, {}},
        // A pack whose price comes to zero is a pack without a price.
        {"no price", {{0}, {}, 0, false, 24}, Store::OneCent, {"24", "", "", ""}},
        // Breaks 2 and 31 on 1.50 and 0.00: 4 units take the 3-unit tier's 0.00.
        {"no price at its tier",
         {{0, 1.5}, {31, 2}, 0, false, 4},
         Store::OneCent,
         {"4", "", "", ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(priceForCustomer(articuloOf(c.item), std::nullopt, settings(c.store)).pack,
                  c.expected);
    }
    // A label with a weight or an amount names the package it is on: no pack. A GS1 form of the
    // pack's GTIN that carries neither is the pack's code.
    const TArticulo beer = articuloOf({precio, rupturas, 0, true, 24});
    const AjustesPrecio fiveCents = settings(Store::FiveCents);
    EXPECT_EQ(priceForCustomer(beer, weighed(500), fiveCents).pack, PackTexts{});
    EXPECT_EQ(
        priceForCustomer(beer, LabelReading{1, std::nullopt, Decimal{999, 2}}, fiveCents).pack,
        PackTexts{});
    EXPECT_EQ(
        priceForCustomer(beer, LabelReading{17501064191012, std::nullopt, std::nullopt}, fiveCents)
            .pack,
        (PackTexts{"24", "250.55", "", "10.45"}));
}

// The price per kilogram, litre, metre or piece: the price as shown (the first tier's, or the
// pack's for a pack's code) over the content, grams as kilograms and millilitres as litres,
// rounded as every derived amount. A content no pack can have gives none, and says so.
TEST(CustomerTexts, ThePricePerUnitOfContentIsThePriceAsShownOverTheContent)
{
    struct Case
    {
        const char *name;
        Item item;
        Store store;
        double contenido;
        UnidadContenido unidad;
        const char *price;
        const char *unit;
        bool refused;
    };
    using U = UnidadContenido;
    const std::array<double, 5> tiers{9.5, 9};
    const Case cases[] = {
        {"a kilogram", {{34.5}}, Store::FiveCents, 1, U::Kilogramo, "34.50", "kg", false},
        {"grams as kilograms", {{46.25}}, Store::FiveCents, 500, U::Gramo, "92.50", "kg", false},
        // 16.00 / 0.170 = 94.1176: 0.0176 over 94.10, short of half a coin.
        {"grams rounded down", {{16}}, Store::FiveCents, 170, U::Gramo, "94.10", "kg", false},
        // 22.50 / 0.355 = 63.3803: 0.0303 over 63.35, half a coin or more.
        {"millilitres", {{22.5}}, Store::FiveCents, 355, U::Mililitro, "63.40", "l", false},
        // 1.00 / 0.3: 3.3333 whether the content is written in litres or millilitres.
        {"300 ml", {{1}}, Store::FiveCents, 300, U::Mililitro, "3.35", "l", false},
        {"0.3 l", {{1}}, Store::FiveCents, 0.3, U::Litro, "3.35", "l", false},
        // 0.03 / 0.4 = 0.075 exactly, half a cent: up (0.4 as written, not as its binary value).
        {"exact half over 0.4 l", {{0.03}}, Store::OneCent, 0.4, U::Litro, "0.08", "l", false},
        // 24.75 / 2 = 12.375, half of 0.05 over 12.35: up.
        {"exact half of 0.05", {{24.75}}, Store::FiveCents, 2, U::Kilogramo, "12.40", "kg", false},
        {"a metre", {{10}}, Store::FiveCents, 2.5, U::Metro, "4.00", "m", false},
        {"a piece", {{45}}, Store::FiveCents, 12, U::Pieza, "3.75", "pza", false},
        // 10 % off and 16 % tax: 10.44 shows 10.45; four times that a kilo.
        {"offer and tax",
         {{10}, {}, 0.1, true},
         Store::FiveCents,
         250,
         U::Gramo,
         "41.80",
         "kg",
         false},
        // Breaks 5, 11, 23: the first tier is the price of the lowest break, 10.00.
        {"breaks",
         {{10, 9.5, 9}, {5, 11, 23}},
         Store::FiveCents,
         500,
         U::Gramo,
         "20.00",
         "kg",
         false},
        // A net 22.2139 is shown 22.21: 22.21 / 0.3 = 74.0333, 74.03 (not 74.05).
        {"net", {{22.2139}}, Store::Net, 300, U::Gramo, "74.03", "kg", false},
        // A pack of 6 cans of 355 ml at 20.00 (6 x 3.3333 = 19.9998 shown 20.00): 2.13 l,
        // 9.3897 a litre.
        {"a pack's content",
         {{3.3333}, {}, 0, false, 6},
         Store::Net,
         355,
         U::Mililitro,
         "9.39",
         "l",
         false},
        // The bounds a pack's content keeps, and beyond them.
        {"0.001 kg", {{10}}, Store::OneCent, 0.001, U::Kilogramo, "10000.00", "kg", false},
        {"10^6 g", {{10000}}, Store::OneCent, 1e6, U::Gramo, "10.00", "kg", false},
        {"10^-12 kg", {{10}}, Store::OneCent, 1e-12, U::Kilogramo, "", "", true},
        {"2 x 10^6 l", {{10}}, Store::OneCent, 2e6, U::Litro, "", "", true},
        {"not a number", {{10}}, Store::OneCent, std::nan(""), U::Litro, "", "", true},
        {"zero", {{10}}, Store::OneCent, 0, U::Gramo, "", "", true},
        // A price per unit of 0.00 is no price a customer is shown.
        {"rounds to nothing", {{0.01}}, Store::OneCent, 1000, U::Kilogramo, "", "", false},
        // A pack without a price has none per unit either, not one unit's.
        {"a pack without a price",
         {{0, 1.5}, {31, 2}, 0, false, 4},
         Store::OneCent,
         355,
         U::Mililitro,
         "",
         "",
         false},
        {"no content", {tiers}, Store::FiveCents, 0, U::Ninguna, "", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TArticulo articulo = articuloOf(c.item);
        articulo.Contenido = c.contenido;
        articulo.Unidad = c.unidad;
        CustomerTexts texts;
        ASSERT_NO_THROW(texts = priceForCustomer(articulo, std::nullopt, settings(c.store)));
        EXPECT_EQ(texts.contentPrice, c.price);
        EXPECT_EQ(texts.contentUnit, c.unit);
        EXPECT_EQ(texts.contentRefused, c.refused);
    }
}

// The units a store writes, and only those.
TEST(ContentUnits, ReadBackAsWritten)
{
    for (auto u = static_cast<std::uint8_t>(UnidadContenido::Kilogramo);
         u <= static_cast<std::uint8_t>(UnidadContenido::Pieza); ++u) {
        const auto unidad = static_cast<UnidadContenido>(u);
        EXPECT_EQ(unidadDeNombre(nombreUnidad(unidad)), unidad);
    }
    for (const char *other : {"", "KG", "kg ", "oz", "lb", "pz", "gr", "mm"})
        EXPECT_EQ(unidadDeNombre(other), UnidadContenido::Ninguna) << other;
}

} // namespace
} // namespace lumbrio
