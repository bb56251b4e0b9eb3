#pragma once

#include "tests/support/storefixture.h"
#include "tests/support/toolrun.h"

#include <QString>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace lumbrio::testing {

/// A demo store (Srv_Drel.db) made by the store tool's own code in a store fixture's folder,
/// and a Conf.ini written by the test beside it.
class StoreFolder
{
public:
    StoreFolder() : m_demo(test::runTool({QStringLiteral("demo"), storePath()})) {}

    bool storeReady() const { return m_demo.status == 0; }
    QString storeMessages() const { return m_demo.out + m_demo.err; }
    QString path(const QString &name) const { return m_store.path(name); }
    QString storePath() const { return m_store.storeFile(); }
    QString confPath() const { return path(QStringLiteral("Conf.ini")); }

    /// Writes Conf.ini; BASE defaults to the store beside it.
    void writeConf(const QString &text) const { m_store.writeConf(text); }

private:
    test::StoreFixture m_store{test::Backend::Sqlite, QStringLiteral("Srv_Drel.db")};
    test::ToolRun m_demo;
};

/// A TCP port that was free a moment ago on every address.
inline quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::Any, 0))
        return 0;
    return probe.serverPort();
}

} // namespace lumbrio::testing
