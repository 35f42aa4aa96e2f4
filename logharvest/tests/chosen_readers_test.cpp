// --reader: a run serves the rows of readers it names alone, and refuses a reader that no row
// lists before it contacts any.
#include <gtest/gtest.h>

#include "harvest_fixture.h"

namespace logharvest::testing {
namespace {

TEST_F(HarvestTest, ARunServesOnlyTheReadersItIsGiven) {
    StartSim({"--readers", "3", "--records", "5"});
    site.AddHistoryTables();
    // A host alone names each of its rows; a port names that row.
    AddReader(0, QStringLiteral("127.0.0.1"));
    AddReader(1, QStringLiteral("localhost"));
    AddReader(2, QStringLiteral("127.0.0.1"));
    const auto contacts = [&] {
        EXPECT_TRUE(sim.Snapshot()) << sim.ErrorText().toStdString();
        QList<int> each;
        for (int k = 0; k < 3; ++k) each << ReaderState(k)["connectionsAccepted"].toInt();
        return each;
    };
    RunResult run = RunHarvest({"--reader", "127.0.0.1"});
    EXPECT_EQ(run.exitCode, 0) << run.stderrLines.join('\n').toStdString();
    EXPECT_EQ(contacts(), (QList<int>{1, 0, 1}));
    EXPECT_EQ(Summaries(run).size(), 2);
    EXPECT_EQ(site.Rows("SELECT readers, done FROM runs"), (std::vector<QStringList>{{"2", "2"}}));

    const QString second = QStringLiteral("localhost:%1").arg(sim.Ports()[1]);
    run = RunHarvest({"--reader", second, "--reader", "10.9.9.9"});
    EXPECT_EQ(run.exitCode, 2);
    ASSERT_EQ(run.stderrLines.size(), 1) << run.stderrLines.join('\n').toStdString();
    EXPECT_TRUE(run.stderrLines[0].startsWith("usage: logharvest [--db SITE]"));
    EXPECT_TRUE(run.stderrLines[0].endsWith(" (--reader 10.9.9.9: no row of readers lists it)"))
        << run.stderrLines[0].toStdString();
    EXPECT_EQ(contacts(), (QList<int>{1, 0, 1}));
    EXPECT_EQ(site.Rows("SELECT count(*) FROM runs"), std::vector<QStringList>{{"1"}});

    run = RunHarvest({"--reader", second});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(contacts(), (QList<int>{1, 1, 1}));
    ASSERT_EQ(Summaries(run).size(), 1);
    EXPECT_TRUE(Summaries(run)[0].startsWith("done: localhost: "));
}

}  // namespace
}  // namespace logharvest::testing
