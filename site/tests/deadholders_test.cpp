// What a run or a watch that was killed leaves in the claim tables, on each engine: a claim or
// a watch's row whose process of this host is gone is free at once; one of another host, one
// still running, and one in a table made before rows named their process wait for the lease.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QSysInfo>

#include "site/processmark.h"
#include "site/readerclaims.h"
#include "site/siteaddress.h"
#include "site/sitedatabase.h"
#include "site/siteengine.h"
#include "site/testing/killed_process.h"
#include "site/testing/site_fixture.h"

namespace {

using site::ReaderClaims;
using site::WatchBook;
using site::testing::SiteEngine;
using site::testing::SiteFixture;

const QString kReader = QStringLiteral("10.0.0.5 4370");

class DeadHolders : public ::testing::TestWithParam<SiteEngine> {
  protected:
    DeadHolders() : fixture_({}, GetParam()) {
        fixture_.CreateDatabase();
        // As the first run or watch on a site file makes them.
        const auto db = Session();
        for (const QString& sql : db->Engine().ClaimTablesSql()) db->Execute(sql);
    }

    std::unique_ptr<site::SiteDatabase> Session() const {
        return site::OpenSite(site::SiteAddress::Parse(fixture_.DbPath()),
                              site::SitePurpose::Write);
    }
    // A claim on `reader` of another run, its lease good for five minutes.
    void ClaimOf(site::SiteDatabase& db, const QString& reader, const QString& holder,
                 const QString& host, qlonglong pid, const QString& mark) const {
        db.Execute(QStringLiteral("INSERT INTO reader_claims (reader, holder, program, expires, "
                                  "host, pid, process_start) VALUES (?, ?, 'logharvest', %1 + "
                                  "300, ?, ?, ?)")
                       .arg(db.Engine().NowSeconds()),
                   {reader, holder, host, pid, mark});
    }
    // A watch of this host holding `reader`, its lease good for five minutes.
    void WatchOf(site::SiteDatabase& db, const QString& watcher, qlonglong pid,
                 const QString& mark) const {
        const QString now = db.Engine().NowSeconds();
        db.Execute(QStringLiteral("INSERT INTO live_watches (watcher, host, pid, started, "
                                  "expires, process_start) VALUES (?, ?, ?, %1, %1 + 300, ?)")
                       .arg(now),
                   {watcher, QSysInfo::machineHostName(), pid, mark});
        db.Execute(QStringLiteral("INSERT INTO reader_watch (reader, watcher, state, expires) "
                                  "VALUES (?, ?, 'watching', %1 + 300)")
                       .arg(now),
                   {kReader, watcher});
    }
    int Count(site::SiteDatabase& db, const QString& sql) const {
        return db.Select(QStringLiteral("SELECT count(*) AS n FROM ") + sql)
            .Field(QStringLiteral("n"))
            .toInt();
    }

