// A site kept on a PostgreSQL server, which runs of several hosts share: the reader claimed by
// another run is skipped and the others served, a claim whose lease ran out is taken over,
// RECTIME keeps the reader's text whatever the host's zone, and a site that cannot be used
// ends the run before any reader is contacted.
#include <QDateTime>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <QTimer>
#include <stdexcept>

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

// --- two writers that store the same records at once

// A run in the background, for a test that meets its transaction from a session of its own.
class BackgroundHarvest {
  public:
    explicit BackgroundHarvest(const site::testing::SiteFixture& site) {
        process_.setProcessEnvironment(site::testing::SiteFixture::OffscreenEnvironment());
        process_.setWorkingDirectory(site.Dir());
        process_.start(site.ProgramPath(), site.SiteArguments());
        process_.waitForStarted();
    }
    ~BackgroundHarvest() {
        process_.kill();
        process_.waitForFinished();
    }
    bool Running() const { return process_.state() == QProcess::Running; }
    RunResult Finish() {
        RunResult run;
        run.finished =
            process_.waitForFinished(60000) && process_.exitStatus() == QProcess::NormalExit;
        run.exitCode = process_.exitCode();
        run.stderrLines = QString::fromLocal8Bit(process_.readAllStandardError())
                              .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return run;
    }

  private:
    QProcess process_;
};

// Until another session waits for a lock that this test's session holds; false when `run`
// ended first. pg_locks is read afresh each time, even inside the test's open transaction.
bool WaitsForTheTestsSession(const site::testing::PostgresDatabase& server,
                             const BackgroundHarvest& run) {
    for (int pass = 0; pass < 400 && run.Running(); ++pass) {
        const auto waiting = server.Select(QStringLiteral(
            "SELECT count(*) FROM pg_locks WHERE NOT granted AND pid <> pg_backend_pid()"));
        if (waiting.at(0).at(0).toInt() > 0) return true;
        QThread::msleep(50);
    }
    return false;
}

void InsertRecord(const site::testing::PostgresDatabase& server, const LogLine& line) {
    server.Execute(
        QStringLiteral(
            "INSERT INTO records (rectime, cardno, reader, mode) VALUES (?, ?, 'other', ?)"),
        {line.time, line.card, line.mode});
}

// The reader's log holds its records out of time order. The run stores them in the order of
// their key all the same, so it never holds a key that a writer taking keys in that order
// (the test's session, here) waits for: the session's insert of the last key does not wait.
TEST_F(SharedSite, StoresATransactionsRecordsInTheOrderOfTheirKey) {
    const std::vector<LogLine> log{{"2024-05-17 08:03:00", 100003, 1},
                                   {"2024-05-17 08:01:00", 100001, 1},
                                   {"2024-05-17 08:02:00", 100002, 1}};
    StartSim({"--log-csv", WriteLog("reader.csv", log)});
    AddReader(0);
    const site::testing::PostgresDatabase& session = *site.Server();
    session.Execute(QStringLiteral("BEGIN"));
    InsertRecord(session, log[2]);

    BackgroundHarvest harvest(site);
    ASSERT_TRUE(WaitsForTheTestsSession(session, harvest)) << "the run never waited";
    bool waited = false;
    try {
        // Not waiting at all: a run that held 08:03 would keep this insert past the limit.
        session.Execute(QStringLiteral("SET LOCAL lock_timeout = '300ms'"));
        InsertRecord(session, log[0]);
    } catch (const std::runtime_error& error) {
        waited = true;
        ADD_FAILURE() << error.what();
    }
    session.Execute(waited ? QStringLiteral("ROLLBACK") : QStringLiteral("COMMIT"));
    const RunResult run = harvest.Finish();
    StopSim();

    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.stderrLines.join('\n').toStdString();
    EXPECT_EQ(Summaries(run),
              QStringList{"done: " + Host() + ": 1 stored, 2 duplicates, 0 invalid, log kept"});
    EXPECT_EQ(
        site.Rows("SELECT cardno, reader FROM records ORDER BY cardno"),
        (std::vector<QStringList>{{"100001", Host()}, {"100002", "other"}, {"100003", "other"}}));
}

