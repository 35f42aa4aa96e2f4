// The run history as sitedb reads it back: status, runs and visits, on each engine.
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>

#include <unistd.h>

#include "site/processmark.h"
#include "site/testing/killed_process.h"
#include "sitedb_run.h"

namespace {

using sitedb::testing::Engine;
using sitedb::testing::EngineParamName;
using sitedb::testing::EngineTest;
using sitedb::testing::kEngines;
using sitedb::testing::TestSite;
using sitedb::testing::ToolRun;

// 02:00:00 local time, `daysAgo` days ago, as the history writes its times.
QString Night(int daysAgo, int seconds = 0) {
    // The fixed-width text sorts as the times do. Night(3, 3) is 02:00:03 three days ago. The
    // seconds have to stay between 0 and 59, since QTime is invalid beyond that.
    return QDateTime(QDate::currentDate().addDays(-daysAgo), QTime(2, 0, seconds))
        .toString("yyyy-MM-dd HH:mm:ss");
}

// Each TEST_P below runs once for each engine in kEngines. The member Night hides the free
// function of the same name, so in the fixture and its tests Night(...) writes a run while
// ::Night(...) gives a time as text.
class History : public EngineTest {
  protected:
    // Three readers are listed before any visit exists, so a test can expect a row in status even
    // for a reader that it never gives a visit.
    void SetUp() override {
        site_.Init();
        for (const char* host : {"10.0.0.5", "10.0.0.6", "10.0.0.7"}) {
            site_.AddReader({host, "4370"});
        }
    }
    // A nightly harvest that ended, with one visit per (host, outcome, message, stored).
    void Night(int run, int daysAgo, const QList<QStringList>& visits) const {
        // The counts done, stopped and skipped are 0 whatever the visits say, so a test cannot
        // read them as a summary of the visits. The pid follows the run number: run 2 has pid
        // 1002.
        site_.Execute(
            "INSERT INTO runs (run_id, program, host, pid, started, ended, status, "
            "readers, done, stopped, skipped) VALUES (?, 'LogHarvest', 'nightly', ?, "
            "?, ?, 0, 3, 0, 0, 0)",
            {run, 1000 + run, ::Night(daysAgo), ::Night(daysAgo, 30)});
        // Visits take turns of two seconds: the first runs from 02:00:01 to 02:00:02, the second
        // from 02:00:03 to 02:00:04. Expected times below rest on this. Fifteen visits reach the
        // run's own end at 02:00:30.
        int second = 1;
        for (const QStringList& visit : visits) {
            // Each visit needs all four strings, because they are taken by index. The last is
            // bound as a number, and text that is no number would become 0.
            site_.Execute(
                "INSERT INTO reader_visits (run_id, ipaddr, ipport, started, ended, "
                "outcome, message, stored) VALUES (?, ?, '4370', ?, ?, ?, ?, ?)",
                {run, visit[0], ::Night(daysAgo, second), ::Night(daysAgo, second + 1), visit[1],
                 visit[2], visit[3].toInt()});
            second += 2;
        }
    }
};

// Four nights: 10.0.0.6 starts failing on the second to last, 10.0.0.7 was never served,
// 10.0.0.5 always was. A run killed tonight never ended.
TEST_P(History, StatusPutsTheReadersThatNeedAttentionFirst) {
    const QString ok = "10 stored, 0 duplicates, 0 invalid, log kept";
    const QString silent = "no reply to lock, log kept";
    // Ten days back lies outside the week that stored_7d covers, so neither 1000 may show up in
    // the sums below.
    Night(1, 10, {{"10.0.0.5", "done", ok, "1000"}, {"10.0.0.6", "done", ok, "1000"}});
    // The last night that served 10.0.0.6. Its visit is the second of the run, so last_served is
    // expected as ::Night(3, 3).
    Night(2, 3, {{"10.0.0.5", "done", ok, "10"}, {"10.0.0.6", "done", ok, "5"}});
    // The first failure after a served night, which is what failing_since has to name: ::Night(2,
    // 3), not the later failure of run 4.
    Night(3, 2, {{"10.0.0.5", "done", ok, "20"}, {"10.0.0.6", "stopped", silent, "0"}});
    Night(4, 1,
          {{"10.0.0.5", "done", ok, "30"},
           {"10.0.0.6", "stopped", silent, "0"},
           {"10.0.0.6", "skipped", "served by another run", "0"},
           {"10.0.0.7", "not reached", "", "0"}});
    // The columns ended and status are left out and so are NULL, which is what makes this run an
    // unended one.
    site_.Execute(
        "INSERT INTO runs (run_id, program, host, pid, started, readers) VALUES (5, "
        "'LogHarvest', 'other-host', 777, ?, 3)",
        {::Night(0)});
    site_.Execute(
        "INSERT INTO reader_visits (run_id, ipaddr, ipport, started) VALUES (5, "
        "'10.0.0.6', '4370', ?)",
        {::Night(0, 1)});

    const ToolRun json = site_.Run({"status", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err.toStdString();
    const QJsonObject status = QJsonDocument::fromJson(json.out.toUtf8()).object();
    const QJsonArray readers = status["readers"].toArray();
    ASSERT_EQ(readers.size(), 3);
    // Whole objects are compared, so a key too many or too few fails as well. The 5 comes from run
    // 2 alone: run 1 is too old, and the failed visits stored 0.
    EXPECT_EQ(readers[0].toObject(), (QJsonObject{{"reader", "10.0.0.6:4370"},
                                                  {"last_served", ::Night(3, 3)},
                                                  {"program", "LogHarvest"},
                                                  {"outcome", "stopped"},
                                                  {"message", silent},
                                                  {"failing_since", ::Night(2, 3)},
                                                  {"stored_7d", 5}}));
    // What is unknown has to be present as a JSON null, while the week's sum is a plain 0. A
    // reader never served ranks below a failing one and above one that is served.
    EXPECT_EQ(readers[1].toObject(), (QJsonObject{{"reader", "10.0.0.7:4370"},
                                                  {"last_served", QJsonValue()},
                                                  {"program", QJsonValue()},
                                                  {"outcome", QJsonValue()},
                                                  {"message", QJsonValue()},
                                                  {"failing_since", QJsonValue()},
                                                  {"stored_7d", 0}}));
    // The lowest address comes last, which shows that the order follows the readers' state and not
    // their addresses.
    EXPECT_EQ(readers[2].toObject()["reader"], "10.0.0.5:4370");
    EXPECT_EQ(readers[2].toObject()["last_served"], ::Night(1, 1));
    EXPECT_EQ(readers[2].toObject()["failing_since"], QJsonValue());
    // 10 + 20 + 30 from runs 2, 3 and 4.
    EXPECT_EQ(readers[2].toObject()["stored_7d"], 60);
    EXPECT_EQ(status["unended_runs"].toArray(), (QJsonArray{QJsonObject{{"run_id", 5},
                                                                        {"program", "LogHarvest"},
                                                                        {"host", "other-host"},
                                                                        {"pid", 777},
                                                                        {"started", ::Night(0)}}}));

    // The same as a table, in the same order, and the runs that have not ended below it.
    const ToolRun text = site_.Run({"status"});
    ASSERT_EQ(text.exitCode, 0) << text.err.toStdString();
    const QStringList lines = text.OutLines();
    // A heading and three readers, then a title, a heading and one run. The run is therefore
    // lines[6], and the fixed indexes below depend on this count.
    ASSERT_EQ(lines.size(), 7) << text.out.toStdString();  // the empty line left out
    EXPECT_TRUE(lines[0].startsWith("reader         last served          last visit"));
    EXPECT_TRUE(
        lines[1].startsWith("10.0.0.6:4370  " + ::Night(3, 3) + "  LogHarvest stopped: " + silent));
    EXPECT_TRUE(lines[1].contains(::Night(2, 3)));
    // The column is as wide as a time of 19 characters plus two spaces, so never is padded with 16
    // spaces.
    EXPECT_TRUE(lines[2].startsWith("10.0.0.7:4370  never                none"));
    EXPECT_TRUE(
        lines[3].startsWith("10.0.0.5:4370  " + ::Night(1, 1) + "  LogHarvest done: " + ok));
    // The space before 60 keeps a longer number that merely ends in 60, such as 1060, from
    // passing.
    EXPECT_TRUE(lines[3].endsWith(" 60"));
    EXPECT_EQ(lines[4], "runs that have not ended (still running, or killed):");
    EXPECT_TRUE(lines[6].contains("other-host")) << lines[6].toStdString();
}

// What the visits of the last seven days stored, however they ended: a run stopped by hand
// stored what it had read, though its visit says nothing of the reader.
TEST_P(History, StoredInTheLastWeekCountsEveryVisitThatStored) {
    // Nine days old, so this 1000 must stay out of the sum for 10.0.0.5.
    Night(1, 9, {{"10.0.0.5", "done", "1000 stored, 0 duplicates, 0 invalid, log kept", "1000"}});
    Night(2, 2,
          {{"10.0.0.5", "done", "10 stored, 0 duplicates, 0 invalid, log kept", "10"},
           {"10.0.0.6", "interrupted", "40 stored, 0 duplicates, 0 invalid, log kept", "40"}});
    // With the 40 of the interrupted visit, the 3 stored before this failure make the 43 expected
    // below.
    Night(3, 1, {{"10.0.0.6", "stopped", "no reply to page 3, log kept", "3"}});
    const ToolRun run = site_.Run({"status", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    // Keyed by reader, so that this test does not depend on the order in which status lists them.
    QHash<QString, QJsonObject> readers;
    for (const QJsonValue& reader :
         QJsonDocument::fromJson(run.out.toUtf8()).object()["readers"].toArray()) {
        readers.insert(reader.toObject()["reader"].toString(), reader.toObject());
    }
    EXPECT_EQ(readers["10.0.0.5:4370"]["stored_7d"], 10);
    EXPECT_EQ(readers["10.0.0.6:4370"]["stored_7d"], 43);
    // The interrupted visit still tells nothing of the reader's state.
    EXPECT_EQ(readers["10.0.0.6:4370"]["outcome"], "stopped");
    // The failure starts with run 3. Had the interrupted visit counted as a failure, the time
    // would be ::Night(2, 3).
    EXPECT_EQ(readers["10.0.0.6:4370"]["failing_since"], ::Night(1, 1));
}

// A card upload that went well does not hide a failing harvest from status --program.
TEST_P(History, StatusOfOneProgramLeavesTheOthersVisitsOut) {
    const QString silent = "no reply to lock, log kept";
    Night(1, 2, {{"10.0.0.5", "done", "1 stored, 0 duplicates, 0 invalid, log kept", "1"}});
    Night(2, 1, {{"10.0.0.5", "stopped", silent, "0"}});
    // A later run of the other program, which visits the same reader. With both programs counted,
    // its visit comes after the stopped harvest.
    site_.Execute(
        "INSERT INTO runs (run_id, program, host, started, ended, status) VALUES (3, "
        "'CardLoader', 'nightly', ?, ?, 0)",
        {::Night(0), ::Night(0, 30)});
    // An upload fills cards and blocks and leaves stored NULL.
    site_.Execute(
        "INSERT INTO reader_visits (run_id, ipaddr, ipport, started, ended, outcome, "
        "message, cards, blocks) VALUES (3, '10.0.0.5', '4370', ?, ?, 'done', '12 cards "
        "in 2 blocks', 12, 2)",
        {::Night(0, 1), ::Night(0, 2)});
    // Gives the reader that status puts first under the given options. It checks with EXPECT
    // because the ASSERT macros return without a value and cannot stand in a function that returns
    // one.
    const auto first = [&](const QStringList& options) {
        const ToolRun run = site_.Run(QStringList{"status", "--json"} + options);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        return QJsonDocument::fromJson(run.out.toUtf8())
            .object()["readers"]
            .toArray()[0]
            .toObject();
    };
    // Both programs: the upload is the last visit, and nothing fails.
    EXPECT_EQ(first({})["reader"], "10.0.0.6:4370");
    for (const QString& name : {QStringLiteral("logharvest"), QStringLiteral("LogHarvest")}) {
        const QJsonObject harvest = first({"--program", name});
        EXPECT_EQ(harvest["reader"], "10.0.0.5:4370");
        EXPECT_EQ(harvest["program"], "LogHarvest");
        EXPECT_EQ(harvest["failing_since"], ::Night(1, 1));
    }
    // Exit code 2 stands for a wrong command line, unlike the 1 for a reader that is not known in
    // the test below.
    const ToolRun wrong = site_.Run({"status", "--program", "readerwatch"});
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_TRUE(wrong.err.contains("--program takes logharvest or cardloader, not 'readerwatch'"))
        << wrong.err.toStdString();
}

TEST_P(History, RunsAndVisitsListTheHistoryOldestFirst) {
    Night(1, 2, {{"10.0.0.5", "done", "1 stored, 0 duplicates, 0 invalid, log kept", "1"}});
    Night(2, 1, {{"10.0.0.5", "stopped", "no reply to lock, log kept", "0"}});
    Night(3, 0, {{"10.0.0.6", "done", "2 stored, 0 duplicates, 0 invalid, log kept", "2"}});

    // Of three runs the newest two are chosen, but they are still printed oldest first: 2, then 3.
    const ToolRun runs = site_.Run({"runs", "--last", "2", "--json"});
    ASSERT_EQ(runs.exitCode, 0) << runs.err.toStdString();
    const QJsonArray array = QJsonDocument::fromJson(runs.out.toUtf8()).array();
    ASSERT_EQ(array.size(), 2);
    EXPECT_EQ(array[0].toObject(), (QJsonObject{{"run_id", 2},
                                                {"program", "LogHarvest"},
                                                {"host", "nightly"},
                                                {"pid", 1002},
                                                {"started", ::Night(1)},
                                                {"ended", ::Night(1, 30)},
                                                {"status", 0},
                                                {"readers", 3},
                                                {"done", 0},
                                                {"stopped", 0},
                                                {"skipped", 0}}));
    EXPECT_EQ(array[1].toObject()["run_id"], 3);
    EXPECT_EQ(site_.Run({"runs"}).OutLines().size(), 4);  // a heading and the three runs

    // Only runs 1 and 2 visited this reader, so the visit of run 3 must be missing.
    const ToolRun visits = site_.Run({"visits", "--reader", "10.0.0.5:4370", "--json"});
    ASSERT_EQ(visits.exitCode, 0) << visits.err.toStdString();
    const QJsonArray list = QJsonDocument::fromJson(visits.out.toUtf8()).array();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].toObject()["outcome"], "done");
    EXPECT_EQ(list[0].toObject()["stored"], 1);
    // The fixture never writes cards, and a NULL column has to come out as null, not as 0.
    EXPECT_EQ(list[0].toObject()["cards"], QJsonValue());
    EXPECT_EQ(list[1].toObject()["outcome"], "stopped");
    EXPECT_EQ(list[1].toObject()["program"], "LogHarvest");
    // An address without a port matches too: a heading and the same two visits.
    EXPECT_EQ(site_.Run({"visits", "--reader", "10.0.0.5"}).OutLines().size(), 3);

    const ToolRun unknown = site_.Run({"visits", "--reader", "10.9.9.9"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.ErrLines(),
              QStringList{"sitedb: no reader 10.9.9.9 is listed, and the history holds no visit "
                          "to it"});
    EXPECT_EQ(site_.Run({"runs", "--last", "0"}).exitCode, 2);
    EXPECT_EQ(site_.Run({"visits"}).exitCode, 2);
}

// Runs that never ended: on this host, one whose process was killed with -9 and one still
// running (this test's own process); one of another host, and one of this host that an older
// program wrote without its process's mark, which cannot be told from here.
TEST_P(History, StatusTellsARunOfThisHostWhoseProcessIsGoneFromOneStillRunning) {
    // The process is already gone, but its pid and mark are kept. A pid alone proves little, as
    // the system may give it to a new process.
    const site::testing::KilledProcess killed = site::testing::KillAProcess();
    const QString host = QSysInfo::machineHostName();
    const QString run =
        "INSERT INTO runs (run_id, program, host, pid, started, readers, process_start) "
        "VALUES (?, 'LogHarvest', ?, ?, ?, 3, ?)";
    // The four rows differ from one another by little: run 3 is run 1 on another host, run 4 is
    // run 1 without a mark, and run 2 names a process that lives. Only run 1 can be shown to be
    // dead.
    site_.Execute(run, {1, host, killed.pid, ::Night(1), killed.mark});
    site_.Execute(
        run, {2, host, static_cast<qlonglong>(::getpid()), ::Night(0), site::ThisProcessMark()});
    site_.Execute(run, {3, "gate9", killed.pid, ::Night(0), killed.mark});
    site_.Execute(run, {4, host, killed.pid, ::Night(0), QVariant()});

    const ToolRun json = site_.Run({"status", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err.toStdString();
    const QJsonObject status = QJsonDocument::fromJson(json.out.toUtf8()).object();
    // A key that is absent gives an empty list, so the comparison fails instead of the lookup.
    const auto ids = [&status](const char* key) {
        QList<int> found;
        for (const QJsonValue& value : status[key].toArray())
            found << value.toObject()["run_id"].toInt();
        return found;
    };
    // Runs 3 and 4 cannot be decided, and such runs stay among those that have not ended.
    EXPECT_EQ(ids("unended_runs"), (QList<int>{2, 3, 4}));
    EXPECT_EQ(ids("ended_abnormally"), QList<int>{1});
    EXPECT_EQ(status["ended_abnormally"].toArray()[0].toObject(),
              (QJsonObject{{"run_id", 1},
                           {"program", "LogHarvest"},
                           {"host", host},
                           {"pid", killed.pid},
                           {"started", ::Night(1)}}));

    const ToolRun text = site_.Run({"status"});
    ASSERT_EQ(text.exitCode, 0) << text.err.toStdString();
    const QStringList lines = text.OutLines();
    const qsizetype unended = lines.indexOf("runs that have not ended (still running, or killed):");
    const qsizetype abnormal = lines.indexOf("runs that ended abnormally (their process is gone):");
    // indexOf gives -1 for a missing title, and 0 is ruled out because the table of readers comes
    // first.
    ASSERT_GT(unended, 0) << text.out.toStdString();
    ASSERT_EQ(abnormal, unended + 5) << text.out.toStdString();  // a heading and three runs
    // A title, a heading and one run, with nothing after them.
    ASSERT_EQ(lines.size(), abnormal + 3) << text.out.toStdString();
    EXPECT_TRUE(lines[abnormal + 2].startsWith("  1  LogHarvest  " + host))
        << lines[abnormal + 2].toStdString();
}

INSTANTIATE_TEST_SUITE_P(Engines, History, ::testing::ValuesIn(kEngines), EngineParamName());

// CreateDatabase makes a site without the history tables, in contrast to Init. The reader x is not
// listed either, yet the answer speaks of the tables, so they have to be checked before the reader
// is looked up.
TEST(HistoryOfAnOlderSite, IsRefusedWithTheWayToKeepIt) {
    const TestSite site(Engine::SQLite);
    site.CreateDatabase();
    for (const QStringList& command :
         {QStringList{"status"}, QStringList{"runs"}, QStringList{"visits", "--reader", "x"}}) {
        const ToolRun run = site.Run(command);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.ErrLines(),
                  QStringList{"sitedb: logs.mdb keeps no run history: it has no tables runs and "
                              "reader_visits (sitedb upgrade adds them)"});
    }
}

}  // namespace
