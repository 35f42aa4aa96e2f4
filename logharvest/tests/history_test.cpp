// What a run leaves of itself in the site: its row in runs, a row in reader_visits for each
// reader it dealt with, completed as they end, and nothing that may cost a record.
#include <signal.h>
#include <unistd.h>

#include <cmath>

#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QProcess>
#include <QThread>

#include "harvest_fixture.h"
#include "site/runhistory.h"
#include "site/sitedatabase.h"
#include "site/sitemove.h"

namespace logharvest::testing {
namespace {

// Times are reduced to 0 or 1, set or not, so that rows compare as fixed text. RunRow relies on
// host and pid being the second and third columns.
const QString kRuns = QStringLiteral(
    "SELECT program, host, pid, CASE WHEN started IS NULL THEN 0 ELSE 1 END, CASE WHEN ended IS "
    "NULL THEN 0 ELSE 1 END, status, readers, done, "
    "stopped, skipped FROM runs");
// The port comes last because VisitsOf takes it off the end of each row. There is no ORDER BY, so
// tests pick visits by port and not by position.
const QString kVisits = QStringLiteral(
    "SELECT ipaddr, outcome, message, reported, read, stored, duplicates, invalid, cleared, "
    "cards, blocks, CASE WHEN started IS NULL THEN 0 ELSE 1 END, CASE WHEN ended IS NULL THEN 0 "
    "ELSE 1 END, ipport FROM reader_visits");

// The constructor has made the database by the time SetUp adds the history tables. The tests
// further down that use plain HarvestTest skip this step and so run on a site without them.
class HistoryOnEngines : public HarvestOnEngines {
  protected:
    void SetUp() override { site.AddHistoryTables(); }
    // The run's row, its pid and times aside.
    QStringList RunRow() const {
        const std::vector<QStringList> runs = site.Rows(kRuns);
        // Any other number of rows comes back as text such as "0 runs", which shows up in the
        // failed comparison and avoids indexing an empty result.
        if (runs.size() != 1) return {QStringLiteral("%1 runs").arg(runs.size())};
        QStringList row = runs[0];
        EXPECT_EQ(row[1], QHostInfo::localHostName());
        // The row must name the harvest's own process, not the test that launched it.
        EXPECT_NE(row[2], QString::number(::getpid()));
        // The later column goes first: removing the host would move the pid to index 1.
        row.removeAt(2);
        row.removeAt(1);
        return row;
    }
    // The visits of simulated reader `k`, without the port.
    std::vector<QStringList> VisitsOf(const std::vector<QStringList>& visits, int k) const {
        std::vector<QStringList> found;
        // Each row is copied because takeLast shortens it. The port tells the visits apart, since
        // the simulated readers share one host address.
        for (QStringList visit : visits) {
            if (visit.takeLast() == QString::number(sim.Ports()[static_cast<std::size_t>(k)]))
                found.push_back(visit);
        }
        return found;
    }
};

// Three readers take three paths in one run: the first is read and cleared, the second refuses the
// connection, the third has download turned off. One stopped reader is enough for exit code 4,
// though the other two are done.
TEST_P(HistoryOnEngines, KeepsTheRunAndEachVisitWithItsCounts) {
    std::vector<LogLine> log = Sequence(40);
    log[5].time = QStringLiteral("0x343D7000");  // a device time that names no date
    StartSim({"--readers", "3", "--log-csv", "0:" + WriteLog("reader.csv", log), "--fault",
              "1:refuse=600000", "--log-csv", "2:" + WriteLog("other.csv", Sequence(3, 5000))});
    AddReader(0, {.clrafter = true});
    AddReader(1);
    AddReader(2, {.download = false});
    const RunResult run = RunHarvest();
    StopSim();
    ASSERT_EQ(run.exitCode, 4);
    EXPECT_TRUE(run.Lines("note").isEmpty()) << run.stderrLines.join('\n').toStdString();
    EXPECT_TRUE(run.Lines("warning").isEmpty()) << run.stderrLines.join('\n').toStdString();

    // In column order: started and ended are set, status 4, 3 readers, 2 done, 1 stopped, 0
    // skipped. The status equals the exit code.
    EXPECT_EQ(RunRow(), (QStringList{"LogHarvest", "1", "1", "4", "3", "2", "1", "0"}));
    const std::vector<QStringList> visits = site.Rows(kVisits);
    ASSERT_EQ(visits.size(), 3u);
    // All 40 records were reported and read; the undecodable one counts as invalid, leaving 39
    // stored. It does not hold back the clear, so cleared is 1. Cards and blocks stay NULL.
    EXPECT_EQ(VisitsOf(visits, 0),
              (std::vector<QStringList>{{Host(), "done",
                                         "39 stored, 0 duplicates, 1 invalid, log cleared", "40",
                                         "40", "39", "0", "1", "1", "NULL", "NULL", "1", "1"}}));
    ASSERT_EQ(VisitsOf(visits, 1).size(), 1u);
    const QStringList refused = VisitsOf(visits, 1)[0];
    EXPECT_EQ(refused.mid(0, 2), (QStringList{Host(), "stopped"}));
    EXPECT_TRUE(refused[2].startsWith("no connection (")) << refused[2].toStdString();
    // The reported count is NULL and not 0, because this reader never told one. The counts of the
    // run's own work are 0, and the visit still has both its start and its end.
    EXPECT_EQ(refused.mid(3),
              (QStringList{"NULL", "0", "0", "0", "0", "0", "NULL", "NULL", "1", "1"}));
    // Told its count, not asked for its records.
    EXPECT_EQ(
        VisitsOf(visits, 2),
        (std::vector<QStringList>{{Host(), "done", "0 stored, 0 duplicates, 0 invalid, log kept",
                                   "3", "0", "0", "0", "0", "0", "NULL", "NULL", "1", "1"}}));
    // The visits belong to the run.
    EXPECT_EQ(site.Rows("SELECT count(*) FROM reader_visits v JOIN runs r ON r.run_id = v.run_id"),
              (std::vector<QStringList>{{"3"}}));
}

// The signal is sent once the progress line for 10% appears, in the middle of the first reader's
// log. SIGTERM lets the run finish its history, so both rows are completed; compare the SIGKILL
// test below.
TEST_P(HistoryOnEngines, InterruptedRunTellsTheVisitCutShortAndTheRowsNotReached) {
    StartSim({"--readers", "2", "--log-csv", "0:" + WriteLog("reader.csv", Sequence(1000))});
    AddReader(0);
    AddReader(1);
    const RunResult run =
        site.RunAndSignal({}, QStringLiteral("Downloading Logs (1000 records): 10%"), SIGTERM);
    StopSim();
    ASSERT_EQ(run.exitCode, 5);
    // The interrupted reader counts as stopped. The one not reached is counted neither as done nor
    // as stopped nor as skipped, so the counts add up to 1 of 2 readers.
    EXPECT_EQ(RunRow(), (QStringList{"LogHarvest", "1", "1", "5", "2", "0", "1", "0"}));
    // How many records were stored depends on when the signal lands, so the query asks only
    // whether there were some.
    const std::vector<QStringList> visits = site.Rows(
        "SELECT outcome, message, CASE WHEN stored > 0 THEN 1 ELSE 0 END, CASE WHEN "
        "ended IS NULL THEN 0 ELSE 1 END, ipport FROM reader_visits");
    EXPECT_EQ(VisitsOf(visits, 0),
              (std::vector<QStringList>{{"interrupted", "interrupted, log kept", "1", "1"}}));
    // A reader not reached gets its row when the run winds up: it has an end and an outcome but no
    // message.
    EXPECT_EQ(VisitsOf(visits, 1), (std::vector<QStringList>{{"not reached", "NULL", "0", "1"}}));
}

// SIGKILL cannot be caught, so the tables show just what was written before it. The number of
// readers is already in the run's row, while end, status and counts are not. The second reader has
// no visit at all, because its "not reached" row comes only with an orderly end.
TEST_P(HistoryOnEngines, RunKilledLeavesItsUnfinishedRowsOpen) {
    StartSim({"--readers", "2", "--log-csv", "0:" + WriteLog("reader.csv", Sequence(1000))});
    AddReader(0);
    AddReader(1);
    const RunResult run =
        site.RunAndSignal({}, QStringLiteral("Downloading Logs (1000 records): 10%"), SIGKILL);
    StopSim();
    // Accepts either report of a killed process, not finished or a nonzero exit code; only a clean
    // success is ruled out.
    EXPECT_FALSE(run.finished && run.exitCode == 0);
    EXPECT_EQ(site.Rows("SELECT readers, ended, status, done FROM runs"),
              (std::vector<QStringList>{{"2", "NULL", "NULL", "NULL"}}));
    EXPECT_EQ(site.Rows("SELECT ipaddr, CASE WHEN started IS NULL THEN 0 ELSE 1 END, ended, "
                        "outcome FROM reader_visits"),
              (std::vector<QStringList>{{Host(), "1", "NULL", "NULL"}}));
}

// A run's row names its process: while the run goes on, the history calls it not ended; once
// it is killed with -9, ended abnormally, as sitedb status and the console show it.
TEST_P(HistoryOnEngines, RunKilledOnThisHostIsToldEndedAbnormally) {
    // The checks need a run that is still going when its row is read; 400 records from a delayed
    // reader give them time.
    StartSim({"--readers", "1", "--log-csv", "0:" + WriteLog("reader.csv", Sequence(400)),
              "--fault", "0:delay=150"});
    AddReader(0);
    // The process is started directly because the test needs its pid and must query the database
    // while it runs, whereas RunHarvest returns when the run is over.
    QProcess run;
    run.setProcessEnvironment(site::testing::SiteFixture::OffscreenEnvironment());
    run.setWorkingDirectory(site.Dir());
    run.setStandardOutputFile(QProcess::nullDevice());
    run.setStandardErrorFile(QProcess::nullDevice());
    run.start(site.ProgramPath(), site.SiteArguments());
    ASSERT_TRUE(run.waitForStarted());
    // The join gives a row only once the run has a visit, so a result means it has got as far as
    // its reader.
    const QString visiting = QStringLiteral(
        "SELECT r.host, r.pid, r.process_start FROM runs r JOIN reader_visits v ON v.run_id = "
        "r.run_id WHERE r.ended IS NULL");
    std::vector<QStringList> rows;
    // Polls every 50 ms, 300 times at most, which gives the run about 15 seconds.
    for (int waited = 0; waited < 300 && rows.empty(); ++waited) {
        QThread::msleep(50);
        rows = site.Rows(visiting);
    }
    ASSERT_EQ(rows.size(), 1u) << "the run never reached its reader";
    const QStringList row = rows[0];
    EXPECT_EQ(row[1], QString::number(run.processId()));
    // Both calls use the row read while the run was alive, with a null end time. Nothing but the
    // state of the process differs between them, so the answer can change only because of the
    // kill.
    const auto endedAbnormally = [&row] {
        return site::RunEndedAbnormally(QVariant(), row[0], row[1], row[2]);
    };
    EXPECT_FALSE(endedAbnormally());

    ::kill(static_cast<pid_t>(run.processId()), SIGKILL);
    // This wait also reaps the child. Until then a killed process remains as a zombie whose pid
    // still exists, and the second check could take it for a running one.
    ASSERT_TRUE(run.waitForFinished(10000));
    StopSim();
    EXPECT_EQ(site.Rows("SELECT count(*) FROM runs WHERE ended IS NULL"),
              std::vector<QStringList>{{"1"}});
    EXPECT_TRUE(endedAbnormally());
}

// The history can fail (here the site refuses to complete a visit); the records, the clear and
// the readers never depend on it.
TEST_P(HistoryOnEngines, FailingHistoryCostsNothingButAWarning) {
    // The trigger fires on UPDATE alone, so a visit can be inserted but not completed. PostgreSQL
    // needs a function for the trigger to call; SQLite raises the error in the trigger body. Both
    // use the text "no room", which the warning must pass on.
    if (site.Server()) {
        site.Execute(QStringLiteral(
            "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'no room'; END "
            "$$ LANGUAGE plpgsql"));
        site.Execute(
            QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON reader_visits FOR "
                           "EACH ROW EXECUTE FUNCTION refuse()"));
    } else {
        site.Execute(
            QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON reader_visits BEGIN "
                           "SELECT RAISE(ABORT, 'no room'); END"));
    }
    const std::vector<LogLine> log = Sequence(30);
    StartSim({"--readers", "2", "--log-csv", "0:" + WriteLog("reader.csv", log), "--log-csv",
              "1:" + WriteLog("other.csv", Sequence(5, 9000))});
    AddReader(0, {.clrafter = true});
    AddReader(1, {.clrafter = true});
    const RunResult run = RunHarvest();
    StopSim();

