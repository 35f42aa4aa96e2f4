// LogHarvest against readers and a site database that misbehave, end to end: the program runs
// as a process with clrafter on against the reader simulator. Reader 0 carries the fault,
// reader 1 is healthy and comes next. For every case the run ends within its stated bound, the
// next reader is served, and no record is lost or stored twice: every record of a reader's
// log is in `records` or still on the reader.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <map>
#include <memory>
#include <ostream>

#include "robustness_site.h"

namespace robustness {
namespace {

using site::testing::SiteFixture;

// What the site database does meanwhile.
enum class Db {
    Healthy,
    // Another process holds the database's write lock from the request for page 0 on, for two
    // seconds, shorter than the programs' wait for a busy database...
    LockedBriefly,
    // ... or from the lock request on until the run is over.
    LockedThroughout,
    // Every insert into `records` is refused.
    RefusesWrites,
};

struct HarvestFault {
    const char* name;
    const char* label;   // the matrix row
    QStringList faults;  // reader 0's fault switches
    int boundSeconds;    // the whole run, both readers
    int stored;          // reader 0's records in `records` afterwards
    int left;            // reader 0's records still on it afterwards
    Db db = Db::Healthy;
};

void PrintTo(const HarvestFault& c, std::ostream* out) {
    *out << c.name;
}

constexpr int kReader0Records = 100;  // pages 0 to 3
constexpr int kReader1Records = 40;

// Another process, the sqlite3 shell, that holds the site database's write lock.
class DatabaseLocker {
  public:
    // Holds the lock for `seconds`, or until Release when `seconds` is 0.
    DatabaseLocker(const QString& databasePath, int seconds) {
        shell_.start(QStringLiteral("sqlite3"), {databasePath});
        shell_.write("BEGIN EXCLUSIVE;\nSELECT 'locked';\n");
        locked_ = shell_.waitForReadyRead(10000) && shell_.readLine().trimmed() == "locked";
        if (seconds > 0) QTimer::singleShot(seconds * 1000, &shell_, [this] { Release(); });
    }
    ~DatabaseLocker() { Release(); }
    bool Locked() const { return locked_; }
    void Release() {
        if (shell_.state() == QProcess::NotRunning) return;
        shell_.write("COMMIT;\n");
        shell_.closeWriteChannel();
        if (!shell_.waitForFinished(15000)) shell_.kill();
    }

  private:
    QProcess shell_;
    bool locked_ = false;
};

class HarvestFaults : public ::testing::TestWithParam<HarvestFault> {
  protected:
    SiteFixture site{QStringLiteral("logharvest")};
    readersim::testing::SimProcess sim;
    std::unique_ptr<DatabaseLocker> locker;

