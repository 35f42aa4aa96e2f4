// A site kept on a PostgreSQL server, which runs of several hosts share: the reader claimed by
// another run is skipped and the others served, a claim whose lease ran out is taken over,
// RECTIME keeps the reader's text whatever the host's zone, and a site that cannot be used
// ends the run before any reader is contacted.
#include <QDateTime>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include "harvest_fixture.h"
#include "site/testing/pg_database.h"

namespace logharvest::testing {
namespace {

using site::testing::LoopbackSpelling;
using site::testing::SiteEngine;

class SharedSite : public HarvestTest {
  protected:
    SharedSite() : HarvestTest(SiteEngine::PostgreSQL) {}

    // The key under which runs claim simulated reader `k` added with host LoopbackSpelling(k).
    QString Key(int k) const {
        return LoopbackSpelling(k) + QLatin1Char(' ') +
               QString::number(sim.Ports().at(static_cast<std::size_t>(k)));
    }
    // A claim of another run on reader `k` whose lease ends `seconds` from now.
    void ClaimElsewhere(int k, int seconds) const {
        site.Execute(QStringLiteral("INSERT INTO reader_claims (reader, holder, program, expires) "
                                    "VALUES (?, 'logharvest on elsewhere, pid 1, 0', "
                                    "'logharvest', extract(epoch FROM clock_timestamp()) + ?)"),
                     {Key(k), seconds});
    }
    std::vector<QVariantList> Claims() const {
        return site.Server()->Select(
            QStringLiteral("SELECT reader, holder FROM reader_claims ORDER BY reader"));
    }
};

TEST_F(SharedSite, SkipsAReaderAnotherRunHoldsAndTakesOneWhoseLeaseRanOut) {
    StartSim({"--readers", "3", "--records", "40"});
    for (int k = 0; k < 3; ++k) AddReader(k, LoopbackSpelling(k));
    ClaimElsewhere(0, 300);
    ClaimElsewhere(1, -1);

    const RunResult run = RunHarvest({"--jobs", "2"});
    EXPECT_EQ(run.exitCode, 0) << run.stderrLines.join('\n').toStdString();
    EXPECT_EQ(run.Lines("skipped"), QStringList{LoopbackSpelling(0) + ": served by another run"});
    EXPECT_EQ(Summaries(run).size(), 2);
    StopSim();
    EXPECT_TRUE(Requests(0).isEmpty()) << Requests(0).join(',').toStdString();
    EXPECT_EQ(Requests(1).value(0), QStringLiteral("lock"));
    EXPECT_EQ(site.Records().size(), 80U);
    EXPECT_EQ(run.Lines("run").value(0).left(46),
              QStringLiteral("3 readers, 2 done, 0 stopped, 1 skipped, 80 st"));
    // This run's claims are gone; the other run's stays as it was.
    ASSERT_EQ(Claims().size(), 1U);
    EXPECT_EQ(Claims()[0][0].toString(), Key(0));
}

TEST_F(SharedSite, SkipsAReaderThatAnotherRunServedSinceThisOneBegan) {
    StartSim({"--readers", "2", "--records", "5"});
    for (int k = 0; k < 2; ++k) AddReader(k, LoopbackSpelling(k));
    // Served by another LogHarvest run "later" than this run begins; CardLoader's serving of
    // reader 1 does not count for a harvest.
    site.Execute(QStringLiteral("INSERT INTO reader_served (reader, program, holder, served_at) "
                                "VALUES (?, 'logharvest', 'other', extract(epoch FROM "
                                "clock_timestamp()) + 600), (?, 'cardloader', 'other', "
                                "extract(epoch FROM clock_timestamp()) + 600)"),
                 {Key(0), Key(1)});

    const RunResult run = RunHarvest();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.Lines("skipped"), QStringList{LoopbackSpelling(0) + ": served by another run"});
    EXPECT_EQ(site.Records().size(), 5U);
    StopSim();
    EXPECT_TRUE(Requests(0).isEmpty());
}

// Two runs at once on one server site: each reader is served by one of them, and the history
// holds each run, with one visit per reader of each: done by one run, skipped by the other.
TEST_F(SharedSite, TwoRunsAtOnceRecordEachVisitOnce) {
    constexpr int kReaders = 6;
    QStringList arguments{"--readers", QString::number(kReaders), "--records", "30"};
    for (int k = 0; k < kReaders; ++k)
        arguments << "--fault" << QStringLiteral("%1:delay=150").arg(k);
    StartSim(arguments);
    for (int k = 0; k < kReaders; ++k) AddReader(k, LoopbackSpelling(k));

    QProcess other;
    other.setProcessEnvironment(site::testing::SiteFixture::OffscreenEnvironment());
    other.setWorkingDirectory(site.Dir());
    other.start(site.ProgramPath(), site.SiteArguments() + QStringList{"--jobs", "2"});
    ASSERT_TRUE(other.waitForStarted());
    const RunResult run = RunHarvest({"--jobs", "2"});
    // Finished already, most likely, while this run's event loop turned.
    ASSERT_TRUE(other.state() == QProcess::NotRunning || other.waitForFinished(60000));
    StopSim();
    EXPECT_EQ(run.exitCode, 0) << run.stderrLines.join('\n').toStdString();
    EXPECT_EQ(other.exitCode(), 0) << other.readAllStandardError().toStdString();
    EXPECT_EQ(site.Records().size(), 30U * kReaders);

    EXPECT_EQ(site.Rows("SELECT count(*), count(ended), sum(done) + sum(skipped), sum(done) FROM "
                        "runs"),
              (std::vector<QStringList>{
                  {"2", "2", QString::number(2 * kReaders), QString::number(kReaders)}}));
    // Per reader: one visit of each run, one of them done.
    const std::vector<QStringList> visits = site.Rows(
        "SELECT ipport, count(*), count(DISTINCT run_id), sum(CASE WHEN outcome = 'done' THEN 1 "
        "ELSE 0 END), sum(CASE WHEN outcome = 'skipped' THEN 1 ELSE 0 END) FROM reader_visits "
        "GROUP BY ipport");
    ASSERT_EQ(visits.size(), static_cast<std::size_t>(kReaders));
    for (const QStringList& visit : visits) {
        EXPECT_EQ(visit.mid(1), (QStringList{"2", "2", "1", "1"})) << visit.join(' ').toStdString();
    }
}

TEST_F(SharedSite, StoresTheReadersTimeTextWhateverTheHostsZone) {
    // 02:30 on the night the clocks of Berlin skip from 02:00 to 03:00: a time that a
    // date-time of the host's zone cannot hold.
    const std::vector<LogLine> lines = {{"2024-03-31 02:30:00", 4711, 1},
                                        {"2024-10-27 02:30:00", 4712, 2}};
    qputenv("TZ", "UTC");
    StartSim({"--log-csv", "0:" + WriteLog("gap.csv", lines)});
    qunsetenv("TZ");
    AddReader(0, Host());
    QProcessEnvironment berlin = site::testing::SiteFixture::OffscreenEnvironment();
    berlin.insert(QStringLiteral("TZ"), QStringLiteral("Europe/Berlin"));

    const RunResult first = site.Run(QStringList(), 60000, berlin);
    EXPECT_EQ(first.exitCode, 0) << first.stderrLines.join('\n').toStdString();
    EXPECT_EQ(site.Records(), StoredRows(lines, Host()));
    // Found again by the same text: both are duplicates on the next run.
    const RunResult second = site.Run(QStringList(), 60000, berlin);
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(site.Records().size(), 2U);
    EXPECT_TRUE(second.Lines("run").value(0).contains(QLatin1String("2 duplicates")))
        << second.Lines("run").value(0).toStdString();
}

// A watch (readerwatch) that holds a connection to a reader: the run claims the reader, then
// waits until the watch has let go of it before it connects; a watch whose lease ran out (it
// died) is not waited for.
TEST_P(HarvestOnEngines, WaitsForAWatchToLetGoOfTheReader) {
    StartSim({"--readers", "2", "--records", "5"});
    for (int k = 0; k < 2; ++k) AddReader(k, LoopbackSpelling(k));
    site.Execute(QStringLiteral("DROP TABLE IF EXISTS reader_watch"));
    site.Execute(
        QStringLiteral("CREATE TABLE reader_watch (reader TEXT PRIMARY KEY, watcher "
                       "TEXT NOT NULL, state TEXT NOT NULL, expires DOUBLE PRECISION "
                       "NOT NULL)"));
    const auto key = [this](int k) {
        return LoopbackSpelling(k) + QLatin1Char(' ') +
               QString::number(sim.Ports().at(static_cast<std::size_t>(k)));
    };
    // Far in the future, and long past, in seconds since 1970 as the claims count them.
    const double now = static_cast<double>(QDateTime::currentSecsSinceEpoch());
    site.Execute(QStringLiteral("INSERT INTO reader_watch VALUES (?, 'watch', 'watching', ?), "
                                "(?, 'dead watch', 'watching', ?)"),
                 {key(0), now + 3600, key(1), now - 3600});

    // The watch lets go of reader 0 after a while; what the site holds by then tells whether
    // the run waited for it.
    int reader0BeforeRelease = -1;
    QTimer::singleShot(3000, [&] {
        reader0BeforeRelease = 0;
        for (const RecordRow& row : site.Records()) {
            reader0BeforeRelease += row.reader == LoopbackSpelling(0) ? 1 : 0;
        }
        site.Execute(QStringLiteral("UPDATE reader_watch SET state = 'released' WHERE reader = ?"),
                     {key(0)});
    });
    const RunResult run = RunHarvest({"--jobs", "2"});
    EXPECT_EQ(run.exitCode, 0) << run.stderrLines.join('\n').toStdString();
    EXPECT_EQ(Summaries(run).size(), 2);
    EXPECT_EQ(site.Records().size(), 10U);
    // Reader 0 was served only once the watch had let go.
    EXPECT_EQ(reader0BeforeRelease, 0);
}

TEST_F(SharedSite, ATableTheRunNeedsMissingEndsItBeforeAnyReader) {
    StartSim({"--readers", "1"});
    AddReader(0, Host());
    site.Execute(QStringLiteral("DROP TABLE records"));
    const RunResult run = RunHarvest();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.Lines("error"),
              QStringList{"site database " + site.DbPath() + ": table records missing"});
    StopSim();
    EXPECT_TRUE(Requests(0).isEmpty());
}

