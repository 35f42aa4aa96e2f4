// LogHarvest on a site kept on a PostgreSQL server, end to end, when the server or another run
// misbehaves: the server restarts or ends the run's session in the middle of a download, a run
// is killed with -9 in the middle of a reader, and three runs start together on 60 readers.
// The programs run as processes with clrafter on against the reader simulator. In every case
// no record is lost (each is in `records` or still on its reader) and none is stored twice,
// and a reader is never talked to by two runs at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>

#include "site/readerclaims.h"
#include "site/testing/pg_database.h"
#include "robustness_site.h"

namespace robustness {
namespace {

using site::testing::LoopbackSpelling;
using site::testing::PostgresServerControl;
using site::testing::RunResult;
using site::testing::SiteEngine;
using site::testing::SiteFixture;

const QString kMatrixTitle = QStringLiteral(
    "Shared site faults (LogHarvest on a PostgreSQL site, clrafter on; records of the readers "
    "at fault)");
const QStringList kMatrixHeader = {"fault",        "stored",      "left on reader", "lost",
                                   "stored twice", "exit status", "afterwards"};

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
    StartedRun(const SiteFixture& site, const QStringList& arguments,
               const QProcessEnvironment& environment = OfflineEnvironment({})) {
        process_.setProgram(site.ProgramPath());
        process_.setArguments(site.SiteArguments() + arguments);
        process_.setWorkingDirectory(site.Dir());
        process_.setProcessEnvironment(environment);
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
        // A run already over and taken in by Running is not waited for again.
        if (process_.state() != QProcess::NotRunning && !process_.waitForFinished(timeLimitMs)) {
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
    std::vector<LogLine> log0 = Sequence(kRecords, 100000, QStringLiteral("2024-05-17 08:00:00"));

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
        site::testing::ReaderRow row;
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
    std::function<void(const site::testing::PostgresDatabase&)> strike;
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
     [](const site::testing::PostgresDatabase&) {
         ASSERT_EQ(PostgresServerControl({"restart", "-m", "fast", "-w"}), 0);
     }},
    {"SessionTerminated", "the run's session terminated mid download",
     [](const site::testing::PostgresDatabase& server) {
         ASSERT_GE(server.TerminateSessions(), 1);
     }},
};

INSTANTIATE_TEST_SUITE_P(Matrix, SharedSiteFaults, ::testing::ValuesIn(kServerFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a run killed with -9 in the middle of a reader

struct KilledRun {
    const char* name;
    const char* label;
    int pagesBeforeKill;
};

void PrintTo(const KilledRun& c, std::ostream* out) {
    *out << c.name;
}

class SharedSiteKilledRun : public SharedSiteFaultsBase,
                            public ::testing::WithParamInterface<KilledRun> {
  protected:
    // When reader 0 was asked to lock, on the machine's clock (the server's, too), in seconds
    // since the epoch.
    std::vector<double> LockTimes() const {
        std::vector<double> times;
        for (const QJsonValue& value : sim.ReaderState(0)[QStringLiteral("requests")].toArray()) {
            const QJsonObject request = value.toObject();
            if (request[QStringLiteral("command")].toString() != QLatin1String("lock")) continue;
            const QDateTime at = QDateTime::fromString(request[QStringLiteral("time")].toString(),
                                                       Qt::ISODateWithMs);
            times.push_back(static_cast<double>(at.toMSecsSinceEpoch()) / 1000.0);
        }
        return times;
    }
};

// The slow case: it waits for a lease to run out. The killed run is made another host's, whose
// processes this host cannot see.
TEST_P(SharedSiteKilledRun, NoRunServesTheReaderUntilTheLeaseRanOutAndOneDoesWithinAMinute) {
    const KilledRun& c = GetParam();
    StartSlowReader();

    auto run = std::make_unique<StartedRun>(site, QStringList());
    ASSERT_TRUE(WaitForPages(c.pagesBeforeKill, *run)) << Text(run->Finish());
    run->Kill();
    QElapsedTimer sinceKill;
    sinceKill.start();
    const RunResult killed = run->Finish();
    run.reset();
    ASSERT_FALSE(killed.finished);
    site.Server()->Execute(QStringLiteral("UPDATE reader_claims SET host = 'gate9'"));
    ASSERT_TRUE(sim.Snapshot());
    const Accounting atKill = Account(log0, ReaderReport(sim.ReaderState(0)), StoredKeys(site));
    EXPECT_EQ(atKill.left, kRecords);
    EXPECT_EQ(atKill.lost, 0);
    // The dead run's claim stays, with the end of its lease on the server's clock.
    const auto claims = site.Server()->Select(QStringLiteral("SELECT expires FROM reader_claims"));
    ASSERT_EQ(claims.size(), 1U);
    const double expires = claims[0][0].toDouble();
    EXPECT_LE(expires - ServerNow(), site::ReaderClaims::kLeaseSeconds);

    // Runs started from now on skip the reader until the lease has run out, then one serves it.
    std::vector<RunResult> runs;
    bool served = false;
    while (!served && sinceKill.elapsed() < 70000) {
        if (!runs.empty()) QThread::msleep(2000);
        const double start = ServerNow();
        runs.push_back(site.Run(QStringList(), 60000, OfflineEnvironment({})));
        const RunResult& next = runs.back();
        ASSERT_EQ(next.exitCode, 0) << Text(next);
        served = next.Lines("skipped").isEmpty();
        if (!served) {
            EXPECT_EQ(next.Lines("skipped"), QStringList{sim.Host() + ": served by another run"});
            EXPECT_LT(start, expires) << "skipped though the lease had run out";
        }
    }
    const double servedWithin = static_cast<double>(sinceKill.elapsed()) / 1000.0;
    ASSERT_TRUE(served) << "not served within 70 s of the kill";
    EXPECT_LE(servedWithin, 60.0);
    EXPECT_GE(runs.size(), 2U) << "served at once, while the dead run's lease was alive";

    ASSERT_TRUE(sim.Stop());
    // Asked to lock by the killed run and by the run that served it, the second time only once
    // the lease had run out.
    const std::vector<double> locks = LockTimes();
    ASSERT_EQ(locks.size(), 2U);
    EXPECT_GE(locks[1], expires);
    const Accounting a = Account(log0, ReaderReport(sim.ReaderState(0)), StoredKeys(site));
    EXPECT_EQ(a.stored, kRecords);
    EXPECT_EQ(a.left, 0);
    EXPECT_EQ(a.lost, 0);
    EXPECT_EQ(a.twice, 0);
    EXPECT_EQ(ClaimCount(), 0);

    AddMatrixRow(kMatrixTitle, kMatrixHeader,
                 {c.label, QString::number(atKill.stored), QString::number(atKill.left),
                  QString::number(atKill.lost), QString::number(atKill.twice), ExitStatus(killed),
                  QStringLiteral("%1 runs skipped it; served %2 s after the kill: %3 stored, %4 "
                                 "left, %5 lost, %6 twice")
                      .arg(runs.size() - 1)
                      .arg(servedWithin, 0, 'f', 0)
                      .arg(a.stored)
                      .arg(a.left)
                      .arg(a.lost)
                      .arg(a.twice)});
}

const KilledRun kKilledRuns[] = {
    {"KilledMidReader", "a run of another host killed with -9 mid download", kPagesBeforeFault},
};

INSTANTIATE_TEST_SUITE_P(Matrix, SharedSiteKilledRun, ::testing::ValuesIn(kKilledRuns),
                         [](const auto& info) { return std::string(info.param.name); });

// A run of this host killed with -9 while it downloads three readers at once: the run started
// right after it finds that process gone, serves every reader and unlocks it.
class SharedSiteKilledHere : public SharedSiteFaultsBase {};

TEST_F(SharedSiteKilledHere, TheNextRunServesEveryReaderAtOnceAndUnlocksIt) {
    constexpr int kReaders = 3;
    site.CreateDatabase();
    QStringList simArguments{"--readers", QString::number(kReaders)};
    std::vector<std::vector<LogLine>> logs;
    std::map<QString, QString> hosts;
    for (int k = 0; k < kReaders; ++k) {
        logs.push_back(Sequence(kRecords, 100000 + 10000 * k, "2024-05-17 08:00:00"));
        simArguments << "--log-csv"
                     << QStringLiteral("%1:%2").arg(k).arg(WriteLogCsv(
                            site.Dir(), QStringLiteral("reader%1.csv").arg(k), logs.back()))
                     << "--fault" << QStringLiteral("%1:delay=150").arg(k);
    }
    ASSERT_TRUE(sim.Start(simArguments)) << sim.ErrorText().toStdString();
    for (int k = 0; k < kReaders; ++k) {
        AddReader(k, LoopbackSpelling(k));
        hosts[LoopbackSpelling(k)] = sim.Host();
    }

    auto run =
        std::make_unique<StartedRun>(site, QStringList{"--jobs", "3"}, OfflineEnvironment(hosts));
    const auto allDownloading = [&] {
        for (int k = 0; k < kReaders; ++k) {
            if (Asked(k, QStringLiteral("read-log-page")) < 2) return false;
        }
        return true;
    };
    while (run->Running() && !allDownloading()) QThread::msleep(50);
    ASSERT_TRUE(run->Running()) << Text(run->Finish());
    run->Kill();
    const RunResult killed = run->Finish();
    run.reset();
    ASSERT_FALSE(killed.finished);
    ASSERT_EQ(ClaimCount(), kReaders);
    ASSERT_TRUE(sim.Snapshot());
    Accounting atKill;
    for (int k = 0; k < kReaders; ++k) {
        const ReaderReport reader(sim.ReaderState(k));
        EXPECT_TRUE(reader.Locked()) << "reader " << k;
        const Accounting a = Account(logs[static_cast<std::size_t>(k)], reader, StoredKeys(site));
        atKill.stored += a.stored;
        atKill.left += a.left;
        atKill.lost += a.lost;
        atKill.twice += a.twice;
    }
    EXPECT_EQ(atKill.left, kReaders * kRecords);

    QElapsedTimer next;
    next.start();
    const RunResult after = site.Run(QStringList{"--jobs", "3"}, 60000, OfflineEnvironment(hosts));
    const double seconds = static_cast<double>(next.elapsed()) / 1000.0;
    EXPECT_EQ(after.exitCode, 0) << Text(after);
    EXPECT_TRUE(after.Lines("skipped").isEmpty()) << Text(after);
    EXPECT_EQ(after.Lines("done").size(), kReaders) << Text(after);
    ASSERT_TRUE(sim.Stop());
    const std::vector<RecordKey> stored = StoredKeys(site);
    Accounting total;
    for (int k = 0; k < kReaders; ++k) {
        const ReaderReport reader(sim.ReaderState(k));
        EXPECT_FALSE(reader.Locked()) << "reader " << k;
        const Accounting a = Account(logs[static_cast<std::size_t>(k)], reader, stored);
        EXPECT_EQ(a.stored, kRecords) << "reader " << k;
        total.stored += a.stored;
        total.left += a.left;
        total.lost += a.lost;
        total.twice += a.twice;
    }
    EXPECT_EQ(total.left, 0);
    EXPECT_EQ(total.lost, 0);
    EXPECT_EQ(total.twice, 0);
    EXPECT_EQ(ClaimCount(), 0);

    AddMatrixRow(kMatrixTitle, kMatrixHeader,
                 {QStringLiteral("a run of this host killed with -9 mid download, 3 readers"),
                  QString::number(atKill.stored), QString::number(atKill.left),
                  QString::number(atKill.lost), QString::number(atKill.twice), ExitStatus(killed),
                  QStringLiteral("the next run, at once: status %1, %2 readers done in %3 s: %4 "
                                 "stored, %5 left, %6 lost, %7 twice")
                      .arg(ExitStatus(after))
                      .arg(after.Lines("done").size())
                      .arg(seconds, 0, 'f', 0)
                      .arg(total.stored)
                      .arg(total.left)
                      .arg(total.lost)
                      .arg(total.twice)});
}

// --- several runs started together share the readers

struct RunsTogether {
    const char* name;
    const char* label;
    int runs;
    int jobs;
    int readers;  // at most 64, each with a host text of its own
};

void PrintTo(const RunsTogether& c, std::ostream* out) {
    *out << c.name;
}

class SharedSiteRunsTogether : public SharedSiteFaultsBase,
                               public ::testing::WithParamInterface<RunsTogether> {};

// Reader k's log: 30 records of its own and 10 that reader k ^ 1 holds too, so that two runs
// may store one record at the same moment.
std::vector<LogLine> TogetherLog(int k) {
    std::vector<LogLine> log = Sequence(30, 100000 + 1000 * k, "2024-05-17 08:00:00");
    for (const LogLine& line : Sequence(10, 900000 + 100 * (k / 2), "2024-06-01 08:00:00")) {
        log.push_back(line);
    }
    return log;
}

TEST_P(SharedSiteRunsTogether, ServeEveryReaderOnceAndStoreEveryRecordOnce) {
    const RunsTogether& c = GetParam();
    site.CreateDatabase();
    QStringList simArguments{"--readers", QString::number(c.readers)};
    std::vector<std::vector<LogLine>> logs;
    std::set<RecordKey> distinct;
    for (int k = 0; k < c.readers; ++k) {
        logs.push_back(TogetherLog(k));
        for (const LogLine& line : logs.back()) distinct.insert(KeyOf(line));
        simArguments << "--log-csv"
                     << QStringLiteral("%1:%2").arg(k).arg(WriteLogCsv(
                            site.Dir(), QStringLiteral("reader%1.csv").arg(k), logs.back()));
    }
    ASSERT_TRUE(sim.Start(simArguments)) << sim.ErrorText().toStdString();
    std::map<QString, QString> hosts;
    for (int k = 0; k < c.readers; ++k) {
        AddReader(k, LoopbackSpelling(k));
        hosts[LoopbackSpelling(k)] = sim.Host();
    }

    // Runs that timers start at one moment on hosts of their own have all begun before any
    // claims a reader; here the claims wait behind a lock until every run is at that point.
    const site::testing::PostgresDatabase& server = *site.Server();
    server.Execute(QStringLiteral("BEGIN"));
    server.Execute(QStringLiteral("LOCK TABLE reader_claims IN EXCLUSIVE MODE"));
    std::vector<std::unique_ptr<StartedRun>> runs;
    for (int r = 0; r < c.runs; ++r) {
        runs.push_back(std::make_unique<StartedRun>(
            site, QStringList{"--jobs", QString::number(c.jobs)}, OfflineEnvironment(hosts)));
    }
    QElapsedTimer waited;
    waited.start();
    int waiting = 0;
    while (waiting < c.runs && waited.elapsed() < 30000) {
        QThread::msleep(50);
        for (const auto& run : runs) run->Running();
        waiting = server
                      .Select(QStringLiteral(
                          "SELECT count(*) FROM pg_locks WHERE NOT granted "
                          "AND relation = 'reader_claims'::regclass AND database = (SELECT oid "
                          "FROM pg_database WHERE datname = current_database())"))
                      .at(0)
                      .at(0)
                      .toInt();
    }
    server.Execute(QStringLiteral("COMMIT"));
    ASSERT_EQ(waiting, c.runs) << "not every run came to claim a reader";

    // Read as the runs go on, so that none waits on a full pipe.
    bool anyRunning = true;
    while (anyRunning && waited.elapsed() < 120000) {
        anyRunning = false;
        for (const auto& run : runs) anyRunning = run->Running() || anyRunning;
        if (anyRunning) QThread::msleep(50);
    }
    std::vector<RunResult> results;
    for (const auto& run : runs) results.push_back(run->Finish(1000));
    ASSERT_TRUE(sim.Stop());

    QStringList statuses;
    std::map<QString, int> doneLines;
    int storedSaid = 0;
    int duplicatesSaid = 0;
    static const QRegularExpression counts(
        QStringLiteral("^(.*): (\\d+) stored, (\\d+) duplicates, 0 invalid, log cleared$"));
    for (const RunResult& run : results) {
        statuses << ExitStatus(run);
        EXPECT_TRUE(run.finished && run.exitCode == 0) << Text(run);
        EXPECT_EQ(run.Lines("done").size() + run.Lines("skipped").size(), c.readers) << Text(run);
        for (const QString& done : run.Lines("done")) {
            const QRegularExpressionMatch match = counts.match(done);
            EXPECT_TRUE(match.hasMatch()) << done.toStdString();
            ++doneLines[match.captured(1)];
            storedSaid += match.captured(2).toInt();
            duplicatesSaid += match.captured(3).toInt();
        }
    }

    const std::vector<RecordKey> stored = StoredKeys(site);
    Accounting total;
    int readersLockedOnce = 0;
    for (int k = 0; k < c.readers; ++k) {
        const ReaderReport reader(sim.ReaderState(k));
        EXPECT_EQ(doneLines[LoopbackSpelling(k)], 1) << LoopbackSpelling(k).toStdString();
        const int locks = static_cast<int>(reader.Commands().count(QStringLiteral("lock")));
        EXPECT_EQ(locks, 1) << "reader " << k;
        if (locks == 1) ++readersLockedOnce;
        const Accounting a = Account(logs[static_cast<std::size_t>(k)], reader, stored);
        EXPECT_EQ(a.stored, 40) << "reader " << k;
        total.left += a.left;
        total.lost += a.lost;
        total.twice += a.twice;
    }
    total.stored = static_cast<int>(stored.size());
    EXPECT_EQ(total.stored, static_cast<int>(distinct.size()));
    EXPECT_EQ(total.left, 0);
    EXPECT_EQ(total.lost, 0);
    EXPECT_EQ(total.twice, 0);
    // What the runs said they stored is what is there, and every other record they read was a
    // duplicate of one stored by some run.
    EXPECT_EQ(storedSaid, total.stored);
    EXPECT_EQ(storedSaid + duplicatesSaid, 40 * c.readers);
    EXPECT_EQ(ClaimCount(), 0);

    int servedBy = 0;
    for (const RunResult& run : results) servedBy += run.Lines("done").isEmpty() ? 0 : 1;
    AddMatrixRow(kMatrixTitle, kMatrixHeader,
                 {c.label, QString::number(total.stored), QString::number(total.left),
                  QString::number(total.lost), QString::number(total.twice),
                  statuses.join(QStringLiteral(", ")),
                  QStringLiteral("%1 of %2 readers locked once, %3 runs served, %4 duplicates")
                      .arg(readersLockedOnce)
                      .arg(c.readers)
                      .arg(servedBy)
                      .arg(duplicatesSaid)});
}

const RunsTogether kRunsTogether[] = {
    {"ThreeRunsOf10Jobs", "3 runs at once, --jobs 10, 60 readers", 3, 10, 60},
};

INSTANTIATE_TEST_SUITE_P(Matrix, SharedSiteRunsTogether, ::testing::ValuesIn(kRunsTogether),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace robustness