    EXPECT_EQ(run.exitCode, 0);
    const QStringList warnings = run.Lines("warning");
    // Two readers are visited but only one warning appears: after the first failure the history is
    // given up and not tried again for the second reader.
    ASSERT_EQ(warnings.size(), 1) << run.stderrLines.join('\n').toStdString();
    EXPECT_TRUE(warnings[0].startsWith("run history: ")) << warnings[0].toStdString();
    EXPECT_TRUE(warnings[0].contains("no room")) << warnings[0].toStdString();
    // 30 records from the first reader and 5 from the second; both logs are then cleared as usual.
    EXPECT_EQ(site.Records().size(), 35u);
    EXPECT_EQ(LogCount(0), 0);
    EXPECT_EQ(LogCount(1), 0);
    EXPECT_EQ(Summaries(run).size(), 2);
    // The history ended at its failure: the run's row stays open.
    EXPECT_EQ(site.Rows("SELECT ended FROM runs"), std::vector<QStringList>{{"NULL"}});
}

// What promtool says of a metrics file: nothing when the file is sound.
QString PromtoolComplaints(const QString& path) {
    // The file goes in on standard input, where "promtool check metrics" reads it.
    QProcess promtool;
    promtool.setStandardInputFile(path);
    promtool.start(QStringLiteral("promtool"),
                   {QStringLiteral("check"), QStringLiteral("metrics")});
    // Reached when promtool cannot be started or takes longer than 30 seconds. The text is not
    // empty, so a host without promtool fails the test and does not skip the check.
    if (!promtool.waitForFinished(30000)) return QStringLiteral("promtool did not run");
    if (promtool.exitStatus() == QProcess::NormalExit && promtool.exitCode() == 0) return {};
    return QString::fromUtf8(promtool.readAllStandardOutput() + promtool.readAllStandardError());
}