// No server behind the URL, and a login the server refuses: one line that says which.
TEST(SharedSiteUnusable, ServerDownOrLoginRefusedEndsWithOneLine) {
    site::testing::SiteFixture site(QStringLiteral("logharvest"));
    site::testing::PostgresDatabase server;
    const QString down = QStringLiteral("postgresql://postgres@127.0.0.1:1/site?connect_timeout=2");
    RunResult run = site.Run({"--db", down});
    EXPECT_EQ(run.exitCode, 1);
    ASSERT_EQ(run.Lines("error").size(), 1) << run.stderrLines.join('\n').toStdString();
    EXPECT_TRUE(
        run.Lines("error")[0].startsWith("site database " + down + ": cannot reach the server: "))
        << run.Lines("error")[0].toStdString();

    const QString stranger =
        QString(server.Url()).replace("postgresql://postgres@", "postgresql://nosuchlogin@");
    run = site.Run({"--db", stranger});
    EXPECT_EQ(run.exitCode, 1);
    ASSERT_EQ(run.Lines("error").size(), 1) << run.stderrLines.join('\n').toStdString();
    EXPECT_TRUE(run.Lines("error")[0].startsWith("site database " + stranger +
                                                 ": the server refused the login: "))
        << run.Lines("error")[0].toStdString();
}

TEST(SharedSiteUnusable, APasswordInTheUrlIsRefusedAndNeverRepeated) {
    site::testing::SiteFixture site(QStringLiteral("logharvest"));
    const RunResult run = site.Run({"--db", "postgresql://harvest:Pa55word@db.invalid/site"});
    EXPECT_EQ(run.exitCode, 2);
    ASSERT_EQ(run.stderrLines.size(), 1);
    EXPECT_TRUE(run.stderrLines[0].startsWith("usage: logharvest "));
    EXPECT_TRUE(run.stderrLines[0].contains("~/.pgpass"));
    EXPECT_FALSE(run.stderrLines[0].contains("Pa55word"));
}

}  // namespace
}  // namespace logharvest::testing