// A real deadlock: the test's session holds a key the run waits for, then asks for a key the
// run holds. The run's server session finds the deadlock (the test's waits far longer before
// it looks) and breaks the run's transaction off; the run tries it again and stores the rest.
TEST_F(SharedSite, ATransactionBrokenOffByADeadlockIsTriedAgain) {
    const std::vector<LogLine> log = Sequence(4);
    StartSim({"--log-csv", WriteLog("reader.csv", log)});
    AddReader(0);
    const site::testing::PostgresDatabase& session = *site.Server();
    session.Execute(QStringLiteral("SET deadlock_timeout = '60s'"));
    session.Execute(QStringLiteral("BEGIN"));
    InsertRecord(session, log[2]);

    BackgroundHarvest harvest(site);
    ASSERT_TRUE(WaitsForTheTestsSession(session, harvest)) << "the run never waited";
    // Waits until the run's transaction is broken off, a second or so.
    InsertRecord(session, log[0]);
    session.Execute(QStringLiteral("COMMIT"));
    const RunResult run = harvest.Finish();
    StopSim();

    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.stderrLines.join('\n').toStdString();
    EXPECT_EQ(Summaries(run),
              QStringList{"done: " + Host() + ": 2 stored, 2 duplicates, 0 invalid, log kept"});
    EXPECT_TRUE(run.Lines("detail").isEmpty());
    EXPECT_EQ(site.Records().size(), 4U);
}

// A transaction the server breaks off as a conflict or a deadlock, forced here by a trigger on
// one card: tried again up to five times in all; after the fifth the reader stops, the summary
// and the visit in our words, the server's own on the detail line.
TEST_F(SharedSite, ATransactionBrokenOffIsTriedFiveTimesInAll) {
    const struct {
        const char* code;
        int breaks;
        int tries;
        bool served;
        const char* why;
    } cases[] = {
        {"40001", 2, 3, true, ""},
        {"40P01", 1000, 5, false, "deadlock with another writer"},
        {"40001", 1000, 5, false, "conflict with another writer"},
    };
    const std::vector<LogLine> log = Sequence(40);
    StartSim({"--log-csv", WriteLog("reader.csv", log)});
    AddReader(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1, %2 times").arg(c.code).arg(c.breaks).toStdString());
        site.Execute(QStringLiteral("DELETE FROM records"));
        site.Execute(
            QStringLiteral("DROP TRIGGER IF EXISTS records_break ON records; "
                           "DROP FUNCTION IF EXISTS break_off(); "
                           "DROP SEQUENCE IF EXISTS broken_off; "
                           "CREATE SEQUENCE broken_off"));
        site.Execute(QStringLiteral("CREATE FUNCTION break_off() RETURNS trigger LANGUAGE plpgsql "
                                    "AS $$ BEGIN IF NEW.cardno = %1 AND nextval('broken_off') <= "
                                    "%2 THEN RAISE EXCEPTION 'broken off on purpose' USING "
                                    "ERRCODE = '%3'; END IF; RETURN NEW; END $$")
                         .arg(log[35].card)
                         .arg(c.breaks)
                         .arg(QLatin1String(c.code)));
        site.Execute(
            QStringLiteral("CREATE TRIGGER records_break BEFORE INSERT ON records FOR "
                           "EACH ROW EXECUTE FUNCTION break_off()"));

        const RunResult run = RunHarvest();
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(site.Rows("SELECT last_value FROM broken_off"),
                  (std::vector<QStringList>{{QString::number(c.tries)}}));
        const QString visit =
            site.Rows("SELECT message FROM reader_visits ORDER BY row_order DESC").at(0).value(0);
        if (c.served) {
            EXPECT_EQ(run.exitCode, 0) << run.stderrLines.join('\n').toStdString();
            EXPECT_EQ(
                Summaries(run),
                QStringList{"done: " + Host() + ": 40 stored, 0 duplicates, 0 invalid, log kept"});
            EXPECT_TRUE(run.Lines("detail").isEmpty());
            EXPECT_EQ(site.Records().size(), 40U);
            continue;
        }
        // Page 0 was stored before; page 1, with the card, is taken back whole.
        const QString summary = QStringLiteral(
                                    "storing failed: %1, 5 tries, log kept, reader "
                                    "left locked")
                                    .arg(QLatin1String(c.why));
        EXPECT_EQ(run.exitCode, 4) << run.stderrLines.join('\n').toStdString();
        EXPECT_EQ(Summaries(run), QStringList{"stopped: " + Host() + ": " + summary});
        EXPECT_EQ(visit, summary);
        const QString detail = DetailAfter(run, "stopped: ");
        EXPECT_TRUE(detail.contains("broken off on purpose")) << detail.toStdString();
        EXPECT_TRUE(detail.contains(QStringLiteral("(%1)").arg(QLatin1String(c.code))))
            << detail.toStdString();
        EXPECT_EQ(site.Records().size(), 33U);
    }
    StopSim();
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
