// Several sitefeeds on one site: on a server they share the destinations, each served by one
// at a time, and one that is killed is covered within its lease, nothing skipped; a site file is
// fed by one, and a second says which. And on a server, rows that commit out of the order of
// their numbers: the later-numbered one waits for the other, and both are delivered.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSet>

#include "site/siteaddress.h"
#include "site/sitedatabase.h"
#include "sitefeed/tests/feed_fixture.h"

namespace {

using namespace sitefeed::testing;
using site::testing::SiteEngine;

constexpr double kLease = 4;

QString Destinations(const FeedSite& site, int count) {
    QString text;
    for (int d = 1; d <= count; ++d) {
        text += QStringLiteral("[destination d%1]\ntype = file\npath = %2\nitems = record\nfrom = "
                               "all\nbatch = 5\n\n")
                    .arg(d)
                    .arg(site.Path(QStringLiteral("d%1.ndjson").arg(d)));
    }
    return text;
}

// Which sitefeed serves each destination now, by the pid its holder text names.
std::map<QString, QString> Holders(const FeedSite& site) {
    std::map<QString, QString> holders;
    try {
        for (const QStringList& row :
             site.Rows("SELECT destination, coalesce(holder, '') FROM feed_cursors")) {
            holders[row[0]] = row[1];
        }
    } catch (const std::exception&) {
        // A site file gets the table from its first sitefeed.
    }
    return holders;
}

TEST(Sharing, TwoFeedsShareTheDestinationsAndOneKilledIsCoveredWithinItsLease) {
    FeedSite site(SiteEngine::PostgreSQL);
    const QString config = site.WriteConfig(Destinations(site, 4));
    FeedProcess a;
    FeedProcess b;
    a.Start(config, {}, FastEnvironment(kLease));
    const auto heldBy = [&](const QString& who) {
        int count = 0;
        for (const auto& [destination, holder] : Holders(site)) count += holder.contains(who) ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(RunUntil([&] { return heldBy("sitefeed on") == 4; }, 20000)) << a.StdErr().toStdString();
    b.Start(config, {}, FastEnvironment(kLease));
    // Two each, once the first handed two over.
    std::map<QString, QString> holders;
    ASSERT_TRUE(RunUntil(
        [&] {
            holders = Holders(site);
            QSet<QString> feeders;
            for (const auto& [destination, holder] : holders) feeders.insert(holder);
            return feeders.size() == 2 && !feeders.contains(QString()) &&
                   heldBy(holders.begin()->second) == 2;
        },
        20000))
        << a.StdErr().toStdString() << b.StdErr().toStdString();

    int card = 1;
    site.AddRecords(20, card);
    card += 20;
    const auto delivered = [&](int d) {
        return Ids(JsonLines(site.Path(QStringLiteral("d%1.ndjson").arg(d))));
    };
    ASSERT_TRUE(RunUntil([&] {
        for (int d = 1; d <= 4; ++d) {
            if (delivered(d).size() < 20) return false;
        }
        return true;
    }, 20000));

    // The one that serves d1 dies; records keep coming.
    const QString dying = Holders(site)["d1"];
    FeedProcess& victim = dying.contains(QStringLiteral("pid %1,").arg(a.Pid())) ? a : b;
    FeedProcess& survivor = &victim == &a ? b : a;
    victim.Kill();
    QElapsedTimer sinceDeath;
    sinceDeath.start();
    for (int round = 0; round < 6; ++round) {
        site.AddRecords(5, card);
        card += 5;
        RunFor(500);
    }
    const QString survivorPid = QStringLiteral("pid %1,").arg(survivor.Pid());
    ASSERT_TRUE(RunUntil([&] {
        for (const auto& [destination, holder] : Holders(site)) {
            if (!holder.contains(survivorPid)) return false;
        }
        return true;
    }, 20000)) << survivor.StdErr().toStdString();
    const qint64 takenAfter = sinceDeath.elapsed();
    // Within the lease and a round or two of looking.
    EXPECT_LT(takenAfter, static_cast<qint64>(kLease * 1000 * 2)) << takenAfter;

    const int cards = card - 1;
    ASSERT_TRUE(RunUntil([&] {
        for (int d = 1; d <= 4; ++d) {
            const QStringList ids = delivered(d);
            if (QSet<QString>(ids.begin(), ids.end()).size() < cards) return false;
        }
        return true;
    }, 30000)) << survivor.StdErr().toStdString();
    ASSERT_TRUE(survivor.Terminate());
    // Nothing skipped, in order; an item twice only where its batch was under way at the death.
    for (int d = 1; d <= 4; ++d) {
        const QStringList ids = delivered(d);
        QStringList once = ids;
        once.removeDuplicates();
        ASSERT_EQ(once.size(), cards) << d;
        for (int i = 0; i < cards; ++i) EXPECT_TRUE(once[i].endsWith(QStringLiteral(":%1").arg(i + 1)));
        EXPECT_LE(ids.size() - once.size(), 5) << d;  // one batch of 5 at most
    }
}

// A file is fed by one sitefeed: a second one ends at once, saying which holds it.
TEST(Sharing, ASecondFeedOfASiteFileSaysWhichHoldsItAndEnds) {
    FeedSite site(SiteEngine::SQLite);
    const QString config = site.WriteConfig(Destinations(site, 1));
    FeedProcess first;
    first.Start(config);
    ASSERT_TRUE(RunUntil([&] { return !Holders(site)["d1"].isEmpty(); }, 20000));
    FeedProcess second;
    second.Start(config);
    ASSERT_TRUE(second.WaitForExit());
    EXPECT_EQ(second.ExitCode(), 2);
    const QString line = second.StdErr();
    EXPECT_TRUE(line.startsWith(QStringLiteral("sitefeed: site database %1: fed already by sitefeed (pid %2")
                                    .arg(site.Db())
                                    .arg(first.Pid())))
        << line.toStdString();
    EXPECT_EQ(line.count('\n'), 1);
    EXPECT_TRUE(first.Running());
    ASSERT_TRUE(first.Terminate());
    EXPECT_EQ(first.ExitCode(), 0);
}

// The row numbered first commits last. A feed that followed the numbers would deliver the second
// and then pass the first for good; this one holds the second back until the first committed.
TEST(Sharing, TwoTransactionsThatCommitOutOfOrderAreBothDelivered) {
    FeedSite site(SiteEngine::PostgreSQL);
    const QString journal = site.Path("journal.ndjson");
    FeedProcess feed;
    feed.Start(site.WriteConfig(QStringLiteral("[destination journal]\ntype = file\npath = %1\n"
                                               "items = record\n")
                                    .arg(journal)));
    ASSERT_TRUE(RunUntil([&] { return !Holders(site)["journal"].isEmpty(); }, 20000));
    const auto open = [&] {
        return site::OpenSite(site::SiteAddress::Parse(site.Db()), site::SitePurpose::Write);
    };
    const auto first = open();
    const auto second = open();
    const QString insert = QStringLiteral(
        "INSERT INTO records (rectime, cardno, reader, mode) VALUES (?, ?, '10.0.0.5', 1)");
    first->BeginWrite();
    first->Execute(insert, {QStringLiteral("2024-05-06 02:00:00"), 1});
    second->Execute(insert, {QStringLiteral("2024-05-06 02:00:01"), 2});
    EXPECT_EQ(site.Rows("SELECT cardno FROM records ORDER BY row_order"),
              (std::vector<QStringList>{{"2"}}));
    RunFor(1500);  // fifteen looks
    EXPECT_TRUE(FileLines(journal).isEmpty()) << FileLines(journal).join('\n').toStdString();
    first->Commit();
    ASSERT_TRUE(RunUntil([&] { return FileLines(journal).size() == 2; }, 20000)) << feed.StdErr().toStdString();
    EXPECT_EQ(Ids(JsonLines(journal)),
              (QStringList{"record:2024-05-06 02:00:00:1", "record:2024-05-06 02:00:01:2"}));
    ASSERT_TRUE(feed.Terminate());
}

}  // namespace
