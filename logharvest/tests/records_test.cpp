// Which records land in `records`: invalid device times, duplicates by RECTIME and CARDNO
// whichever reader stored them, and a table that refuses the insert.
#include "harvest_fixture.h"

#include "site/testing/pg_database.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlQuery>

namespace logharvest::testing {
namespace {

TEST_P(HarvestOnEngines, SkipsRecordsWhoseDeviceTimeDoesNotDecode) {
    std::vector<LogLine> log = Sequence(10);
    log[2].time = QStringLiteral("0");           // a clock never set
    log[5].time = QStringLiteral("0x343D7000");  // day slot 0
    log[9].time = QStringLiteral("0x80000001");  // negative as a signed number
    StartSim({"--log-csv", WriteLog("reader.csv", log)});
    AddReader(0);

    const RunResult run = RunHarvest();
    StopSim();

    std::vector<LogLine> valid = log;
    valid.erase(valid.begin() + 9);
    valid.erase(valid.begin() + 5);
    valid.erase(valid.begin() + 2);
    EXPECT_EQ(site.Records(), StoredRows(valid, Host()));
    EXPECT_EQ(Summaries(run),
              QStringList{"done: " + Host() + ": 7 stored, 0 duplicates, 3 invalid, log kept"});
    // Invalid slots advance the progress too: all ten steps were taken.
    EXPECT_EQ(run.Lines("progress").last(), "Downloading Logs (10 records): 100%");
}

TEST_P(HarvestOnEngines, StoresARecordOnceWhateverReaderHasIt) {
    const std::vector<LogLine> first = Sequence(4, 200000);
    const LogLine sameTimeOtherCard{first[3].time, 299999, 1};
    // Reader 0: records 0 to 3, record 0 again in another mode, record 3's time on another card.
    std::vector<LogLine> log0 = first;
    log0.push_back({first[0].time, first[0].card, 0});
    log0.push_back(sameTimeOtherCard);
    // Reader 1: a record of its own, then record 2 of reader 0.
    const LogLine own{QStringLiteral("2024-05-18 09:30:00"), 300000, 2};
    const std::vector<LogLine> log1{own, first[2]};
    // Record 1 is stored already, from another reader and in another mode.
    site.AddRecord({first[1].time, first[1].card, QStringLiteral("10.0.0.9"), 0});

    StartSim({"--readers", "2", "--log-csv", "0:" + WriteLog("reader0.csv", log0), "--log-csv",
              "1:" + WriteLog("reader1.csv", log1)});
    AddReader(0);
    AddReader(1);
    const RunResult run = RunHarvest();
    StopSim();

    const std::vector<RecordRow> expected{
        {first[1].time, first[1].card, QStringLiteral("10.0.0.9"), 0},
        StoredRow(first[0], Host()),
        StoredRow(first[2], Host()),
        StoredRow(first[3], Host()),
        StoredRow(sameTimeOtherCard, Host()),
        StoredRow(own, Host()),
    };
    EXPECT_EQ(site.Records(), expected);
    EXPECT_EQ(Summaries(run),
              (QStringList{"done: " + Named(0) + ": 4 stored, 2 duplicates, 0 invalid, log kept",
                           "done: " + Named(1) + ": 1 stored, 1 duplicates, 0 invalid, log kept"}));
}

TEST_P(HarvestOnEngines, RefusedInsertEndsTheReaderWithoutClearOrUnlock) {
    site.Execute(QStringLiteral("DROP TABLE records"));
    site.Execute(
        QStringLiteral("CREATE TABLE records (RECTIME TEXT, CARDNO INTEGER, READER TEXT)"));
    StartSim({"--readers", "2", "--log-csv", WriteLog("reader.csv", Sequence(5))});
    AddReader(0, {.clrafter = true});
    AddReader(1, {.clrafter = true});

    const RunResult run = RunHarvest();
    StopSim();

    EXPECT_EQ(run.exitCode, 4);
    const QStringList upToPage0{"lock", "set-options 128", "get-capacity", "get-capacity",
                                "read-log-page 0"};
    EXPECT_EQ(Requests(0), upToPage0);
    EXPECT_EQ(Requests(1), upToPage0);
    EXPECT_EQ(LogCount(0), 5);
    EXPECT_EQ(LogCount(1), 5);
    const QString stopped =
        ": storing failed: Field 'MODE' not found, log kept, reader left locked";
    EXPECT_EQ(Summaries(run),
              (QStringList{"stopped: " + Named(0) + stopped, "stopped: " + Named(1) + stopped}));
}

TEST_P(HarvestOnEngines, FailingDuplicateLookUpEndsTheRun) {
    // Without RECTIME the look-up itself fails: nothing can be known to be new.
    site.Execute(QStringLiteral("DROP TABLE records"));
    site.Execute(
        QStringLiteral("CREATE TABLE records (CARDNO INTEGER, READER TEXT, MODE INTEGER)"));
    StartSim({"--readers", "2", "--log-csv", WriteLog("reader.csv", Sequence(5))});
    AddReader(0, {.clrafter = true});
    AddReader(1);

    const RunResult run = RunHarvest();
    StopSim();

    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(Requests(0), (QStringList{"lock", "set-options 128", "get-capacity", "get-capacity",
                                        "read-log-page 0"}));
    EXPECT_TRUE(Requests(1).isEmpty());
    EXPECT_EQ(LogCount(0), 5);
    ASSERT_EQ(Summaries(run).size(), 1);
    EXPECT_TRUE(
        Summaries(run)[0].startsWith("stopped: " + Named(0) + ": Could not look up records"))
        << Summaries(run)[0].toStdString();
    EXPECT_EQ(run.Lines("error").size(), 1);
}

// --- records whose device time names no date, kept before a clear destroys them

std::vector<QStringList> InvalidRows(const site::testing::SiteFixture& site) {
    const QString sql = QStringLiteral(
        "SELECT READER, PAGE, SLOT, BYTES, CARDNO, MODE, READAT FROM invalid_records");
    std::vector<QStringList> rows;
    const auto add = [&rows](const QVariantList& values) {
        QStringList row;
        for (const QVariant& value : values) row << value.toString();
        rows.push_back(row);
    };
    if (site.Server()) {
        for (const QVariantList& values : site.Server()->Select(sql)) add(values);
        return rows;
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "invalid-rows");
    db.setDatabaseName(site.DbPath());
    if (db.open()) {
        QSqlQuery query(db);
        query.exec(sql);
        while (query.next()) {
            QVariantList values;
            for (int i = 0; i < 7; ++i) values << query.value(i);
            add(values);
        }
        query.finish();
        db.close();
    }
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("invalid-rows"));
    return rows;
}

// A trigger that refuses every insert into invalid_records, in the engine's own words.
void RefuseInvalidRecords(const site::testing::SiteFixture& site) {
    if (site.Server()) {
        site.Execute(
            QStringLiteral("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                           "$$BEGIN RAISE EXCEPTION 'no room'; END$$; "
                           "CREATE TRIGGER refuse BEFORE INSERT ON invalid_records "
                           "FOR EACH ROW EXECUTE FUNCTION refuse()"));
        return;
    }
    site.Execute(
        QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON invalid_records "
                       "BEGIN SELECT RAISE(ABORT, 'no room'); END"));
}

