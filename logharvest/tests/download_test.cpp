// The download's paths through one reader: what goes over the wire, what lands in `records`,
// what the status line and the summary say.
#include <QJsonArray>
#include <QRegularExpression>
#include <algorithm>

#include "harvest_fixture.h"

namespace logharvest::testing {
namespace {

// The run is checked from three sides: the requests the reader logged, the rows in the site
// database and the lines the program printed. The reader is examined only after StopSim, so what
// is compared is its state at the end of the run.
TEST_P(HarvestOnEngines, StoresEveryRecordThenClearsAndUnlocks) {
    // 40 records: page 0 is full, page 1 ends at slot 7.
    const std::vector<LogLine> log = Sequence(40);
    StartSim({"--log-csv", WriteLog("reader.csv", log)});
    AddReader(0, {.clrafter = true});

    const RunResult run = RunHarvest();
    StopSim();

    EXPECT_EQ(run.exitCode, 0);
    // The order is the contract: lock first, two capacity readings that must agree before a page
    // is asked for, the clear only after the last page, the unlock last. Pages hold 33 records, so
    // 40 make 33 + 7 and pages 0 and 1 suffice.
    EXPECT_EQ(Requests(0),
              (QStringList{"lock", "set-options 128", "get-capacity", "get-capacity",
                           "read-log-page 0", "read-log-page 1", "clear-log 40", "unlock"}));
    EXPECT_EQ(site.Records(), StoredRows(log, Host()));
    // One line per step, not per request: the two capacity readings and the two pages each show up
    // once.
    EXPECT_EQ(run.Lines("status"), (QStringList{Host(), "Locking", "Set Options", "Get Capacity",
                                                "Downloading", "Clearing", "UnLocking"}));
    EXPECT_EQ(Summaries(run),
              QStringList{"done: " + Host() + ": 40 stored, 0 duplicates, 0 invalid, log cleared"});
    // Stops the test here when there is no progress line, because last() needs a list that is not
    // empty.
    ASSERT_FALSE(run.Lines("progress").isEmpty());
    EXPECT_EQ(run.Lines("progress").last(), "Downloading Logs (40 records): 100%");
    EXPECT_EQ(LogCount(0), 0);
    EXPECT_FALSE(ReaderState(0)["locked"].toBool());
}

// Readers at two ports of one host are told apart by their port in every line that names
// them; a host listed once keeps its plain name. The records keep the host alone.
TEST_F(HarvestTest, ReadersSharingAHostAreNamedWithTheirPort) {
    // The starting values lie far apart so that no card is in both logs; the sort by card further
    // down then has one definite order.
    const std::vector<LogLine> log0 = Sequence(3, 100000);
    const std::vector<LogLine> log1 = Sequence(2, 200000);
    // The number before the colon picks the reader: 0 and 1 get their own logs, reader 2 has no
    // records.
    StartSim({"--readers", "3", "--log-csv", "0:" + WriteLog("reader0.csv", log0), "--log-csv",
              "1:" + WriteLog("reader1.csv", log1), "--records", "2:0"});
    // Another loopback address makes reader 2 the only one at its host, which is the case that
    // keeps the plain name.
    const QString other = site::testing::LoopbackSpelling(1);
    AddReader(0);
    AddReader(1);
    AddReader(2, other);
    const auto name = [this](int k) {
        return Host() + QLatin1Char(':') + QString::number(sim.Ports()[static_cast<std::size_t>(k)]);
    };

    // With three readers at work at once the order in which they finish is open, so both lists of
    // summaries are sorted before they are compared.
    const RunResult several = RunHarvest({"--jobs", "3"});
    EXPECT_EQ(several.exitCode, 0) << several.stderrLines.join('\n').toStdString();
    QStringList summaries = Summaries(several);
    summaries.sort();
    QStringList expected{"done: " + name(0) + ": 3 stored, 0 duplicates, 0 invalid, log kept",
                         "done: " + name(1) + ": 2 stored, 0 duplicates, 0 invalid, log kept",
                         "done: " + other + ": 0 stored, 0 duplicates, 0 invalid, log kept"};
    expected.sort();
    EXPECT_EQ(summaries, expected);
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(several.Lines("status").contains(name(k) + ": Locking"));
        // 3 - k is the size of each log: 3 records for reader 0, 2 for reader 1.
        EXPECT_TRUE(several.Lines("progress").contains(
            QStringLiteral("%1: Downloading Logs (%2 records): 0%").arg(name(k)).arg(3 - k)));
    }
    EXPECT_TRUE(several.Lines("status").contains(other + ": Locking"));
    // The readers at work store side by side: their rows in any order.
    std::vector<RecordRow> expectedRows = StoredRows(log0, Host());
    for (const RecordRow& row : StoredRows(log1, Host())) expectedRows.push_back(row);
    std::vector<RecordRow> rows = site.Records();
    const auto byCard = [](const RecordRow& a, const RecordRow& b) { return a.cardNo < b.cardNo; };
    std::sort(rows.begin(), rows.end(), byCard);
    std::sort(expectedRows.begin(), expectedRows.end(), byCard);
    EXPECT_EQ(rows, expectedRows);

