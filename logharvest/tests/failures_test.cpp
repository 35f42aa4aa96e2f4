// Readers that fail the download: silence, a reply that stops coming, a frame that answers
// something else, and what must be on disk before a clear goes out.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

#include "cardlink/tests/closed_port.h"
#include "site/testing/read_only_path.h"
#include "harvest_fixture.h"

namespace logharvest::testing {
namespace {

TEST_F(HarvestTest, ReadersThatCannotBeServedDoNotStopTheRun) {
    StartSim({"--readers", "2", "--log-csv", WriteLog("reader.csv", Sequence(5)), "--fault",
              "0:silent"});
    const testpeer::ClosedPort refusing;
    const QString closed = QString::number(refusing.Port());
    site.AddReader({Host(), closed});
    AddReader(0, {.clrafter = true});
    AddReader(1);

    const RunResult run = RunHarvest();
    StopSim();

    EXPECT_EQ(run.exitCode, 4);
    // Three tries, each on a new connection.
    EXPECT_EQ(Requests(0), (QStringList{"lock", "lock", "lock"}));
    EXPECT_EQ(ReaderState(0)["connectionsAccepted"].toInt(), 4);
    EXPECT_TRUE(run.Lines("status").contains("No response"));
    EXPECT_EQ(LogCount(0), 5);
    EXPECT_EQ(site.Records(), StoredRows(Sequence(5), Host()));
    EXPECT_EQ(Summaries(run),
              (QStringList{"stopped: " + Host() + ':' + closed +
                               ": no connection (connection refused), log kept",
                           "stopped: " + Named(0) + ": no reply to lock, log kept",
                           "done: " + Named(1) + ": 5 stored, 0 duplicates, 0 invalid, log kept"}));
}

TEST_P(HarvestOnEngines, ReaderThatStopsAnsweringKeepsEarlierPagesAndIsNotCleared) {
    const std::vector<LogLine> log = Sequence(100);
    StartSim({"--log-csv", WriteLog("reader.csv", log), "--fault", "stop-at-page=2"});
    AddReader(0, {.clrafter = true});

    const RunResult run = RunHarvest();
    StopSim();

    EXPECT_EQ(Requests(0), (QStringList{"lock", "set-options 128", "get-capacity", "get-capacity",
                                        "read-log-page 0", "read-log-page 1", "read-log-page 2",
                                        "read-log-page 2", "read-log-page 2"}));
    EXPECT_EQ(site.Records(), StoredRows(Head(log, 66), Host()));
    EXPECT_EQ(Summaries(run), QStringList{"stopped: " + Host() +
                                          ": no reply to page 2, log kept, reader left locked"});
    EXPECT_EQ(LogCount(0), 100);
    EXPECT_TRUE(ReaderState(0)["locked"].toBool());
}

// A well-formed frame that cannot be the reply (an acknowledgement, as a late answer to an
// earlier request would be) arrives just ahead of the reply to request N, in the same read. It
// is dropped, and the reply behind it read: the download goes on as if it had not come.
class StrayFrame : public HarvestTest, public ::testing::WithParamInterface<int> {};

TEST_P(StrayFrame, IsDroppedAndTheReplyBehindItRead) {
    const std::vector<LogLine> log = Sequence(100);
    StartSim({"--log-csv", WriteLog("reader.csv", log), "--fault",
              QStringLiteral("stray=%1").arg(GetParam())});
    AddReader(0, {.clrafter = true});

    const RunResult run = RunHarvest();
    StopSim();

    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(Requests(0),
              (QStringList{"lock", "set-options 128", "get-capacity", "get-capacity",
                           "read-log-page 0", "read-log-page 1", "read-log-page 2",
                           "read-log-page 3", "clear-log 100", "unlock"}));
    EXPECT_EQ(site.Records(), StoredRows(log, Host()));
    EXPECT_EQ(Summaries(run), QStringList{"done: " + Host() +
                                          ": 100 stored, 0 duplicates, 0 invalid, log cleared"});
    EXPECT_EQ(LogCount(0), 0);
}

// Ahead of the options' acknowledgement (which it ends in its place: that reply is not read),
// of the first capacity reading and of page 1.
INSTANTIATE_TEST_SUITE_P(AheadOfRequest, StrayFrame, ::testing::Values(2, 3, 6));

// A reader that answers everything 250 ms late, the clock packet too, whose answer nobody
// waits for: the clock's acknowledgement comes after the options went out and ends their
// exchange, and the options' own comes just as the capacity is asked for. Neither is taken for
// the capacity reply, night after night; the wire is what it is on a near reader.
TEST_F(HarvestTest, LateAcknowledgementsOfAFarReaderAreNotTakenForItsReplies) {
    const std::vector<LogLine> log = Sequence(25);
    StartSim({"--log-csv", WriteLog("reader.csv", log), "--fault", "delay=250"});
    AddReader(0, {.setclk = true});
    constexpr int kNights = 4;
    QStringList expected;
    for (int night = 1; night <= kNights; ++night) {
        SCOPED_TRACE("night " + std::to_string(night));
        const RunResult run = RunHarvest();
        EXPECT_EQ(run.exitCode, 0);
        const QString counts = night == 1 ? QStringLiteral("25 stored, 0 duplicates")
                                          : QStringLiteral("0 stored, 25 duplicates");
        EXPECT_EQ(Summaries(run),
                  QStringList{"done: " + Host() + ": " + counts + ", 0 invalid, log kept"});
        expected << "lock" << "set-clock" << "set-options 128" << "get-capacity"
                 << "get-capacity" << "read-log-page 0" << "unlock";
    }
    StopSim();
    EXPECT_EQ(Requests(0), expected);
    EXPECT_EQ(site.Records(), StoredRows(log, Host()));
    EXPECT_FALSE(ReaderState(0)["locked"].toBool());
}

// The rows of `records` in the database file alone, as they would be after a power cut that
// took everything not yet written into it.
int RowsInDatabaseFileAlone(const QString& databasePath) {
    QTemporaryDir dir;
    const QString copy = QDir(dir.path()).filePath(QStringLiteral("copy.mdb"));
    if (!QFile::copy(databasePath, copy)) return -1;
    int rows = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "file-alone");
        db.setDatabaseName(copy);
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("SELECT count(*) FROM records")) && query.next()) {
                rows = query.value(0).toInt();
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("file-alone"));
    return rows;
}