const char kInvalidRecordsSql[] =
    "CREATE TABLE invalid_records (READER TEXT, PAGE INTEGER, SLOT INTEGER, BYTES TEXT, "
    "CARDNO INTEGER, MODE INTEGER, READAT TEXT)";

std::vector<LogLine> LogWithTwoInvalid() {
    std::vector<LogLine> log = Sequence(10);
    log[2].time = QStringLiteral("0");           // a clock never set
    log[5].time = QStringLiteral("0x343D7000");  // day slot 0
    return log;
}

TEST_P(HarvestOnEngines, KeepsRecordsThatDoNotDecodeInTheirTableBeforeTheClear) {
    site.Execute(QString::fromLatin1(kInvalidRecordsSql));
    StartSim({"--log-csv", WriteLog("reader.csv", LogWithTwoInvalid())});
    AddReader(0, {.clrafter = true});

    const RunResult run = RunHarvest();
    StopSim();

    EXPECT_EQ(Summaries(run),
              QStringList{"done: " + Host() + ": 8 stored, 0 duplicates, 2 invalid, log cleared"});
    EXPECT_EQ(LogCount(0), 0);
    const std::vector<QStringList> rows = InvalidRows(site);
    ASSERT_EQ(rows.size(), 2u);
    // Slot 2: entry kind 10 (mode 0), card 100002, time 0; slot 5: the same kind, card 100005,
    // day slot 0. The bytes as the reader stored them, the number and mode as they give them.
    EXPECT_EQ(rows[0].mid(0, 6),
              (QStringList{Host(), "0", "2", "820186a200000000", "100002", "0"}));
    EXPECT_EQ(rows[1].mid(0, 6),
              (QStringList{Host(), "0", "5", "850186a500703d34", "100005", "0"}));
    EXPECT_TRUE(QDateTime::fromString(rows[0][6], QStringLiteral("yyyy-MM-dd HH:mm:ss")).isValid())
        << rows[0][6].toStdString();
}

// When they cannot be kept, the log stays on the reader: nothing is cleared that has no trace.
TEST_P(HarvestOnEngines, RecordsThatDoNotDecodeAndCannotBeKeptLeaveTheLogOnTheReader) {
    site.Execute(QString::fromLatin1(kInvalidRecordsSql));
    RefuseInvalidRecords(site);
    StartSim({"--log-csv", WriteLog("reader.csv", LogWithTwoInvalid())});
    AddReader(0, {.clrafter = true});

    const RunResult run = RunHarvest();
    StopSim();

    EXPECT_FALSE(Requests(0).join(' ').contains("clear-log"));
    EXPECT_EQ(LogCount(0), 10);
    ASSERT_EQ(Summaries(run).size(), 1);
    EXPECT_TRUE(Summaries(run)[0].startsWith("done: " + Host() +
                                             ": 8 stored, 0 duplicates, 2 invalid, log kept, "
                                             "invalid records not kept: "))
        << Summaries(run)[0].toStdString();
    EXPECT_TRUE(InvalidRows(site).empty());
}

}  // namespace
}  // namespace logharvest::testing