// Keeps the sample lines and drops those starting with #, the help and type lines of the format. A
// file that cannot be opened gives the single line "no file", so a failed comparison shows the
// cause.
QStringList MetricLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {QStringLiteral("no file")};
    QStringList lines;
    for (const QString& line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)) {
        if (!line.startsWith('#')) lines << line;
    }
    return lines;
}

// Two runs share one metrics file. The first serves one reader and is refused by the other; in the
// second the reader served before fails, and its last success must still be told.
TEST_P(HistoryOnEngines, MetricsFileTellsTheRunAndEachReaderToTheCollector) {
    StartSim({"--readers", "2", "--log-csv", "0:" + WriteLog("reader.csv", Sequence(12)), "--fault",
              "1:refuse=600000"});
    AddReader(0);
    AddReader(1);
    const QString path = QDir(site.Dir()).filePath("harvest.prom");
    const RunResult run = RunHarvest({"--metrics-file", path});
    StopSim();
    ASSERT_EQ(run.exitCode, 4);
    EXPECT_TRUE(run.Lines("warning").isEmpty()) << run.stderrLines.join('\n').toStdString();
    EXPECT_EQ(PromtoolComplaints(path), QString());

    const QStringList lines = MetricLines(path);
    const auto value = [&lines](const QString& series) {
        for (const QString& line : lines) {
            // The space after the series name prevents a match with a longer name that begins the
            // same way. For "logharvest_run_exit_status 4" the result is "4"; a series not in the
            // file gives "missing".
            if (line.startsWith(series + ' ')) return line.mid(series.size() + 1);
        }
        return QStringLiteral("missing");
    };
    const QString served = QStringLiteral("{reader=\"%1:%2\"}").arg(Host()).arg(sim.Ports()[0]);
    const QString refused = QStringLiteral("{reader=\"%1:%2\"}").arg(Host()).arg(sim.Ports()[1]);
    EXPECT_EQ(value("logharvest_run_exit_status"), "4");
    EXPECT_GT(value("logharvest_run_duration_seconds").toDouble(), 0);
    const double end = value("logharvest_run_end_timestamp_seconds").toDouble();
    EXPECT_NEAR(end, QDateTime::currentSecsSinceEpoch(), 60);
    EXPECT_EQ(value("logharvest_reader_served" + served), "1");
    EXPECT_EQ(value("logharvest_reader_served" + refused), "0");
    EXPECT_NEAR(value("logharvest_reader_last_success_timestamp_seconds" + served).toDouble(), end,
                5);
    // A reader that never succeeded has no such line at all, rather than a time of 0. The same
    // holds below for the reported count, which this reader never told, while its stored count is
    // a real 0.
    EXPECT_EQ(value("logharvest_reader_last_success_timestamp_seconds" + refused), "missing");
    EXPECT_EQ(value("logharvest_reader_records_stored" + served), "12");
    EXPECT_EQ(value("logharvest_reader_records_reported" + served), "12");
    EXPECT_EQ(value("logharvest_reader_records_stored" + refused), "0");
    EXPECT_EQ(value("logharvest_reader_records_reported" + refused), "missing");

    // The next night the first reader fails: the file still shows when it last succeeded.
    StartSim({"--readers", "1", "--fault", "0:refuse=600000"});
    site.Execute(QStringLiteral("DELETE FROM readers"));
    site.AddReader({Host(), QString::number(sim.Ports()[0])});
    // Moves the earlier visits to the new port so that they count as this reader's history. The
    // old port is cut from the label: what follows the last colon, for example 40001"}, loses its
    // last two characters and leaves 40001.
    site.Execute(
        QStringLiteral("UPDATE reader_visits SET ipport = ? WHERE ipport = ?"),
        {QString::number(sim.Ports()[0]), served.mid(served.lastIndexOf(':') + 1).chopped(2)});
    ASSERT_EQ(RunHarvest({"--metrics-file", path}).exitCode, 4);
    StopSim();
    const QStringList again = MetricLines(path);
    const QString now = QStringLiteral("{reader=\"%1:%2\"}").arg(Host()).arg(sim.Ports()[0]);
    EXPECT_TRUE(again.contains("logharvest_reader_served" + now + " 0"))
        << again.join('\n').toStdString();
    bool lastSuccessKept = false;
    for (const QString& line : again) {
        // The old file names the reader by its old port, so a line under the new label has to come
        // from the visits in the database. Its value must lie within 5 seconds of the first run's
        // end.
        if (line.startsWith("logharvest_reader_last_success_timestamp_seconds" + now + ' ')) {
            lastSuccessKept = std::abs(line.section(' ', 1).toDouble() - end) < 5;
        }
    }
    EXPECT_TRUE(lastSuccessKept) << again.join('\n').toStdString();
}

