// The download's paths through one reader: what goes over the wire, what lands in `records`,
// what the status line and the summary say.
#include <QJsonArray>

#include "harvest_fixture.h"

namespace logharvest::testing {
namespace {

// The plain full run, which the tests below vary one setting or fault at a time. A page holds 33
// records, so 40 fill slots 0 to 32 of page 0 and 0 to 6 of page 1; the failed check at slot 7
// ends the loop and no page 2 is asked for.
TEST_P(HarvestOnEngines, StoresEveryRecordThenClearsAndUnlocks) {
    // 40 records: page 0 is full, page 1 ends at slot 7.
    const std::vector<LogLine> log = Sequence(40);
    StartSim({"--log-csv", WriteLog("reader.csv", log)});
    AddReader(0, {.clrafter = true});

    const RunResult run = RunHarvest();
    StopSim();

    EXPECT_EQ(run.exitCode, 0);
    // The order matters: both capacity readings come before the first page, and the clear goes out
    // after the last page while the reader is still locked.
    EXPECT_EQ(Requests(0),
              (QStringList{"lock", "set-options 128", "get-capacity", "get-capacity",
                           "read-log-page 0", "read-log-page 1", "clear-log 40", "unlock"}));
    EXPECT_EQ(site.Records(), StoredRows(log, Host()));
    EXPECT_EQ(run.Lines("status"), (QStringList{Host(), "Locking", "Set Options", "Get Capacity",
                                                "Downloading", "Clearing", "UnLocking"}));
    EXPECT_EQ(Summaries(run),
              QStringList{"done: " + Host() + ": 40 stored, 0 duplicates, 0 invalid, log cleared"});
    // Fatal on failure, because last() must not be called on an empty list.
    ASSERT_FALSE(run.Lines("progress").isEmpty());
    EXPECT_EQ(run.Lines("progress").last(), "Downloading Logs (40 records): 100%");
    EXPECT_EQ(LogCount(0), 0);
    EXPECT_FALSE(ReaderState(0)["locked"].toBool());
}

TEST_P(HarvestOnEngines, SetsTheClockRightAfterTheLock) {
    const std::vector<LogLine> log = Sequence(5);
    StartSim({"--log-csv", WriteLog("reader.csv", log)});
    AddReader(0, {.setclk = true});

    const RunResult run = RunHarvest();
    StopSim();

    // Without clrafter no clear-log goes out. Five records fit in page 0, so one page request is
    // enough.
    EXPECT_EQ(Requests(0), (QStringList{"lock", "set-clock", "set-options 128", "get-capacity",
                                        "get-capacity", "read-log-page 0", "unlock"}));
    // Checks only that the reader took a time, not which one.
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
    // Requests count from 1 at the lock, so page 0 is request 5 and page 1 is request 6. The added
    // card takes slot 7 of page 1, which gives 33 + 8 = 41 rows.
    StartSim({"--log-csv", WriteLog("reader.csv", log), "--fault", "append-at=6"});
    AddReader(0, {.clrafter = true});

    const RunResult run = RunHarvest();
    StopSim();

    EXPECT_EQ(Requests(0),
              (QStringList{"lock", "set-options 128", "get-capacity", "get-capacity",
                           "read-log-page 0", "read-log-page 1", "clear-log 40", "unlock"}));
    const std::vector<RecordRow> rows = site.Records();
    // Fatal on failure, as rows.back() below needs a row.
    ASSERT_EQ(rows.size(), 41u);
    // The late record is not in the CSV log, so only the first 40 rows can be compared with it;
    // the last one is matched by card number further down.
    EXPECT_EQ(Head(rows, 40), StoredRows(log, Host()));
    EXPECT_EQ(Summaries(run),
              QStringList{"done: " + Host() + ": 41 stored, 0 duplicates, 0 invalid, log cleared"});
    // The total stays at the 40 of the capacity reading, although 41 records were stored.
    EXPECT_EQ(run.Lines("progress").last(), "Downloading Logs (40 records): 100%");

    const QJsonArray left = ReaderState(0)["log"].toArray();
    ASSERT_EQ(left.size(), 1);
    // Sequence numbers start at 0, so clear-log 40 removes 0 to 39 and the late record, number 40,
    // stays.
    EXPECT_EQ(left[0].toObject()["sequence"].toInt(), 40);
    EXPECT_EQ(left[0].toObject()["card"].toInteger(), rows.back().cardNo);
}

TEST_P(HarvestOnEngines, ClearsWithoutReadingWhenDownloadIsOff) {
    StartSim({"--log-csv", WriteLog("reader.csv", Sequence(40))});
    AddReader(0, {.download = false, .clrafter = true});

    const RunResult run = RunHarvest();
    StopSim();

    // The capacity is still read twice, since the clear takes its mark from there.
    EXPECT_EQ(Requests(0), (QStringList{"lock", "set-options 128", "get-capacity", "get-capacity",
                                        "clear-log 40", "unlock"}));
    EXPECT_TRUE(site.Records().empty());
    // The one progress line gives the total; with no page read, it never moves past 0%.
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

    // An empty log ends the work after the capacity readings, even with clrafter set: there is no
    // page to read and nothing to clear.
    EXPECT_EQ(Requests(0),
              (QStringList{"lock", "set-options 128", "get-capacity", "get-capacity", "unlock"}));
    EXPECT_EQ(run.Lines("status"),
              (QStringList{Host(), "Locking", "Set Options", "Get Capacity", "UnLocking"}));
    EXPECT_TRUE(run.Lines("progress").isEmpty());
    // No clear was sent, so the summary says kept even though clearing was asked for.
    EXPECT_EQ(Summaries(run),
              QStringList{"done: " + Host() + ": 0 stored, 0 duplicates, 0 invalid, log kept"});
}

// The reader's second capacity reading is one higher in the named field.
class ReadingsDisagree : public HarvestTest, public ::testing::WithParamInterface<const char*> {};

// A clear up to a doubtful mark could delete records that were never stored, so differing readings
// end the work before the first page. The reader still answers, so it is unlocked, unlike one that
// falls silent partway.
TEST_P(ReadingsDisagree, UnlocksAndLeavesTheLogAlone) {
    StartSim({"--log-csv", WriteLog("reader.csv", Sequence(40)), "--fault",
              QStringLiteral("capacity-change=") + GetParam()});
    AddReader(0, {.clrafter = true});

    const RunResult run = RunHarvest();
    StopSim();

    EXPECT_EQ(run.exitCode, 4);
    // The same requests as for an empty log; the summary is what tells the two apart.
    EXPECT_EQ(Requests(0),
              (QStringList{"lock", "set-options 128", "get-capacity", "get-capacity", "unlock"}));
    EXPECT_TRUE(site.Records().empty());
    EXPECT_TRUE(run.Lines("progress").isEmpty());
    EXPECT_EQ(Summaries(run),
              QStringList{"stopped: " + Host() + ": capacity readings differ, log kept"});
    EXPECT_EQ(LogCount(0), 40);
}

// Each field differs alone in one run, so a comparison that looked at only one of them would fail
// the other case.
INSTANTIATE_TEST_SUITE_P(MarkOrCount, ReadingsDisagree, ::testing::Values("mark", "count"));


}  // namespace
}  // namespace logharvest::testing
