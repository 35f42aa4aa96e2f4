// The stand-in program against the reader simulator: replies that arrive in pieces or behind
// line noise, and a reader that restarts in the middle of a visit.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include "site/testing/qt_printers.h"
#include "site/testing/site_fixture.h"
#include "readersim/testing/sim_process.h"

namespace {

using site::testing::RunResult;
using site::testing::SiteFixture;
using readersim::testing::SimProcess;

QStringList Commands(const QJsonObject& reader) {
    QStringList commands;
    for (const QJsonValue& request : reader[QStringLiteral("requests")].toArray()) {
        commands << request.toObject()[QStringLiteral("command")].toString();
    }
    return commands;
}

TEST(BatchRunWithSimulator, RepliesInPiecesAndBehindNoiseAreTakenWhole) {
    SimProcess sim;
    ASSERT_TRUE(
        sim.Start({"--readers", "2", "--fault", "0:byte-by-byte=2", "--fault", "1:noise=20"}))
        << sim.ErrorText().toStdString();
    SiteFixture site(QStringLiteral("batchprobe"));
    site.CreateDatabase();
    for (const auto port : sim.Ports()) site.AddReader({sim.Host(), QString::number(port)});
    const RunResult run = site.Run();
    ASSERT_TRUE(sim.Stop());
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    // Two readers of one host: each is named with its port.
    QStringList visits;
    for (const auto port : sim.Ports()) {
        visits << sim.Host() + QLatin1Char(':') + QString::number(port) << "Locking"
               << "Get Capacity"
               << "UnLocking";
    }
    EXPECT_EQ(run.Lines("status"), visits);
    for (int reader = 0; reader < 2; ++reader) {
        const QJsonObject state = sim.ReaderState(reader);
        EXPECT_EQ(Commands(state), QStringList({"lock", "get-capacity", "unlock"}));
        EXPECT_FALSE(state[QStringLiteral("locked")].toBool());
    }
}

// The reader closes the link after the lock and refuses connections for a while: the next
// request goes unanswered, the reconnect fails, and the box ends the visit.
TEST(BatchRunWithSimulator, ReaderGoneAfterTheLockEndsTheVisitWithTheBox) {
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--fault", "restart-after=1,20000"})) << sim.ErrorText().toStdString();
    SiteFixture site(QStringLiteral("batchprobe"));
    site.CreateDatabase();
    site.AddReader({sim.Host(), QString::number(sim.Ports()[0])});
    const RunResult run = site.Run();
    ASSERT_TRUE(sim.Stop());
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 4);  // a reader was not served
    EXPECT_EQ(run.Lines("status"), QStringList({sim.Host(), "Locking", "Get Capacity"}));
    EXPECT_EQ(run.Lines("error"),
              QStringList{"Failed to connect reader (" + sim.Host() + "). Please retry later!"});
    EXPECT_EQ(Commands(sim.ReaderState(0)), QStringList{"lock"});
}

}  // namespace