// A derived fixture is a test suite of its own, so the instantiation of HarvestOnEngines does not
// cover these tests. Without this one they would not run on either engine.
INSTANTIATE_TEST_SUITE_P(Engines, HistoryOnEngines, ::testing::ValuesIn(site::testing::kEngines),
                         site::testing::EngineParamName());

// A site made before the history runs as before, with one line that says how to keep it.
TEST_F(HarvestTest, SiteWithoutHistoryRunsAsBeforeWithOneNote) {
    StartSim({"--readers", "1", "--log-csv", "0:" + WriteLog("reader.csv", Sequence(5))});
    AddReader(0, {.clrafter = true});
    const RunResult run = RunHarvest({"--quiet"});
    StopSim();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.Lines("note"),
              QStringList{"run history: not kept, the site database has no tables runs and "
                          "reader_visits (sitedb upgrade adds them)"});
    EXPECT_EQ(site.Records().size(), 5u);
    EXPECT_EQ(LogCount(0), 0);
}

// A site that sitedb copy moved elsewhere is served there, not here, until the mark is taken
// back.
TEST_F(HarvestTest, MovedSiteIsRefusedBeforeAnyReaderUntilTheMarkGoes) {
    StartSim({"--readers", "1", "--log-csv", "0:" + WriteLog("reader.csv", Sequence(5))});
    AddReader(0, {.clrafter = true});
    {
        site::SiteDatabase db(site.DbPath());
        site::MarkMoved(db, QStringLiteral("postgresql://db.example/site"));
    }
    const RunResult refused = RunHarvest();
    EXPECT_EQ(refused.exitCode, 1);
    ASSERT_EQ(refused.Lines("error").size(), 1);
    // Only the beginning and the end of the message are compared; what stands between "on" and
    // "(sitedb copy)" is left open.
    EXPECT_TRUE(refused.Lines("error")[0].startsWith(
        "site database " + site.DbPath() + ": moved to postgresql://db.example/site on "))
        << refused.Lines("error")[0].toStdString();
    EXPECT_TRUE(refused.Lines("error")[0].endsWith(" (sitedb copy)"));
    // The refusal comes before any reader is contacted: beyond heartbeats, which Requests leaves
    // out, the reader was asked for nothing, so its log is whole for the run that follows.
    EXPECT_TRUE(Requests(0).isEmpty());

    {
        site::SiteDatabase db(site.DbPath());
        // Unmark hands back the address that the mark held, which shows that the refusal came from
        // this mark.
        EXPECT_EQ(site::Unmark(db), QStringLiteral("postgresql://db.example/site"));
    }
    const RunResult served = RunHarvest();
    StopSim();
    EXPECT_EQ(served.exitCode, 0);
    EXPECT_EQ(site.Records().size(), 5u);
}

