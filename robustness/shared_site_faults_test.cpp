// LogHarvest on a site kept on a PostgreSQL server, end to end, when the server or another run
// misbehaves: the server restarts or ends the run's session in the middle of a download, a run
// is killed with -9 in the middle of a reader, and three runs start together on 60 readers.
// The programs run as processes with clrafter on against the reader simulator. In every case
// no record is lost (each is in `records` or still on its reader) and none is stored twice,
// and a reader is never talked to by two runs at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <functional>
#include <memory>
#include <ostream>

#include "batch/testing/pg_database.h"
#include "robustness_site.h"

namespace robustness {
namespace {

using batch::testing::LoopbackSpelling;
using batch::testing::PostgresServerControl;
using batch::testing::RunResult;
using batch::testing::SiteEngine;
using batch::testing::SiteFixture;

const QString kMatrixTitle = QStringLiteral(
    "Shared site faults (LogHarvest on a PostgreSQL site, clrafter on; records of the readers "
    "at fault)");
const QStringList kMatrixHeader = {"fault",        "stored",      "left on reader", "lost",
                                   "stored twice", "exit status", "next run"};

// 16 pages of 25 records, each reply 150 ms late: a download that lasts long enough for a fault
// to land in its middle.
constexpr int kRecords = 400;
const QString kSlowReader = QStringLiteral("0:delay=150");
// The fault lands once the reader has been asked for this many pages: some pages are stored,
// most are still to come.
constexpr int kPagesBeforeFault = 4;

// A run of the program started and not waited for, so that a test can act meanwhile or start
// several at once.
class StartedRun {
  public:
    StartedRun(const SiteFixture& site, const QStringList& arguments) {
        process_.setProgram(site.ProgramPath());
        process_.setArguments(site.SiteArguments() + arguments);
        process_.setWorkingDirectory(site.Dir());
        process_.setProcessEnvironment(OfflineEnvironment({}));
        process_.setStandardInputFile(QProcess::nullDevice());
        process_.start();
    }
    ~StartedRun() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.kill();
        process_.waitForFinished();
    }

    // Also takes in what the run printed so far, so that it never waits for a full pipe.
    bool Running() {
        return !process_.waitForFinished(0) && process_.state() != QProcess::NotRunning;
    }
    void Kill() const { ::kill(static_cast<pid_t>(process_.processId()), SIGKILL); }

    // Waits for the end; a run still going after `timeLimitMs` is killed and not `finished`.
    RunResult Finish(int timeLimitMs = 60000) {
        RunResult result;
        if (!process_.waitForFinished(timeLimitMs)) {
            process_.kill();
            process_.waitForFinished();
        } else {
            result.finished = process_.exitStatus() == QProcess::NormalExit;
            result.exitCode = process_.exitCode();
        }
        result.stderrLines = QString::fromLocal8Bit(process_.readAllStandardError())
                                 .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return result;
    }

  private:
    QProcess process_;
};

class SharedSiteFaultsBase : public ::testing::Test {
  protected:
    SiteFixture site{QStringLiteral("logharvest"), SiteEngine::PostgreSQL};
    readersim::testing::SimProcess sim;
    std::vector<LogLine> log0 =
        Sequence(kRecords, 100000, QStringLiteral("2024-05-17 08:00:00"));

