// What a reply is computed from: the item and the store's tax rates and setting 13 of one
// snapshot, however the store changes under the server; and a store's text, which cannot
// break the reply's fields.
#include "request_harness.h"

#include "dataserver/store.h"

#include <QFile>

#include <gtest/gtest.h>

namespace lumbrio {
namespace {

using testing::ServedStore;
using testing::Terminal;

class Snapshot : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.create());
        testing::fillCatalogue(m_server.writer(), false);
        ASSERT_NO_FATAL_FAILURE(m_server.start());
    }

    ServedStore m_server;
};

TEST_F(Snapshot, TaxRatesAndSetting13ChangedWhileServingPriceTheNextRequest)
{
    Terminal terminal(m_server.port());
    ASSERT_TRUE(terminal.connected());
    testing::expectStoreDataChangesServed(m_server.writer(), terminal);
    EXPECT_EQ(m_server.form().solicitudesDescartadas(), 0u);
}

// A store file replaced by one of other tax rates: the new file's rates, from its first reply.
TEST_F(Snapshot, AReplacedStoreFileBringsItsOwnTaxRates)
{
    const QByteArray insert765 = "INSERT INTO Mnlus (Codigo, Descrip, Precio, Imps_Act) VALUES "
                                 "(765, 'PRUEBA IVA', 10, 1)";
    m_server.writer().exec(QString::fromLatin1(insert765));
    Terminal terminal(m_server.port());
    ASSERT_TRUE(terminal.connected());
    EXPECT_EQ(terminal.exchange("\x02T01|765"), testing::pruebaIvaReply("11.60"));

    ASSERT_TRUE(m_server.replaceStoreFile([&](DbHandle &store) {
        testing::fillCatalogue(store, false);
        store.exec(QString::fromLatin1(insert765));
        store.exec(QStringLiteral("UPDATE Impuestos SET PCT = 50 WHERE Num = 1"));
    }));

    EXPECT_EQ(terminal.exchange("\x02T01|765"), testing::pruebaIvaReply("15.00"));
    EXPECT_EQ(m_server.form().solicitudesDescartadas(), 0u);
}

// A store written by another program may hold a bar, ETX or a tab in a description: each goes
// out as a blank, so the terminal still reads 13 fields and the prices where they belong.
TEST_F(Snapshot, ADescriptionWithABarAndControlBytesKeepsThirteenFields)
{
    m_server.writer().exec(
        QStringLiteral("INSERT INTO Mnlus (Codigo, Descrip, Precio) VALUES (766, $1, 5)"),
        {QString::fromLatin1("A|B\x03"
                             "C\tD")});
    Terminal terminal(m_server.port());
    ASSERT_TRUE(terminal.connected());
    const QByteArray reply = terminal.exchange("\x02T01|766");
    EXPECT_EQ(reply, testing::itemReply("766", "A B C D", testing::oneUnitEach(),
                                        {"5.00", "0.00", "0.00", "0.00", "0.00"}));
    EXPECT_EQ(reply.count('|'), 13);
}

// A look-up the store refuses: the operational log says what failed in words, debug mode's
// error line keeps the statement too.
TEST_F(Snapshot, AFailedLookUpIsToldInWordsAndItsStatementOnlyInDebugMode)
{
    Terminal terminal(m_server.port());
    ASSERT_TRUE(terminal.connected());
    EXPECT_EQ(terminal.exchange("\x02T01|750"), testing::jabonReply());
    m_server.writer().exec(QStringLiteral("DROP TABLE CodigosAlternos"));
    terminal.send("\x02T01|750");
    ASSERT_TRUE(testing::waitUntil([&] { return m_server.form().solicitudesDescartadas() == 1; }));
    const QString error = m_server.lines().constLast();
    EXPECT_TRUE(error.startsWith(
        QStringLiteral("ERROR: price look-up failed: no such table: CodigosAlternos [SELECT ")))
        << error.toStdString();
    const QString dropped = m_server.logLines().constLast();
    EXPECT_EQ(dropped, QStringLiteral("dropped requests: 1 (no reply sent); last reason: price "
                                      "look-up failed: no such table: CodigosAlternos"));
}

} // namespace
} // namespace lumbrio