    // Takes the lock once reader 0 has received `command`, watching the simulator while the
    // run goes on.
    void LockOnceReceived(const QString& command, QTimer& watch, int seconds) {
        watch.setInterval(50);
        QObject::connect(&watch, &QTimer::timeout, [this, &watch, command, seconds] {
            if (!sim.Snapshot() || !ReaderReport(sim.ReaderState(0)).Received(command)) return;
            watch.stop();
            locker = std::make_unique<DatabaseLocker>(site.DbPath(), seconds);
        });
        watch.start();
    }
};

TEST_P(HarvestFaults, EndInTimeServeTheNextReaderAndLoseNoRecord) {
    const HarvestFault& c = GetParam();
    site.CreateDatabase();
    if (c.db == Db::RefusesWrites) {
        site.Execute(
            QStringLiteral("CREATE TRIGGER records_read_only BEFORE INSERT ON records "
                           "BEGIN SELECT RAISE(ABORT, 'records is read-only'); END"));
    }
    const auto log0 = Sequence(kReader0Records, 100000, QStringLiteral("2024-05-17 08:00:00"));
    const auto log1 = Sequence(kReader1Records, 200000, QStringLiteral("2024-06-01 08:00:00"));
    QStringList arguments{"--readers", "2",
                          "--log-csv", "0:" + WriteLogCsv(site.Dir(), "reader0.csv", log0),
                          "--log-csv", "1:" + WriteLogCsv(site.Dir(), "reader1.csv", log1)};
    for (const QString& fault : c.faults)
        arguments << "--fault"
                  << "0:" + fault;
    ASSERT_TRUE(sim.Start(arguments)) << sim.ErrorText().toStdString();
    for (int k = 0; k < 2; ++k) {
        site::testing::ReaderRow row;
        row.ipaddr = QStringLiteral("127.0.0.1");
        row.ipport = QString::number(sim.Ports()[static_cast<std::size_t>(k)]);
        row.download = 1;
        row.clrafter = 1;
        site.AddReader(row);
    }

    QTimer watch;
    if (c.db == Db::LockedBriefly) LockOnceReceived("read-log-page", watch, 2);
    if (c.db == Db::LockedThroughout) LockOnceReceived("lock", watch, 0);
    const TimedRun run = RunTimed(site, c.boundSeconds * 1000, OfflineEnvironment({}));
    watch.stop();
    const bool lockTaken = locker && locker->Locked();
    locker.reset();
    ASSERT_TRUE(sim.Stop()) << sim.ErrorText().toStdString();
    const QString output = run.result.stderrLines.join(QLatin1Char('\n'));

    ASSERT_TRUE(run.result.finished) << "not over within " << c.boundSeconds << " s\n"
                                     << output.toStdString();
    // 4 when the faulty reader was not served, 0 when it was.
    const bool anyStopped = !run.result.Lines(QStringLiteral("stopped")).isEmpty();
    EXPECT_EQ(run.result.exitCode, anyStopped ? 4 : 0) << output.toStdString();
    if (c.db == Db::LockedBriefly || c.db == Db::LockedThroughout) {
        EXPECT_TRUE(lockTaken);
    }

    const std::vector<RecordKey> stored = StoredKeys(site);
    const ReaderReport reader0(sim.ReaderState(0));
    const ReaderReport reader1(sim.ReaderState(1));
    const Accounting a0 = Account(log0, reader0, stored);
    const Accounting a1 = Account(log1, reader1, stored);
    EXPECT_EQ(a0.stored + a1.stored, static_cast<int>(stored.size())) << "rows of no reader";

    EXPECT_EQ(a0.lost, 0);
    EXPECT_EQ(a0.twice, 0);
    EXPECT_EQ(a0.stored, c.stored) << output.toStdString();
    EXPECT_EQ(a0.left, c.left) << output.toStdString();

    // The next reader: contacted and, unless the database refuses the rows, served in full.
    const bool rowsRefused = c.db == Db::LockedThroughout || c.db == Db::RefusesWrites;
    EXPECT_EQ(a1.lost, 0);
    EXPECT_EQ(a1.twice, 0);
    EXPECT_TRUE(reader1.Received("lock"));
    EXPECT_EQ(a1.stored, rowsRefused ? 0 : kReader1Records) << output.toStdString();
    EXPECT_EQ(a1.left, rowsRefused ? kReader1Records : 0);
    EXPECT_EQ(reader1.Locked(), rowsRefused);

    AddMatrixRow(QStringLiteral("LogHarvest fault matrix (clrafter on; reader 0 faulty with %1 "
                                "records, reader 1 healthy with %2)")
                     .arg(kReader0Records)
                     .arg(kReader1Records),
                 {"fault", "time s", "bound s", "stored", "left on reader", "lost", "stored twice",
                  "next reader"},
                 {c.label, QString::number(run.seconds, 'f', 1), QString::number(c.boundSeconds),
                  QString::number(a0.stored), QString::number(a0.left), QString::number(a0.lost),
                  QString::number(a0.twice),
                  QStringLiteral("%1 stored, %2 left").arg(a1.stored).arg(a1.left)});
}

// Reader 0 is asked, in a run without faults: 1 lock, 2 set options, 3 and 4 capacity, 5 to 8
// pages 0 to 3, 9 clear, 10 unlock. A request that stays unanswered costs three tries of 3 s
// (8 s for the clear), each followed by a reconnect; every request first waits for 200 ms of
// quiet on the link (at most 2 s).
const HarvestFault kHarvestFaults[] = {
    {"Silent", "silent reader", {"silent"}, 40, 0, 100},
    {"RepliesAfterTheTimeOut", "replies 3.5 s late (time-out 3 s)", {"delay=3500"}, 45, 0, 100},
    {"LateReplyOvertakesTheNext", "a late reply ahead of page 1's", {"stray=6"}, 20, 100, 0},
    {"ClosedMidPage", "connection closed mid page 1", {"close-mid-reply=6"}, 30, 100, 0},
    {"NoiseBetweenFrames", "noise between frames", {"noise=16"}, 20, 100, 0},
    {"EveryChecksumCorrupt", "every checksum corrupt", {"bad-checksum"}, 40, 0, 100},
    {"EveryFifthChecksumCorrupt", "every 5th checksum corrupt", {"bad-checksum=5"}, 45, 100, 0},
    {"OneByteAtATime", "replies one byte at a time", {"byte-by-byte=1"}, 30, 100, 0},
    {"NeverStopsSending", "a reader that never stops sending", {"stream"}, 90, 100, 0},
    {"RestartsBetweenPages",
     "restarts after page 1, back in 1 s",
     {"restart-after=6,1000"},
     30,
     100,
     0},
    {"RestartsAndStaysAway",
     "restarts after page 1, away 8 s",
     {"restart-after=6,8000"},
     30,
     66,
     100},
    {"ClearDoneButItsReplyLost", "clear carried out, reply lost", {"drop-every=9"}, 40, 100, 0},
    {"CardReadDuringDownload", "a record added mid download", {"append-at=6"}, 20, 101, 1},
    {"RecordsLockedBriefly",
     "records locked 2 s by another process",
     {"delay=500"},
     45,
     100,
     0,
     Db::LockedBriefly},
    {"RecordsLockedThroughout",
     "records locked by another process",
     {"delay=500"},
     60,
     0,
     100,
     Db::LockedThroughout},
    {"DatabaseRefusesWrites", "database refuses every insert", {}, 20, 0, 100, Db::RefusesWrites},
};

INSTANTIATE_TEST_SUITE_P(Matrix, HarvestFaults, ::testing::ValuesIn(kHarvestFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace robustness
