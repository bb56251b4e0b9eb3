#include "catalogue/democatalogue.h"

#include <algorithm>
#include <vector>

#include "dataserver/dbhandle.h"
#include "dataserver/store.h"

namespace lumbrio {

namespace {

struct DemoItem
{
    qint64 codigo;
    const char *descrip;
    double precios[5];
    double rupturas[5];
    int impsAct;
    int banImps;
};

// Taxes of the demo store: 1 IEPS 8 % (high-calorie food), 2 IEPS 26.5 % (beer), 3 IVA 16 %,
// 4 IEPS 160 % (tobacco). IVA is levied on the price with the IEPS (compound, flag bit 1);
// tobacco carries IEPS and IVA each on the bare price (simple).
constexpr int Ieps8 = 1, IepsBeer = 2, Iva = 4, IepsTobacco = 8, IvaCompound = 2;

// clang-format off
const DemoItem DemoItems[] = {
    {7501055300075, "REFRESCO COLA 600 ML",           {18.5, 0, 0, 0, 0}, {}, Iva, 0},
    {7501055310883, "REFRESCO COLA 2 L",              {38, 0, 0, 0, 0}, {}, Iva, 0},
    {7501000111206, "GALLETAS MARÍAS 170 G",          {16, 0, 0, 0, 0}, {}, Ieps8 | Iva, IvaCompound},
    {7501000153107, "PAN BLANCO GRANDE 680 G",        {52.5, 0, 0, 0, 0}, {}, 0, 0},
    {7501020526066, "LECHE ENTERA 1 L",               {28.5, 0, 0, 0, 0}, {}, 0, 0},
    {7501020526073, "LECHE DESLACTOSADA 1 L",         {31, 0, 0, 0, 0}, {}, 0, 0},
    {7501058617026, "JABÓN DE TOCADOR 150 G",         {24.9, 23.5, 0, 0, 0}, {3, 9999, 0, 0, 0}, Iva, 0},
    {7501026005688, "JABÓN EN POLVO 1 KG",            {42, 0, 0, 0, 0}, {}, Iva, 0},
    {7501199417007, "AZÚCAR ESTÁNDAR 1 KG",           {34.5, 0, 0, 0, 0}, {}, 0, 0},
    {7501071301476, "ACEITE VEGETAL 1 L",             {46, 44, 42.5, 0, 0}, {5, 11, 23, 0, 0}, 0, 0},
    {7501003340139, "FRIJOL NEGRO 900 G",             {39.9, 0, 0, 0, 0}, {}, 0, 0},
    {7501003124111, "ARROZ SÚPER EXTRA 1 KG",         {32, 0, 0, 0, 0}, {}, 0, 0},
    {7501045401053, "ATÚN EN AGUA 140 G",             {21.5, 20, 0, 0, 0}, {3.5, 9999, 0, 0, 0}, 0, 0},
    {7501059224001, "CAFÉ SOLUBLE 200 G",             {119, 0, 0, 0, 0}, {}, 0, 0},
    {7501000611202, "CHOCOLATE EN TABLILLA 90 G",     {27.5, 0, 0, 0, 0}, {}, Ieps8 | Iva, IvaCompound},
    {7501011115606, "PAPAS FRITAS SAL 45 G",          {19, 0, 0, 0, 0}, {}, Ieps8 | Iva, IvaCompound},
    {7501064191015, "CERVEZA CLARA LATA 355 ML",      {22.5, 21, 20, 0, 0}, {5, 11, 23, 0, 0}, IepsBeer | Iva, IvaCompound},
    {7501064191046, "CERVEZA OSCURA BOTELLA 355 ML",  {22.8, 24, 0, 0, 0}, {9999, 5, 0, 0, 0}, IepsBeer | Iva, IvaCompound},
    {7501031311309, "CIGARROS CAJETILLA 20 PZAS",     {78, 0, 0, 0, 0}, {}, IepsTobacco | Iva, 0},
    {7501025403027, "PAPEL HIGIÉNICO 4 ROLLOS",       {36.5, 34, 0, 0, 0}, {2, 9999, 0, 0, 0}, Iva, 0},
    {7501035907010, "DETERGENTE LÍQUIDO 1 L",         {39, 0, 0, 0, 0}, {}, Iva, 0},
    {7501032940072, "CLORO 1 L",                      {19.5, 0, 0, 0, 0}, {}, Iva, 0},
    {7501006555011, "HUEVO BLANCO 12 PZAS",           {45, 0, 0, 0, 0}, {}, 0, 0},
    {7501005102834, "TORTILLAS DE MAÍZ 1 KG",         {24, 23, 22, 0, 0}, {2, 0, 5, 0, 0}, 0, 0},
    {7501000912347, "PASTA PARA SOPA FIDEO 200 G",    {11.5, 0, 0, 0, 0}, {}, 0, 0},
    {7501052413018, "SALSA PICANTE 150 ML",           {16.5, 0, 0, 0, 0}, {}, 0, 0},
    {7501000342142, "MAYONESA 390 G",                 {43, 0, 0, 0, 0}, {}, 0, 0},
    {7501079702856, "AGUA PURIFICADA 1.5 L",          {14, 13, 0, 0, 0}, {6, 9999, 0, 0, 0}, 0, 0},
    {7501008042966, "PIÑA EN ALMÍBAR 800 G",          {38.5, 0, 0, 0, 0}, {}, Ieps8 | Iva, IvaCompound},
    {7501013118049, "PILAS AA 4 PZAS",                {68, 0, 0, 0, 0}, {}, Iva, 0},
    {7501943402019, "DESODORANTE EN BARRA 50 G",      {54.9, 0, 0, 0, 0}, {}, Iva, 0},
    {7501000000123, "JAMÓN DE PAVO 250 G",            {48, 0, 0, 0, 0}, {}, 0, 0},
    {7501000000130, "QUESO PANELA 400 G",             {72.5, 0, 0, 0, 0}, {}, 0, 0},
    {2000000000015, "BOLILLO PIEZA",                  {3.5, 3, 0, 0, 0}, {10, 9999, 0, 0, 0}, 0, 0},
    {2000000000022, "JITOMATE SALADET KG",            {32.9, 0, 0, 0, 0}, {}, 0, 0},
    {2000000000039, "",                               {10, 0, 0, 0, 0}, {}, Iva, 0},
};
// clang-format on

// The net contents the descriptions give, for the price per kilogram, litre or piece.
struct DemoContent
{
    qint64 codigo;
    double cantidad;
    const char *unidad;
};

// clang-format off
const DemoContent DemoContents[] = {
    {7501055300075, 600, "ml"}, {7501055310883, 2, "l"},     {7501000111206, 170, "g"},
    {7501000153107, 680, "g"},  {7501020526066, 1, "l"},     {7501020526073, 1, "l"},
    {7501058617026, 150, "g"},  {7501026005688, 1, "kg"},    {7501199417007, 1, "kg"},
    {7501071301476, 1, "l"},    {7501003340139, 900, "g"},   {7501003124111, 1, "kg"},
    {7501045401053, 140, "g"},  {7501059224001, 200, "g"},   {7501000611202, 90, "g"},
    {7501011115606, 45, "g"},   {7501064191015, 355, "ml"},  {7501064191046, 355, "ml"},
    {7501031311309, 20, "pza"}, {7501025403027, 4, "pza"},   {7501035907010, 1, "l"},
    {7501032940072, 1, "l"},    {7501006555011, 12, "pza"},  {7501005102834, 1, "kg"},
    {7501000912347, 200, "g"},  {7501052413018, 150, "ml"},  {7501000342142, 390, "g"},
    {7501079702856, 1.5, "l"},  {7501008042966, 800, "g"},   {7501013118049, 4, "pza"},
    {7501943402019, 50, "g"},   {7501000000123, 250, "g"},   {7501000000130, 400, "g"},
    {2000000000022, 1, "kg"},
};
// clang-format on

constexpr qint64 ActiveOfferItem = 7501020526066;  // LECHE ENTERA: 10 % this month
constexpr qint64 ExpiredOfferItem = 7501059224001; // CAFÉ SOLUBLE: 15 %, ended
constexpr qint64 GeneratedFirstCode = 3000000000000;

} // namespace

void writeDemoCatalogue(DbHandle &store, int extraItems, const QDateTime &now)
{
    const QDate today = now.toLocalTime().date();
    std::vector<StoreItem> items;
    // All items go in as one bulk write, the path of lumbrio-db import.
    store.beginWrite();
    try {
        insertTax(store, 1, 8.0);
        insertTax(store, 2, 26.5);
        insertTax(store, 3, 16.0);
        insertTax(store, 4, 160.0);
        insertSetting(store, 13, 0.0); // prices are stored before taxes

        for (const DemoItem &demo : DemoItems) {
            StoreItem item;
            item.Codigo = demo.codigo;
            item.Descrip = QString::fromUtf8(demo.descrip);
            // Without breaks a kiosk shows all five prices; a store selling an item at one price
            // fills them all, or the kiosk would show 0.00.
            const bool breaks = std::any_of(std::begin(demo.rupturas), std::end(demo.rupturas),
                                            [](double r) { return r > 0; });
            for (int i = 0; i < 5; ++i) {
                item.Precio[i] =
                    !breaks && demo.precios[i] == 0 ? demo.precios[0] : demo.precios[i];
                item.Rup_P[i] = demo.rupturas[i];
            }
            item.Imps_Act = demo.impsAct;
            item.Ban_imps = demo.banImps;
            if (demo.codigo == ActiveOfferItem) {
                item.Tiene_Ofer = 1;
                item.Pct_ofer = 0.10;
                item.Fec_ini_ofer = storeTimestampText(QDateTime(today.addDays(-7), QTime(0, 0)));
                item.Fec_fin_ofer =
                    storeTimestampText(QDateTime(today.addDays(365), QTime(23, 59, 59)));
            } else if (demo.codigo == ExpiredOfferItem) {
                item.Tiene_Ofer = 1;
                item.Pct_ofer = 0.15;
                item.Fec_ini_ofer = storeTimestampText(QDateTime(today.addDays(-60), QTime(8, 0)));
                item.Fec_fin_ofer =
                    storeTimestampText(QDateTime(today.addDays(-30), QTime(21, 30)));
            }
            items.push_back(std::move(item));
        }
        // Pack barcodes stand for several units; short keys for items without a barcode.
        insertAlternate(store, QStringLiteral("17501064191012"), 7501064191015, 24);
        insertAlternate(store, QStringLiteral("27501064191019"), 7501064191015, 6);
        insertAlternate(store, QStringLiteral("17501055300072"), 7501055300075, 12);
        insertAlternate(store, QStringLiteral("BOLILLO"), 2000000000015, 1);
        insertAlternate(store, QStringLiteral("JIT-KG"), 2000000000022, 1);
        for (const DemoContent &content : DemoContents)
            insertContent(store, content.codigo, content.cantidad,
                          QString::fromLatin1(content.unidad));

        const auto generated = [](int i) {
            StoreItem item;
            item.Codigo = GeneratedFirstCode + i;
            item.Descrip = QStringLiteral("ARTÍCULO GENÉRICO %1").arg(i + 1);
            const double base = 5 + (i * 37 % 1000) / 10.0;
            if (i % 3 == 0) {
                item.Precio[0] = base;
                item.Precio[1] = base * 0.95;
                item.Precio[2] = base * 0.9;
                item.Rup_P[0] = 5.0;
                item.Rup_P[1] = 11.0;
                item.Rup_P[2] = 23.0;
            } else {
                for (QVariant &precio : item.Precio) // one price, as all five
                    precio = base;
            }
            item.Imps_Act = (i % 2 == 0) ? Iva : 0;
            return item;
        };
        writeItems(store, items.size() + static_cast<std::size_t>(std::max(extraItems, 0)),
                   [&](std::size_t index) {
                       return index < items.size()
                                  ? items[index]
                                  : generated(static_cast<int>(index - items.size()));
                   });
        store.commit();
    } catch (...) {
        store.rollback();
        throw;
    }
}

} // namespace lumbrio