// However a run ends, the file is written: interrupted, or without a site at all.
TEST_F(HarvestTest, MetricsFileIsWrittenHoweverTheRunEnds) {
    const QString path = QDir(site.Dir()).filePath("harvest.prom");
    // No simulator is needed here, since the run fails on the missing database before it has any
    // readers.
    const RunResult missing = RunHarvest(
        {"--db", QDir(site.Dir()).filePath("missing.mdb"), "--metrics-file", path});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(MetricLines(path).contains("logharvest_run_exit_status 1"))
        << MetricLines(path).join('\n').toStdString();
    EXPECT_EQ(PromtoolComplaints(path), QString());

    StartSim({"--readers", "1", "--log-csv", "0:" + WriteLog("reader.csv", Sequence(1000))});
    AddReader(0);
    // This run writes to the same path, so finding status 5 below also shows that the file with
    // status 1 was replaced.
    const RunResult run = site.RunAndSignal(
        {"--metrics-file", path}, QStringLiteral("Downloading Logs (1000 records): 10%"), SIGTERM);
    StopSim();
    ASSERT_EQ(run.exitCode, 5);
    const QStringList lines = MetricLines(path);
    EXPECT_TRUE(lines.contains("logharvest_run_exit_status 5")) << lines.join('\n').toStdString();
    // A reader cut short counts as not served, even though the run had begun to download its log.
    EXPECT_TRUE(lines.contains(QStringLiteral("logharvest_reader_served{reader=\"%1:%2\"} 0")
                                   .arg(Host())
                                   .arg(sim.Ports()[0])))
        << lines.join('\n').toStdString();
    EXPECT_EQ(PromtoolComplaints(path), QString());
}

}  // namespace
}  // namespace logharvest::testing
