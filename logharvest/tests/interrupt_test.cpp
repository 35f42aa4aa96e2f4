// SIGTERM and SIGINT in the middle of a download: the run ends cleanly, keeping every record
// stored so far, sending no clear, unlocking the reader, and says so.
#include <signal.h>

#include "harvest_fixture.h"

namespace logharvest::testing {
namespace {

class Interrupted : public HarvestTest, public ::testing::WithParamInterface<int> {};

TEST_P(Interrupted, KeepsTheRecordsSendsNoClearAndUnlocks) {
    // Thirty-one pages: the signal comes while pages are still being read.
    const std::vector<LogLine> log = Sequence(1000);
    StartSim({"--readers", "2", "--log-csv", "0:" + WriteLog("reader.csv", log), "--log-csv",
              "1:" + WriteLog("other.csv", Sequence(10, 500000))});
    AddReader(0, {.clrafter = true});
    AddReader(1, {.clrafter = true});

    const RunResult run =
        site.RunAndSignal({}, QStringLiteral("Downloading Logs (1000 records): 10%"), GetParam());
    StopSim();

    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 5);
    EXPECT_EQ(Summaries(run), QStringList{"stopped: " + Named(0) + ": interrupted, log kept"});
    // Whatever was stored is a prefix of the log, and stays; the reader keeps all of it.
    const std::vector<RecordRow> rows = site.Records();
    ASSERT_GE(rows.size(), 66u);
    ASSERT_LT(rows.size(), log.size());
    EXPECT_EQ(rows, StoredRows(Head(log, rows.size()), Host()));
    EXPECT_EQ(LogCount(0), 1000);
    const QStringList requests = Requests(0);
    EXPECT_FALSE(requests.join(' ').contains("clear-log"));
    EXPECT_EQ(requests.last(), "unlock");
    EXPECT_FALSE(ReaderState(0)["locked"].toBool());
    // The next row is never started.
    EXPECT_TRUE(Requests(1).isEmpty());
    EXPECT_EQ(run.Lines("run"),
              QStringList{QStringLiteral("2 readers, 0 done, 1 stopped, 1 not reached, %1 stored, "
                                         "0 duplicates, 0 invalid")
                              .arg(rows.size())});

    // The next run goes on as usual.
    StartSim({"--readers", "2", "--log-csv", "0:" + WriteLog("reader.csv", log), "--log-csv",
              "1:" + WriteLog("other.csv", Sequence(10, 500000))});
    site.Execute(QStringLiteral("UPDATE readers SET ipport = ? WHERE rowid = 1"),
                 {QString::number(sim.Ports()[0])});
    site.Execute(QStringLiteral("UPDATE readers SET ipport = ? WHERE rowid = 2"),
                 {QString::number(sim.Ports()[1])});
    const RunResult again = RunHarvest();
    StopSim();
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(Summaries(again).first(),
              "done: " + Named(0) + ": " + QString::number(1000 - rows.size()) + " stored, " +
                  QString::number(rows.size()) + " duplicates, 0 invalid, log cleared");
}

INSTANTIATE_TEST_SUITE_P(Signal, Interrupted, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                             return std::string(info.param == SIGTERM ? "Term" : "Int");
                         });

}  // namespace
}  // namespace logharvest::testing