bool ClearRequested(const QJsonObject& reader) {
    for (const QJsonValue& request : reader[QStringLiteral("requests")].toArray()) {
        if (request.toObject()[QStringLiteral("command")].toString() == "clear-log") return true;
    }
    return false;
}

TEST_F(HarvestTest, RecordsAreInTheDatabaseFileBeforeTheClearGoesOut) {
    // The reader takes the clear (request 7) but never answers it, which holds the program in
    // its wait while the database file is looked at.
    StartSim({"--log-csv", WriteLog("reader.csv", Sequence(40)), "--fault", "stop-after=6"});
    AddReader(0, {.clrafter = true});

    QProcess harvest;
    harvest.setProgram(site.ProgramPath());
    harvest.setWorkingDirectory(site.Dir());
    harvest.setProcessEnvironment(site::testing::SiteFixture::OffscreenEnvironment());
    harvest.start();
    ASSERT_TRUE(harvest.waitForStarted());

    bool clearSeen = false;
    for (int pass = 0; pass < 600 && !clearSeen && harvest.state() == QProcess::Running; ++pass) {
        ASSERT_TRUE(sim.Snapshot()) << sim.ErrorText().toStdString();
        clearSeen = ClearRequested(sim.ReaderState(0));
        if (!clearSeen) QThread::msleep(50);
    }
    ASSERT_TRUE(clearSeen) << harvest.readAllStandardError().toStdString();
    EXPECT_EQ(RowsInDatabaseFileAlone(site.DbPath()), 40);

    harvest.kill();
    harvest.waitForFinished();
    StopSim();
}

// --- a site the run could not write: told at once, before a reader is locked and its log read
// only for the records to be refused

enum class ReadOnlyWay { File, Directory, Mount };

