// The labels stores print: check digits, GS1 element strings and Digital Links, and the layouts
// of a store's scales, against hand-worked cases.
#include "protocol/labels.h"
#include "protocol/pricereply.h"
#include "protocol/scannedcode.h"

#include <gtest/gtest.h>

namespace lumbrio {
namespace {

LabelReading item(long long key)
{
    return LabelReading{key, std::nullopt, std::nullopt};
}
LabelReading weighed(long long key, long long value, int decimals)
{
    return LabelReading{key, Decimal{value, decimals}, std::nullopt};
}
LabelReading priced(long long key, long long value, int decimals)
{
    return LabelReading{key, std::nullopt, Decimal{value, decimals}};
}

TEST(CheckDigits, Gs1AndPriceVerifier)
{
    EXPECT_EQ(gs1CheckDigit("750102052606"), 6);  // EAN-13 7501020526066
    EXPECT_EQ(gs1CheckDigit("0750102052606"), 6); // its GTIN-14
    EXPECT_EQ(gs1CheckDigit("950110153100"), 0);
    EXPECT_EQ(gs1CheckDigit("9501234"), 6); // GTIN-8 95012346
    EXPECT_EQ(gs1CheckDigit("75O"), std::nullopt);
    // The examples of the price verifier digit: 4 digits weighted 2-, 2-, 3, 5-; 5 digits
    // weighted 5+, 2-, 5-, 5+, 2-.
    EXPECT_EQ(priceCheckDigit("2875"), 9);
    EXPECT_EQ(priceCheckDigit("14685"), 6);
    EXPECT_EQ(priceCheckDigit("0000"), 0);
    EXPECT_EQ(priceCheckDigit("0675"), 5);
    EXPECT_EQ(priceCheckDigit("123"), std::nullopt);
    EXPECT_EQ(priceCheckDigit("123456"), std::nullopt);
    EXPECT_EQ(priceCheckDigit("12a4"), std::nullopt);
}

struct Gs1Case
{
    const char *name;
    const char *code;
    std::optional<LabelReading> reading;
};

class Gs1Forms : public ::testing::TestWithParam<Gs1Case>
{
};

TEST_P(Gs1Forms, GiveTheGtinAsKeyAndTheirMeasure)
{
    EXPECT_EQ(readGs1(GetParam().code), GetParam().reading);
}

INSTANTIATE_TEST_SUITE_P(
    Labels, Gs1Forms,
    ::testing::Values(
        Gs1Case{"Plain", "0107501020526066", item(7501020526066)},
        Gs1Case{"Parentheses", "(01)07501020526066", item(7501020526066)},
        Gs1Case{"DataBarSymbology", "]e00107501020526066", item(7501020526066)},
        Gs1Case{"Gs1_128Symbology", "]C10107501020526066", item(7501020526066)},
        Gs1Case{"DataMatrixSymbology", "]d20107501020526066", item(7501020526066)},
        Gs1Case{"QrSymbology", "]Q30107501020526066", item(7501020526066)},
        Gs1Case{"Gtin8", "0100000095012346", item(95012346)},
        Gs1Case{"Gtin12", "0100036000291452", item(36000291452)},
        Gs1Case{"Gtin14", "0117501064191012", item(17501064191012)},
        Gs1Case{"WeightInKg", "(01)07501020526066(3103)000750", weighed(7501020526066, 750, 3)},
        Gs1Case{"WeightRaw", "01075010205260663103000750", weighed(7501020526066, 750, 3)},
        Gs1Case{"WeightTwoDecimals", "01075010205260663102000125", weighed(7501020526066, 125, 2)},
        Gs1Case{"PriceLast", "0107501020526066392206743", priced(7501020526066, 6743, 2)},
        Gs1Case{"PriceParentheses", "(01)07501020526066(3922)6743", priced(7501020526066, 6743, 2)},
        Gs1Case{"WeightAndPrice", "(01)07501020526066(3103)000750(3922)6743",
                LabelReading{7501020526066, Decimal{750, 3}, Decimal{6743, 2}}},
        Gs1Case{"DatesAndLotBeforeTheWeight",
                "01075010205260661526123110LOT42\x1D"
                "3103000750",
                weighed(7501020526066, 750, 3)},
        Gs1Case{"UnknownElementEndsTheReading", "0107501020526066710412", item(7501020526066)},
        // "310" and a group separator is no weight AI: its data is no weight of -19 decimals.
        Gs1Case{"AiCutByAGroupSeparator",
                "0107501020526066310\x1D"
                "392215",
                item(7501020526066)},
        Gs1Case{"AmountAiCutByAGroupSeparator",
                "0107501020526066392\x1D"
                "1599",
                item(7501020526066)},
        Gs1Case{"BadCheckDigit", "0107501020526067", std::nullopt},
        Gs1Case{"NotAi01", "0207501020526066", std::nullopt},
        Gs1Case{"GtinOfZeros", "0100000000000000", std::nullopt}, // verifies, names no item
        Gs1Case{"ShortGtin", "01075010205260", std::nullopt},
        Gs1Case{"BadWeight", "(01)07501020526066(3103)00075", std::nullopt},
        Gs1Case{"PlainEan13IsNoElementString", "7501020526066", std::nullopt},
        Gs1Case{"DigitalLink", "https://id.gs1.org/01/07501020526066/10/LOT42",
                item(7501020526066)},
        Gs1Case{"DigitalLinkBrandDomainAndPath",
                "https://tienda.example/productos/01/07501020526066", item(7501020526066)},
        Gs1Case{"DigitalLinkGtinWord", "http://example.com/gtin/7501020526066",
                item(7501020526066)},
        Gs1Case{"DigitalLinkGtin8Padded", "https://id.gs1.org/01/95012346", item(95012346)},
        Gs1Case{"DigitalLinkWeightInQuery",
                "https://id.gs1.org/01/07501020526066?3103=000750&linkType=all",
                weighed(7501020526066, 750, 3)},
        Gs1Case{"DigitalLinkWeightInPath", "https://id.gs1.org/01/07501020526066/3103/000750",
                weighed(7501020526066, 750, 3)},
        Gs1Case{"DigitalLinkPriceInQuery", "https://id.gs1.org/01/07501020526066?3922=6743",
                priced(7501020526066, 6743, 2)},
        Gs1Case{"DigitalLinkBadCheckDigit", "https://id.gs1.org/01/07501020526061", std::nullopt},
        Gs1Case{"DigitalLinkWithoutGtin", "https://id.gs1.org/00/375012345678901234", std::nullopt},
        Gs1Case{"DigitalLinkNoPath", "https://id.gs1.org", std::nullopt},
        Gs1Case{"OtherScheme", "ftp://id.gs1.org/01/07501020526066", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

struct LayoutCase
{
    const char *prefix;
    const char *pattern;
    bool good;
};

TEST(ScaleLayouts, AreCheckedBeforeUse)
{
    const LayoutCase cases[] = {
        {"20", "20IIIIIPPPPPC", true},  {"21", "21IIIIIGGGGGC", true},
        {"02", "02IIIIIVPPPPC", true},  {"22", "22IIIIIIVGGGGC", false}, // 14 characters
        {"23", "23IIIIIPPPPC", false},  {"24", "25IIIIIPPPPPC", false},  // not its prefix
        {"26", "26IIIIIPPGGPC", false}, {"27", "27IIIIIPPPPPX", false},
        {"28", "28IIIIIPPPPCP", false}, {"29", "29PPPPPPPPPPC", false}, // no item digits
        {"20", "20IIIIVPPPPPC", true},  {"20", "20IIIVPPPPPPC", false}, // V with 6 digits
        {"2", "2IIIIIIPPPPPC", false},  {"2A", "2AIIIIIPPPPPC", false},
    };
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + "=" + c.pattern);
        EXPECT_EQ(!layoutProblem(c.prefix, c.pattern).has_value(), c.good)
            << layoutProblem(c.prefix, c.pattern).value_or("");
    }
}

struct ScaleCase
{
    const char *name;
    LabelKeying keying;
    const char *code;
    std::optional<LabelReading> reading;
};

class ScaleLabels : public ::testing::TestWithParam<ScaleCase>
{
};

TEST_P(ScaleLabels, GiveTheKeyOfTheStoresKeyingAndTheirMeasure)
{
    LabelRules rules;
    rules.layouts = {{"20", "20IIIIIPPPPPC"}, {"21", "21IIIIIGGGGGC"}, {"02", "02IIIIIVPPPPC"}};
    rules.keying = GetParam().keying;
    rules.amountDecimals = 2;
    EXPECT_EQ(readScaleLabel(GetParam().code, rules), GetParam().reading);
}

INSTANTIATE_TEST_SUITE_P(
    Labels, ScaleLabels,
    ::testing::Values(
        ScaleCase{"AmountByArticulo", LabelKeying::Articulo, "2012345012349",
                  priced(12345, 1234, 2)},
        ScaleCase{"AmountByCodigo", LabelKeying::Codigo, "2012345012349",
                  priced(2012345000001, 1234, 2)},
        ScaleCase{"AmountByCeros", LabelKeying::Ceros, "2012345012349",
                  priced(2012345000000, 1234, 2)},
        ScaleCase{"WeightInGrams", LabelKeying::Articulo, "2100042007505", weighed(42, 750, 3)},
        ScaleCase{"UpcA12DigitsWithPriceCheck", LabelKeying::Articulo, "212345506752",
                  priced(12345, 675, 2)},
        ScaleCase{"UpcAAs13Digits", LabelKeying::Codigo, "0212345506752",
                  priced(212345000007, 675, 2)},
        ScaleCase{"WrongCheckDigit", LabelKeying::Articulo, "2012345012348", std::nullopt},
        ScaleCase{"WrongPriceCheckDigit", LabelKeying::Articulo, "212345406755", std::nullopt},
        ScaleCase{"PrefixWithoutLayout", LabelKeying::Articulo, "2212345012343", std::nullopt},
        ScaleCase{"NotDigits", LabelKeying::Articulo, "20123450123A9", std::nullopt},
        ScaleCase{"TooShort", LabelKeying::Articulo, "20123450123", std::nullopt},
        ScaleCase{"ItemDigitsOfZeros", LabelKeying::Articulo, "2000000012346", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Labels, AScaleLabelIsReadBeforeTheGs1FormsAndTheSameInputGivesTheSameKey)
{
    LabelRules rules;
    rules.layouts = {{"20", "20IIIIIPPPPPC"}};
    EXPECT_EQ(readLabel("2012345012349", rules), priced(12345, 1234, 2));
    EXPECT_EQ(readLabel("0107501020526066", rules), item(7501020526066));
    EXPECT_EQ(readLabel("0107501020526066", rules), readLabel("0107501020526066", rules));
    EXPECT_EQ(readLabel("7501020526066", rules), std::nullopt) << "a plain EAN-13";
}

// The code area as a terminal sends it or the web port's codigo: the text is its first 20 bytes;
// a GS1 form longer than that is read whole, so the weight or amount behind the 20th byte stays.
TEST(ScannedCodes, ReadAGs1FormLongerThanTheTextWhole)
{
    LabelRules rules;
    rules.layouts = {{"20", "20IIIIIPPPPPC"}};
    struct Case
    {
        std::string area;
        std::string text;
        std::optional<LabelReading> label;
        std::string longForm;
    };
    const std::string databar = "]e001075010051028343103000750";
    const std::string bracketed = "(01)07501020526066(3922)6743";
    const std::string withGroupSeparator = "]d201075010205260661724123110LOT42\x1D"
                                           "3103000750";
    const std::string link = "https://id.gs1.org/01/07501020526066?3103=001200";
    const Case cases[] = {
        {databar, databar.substr(0, 20), weighed(7501005102834, 750, 3), databar},
        {bracketed, bracketed.substr(0, 20), priced(7501020526066, 6743, 2), bracketed},
        {withGroupSeparator, "]d201075010205260661", weighed(7501020526066, 750, 3),
         withGroupSeparator},
        {link, link.substr(0, 20), weighed(7501020526066, 1200, 3), link},
        {"0107501020526066", "0107501020526066", item(7501020526066), ""},
        {"2012345012349", "2012345012349", priced(12345, 1234, 2), ""},
        {"123456789012345678901234", "12345678901234567890", std::nullopt, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.area);
        const ScannedCode code = scanCode(c.area, RegionalSettings{}, rules);
        EXPECT_EQ(code.text, c.text);
        EXPECT_EQ(code.label, c.label);
        EXPECT_EQ(code.longForm, c.longForm);
    }
}

} // namespace
} // namespace lumbrio