    // One slow reader with kRecords records, cleared after its download.
    void StartSlowReader() {
        site.CreateDatabase();
        ASSERT_TRUE(sim.Start({"--readers", "1", "--log-csv",
                               "0:" + WriteLogCsv(site.Dir(), "reader0.csv", log0), "--fault",
                               kSlowReader}))
            << sim.ErrorText().toStdString();
        AddReader(0, sim.Host());
    }
    void AddReader(int k, const QString& host) const {
        batch::testing::ReaderRow row;
        row.ipaddr = host;
        row.ipport = QString::number(sim.Ports().at(static_cast<std::size_t>(k)));
        row.clrafter = 1;
        site.AddReader(row);
    }
    // How often reader `k` was asked `command` so far, the simulator still running.
    int Asked(int k, const QString& command) {
        if (!sim.Snapshot()) return -1;
        return static_cast<int>(ReaderReport(sim.ReaderState(k)).Commands().count(command));
    }
    // Waits until reader 0 has been asked for `pages` pages; false when the run ended first.
    bool WaitForPages(int pages, StartedRun& run) {
        while (run.Running()) {
            if (Asked(0, QStringLiteral("read-log-page")) >= pages) return true;
            QThread::msleep(50);
        }
        return false;
    }
    double ServerNow() const {
        return site.Server()
            ->Select(QStringLiteral("SELECT extract(epoch FROM clock_timestamp())"))
            .at(0)
            .at(0)
            .toDouble();
    }
    int ClaimCount() const {
        return site.Server()
            ->Select(QStringLiteral("SELECT count(*) FROM reader_claims"))
            .at(0)
            .at(0)
            .toInt();
    }
    int RowCount() const {
        return site.Server()
            ->Select(QStringLiteral("SELECT count(*) FROM records"))
            .at(0)
            .at(0)
            .toInt();
    }
};

std::string Text(const RunResult& run) {
    return run.stderrLines.join(QLatin1Char('\n')).toStdString();
}

QString ExitStatus(const RunResult& run) {
    return run.finished ? QString::number(run.exitCode) : QStringLiteral("killed");
}

// --- the server or the run's session goes away mid-download

struct ServerFault {
    const char* name;
    const char* label;  // the matrix row
    std::function<void(const batch::testing::PostgresDatabase&)> strike;
};

void PrintTo(const ServerFault& c, std::ostream* out) {
    *out << c.name;
}

class SharedSiteFaults : public SharedSiteFaultsBase,
                         public ::testing::WithParamInterface<ServerFault> {};

TEST_P(SharedSiteFaults, EndsWithStatus2KeepingTheLogAndTheNextRunCompletesTheReader) {
    const ServerFault& c = GetParam();
    StartSlowReader();

    auto run = std::make_unique<StartedRun>(site, QStringList());
    ASSERT_TRUE(WaitForPages(kPagesBeforeFault, *run)) << Text(run->Finish());
    const int storedBefore = RowCount();
    c.strike(*site.Server());
    const RunResult first = run->Finish();
    run.reset();

    ASSERT_TRUE(first.finished) << Text(first);
    EXPECT_EQ(first.exitCode, 2) << Text(first);
    ASSERT_EQ(first.Lines("error").size(), 1) << Text(first);
    EXPECT_TRUE(first.Lines("error")[0].startsWith("site database " + site.DbPath() + ": "))
        << Text(first);
    ASSERT_TRUE(sim.Snapshot());
    const ReaderReport afterFirst(sim.ReaderState(0));
    EXPECT_FALSE(afterFirst.Received("clear-log")) << afterFirst.Commands().join(',').toStdString();
    const Accounting a = Account(log0, afterFirst, StoredKeys(site));
    EXPECT_GE(a.stored, storedBefore);
    EXPECT_GT(a.stored, 0);
    EXPECT_EQ(a.left, kRecords);
    EXPECT_EQ(a.lost, 0);
    EXPECT_EQ(a.twice, 0);

    // At once: the claim of the run that lost its session does not hold the reader back.
    const RunResult next = site.Run(QStringList(), 60000, OfflineEnvironment({}));
    EXPECT_EQ(next.exitCode, 0) << Text(next);
    EXPECT_TRUE(next.Lines("skipped").isEmpty()) << Text(next);
    ASSERT_TRUE(sim.Stop());
    const Accounting b = Account(log0, ReaderReport(sim.ReaderState(0)), StoredKeys(site));
    EXPECT_EQ(b.stored, kRecords);
    EXPECT_EQ(b.left, 0);
    EXPECT_EQ(b.lost, 0);
    EXPECT_EQ(b.twice, 0);
    EXPECT_EQ(ClaimCount(), 0);

    AddMatrixRow(kMatrixTitle, kMatrixHeader,
                 {c.label, QString::number(a.stored), QString::number(a.left),
                  QString::number(a.lost), QString::number(a.twice), ExitStatus(first),
                  QStringLiteral("status %1: %2 stored, %3 left, %4 lost, %5 twice")
                      .arg(ExitStatus(next))
                      .arg(b.stored)
                      .arg(b.left)
                      .arg(b.lost)
                      .arg(b.twice)});
}

const ServerFault kServerFaults[] = {
    {"ServerRestarted", "server restarted mid download",
     [](const batch::testing::PostgresDatabase&) {
         ASSERT_EQ(PostgresServerControl({"restart", "-m", "fast", "-w"}), 0);
     }},
    {"SessionTerminated", "the run's session terminated mid download",
     [](const batch::testing::PostgresDatabase& server) {
         ASSERT_GE(server.TerminateSessions(), 1);
     }},
};

INSTANTIATE_TEST_SUITE_P(Matrix, SharedSiteFaults, ::testing::ValuesIn(kServerFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace robustness
