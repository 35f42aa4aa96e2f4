// Readers that fail the download: silence, a reply that stops coming, a frame that answers
// something else, and what must be on disk before a clear goes out.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include "harvest_fixture.h"

namespace logharvest::testing {
namespace {

// A port on 127.0.0.1 on which nothing listens.
quint16 ClosedPort() {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost)) return 1;
    return server.serverPort();
}

TEST_F(HarvestTest, ReadersThatCannotBeServedDoNotStopTheRun) {
    StartSim({"--readers", "2", "--log-csv", WriteLog("reader.csv", Sequence(5)), "--fault",
              "0:silent"});
    site.AddReader({Host(), QString::number(ClosedPort())});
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
              (QStringList{"stopped: " + Host() + ": no connection (connection refused), log kept",
                           "stopped: " + Host() + ": no reply to lock, log kept",
                           "done: " + Host() + ": 5 stored, 0 duplicates, 0 invalid, log kept"}));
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

struct StrayCase {
    const char* name;
    int request;  // the request whose reply a stray frame overtakes
    QStringList requests;
    std::size_t rowsKept;
    QString reason;
};

void PrintTo(const StrayCase& c, std::ostream* out) {
    *out << c.name;
}

// A well-formed frame that is not the reply (a late answer to an earlier request) arrives just
// ahead of the reply and ends the exchange. Its bytes must not be read as the reply.
class StrayFrame : public HarvestTest, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(StrayFrame, EndsTheDownloadWithoutClearOrUnlock) {
    const StrayCase& c = GetParam();
    const std::vector<LogLine> log = Sequence(100);
    StartSim({"--log-csv", WriteLog("reader.csv", log), "--fault",
              QStringLiteral("stray=%1").arg(c.request)});
    AddReader(0, {.clrafter = true});

    const RunResult run = RunHarvest();
    StopSim();

    EXPECT_EQ(Requests(0), c.requests);
    EXPECT_EQ(site.Records(), StoredRows(Head(log, c.rowsKept), Host()));
    EXPECT_EQ(Summaries(run), QStringList{"stopped: " + Host() + ": " + c.reason +
                                          ", log kept, reader left locked"});
    EXPECT_EQ(LogCount(0), 100);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, StrayFrame,
    ::testing::Values(StrayCase{"AheadOfPage1",
                                6,
                                {"lock", "set-options 128", "get-capacity", "get-capacity",
                                 "read-log-page 0", "read-log-page 1"},
                                33,
                                "wrong reply to page 1"},
                      StrayCase{"AheadOfTheFirstCapacity",
                                3,
                                {"lock", "set-options 128", "get-capacity"},
                                0,
                                "capacity reply too short"}),
    [](const ::testing::TestParamInfo<StrayCase>& info) { return info.param.name; });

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
    harvest.setProcessEnvironment(batch::testing::SiteFixture::OffscreenEnvironment());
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

}  // namespace
}  // namespace logharvest::testing