    // One at a time, the status line names each reader as its work begins.
    const RunResult one = RunHarvest();
    StopSim();
    // In this run the step lines carry no reader name, so the filter leaves just the lines that
    // begin with an address: one per reader, in the order they were added.
    EXPECT_EQ(one.Lines("status").filter(QRegularExpression(QStringLiteral("^127\\.0"))),
              (QStringList{name(0), name(1), other}));
}

TEST_P(HarvestOnEngines, SetsTheClockRightAfterTheLock) {
    const std::vector<LogLine> log = Sequence(5);
    StartSim({"--log-csv", WriteLog("reader.csv", log)});
    AddReader(0, {.setclk = true});

    const RunResult run = RunHarvest();
    StopSim();

    // Without clrafter no clear goes out, and the unlock follows the only page.
    EXPECT_EQ(Requests(0), (QStringList{"lock", "set-clock", "set-options 128", "get-capacity",
                                        "get-capacity", "read-log-page 0", "unlock"}));
    // Only the presence of a time is checked, since its value depends on when the test runs.
    EXPECT_TRUE(ReaderState(0)["clockSet"].isString());
    EXPECT_EQ(site.Records(), StoredRows(log, Host()));
    EXPECT_EQ(Summaries(run),
              QStringList{"done: " + Host() + ": 5 stored, 0 duplicates, 0 invalid, log kept"});
    EXPECT_EQ(LogCount(0), 5);
}

TEST_P(HarvestOnEngines, ClearUsesTheSecondReadingsMarkSoLaterRecordsSurvive) {
    // A card is read just as page 1 is asked for (request 6): the page loop reads it, as it
    // reads until the slot check fails, but the clear goes only up to the mark read before.
    const std::vector<LogLine> log = Sequence(40);
    StartSim({"--log-csv", WriteLog("reader.csv", log), "--fault", "append-at=6"});
    AddReader(0, {.clrafter = true});

    const RunResult run = RunHarvest();
    StopSim();

    // Page 0 ends at sequence 32 and page 1 holds 33 to 39, so the new record, sequence 40, lands
    // in slot 7 of page 1 and is read with it. The clear still carries 40, the mark from before.
    EXPECT_EQ(Requests(0),
              (QStringList{"lock", "set-options 128", "get-capacity", "get-capacity",
                           "read-log-page 0", "read-log-page 1", "clear-log 40", "unlock"}));
    const std::vector<RecordRow> rows = site.Records();
    ASSERT_EQ(rows.size(), 41u);
    EXPECT_EQ(Head(rows, 40), StoredRows(log, Host()));
    EXPECT_EQ(Summaries(run),
              QStringList{"done: " + Host() + ": 41 stored, 0 duplicates, 0 invalid, log cleared"});
    // The total comes from the capacity reading, so it stays at 40 although 41 records were
    // stored.
    EXPECT_EQ(run.Lines("progress").last(), "Downloading Logs (40 records): 100%");

    const QJsonArray left = ReaderState(0)["log"].toArray();
    ASSERT_EQ(left.size(), 1);
    // Sequences count from 0: a clear up to 40 removes 0 to 39 and leaves 40.
    EXPECT_EQ(left[0].toObject()["sequence"].toInt(), 40);
    // The record left on the reader is also the last one stored, so nothing is lost; a later run
    // would read it again and count it as a duplicate.
    EXPECT_EQ(left[0].toObject()["card"].toInteger(), rows.back().cardNo);
}

TEST_P(HarvestOnEngines, ClearsWithoutReadingWhenDownloadIsOff) {
    StartSim({"--log-csv", WriteLog("reader.csv", Sequence(40))});
    AddReader(0, {.download = false, .clrafter = true});

    const RunResult run = RunHarvest();
    StopSim();

    // The capacity is read even though no page is wanted, because the clear needs its mark. The 40
    // records are then gone from the reader without having been stored.
    EXPECT_EQ(Requests(0), (QStringList{"lock", "set-options 128", "get-capacity", "get-capacity",
                                        "clear-log 40", "unlock"}));
    EXPECT_TRUE(site.Records().empty());
    EXPECT_EQ(run.Lines("progress"), QStringList{"Downloading Logs (40 records): 0%"});
    EXPECT_EQ(Summaries(run),
              QStringList{"done: " + Host() + ": 0 stored, 0 duplicates, 0 invalid, log cleared"});
    EXPECT_EQ(LogCount(0), 0);
}

TEST_P(HarvestOnEngines, EmptyLogIsUnlockedWithoutReadingOrClearing) {
    StartSim({"--records", "0"});
    AddReader(0, {.clrafter = true});

    const RunResult run = RunHarvest();
    StopSim();

    // clrafter is set, yet with a count of 0 neither a page nor a clear is requested, and the
    // summary says the log was kept.
    EXPECT_EQ(Requests(0),
              (QStringList{"lock", "set-options 128", "get-capacity", "get-capacity", "unlock"}));
    EXPECT_EQ(run.Lines("status"),
              (QStringList{Host(), "Locking", "Set Options", "Get Capacity", "UnLocking"}));
    EXPECT_TRUE(run.Lines("progress").isEmpty());
    EXPECT_EQ(Summaries(run),
              QStringList{"done: " + Host() + ": 0 stored, 0 duplicates, 0 invalid, log kept"});
}

// The reader's second capacity reading is one higher in the named field.
class ReadingsDisagree : public HarvestTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ReadingsDisagree, UnlocksAndLeavesTheLogAlone) {
    StartSim({"--log-csv", WriteLog("reader.csv", Sequence(40)), "--fault",
              QStringLiteral("capacity-change=") + GetParam()});
    AddReader(0, {.clrafter = true});

    const RunResult run = RunHarvest();
    StopSim();

    EXPECT_EQ(run.exitCode, 4);
    // The readings are compared before the first page, so nothing is stored and no progress is
    // shown. The unlock is still sent: the reader answers, and must not stay locked.
    EXPECT_EQ(Requests(0),
              (QStringList{"lock", "set-options 128", "get-capacity", "get-capacity", "unlock"}));
    EXPECT_TRUE(site.Records().empty());
    EXPECT_TRUE(run.Lines("progress").isEmpty());
    EXPECT_EQ(Summaries(run),
              QStringList{"stopped: " + Host() + ": capacity readings differ, log kept"});
    EXPECT_EQ(LogCount(0), 40);
}

// Each field is changed on its own, so a comparison that looked at just one of them would fail a
// case.
INSTANTIATE_TEST_SUITE_P(MarkOrCount, ReadingsDisagree, ::testing::Values("mark", "count"));


}  // namespace
}  // namespace logharvest::testing
