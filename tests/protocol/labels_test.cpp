// The labels stores print: check digits, GS1 element strings and Digital Links, and the layouts
// of a store's scales, against hand-worked cases.
#include "protocol/labels.h"
#include "protocol/pricereply.h"
#include "protocol/scannedcode.h"

#include <gtest/gtest.h>

#include "tests/support/printers.h"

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
        // AI 710, a national healthcare number, is the last element: it runs to the end.
        Gs1Case{"VariableElementLastRunsToTheEnd", "0107501020526066710412", item(7501020526066)},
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

// Element strings split by GS1's length rules, by the class of AI before the weight or amount:
// predefined length (no group separator needed), other fixed or variable lengths ended by a group
// separator, measures the server does not read, and forms the rules cannot split, read up to
// that point. A group separator is "\x1D" at the end of a literal, so no digit follows it in the
// same literal.
INSTANTIATE_TEST_SUITE_P(
    Splits, Gs1Forms,
    ::testing::Values(
        // Predefined lengths: SSCC, GTIN of contained items, dates, variant, GLN.
        Gs1Case{"DatesBeforeTheWeight",
                "0107501020526066"
                "11260101"
                "13260102"
                "15260301"
                "16260302"
                "17260401"
                "3103000750",
                weighed(7501020526066, 750, 3)},
        Gs1Case{"VariantBeforeTheWeight", "010750102052606620013103000750",
                weighed(7501020526066, 750, 3)},
        Gs1Case{"ContainedGtinAndSsccBeforeTheAmount",
                "0107501020526066"
                "0207501020526066"
                "00375012345678901234"
                "39221599",
                priced(7501020526066, 1599, 2)},
        Gs1Case{"GlnBeforeTheWeight", "010750102052606641475012345678903103000750",
                weighed(7501020526066, 750, 3)},
        Gs1Case{"SeparatorAfterAFieldOfPredefinedLength",
                "010750102052606617260401\x1D"
                "3103000750",
                weighed(7501020526066, 750, 3)},
        // Measures the server does not read, passed over by their length.
        Gs1Case{"WeightOfSixDecimalsPassedOver",
                "0107501020526066"
                "3106000750"
                "39221599",
                priced(7501020526066, 1599, 2)},
        Gs1Case{"WeightInPoundsPassedOver", "010750102052606632020001653103000750",
                weighed(7501020526066, 750, 3)},
        Gs1Case{"PriceOfFiveDecimalsPassedOver",
                "01075010205260663925123\x1D"
                "3103000750",
                weighed(7501020526066, 750, 3)},
        Gs1Case{"PriceInACurrencyPassedOver",
                "010750102052606639324841599\x1D"
                "3103000750",
                weighed(7501020526066, 750, 3)},
        // Other AIs: their data end at a group separator.
        Gs1Case{"SerialBeforeTheWeight",
                "010750102052606621SN-0042\x1D"
                "3103000750",
                weighed(7501020526066, 750, 3)},
        Gs1Case{"AdditionalIdBeforeTheWeight",
                "0107501020526066240ART-17\x1D"
                "3103000750",
                weighed(7501020526066, 750, 3)},
        Gs1Case{"CompanyInternalBeforeTheWeight",
                "010750102052606690LOTE-A\x1D"
                "3103000750",
                weighed(7501020526066, 750, 3)},
        Gs1Case{"CompanyInternal99BeforeTheAmount",
                "010750102052606699ABC\x1D"
                "39221599",
                priced(7501020526066, 1599, 2)},
        Gs1Case{"OrderNumberBeforeTheWeight",
                "0107501020526066400PED-9\x1D"
                "3103000750",
                weighed(7501020526066, 750, 3)},
        // Fixed lengths that still need their separator.
        Gs1Case{"ExpiryTimeBeforeTheWeight",
                "010750102052606670032612311200\x1D"
                "3103000750",
                weighed(7501020526066, 750, 3)},
        Gs1Case{"CountryOfOriginBeforeTheWeight",
                "0107501020526066422484\x1D"
                "3103000750",
                weighed(7501020526066, 750, 3)},
        Gs1Case{"PricePerUnitBeforeTheWeight",
                "01075010205260668005000150\x1D"
                "3103000750",
                weighed(7501020526066, 750, 3)},
        Gs1Case{"MeatCutBeforeTheAmount",
                "01075010205260667002ABC123\x1D"
                "39221599",
                priced(7501020526066, 1599, 2)},
        Gs1Case{"ProductAddressBeforeTheWeight",
                "01075010205260668200https://example.com/a\x1D"
                "3103000750",
                weighed(7501020526066, 750, 3)},
        Gs1Case{"ManyBeforeTheWeightAndTheAmount",
                "0107501020526066240A\x1D"
                "90B\x1D"
                "400C\x1D"
                "70032612311200\x1D"
                "31030007503922"
                "1599",
                LabelReading{7501020526066, Decimal{750, 3}, Decimal{1599, 2}}},
        // A variable field without its separator runs to the end, whatever it holds.
        Gs1Case{"LotLastRunsToTheEnd", "0107501020526066310300075010LOT42",
                weighed(7501020526066, 750, 3)},
        Gs1Case{"AWeightInsideALotIsPartOfIt", "010750102052606610LOT423103000750",
                item(7501020526066)},
        Gs1Case{"ALotLongerThanItsMostIsNotCut", "010750102052606610ABCDEFGHIJKLMNOPQRST3103000750",
                item(7501020526066)},
        // What the rules cannot split ends the reading; what came before stays.
        Gs1Case{"PrefixGs1DoesNotDefine",
                "0107501020526066"
                "3103000750"
                "2612\x1D"
                "39221599",
                weighed(7501020526066, 750, 3)},
        Gs1Case{"ReservedPrefixOfNoAi",
                "0107501020526066"
                "3103000750"
                "14260101"
                "39221599",
                weighed(7501020526066, 750, 3)},
        Gs1Case{"FieldOfPredefinedLengthCutByASeparator",
                "010750102052606639221599\x1D"
                "1526\x1D"
                "3103000750",
                priced(7501020526066, 1599, 2)},
        Gs1Case{"FieldOfPredefinedLengthCutByTheEnd", "01075010205260663103000750152612",
                weighed(7501020526066, 750, 3)},
        Gs1Case{"AiCutByTheEnd", "0107501020526066310300075031", weighed(7501020526066, 750, 3)},
        Gs1Case{"WeightCutByTheEnd", "0107501020526066310300075", item(7501020526066)},
        // A weight the server reads that is no weight makes the code no label.
        Gs1Case{"WeightNotOfDigits", "01075010205260663103ABCDEF", std::nullopt},
        Gs1Case{"AmountNotOfDigits",
                "01075010205260663922AB\x1D"
                "3103000750",
                std::nullopt},
        // With parentheses every AI is delimited: one GS1 does not define is passed over too.
        Gs1Case{"ParenthesesPassOverEveryAi",
                "(01)07501020526066(240)ART-17(90)X(7003)2612311200(26)12(3106)000750(3103)000750",
                weighed(7501020526066, 750, 3)},
        Gs1Case{"ParenthesesReadUpToAnUnclosedAi", "(01)07501020526066(3103)000750(3922",
                weighed(7501020526066, 750, 3)},
        Gs1Case{"ParenthesesReadUpToWhatIsNoAi", "(01)07501020526066(3922)1599(LOT)42(3103)000750",
                priced(7501020526066, 1599, 2)},
        Gs1Case{"ParenthesesOfNoAiFirst", "(0)107501020526066", std::nullopt},
        // Digital Links: AIs and keys that are not read are passed over, the fragment is not read.
        Gs1Case{"DigitalLinkWeightAfterOtherPathAis",
                "https://id.gs1.org/01/07501020526066/22/V1/10/LOT42/21/SN9/3103/000750",
                weighed(7501020526066, 750, 3)},
        Gs1Case{"DigitalLinkOtherQueryAisAndKeysPassedOver",
                "https://id.gs1.org/01/07501020526066?7003=2612311200&3202=000165&linkType=all&x&"
                "=1&3103=000750",
                weighed(7501020526066, 750, 3)},
        Gs1Case{"DigitalLinkFragmentNotRead", "https://id.gs1.org/01/07501020526066#3103=000750",
                item(7501020526066)},
        Gs1Case{"DigitalLinkQueryEndsAtTheFragment",
                "https://id.gs1.org/01/07501020526066?3103=000750#3922=1599",
                weighed(7501020526066, 750, 3)},
        Gs1Case{"DigitalLinkAfterAQrSymbologyIdentifier",
                "]Q1https://id.gs1.org/01/07501020526066?3103=000750",
                weighed(7501020526066, 750, 3)},
        Gs1Case{"DigitalLinkAfterADataMatrixSymbologyIdentifier",
                "]d1https://id.gs1.org/01/07501020526066/3922/1599",
                priced(7501020526066, 1599, 2)},
        Gs1Case{"DigitalLinkGtinInAQueryIsNoPath", "https://tienda.example?ir=/01/07501020526066",
                std::nullopt},
        Gs1Case{"DigitalLinkGtinInAFragmentIsNoPath", "https://tienda.example#/01/07501020526066",
                std::nullopt}),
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
    // A GS1-128 label as a scanner sends it: an expiry time, its separator, the weight.
    const std::string expiryTime = "]C1010750102052606670032612311200\x1D"
                                   "3103000750";
    // An amount of 12345.67 whose digits pass the 512th byte: cut there, it would read 1.23.
    const std::string pastTheBound = "0107501020526066"
                                     "10" +
                                     std::string(486, 'A') +
                                     "\x1D"
                                     "3922"
                                     "1234567";
    const Case cases[] = {
        {pastTheBound, "010750102052606610AA", item(7501020526066), ""},
        {databar, databar.substr(0, 20), weighed(7501005102834, 750, 3), databar},
        {bracketed, bracketed.substr(0, 20), priced(7501020526066, 6743, 2), bracketed},
        {withGroupSeparator, "]d201075010205260661", weighed(7501020526066, 750, 3),
         withGroupSeparator},
        {link, link.substr(0, 20), weighed(7501020526066, 1200, 3), link},
        {expiryTime, "]C101075010205260667", weighed(7501020526066, 750, 3), expiryTime},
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
