// A watched reader and the batch programs: a LogHarvest or CardLoader run that starts while the
// watch holds the reader is served as it would be without the watch, and the watch takes the
// reader back afterwards, telling both.

#include <QJsonObject>
#include <algorithm>

#include "cardlink/tests/closed_port.h"
#include "readerwatch/tests/watch_fixture.h"

using namespace readerwatch::testing;

namespace {

std::function<bool(const QJsonObject&)> WithReason(const QString& kind, const QString& reason) {
    return [kind, reason](const QJsonObject& e) {
        return e.value("event").toString() == kind && e.value("reason").toString() == reason;
    };
}

TEST_P(WatchOnEngines, AHarvestTakesTheReaderOverAndGivesItBack) {
    StartSim({"--records", "40", "--message", "card11:4711:1@0.5"});
    CreateSite({Reader(0)});
    watch.Start({});
    ASSERT_GE(watch.WaitForLine(Is("card", Reader(0))), 0) << watch.StdErr().toStdString();

    // A harvest of the same site from a folder of its own.
    site::testing::SiteFixture harvester(QStringLiteral("logharvest"));
    const site::testing::RunResult run = harvester.Run({"--db", site.DbPath()});
    EXPECT_EQ(run.exitCode, 0) << run.stderrLines.join('\n').toStdString();
    EXPECT_EQ(run.Lines("done").size(), 1) << run.stderrLines.join('\n').toStdString();
    EXPECT_EQ(site.Records().size(), 40U);

    const int lost = watch.WaitForLine(WithReason("lost", "taken over by a run"));
    ASSERT_GE(lost, 0) << watch.Lines().join('\n').toStdString();
    const int back = watch.WaitForLine(WithReason("connected", "given back by a run"), 15000, lost);
    ASSERT_GT(back, lost) << watch.Lines().join('\n').toStdString();
    // Heard again after the hand-back.
    ASSERT_GT(watch.WaitForLine(Is("card", Reader(0)), 15000, back), back);
    ASSERT_TRUE(watch.Terminate());
    EXPECT_EQ(watch.ExitCode(), 0);
}

// A reader that cannot be reached is told lost once, however many runs take it over and give
// it back meanwhile: the hand-back tells nothing new of it.
TEST_F(WatchTest, AReaderThatCannotBeReachedIsToldLostOnceThroughRunsThatHandItBack) {
    StartSim({"--records", "3"});
    const testpeer::ClosedPort refusing;
    const QString refused = QStringLiteral("127.0.0.1:%1").arg(refusing.Port());
    CreateSite({Reader(0), refused});
    watch.Start({});
    ASSERT_GE(watch.WaitForLine(Is("lost", refused)), 0) << watch.StdErr().toStdString();
    site::testing::SiteFixture harvester(QStringLiteral("logharvest"));
    int from = 0;
    for (int run = 0; run < 2; ++run) {
        const site::testing::RunResult harvest = harvester.Run({"--db", site.DbPath()});
        EXPECT_EQ(harvest.Lines("done").size(), 1) << harvest.stderrLines.join('\n').toStdString();
        // The reader that answers shows the hand-back; the other is tried again at once.
        from = watch.WaitForLine(WithReason("connected", "given back by a run"), 15000, from);
        ASSERT_GE(from, 0) << watch.Lines().join('\n').toStdString();
        ++from;
    }
    RunFor(1000);
    ASSERT_TRUE(watch.Terminate());
    const auto events = watch.Events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), Is("lost", refused)), 1)
        << watch.Lines().join('\n').toStdString();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), Is("connected", refused)), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, WatchOnEngines,
                         ::testing::ValuesIn(site::testing::kEngines),
                         site::testing::EngineParamName());

}  // namespace
