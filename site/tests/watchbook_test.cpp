// The watches' rows of reader_watch, on each engine: a reader is taken only where no live watch
// holds it, offers and leases that ran out free it, marks and live watches are read back.
#include <gtest/gtest.h>

#include <QThread>

#include "site/readerclaims.h"
#include "site/siteaddress.h"
#include "site/sitedatabase.h"
#include "site/testing/site_fixture.h"

namespace {

using site::WatchBook;
using site::testing::SiteEngine;
using site::testing::SiteFixture;

// The instantiation at the end runs each test once per engine in kEngines, on a database the
// constructor has just created.
class WatchBookOnEngines : public ::testing::TestWithParam<SiteEngine> {
  protected:
    WatchBookOnEngines() : fixture_({}, GetParam()) { fixture_.CreateDatabase(); }

    // Each call opens the site anew, so two books on different sessions can meet only through the
    // database.
    std::unique_ptr<site::SiteDatabase> Session() const {
        return site::OpenSite(site::SiteAddress::Parse(fixture_.DbPath()),
                              site::SitePurpose::Write);
    }

    SiteFixture fixture_;
};

TEST_P(WatchBookOnEngines, AReaderIsTakenOnlyWhereNoLiveWatchHoldsIt) {
    const auto sessionA = Session();
    const auto sessionB = Session();
    WatchBook a(*sessionA, QStringLiteral("readerwatch on a, pid 1, 01"));
    WatchBook b(*sessionB, QStringLiteral("readerwatch on b, pid 2, 02"));
    const QString reader = QStringLiteral("10.0.0.5 4370");

    EXPECT_TRUE(a.Take(reader));
    EXPECT_FALSE(b.Take(reader));  // held: never taken from a live watch
    EXPECT_TRUE(a.Take(reader));   // its own, again
    // An offer lets go before the lease is out: b's next Take succeeds, and a's then fails
    // although a held the reader first.
    a.Offer(reader, WatchBook::kOffered, 30);
    EXPECT_TRUE(b.Take(reader));
    EXPECT_FALSE(a.Take(reader));
    // Renew returns the readers a watch still holds, which is how a learns here that its offered
    // one has gone to b.
    EXPECT_EQ(a.Renew(), std::set<QString>{});
    EXPECT_EQ(b.Renew(), std::set<QString>{reader});

    // A watch whose lease ran out holds nothing.
    const auto sessionC = Session();
    {
        // The last argument is the lease. The 400 ms sleep outlasts it, so a may take the reader
        // while this book still exists.
        WatchBook dying(*sessionC, QStringLiteral("readerwatch on c, pid 3, 03"), 0.2);
        EXPECT_TRUE(dying.Take(QStringLiteral("10.0.0.6 4370")));
        QThread::msleep(400);
        EXPECT_TRUE(a.Take(QStringLiteral("10.0.0.6 4370")));
        EXPECT_EQ(dying.Renew(), std::set<QString>{});
    }
    // One that stops gives its rows up at once.
    {
        // No short lease and no sleep here: the row is freed when the book is destroyed, so the
        // block must end before b's Take.
        WatchBook stopping(*sessionC, QStringLiteral("readerwatch on c, pid 4, 04"));
        EXPECT_TRUE(stopping.Take(QStringLiteral("10.0.0.7 4370")));
    }
    EXPECT_TRUE(b.Take(QStringLiteral("10.0.0.7 4370")));

    // A run's claim keeps every watch away.
    site::ReaderClaims run(*sessionC, QStringLiteral("LogHarvest"), QStringLiteral("run 1"));
    // Asserted, because the refused Take below would prove nothing about claims if this one had
    // failed.
    ASSERT_EQ(run.Claim(QStringLiteral("10.0.0.8 4370")), site::ReaderClaims::Outcome::Taken);
    EXPECT_FALSE(a.Take(QStringLiteral("10.0.0.8 4370")));
}

TEST_P(WatchBookOnEngines, ReadTellsRowsLiveWatchesAndMarks) {
    const auto sessionA = Session();
    const auto sessionB = Session();
    WatchBook a(*sessionA, QStringLiteral("readerwatch on a, pid 1, 01"));
    WatchBook b(*sessionB, QStringLiteral("readerwatch on b, pid 2, 02"));
    ASSERT_TRUE(a.Take(QStringLiteral("r 1")));
    ASSERT_TRUE(a.Take(QStringLiteral("r 2")));
    a.Offer(QStringLiteral("r 2"), WatchBook::kUnreachable, 30);
    // b marks a reader it does not hold. The row stays a's and "watching"; the mark shows only in
    // the unreachable map, under b.
    b.MarkUnreachable(QStringLiteral("r 1"));

    const site::WatchShare share = b.Read();
    // b holds no row and still counts as a live watch.
    EXPECT_EQ(share.liveWatches, (std::set<QString>{a.Watcher(), b.Watcher()}));
    ASSERT_EQ(share.rows.size(), 2U);
    std::map<QString, QString> states;
    for (const site::WatchedReader& row : share.rows) {
        EXPECT_EQ(row.watcher, a.Watcher());
        EXPECT_TRUE(row.live);
        states[row.reader] = row.state;
    }
    EXPECT_EQ(states, (std::map<QString, QString>{{"r 1", "watching"}, {"r 2", "unreachable"}}));
    EXPECT_EQ(share.unreachable, (std::map<QString, std::set<QString>>{{"r 1", {b.Watcher()}},
                                                                       {"r 2", {a.Watcher()}}}));
    // b's mark was the only one on this reader, so taking it back removes the whole entry and not
    // just a name in its set.
    b.Reached(QStringLiteral("r 1"));
    EXPECT_EQ(b.Read().unreachable.count(QStringLiteral("r 1")), 0U);
    EXPECT_EQ(WatchBook::Describe(a.Watcher()), "readerwatch on a, pid 1");
}

INSTANTIATE_TEST_SUITE_P(Engines, WatchBookOnEngines, ::testing::ValuesIn(site::testing::kEngines),
                         site::testing::EngineParamName());

}  // namespace
