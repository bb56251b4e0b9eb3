#include "request_import.h"

#include <random>

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include "dataserver/store.h"

namespace lumbrio::testing {

void importWhileServing(test::Backend backend)
{
    constexpr int Items = 100'000;
    constexpr qint64 FirstCode = 4'000'000'000'000;
    ServedStore server(backend);
    ASSERT_TRUE(server.create());
    {
        DbHandle &writer = server.writer();
        writer.beginWrite();
        writeItems(writer, Items, [](std::size_t i) {
            return test::item(FirstCode + static_cast<qint64>(i), QStringLiteral("ITEM"), 10);
        });
        writer.commit();
    }
    ASSERT_NO_FATAL_FAILURE(server.start());

    // The new catalogue: every price doubled.
    const QString csv = QDir(server.dir()).filePath(QStringLiteral("items.csv"));
    {
        QByteArray text = "Codigo;Descrip;Precio\r\n";
        for (int i = 0; i < Items; ++i)
            text += QByteArray::number(FirstCode + i) + ";ITEM;20,00\r\n";
        QFile file(csv);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    const auto reply = [](qint64 code, const char *price) {
        return itemReply(QByteArray::number(code), "ITEM", oneUnitEach(),
                         {price, "0.00", "0.00", "0.00", "0.00"});
    };

    Terminal terminal(server.port());
    ASSERT_TRUE(terminal.connected());
    QProcess import;
    import.setProcessChannelMode(QProcess::MergedChannels);
    import.start(QStringLiteral(LUMBRIO_DB),
                 {QStringLiteral("import"),
                  backend == test::Backend::Sqlite ? server.storeFile() : test::postgresUri(),
                  csv});
    ASSERT_TRUE(import.waitForStarted(WaitMs));

    // While the import runs every request is answered, from the old catalogue or the new one;
    // once a new price was seen, no old one comes back.
    std::mt19937 random(11);
    int duringImport = 0;
    bool newSeen = false;
    while (import.state() != QProcess::NotRunning) {
        const qint64 code = FirstCode + static_cast<qint64>(random() % Items);
        const QByteArray answer = terminal.exchange("\x02T01|" + QByteArray::number(code));
        ASSERT_FALSE(answer.isEmpty()) << "no reply within " << WaitMs << " ms";
        const bool isNew = answer == reply(code, "20.00");
        ASSERT_TRUE(isNew || (!newSeen && answer == reply(code, "10.00"))) << answer.toStdString();
        newSeen = newSeen || isNew;
        ++duringImport;
        QCoreApplication::processEvents();
    }
    ASSERT_EQ(import.exitStatus(), QProcess::NormalExit);
    const QString output = QString::fromUtf8(import.readAll());
    ASSERT_EQ(import.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("100000 rows read, 0 inserted, 100000 updated")))
        << output.toStdString();
    EXPECT_GT(duringImport, 0);

    for (const qint64 code : {FirstCode, FirstCode + 4711, FirstCode + Items - 1}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(terminal.exchange("\x02T01|" + QByteArray::number(code)), reply(code, "20.00"));
    }
}

} // namespace lumbrio::testing