const char* WayName(ReadOnlyWay way) {
    switch (way) {
        case ReadOnlyWay::File:
            return "File";
        case ReadOnlyWay::Directory:
            return "Directory";
        case ReadOnlyWay::Mount:
            return "Mount";
    }
    return "?";
}

void PrintTo(ReadOnlyWay way, std::ostream* out) {
    *out << WayName(way);
}

// The site folder mounted read-only for the program alone: a mount namespace of its own, under
// a user namespace, so that no mount outlives the run or shows to anyone else.
const char kOnReadOnlyMount[] =
    R"(mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && cd "$1" && exec "$2")";

bool MountNamespacesWork() {
    QProcess probe;
    probe.start(QStringLiteral("unshare"), {"--user", "--map-root-user", "--mount", "sh", "-c",
                                            kOnReadOnlyMount, "sh", QDir::tempPath(), "true"});
    return probe.waitForFinished(30000) && probe.exitStatus() == QProcess::NormalExit &&
           probe.exitCode() == 0;
}

RunResult RunOnReadOnlyMount(const site::testing::SiteFixture& site) {
    QProcess process;
    process.setProcessEnvironment(site::testing::SiteFixture::OffscreenEnvironment());
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QStringLiteral("unshare"),
                  {"--user", "--map-root-user", "--mount", "sh", "-c", kOnReadOnlyMount, "sh",
                   site.Dir(), site.ProgramPath()});
    RunResult run;
    run.finished = process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit;
    if (!run.finished) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitCode();
    run.stderrLines = QString::fromLocal8Bit(process.readAllStandardError())
                          .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return run;
}

class ReadOnlySite : public HarvestTest, public ::testing::WithParamInterface<ReadOnlyWay> {};

TEST_P(ReadOnlySite, EndsWithStatusOneBeforeAnyReaderIsContacted) {
    StartSim({"--log-csv", WriteLog("reader.csv", Sequence(5))});
    AddReader(0, {.clrafter = true});
    const QString lockFile = site.DbPath() + QStringLiteral(".lock");
    std::unique_ptr<site::testing::ReadOnlyPath> readOnly;
    QString why;
    switch (GetParam()) {
        case ReadOnlyWay::File:
            readOnly = std::make_unique<site::testing::ReadOnlyPath>(site.DbPath());
            why = "read-only (" + readOnly->Reason() + ")";
            break;
        case ReadOnlyWay::Directory: {
            // As an earlier run leaves it, so that the run lock gets through and only the
            // journal, made at the first write, would meet the directory.
            QFile lock(lockFile);
            ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
            lock.close();
            readOnly = std::make_unique<site::testing::ReadOnlyPath>(site.Dir());
            why = "read-only (its directory: " + readOnly->Reason() + ")";
            break;
        }
        case ReadOnlyWay::Mount:
            if (!MountNamespacesWork()) GTEST_SKIP() << "unshare makes no mount namespace here";
            why = "read-only (read-only file system)";
            break;
    }
    if (readOnly && !readOnly->Made()) GTEST_SKIP() << readOnly->Trouble();
    const bool lockExisted = QFile::exists(lockFile);

    const RunResult run =
        GetParam() == ReadOnlyWay::Mount ? RunOnReadOnlyMount(site) : RunHarvest();
    StopSim();

    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1) << run.stderrLines.join('\n').toStdString();
    EXPECT_EQ(run.Lines("error"), QStringList{"site database " + site.DbPath() + ": " + why});
    EXPECT_TRUE(Summaries(run).isEmpty());
    EXPECT_TRUE(Requests(0).isEmpty());
    EXPECT_EQ(LogCount(0), 5);
    EXPECT_EQ(QFile::exists(lockFile), lockExisted);
}

INSTANTIATE_TEST_SUITE_P(Ways, ReadOnlySite,
                         ::testing::Values(ReadOnlyWay::File, ReadOnlyWay::Directory,
                                           ReadOnlyWay::Mount),
                         [](const ::testing::TestParamInfo<ReadOnlyWay>& info) {
                             return WayName(info.param);
                         });

}  // namespace
}  // namespace logharvest::testing