    SiteFixture fixture_;
};

struct ClaimCase {
    const char* name;
    bool thisHost;
    bool killed;
    ReaderClaims::Outcome outcome;
};

TEST_P(DeadHolders, AClaimIsFreeAtOnceOnlyWhereItsProcessOfThisHostIsGone) {
    const ClaimCase cases[] = {
        {"killed on this host", true, true, ReaderClaims::Outcome::Taken},
        {"killed on another host", false, true, ReaderClaims::Outcome::HeldElsewhere},
        {"running on this host", true, false, ReaderClaims::Outcome::HeldElsewhere},
    };
    const auto db = Session();
    const site::testing::KilledProcess killed = site::testing::KillAProcess();
    for (const ClaimCase& c : cases) {
        SCOPED_TRACE(c.name);
        db->Execute(QStringLiteral("DELETE FROM reader_claims"));
        const QString host = c.thisHost ? QSysInfo::machineHostName() : QStringLiteral("gate9");
        const qlonglong pid = c.killed ? killed.pid : static_cast<qlonglong>(::getpid());
        const QString mark = c.killed ? killed.mark : site::ThisProcessMark();
        // Two claims of the dead run: both go with the first claim that finds it gone.
        ClaimOf(*db, kReader, "logharvest on there, pid 1, 01", host, pid, mark);
        ClaimOf(*db, "10.0.0.6 4370", "logharvest on there, pid 1, 01", host, pid, mark);
        {
            ReaderClaims run(*db, QStringLiteral("logharvest"), QStringLiteral("run 2"));
            EXPECT_EQ(run.Claim(kReader), c.outcome);
            EXPECT_EQ(Count(*db, QStringLiteral("reader_claims WHERE holder = 'run 2' AND host = "
                                                "'%1' AND process_start = '%2'")
                                     .arg(QSysInfo::machineHostName(), site::ThisProcessMark())),
                      c.outcome == ReaderClaims::Outcome::Taken ? 1 : 0);
        }
        EXPECT_EQ(Count(*db, QStringLiteral("reader_claims WHERE holder <> 'run 2'")),
                  c.outcome == ReaderClaims::Outcome::Taken ? 0 : 2);
    }
}

// A table made before claims named their process: claims are taken and released as before,
// and another's waits for its lease.
TEST_P(DeadHolders, AClaimTableOfTheOlderShapeStillServes) {
    const auto db = Session();
    db->Execute(QStringLiteral("DROP TABLE reader_claims"));
    db->Execute(
        QStringLiteral("CREATE TABLE reader_claims (reader TEXT PRIMARY KEY, holder TEXT "
                       "NOT NULL, program TEXT NOT NULL, expires DOUBLE PRECISION NOT "
                       "NULL)"));
    db->Execute(QStringLiteral("INSERT INTO reader_claims VALUES ('10.0.0.6 4370', 'other', "
                               "'logharvest', %1 + 300)")
                    .arg(db->Engine().NowSeconds()));
    ReaderClaims run(*db, QStringLiteral("logharvest"), QStringLiteral("run 2"));
    EXPECT_EQ(run.Claim(kReader), ReaderClaims::Outcome::Taken);
    EXPECT_EQ(run.Claim(QStringLiteral("10.0.0.6 4370")), ReaderClaims::Outcome::HeldElsewhere);
    run.Renew();
    run.Release(kReader, true);
    EXPECT_EQ(Count(*db, QStringLiteral("reader_claims")), 1);
}

// A watch killed on this host: a run connects at once rather than wait for it to let go, and
// the next watch to start or renew takes its rows. One that runs is waited for.
TEST_P(DeadHolders, AWatchOfThisHostThatIsGoneHoldsNothing) {
    const auto db = Session();
    const site::testing::KilledProcess killed = site::testing::KillAProcess();
    WatchOf(*db, QStringLiteral("readerwatch on here, pid 1, 01"), killed.pid, killed.mark);
    {
        ReaderClaims run(*db, QStringLiteral("logharvest"), QStringLiteral("run 1"));
        ASSERT_EQ(run.Claim(kReader), ReaderClaims::Outcome::Taken);
        EXPECT_TRUE(run.WatchLetGo(kReader));
    }
    const auto other = Session();
    WatchBook next(*other, QStringLiteral("readerwatch on here, pid 2, 02"));
    EXPECT_EQ(next.Read().liveWatches, std::set<QString>{next.Watcher()});
    EXPECT_TRUE(next.Take(kReader));

    // The watch that holds it now runs: a run waits for it.
    ReaderClaims run(*db, QStringLiteral("logharvest"), QStringLiteral("run 3"));
    ASSERT_EQ(run.Claim(kReader), ReaderClaims::Outcome::Taken);
    EXPECT_FALSE(run.WatchLetGo(kReader));
}

// A watch sees a claim of a run of this host that is gone as none, and takes the reader back.
TEST_P(DeadHolders, AWatchTakesBackAReaderWhoseRunIsGone) {
    const auto db = Session();
    const site::testing::KilledProcess killed = site::testing::KillAProcess();
    ClaimOf(*db, kReader, "logharvest on here, pid 1, 01", QSysInfo::machineHostName(), killed.pid,
            killed.mark);
    ClaimOf(*db, "10.0.0.6 4370", "logharvest on gate9, pid 1, 01", QStringLiteral("gate9"),
            killed.pid, killed.mark);
    WatchBook watch(*db, QStringLiteral("readerwatch on here, pid 2, 02"));
    EXPECT_EQ(watch.HeldByRuns(), std::set<QString>{QStringLiteral("10.0.0.6 4370")});
    EXPECT_TRUE(watch.Take(kReader));
    EXPECT_FALSE(watch.Take(QStringLiteral("10.0.0.6 4370")));
}

INSTANTIATE_TEST_SUITE_P(Engines, DeadHolders, ::testing::ValuesIn(site::testing::kEngines),
                         site::testing::EngineParamName());

}  // namespace
