// What the feed reads of a site, on each engine: every kind's items in the order they committed,
// a run or a visit placed where it got its end, a reader's changes, rows that commit out of the
// order of their numbers on a server, and the destinations' rows (leases, cursors, letters).
#include <gtest/gtest.h>

#include <QThread>

#include "site/feedbook.h"
#include "site/feedsources.h"
#include "site/runhistory.h"
#include "site/siteaddress.h"
#include "site/sitedatabase.h"
#include "site/siteengine.h"
#include "site/testing/qt_printers.h"
#include "site/testing/site_fixture.h"

namespace {

using site::FeedBook;
using site::FeedKind;
using site::FeedPosition;
using site::FeedPositions;
using site::FeedSources;
using site::testing::SiteEngine;
using site::testing::SiteFixture;

class FeedOnEngines : public ::testing::TestWithParam<SiteEngine> {
  protected:
    FeedOnEngines() : fixture_({}, GetParam()) {
        if (GetParam() == SiteEngine::PostgreSQL) {
            fixture_.CreateDatabase();
        } else {
            const auto db = site::SiteDatabase::CreateFile(fixture_.DbPath());
            for (const QString& sql : db->Engine().NewSiteSql()) db->Execute(sql);
        }
        db_ = Session();
    }

    std::unique_ptr<site::SiteDatabase> Session() const {
        return site::OpenSite(site::SiteAddress::Parse(fixture_.DbPath()),
                              site::SitePurpose::Write);
    }

    void AddRecord(const QString& time, int card, const QString& reader = QStringLiteral("10.0.0.5")) {
        db_->Execute(QStringLiteral("INSERT INTO records (rectime, cardno, reader, mode) VALUES (?, "
                                    "?, ?, 1)"),
                     {time, card, reader});
    }

    // On a server, until every transaction begun before now has ended: the tests that run
    // beside this one, on other databases of the server, hold the horizon too.
    void Settle() {
        if (GetParam() != SiteEngine::PostgreSQL) return;
        const qint64 now =
            db_->Select(QStringLiteral("SELECT CAST(CAST(pg_current_xact_id() AS text) AS bigint) AS x"))
                .Field(QStringLiteral("x"))
                .toLongLong();
        for (int tries = 0; tries < 400; ++tries) {
            const qint64 horizon =
                db_->Select(QStringLiteral("SELECT %1 AS h").arg(db_->Engine().FeedHorizonSql()))
                    .Field(QStringLiteral("h"))
                    .toLongLong();
            if (horizon > now) return;
            QThread::msleep(25);
        }
        FAIL() << "the server's horizon did not pass " << now;
    }

    // Everything of `kind` after `after`, as far as the site has settled it.
    std::vector<site::FeedRow> ReadAll(FeedKind kind, FeedPosition after = FeedPosition::Start()) {
        Settle();
        FeedSources sources(*db_);
        const std::optional<FeedPosition> head = sources.Heads()[site::Index(kind)];
        if (!head) return {};
        return sources.Read(kind, after, *head, 1000).rows;
    }

    SiteFixture fixture_;
    std::unique_ptr<site::SiteDatabase> db_;
};

TEST_P(FeedOnEngines, ItemsComeInTheOrderTheyCommittedWithTheirValues) {
    db_->Execute(QStringLiteral("INSERT INTO access (ipaddr, cardno, name) VALUES ('10.0.0.5', 7, "
                                "'Smith, Anna')"));
    AddRecord(QStringLiteral("2024-05-06 02:00:03"), 7);
    AddRecord(QStringLiteral("2024-05-06 01:00:00"), 8, QStringLiteral("10.0.0.6"));
    db_->Execute(QStringLiteral("INSERT INTO events (received, reader, event, reason) VALUES "
                                "('2026-12-16T02:00:00+01:00', '10.0.0.5:7000', 'lost', 'x')"));

    const std::vector<site::FeedRow> records = ReadAll(FeedKind::Record);
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].values, (QVariantList{QStringLiteral("2024-05-06 02:00:03"), 7,
                                               QStringLiteral("10.0.0.5"), 1,
                                               QStringLiteral("Smith, Anna")}));
    EXPECT_EQ(records[1].values[0].toString(), QStringLiteral("2024-05-06 01:00:00"));
    EXPECT_TRUE(records[1].values[4].isNull());  // no card of that reader in access
    EXPECT_LT(records[0].key, records[1].key);

    const std::vector<site::FeedRow> events = ReadAll(FeedKind::Event);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].values[0].toLongLong(), events[0].key.row);  // its id is its number
    EXPECT_EQ(events[0].values[3].toString(), QStringLiteral("lost"));

    // Read in steps, each from where the last ended, and counted alike.
    Settle();
    FeedSources sources(*db_);
    const FeedPosition head = *sources.Heads()[site::Index(FeedKind::Record)];
    const site::FeedRows first = sources.Read(FeedKind::Record, FeedPosition::Start(), head, 1);
    ASSERT_EQ(first.rows.size(), 1U);
    EXPECT_EQ(first.examined, first.rows[0].key);
    const site::FeedRows rest = sources.Read(FeedKind::Record, first.examined, head, 10);
    ASSERT_EQ(rest.rows.size(), 1U);
    EXPECT_EQ(rest.examined, head);
    EXPECT_EQ(sources.Count(FeedKind::Record, FeedPosition::Start(), head), 2);
    EXPECT_EQ(sources.Count(FeedKind::Record, first.examined, head), 1);
}

TEST_P(FeedOnEngines, ARunComesWhereItGetsItsEndAfterThoseThatEndedBefore) {
    site::RunHistory early(*db_, QStringLiteral("LogHarvest"), 1);
    site::RunHistory late(*db_, QStringLiteral("CardLoader"), 1);
    EXPECT_TRUE(ReadAll(FeedKind::Run).empty());  // neither has ended

    late.RunEnded(0, 1, 0, 0);
    const std::vector<site::FeedRow> ended = ReadAll(FeedKind::Run);
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0].values[0].toLongLong(), late.RunId());

    // A cursor past the first run's end still sees the one that ends later, though its row
    // was numbered first.
    early.RunEnded(2, 0, 1, 0);
    const std::vector<site::FeedRow> after = ReadAll(FeedKind::Run, ended[0].key);
    ASSERT_EQ(after.size(), 1U);
    EXPECT_EQ(after[0].values[0].toLongLong(), early.RunId());
    EXPECT_EQ(after[0].values[5].toInt(), 2);  // its status
    EXPECT_EQ(after[0].values[1].toString(), QStringLiteral("LogHarvest"));
}

TEST_P(FeedOnEngines, AReaderChangesWhenItsVerdictDoes) {
    // Each reader's visits in order, and the changes they make: failing at the first visit not
    // done after one done (or with none done before), ok at the first one done after that.
    struct Case {
        const char* reader;
        std::vector<const char*> outcomes;
        std::vector<const char*> changes;
    };
    const Case cases[] = {
        {"10.0.0.1", {"done", "stopped", "stopped", "skipped", "done", "done", "stopped"},
         {"stopped", "done", "stopped"}},
        {"10.0.0.2", {"stopped", "interrupted", "done"}, {"stopped", "done"}},
        {"10.0.0.3", {"done", "not reached", "done"}, {}},
    };
    int run = 0;
    for (const Case& c : cases) {
        int started = 0;
        for (const char* outcome : c.outcomes) {
            site::RunHistory history(*db_, QStringLiteral("LogHarvest"), 1);
            // Visits of one reader follow each other; the times order them.
            history.VisitStarted(0, QString::fromLatin1(c.reader), QStringLiteral("4370"));
            db_->Execute(QStringLiteral("UPDATE reader_visits SET started = ? WHERE run_id = ?"),
                         {QStringLiteral("2024-05-%1 02:00:00").arg(10 + started++), history.RunId()});
            history.VisitEnded(0, QString::fromLatin1(c.reader), QStringLiteral("4370"),
                               {QString::fromLatin1(outcome), QStringLiteral("message %1").arg(run++), {}});
            history.RunEnded(0, 1, 0, 0);
        }
    }
    std::map<QString, std::vector<QString>> changes;
    for (const site::FeedRow& row : ReadAll(FeedKind::Reader)) {
        changes[row.values[0].toString()].push_back(row.values[3].toString());
        EXPECT_EQ(row.values[5].toString(), QStringLiteral("LogHarvest"));
    }
    for (const Case& c : cases) {
        std::vector<QString> expected;
        for (const char* change : c.changes) expected.push_back(QString::fromLatin1(change));
        EXPECT_EQ(changes[QString::fromLatin1(c.reader)], expected) << c.reader;
    }
    // Their own time is the visit's start. From the first change at or after a time on, every
    // change follows in order, whatever its own time: 10.0.0.1's visits ended first.
    FeedSources sources(*db_);
    const std::optional<FeedPosition> from =
        sources.FirstAtOrAfter(FeedKind::Reader, QStringLiteral("2024-05-12 00:00:00"));
    ASSERT_TRUE(from);
    const std::vector<site::FeedRow> later = ReadAll(FeedKind::Reader, *from);
    ASSERT_EQ(later.size(), 4U);
    EXPECT_EQ(later[0].values[2].toString(), QStringLiteral("2024-05-14 02:00:00"));
    EXPECT_EQ(later[2].values[2].toString(), QStringLiteral("2024-05-10 02:00:00"));
    EXPECT_FALSE(sources.FirstAtOrAfter(FeedKind::Reader, QStringLiteral("2024-06-01 00:00:00")));
}

TEST_P(FeedOnEngines, ADestinationIsServedByOneFeedAtATime) {
    const auto sessionB = Session();
    FeedBook a(*db_, QStringLiteral("sitefeed on a, pid 1, 01"));
    FeedBook b(*sessionB, QStringLiteral("sitefeed on b, pid 2, 02"), 0.3);
    FeedPositions start;
    start[site::Index(FeedKind::Record)] = FeedPosition::Start();
    EXPECT_TRUE(a.Add(QStringLiteral("hr"), QStringLiteral("webhook"), QStringLiteral("record"), start));
    EXPECT_FALSE(b.Add(QStringLiteral("hr"), QStringLiteral("webhook"), QStringLiteral("record"), {}));

    ASSERT_TRUE(b.Take(QStringLiteral("hr"), false));
    EXPECT_FALSE(a.Take(QStringLiteral("hr"), false));  // b's lease runs
    EXPECT_EQ(b.Renew(), std::set<QString>{QStringLiteral("hr")});
    QThread::msleep(500);  // b renews nothing: its lease runs out
    EXPECT_EQ(a.LiveFeeders(), std::set<QString>{a.Feeder()});
    ASSERT_TRUE(a.Take(QStringLiteral("hr"), false));
    EXPECT_EQ(b.Renew(), std::set<QString>{});

    // Only the holder moves the cursor, and only where sitedb has not moved it meanwhile.
    const site::FeedDestination held = *a.Destination(QStringLiteral("hr"));
    FeedPositions moved = held.cursor;
    moved[site::Index(FeedKind::Record)] = FeedPosition{0, 5};
    EXPECT_FALSE(b.Acknowledge(QStringLiteral("hr"), held.generation, moved, {}, {}, {}));
    EXPECT_TRUE(a.Acknowledge(QStringLiteral("hr"), held.generation, moved, {},
                              QStringLiteral("record:x:1"), {}));
    FeedPositions back;
    back[site::Index(FeedKind::Record)] = FeedPosition{0, 2};
    back[site::Index(FeedKind::Event)] = FeedPosition{0, 1};  // a kind it does not take
    EXPECT_TRUE(FeedBook(*sessionB).MoveBack(QStringLiteral("hr"), back));
    EXPECT_FALSE(a.Acknowledge(QStringLiteral("hr"), held.generation, moved, {}, {}, {}));
    const site::FeedDestination replayed = *a.Destination(QStringLiteral("hr"));
    EXPECT_EQ(replayed.generation, held.generation + 1);
    EXPECT_EQ(replayed.cursor[site::Index(FeedKind::Record)], (FeedPosition{0, 2}));
    EXPECT_FALSE(replayed.cursor[site::Index(FeedKind::Event)]);
    EXPECT_TRUE(replayed.lastItem.isEmpty());
}

TEST_P(FeedOnEngines, RefusedItemsAreKeptAndSentAgainOnRequest) {
    FeedBook book(*db_, QStringLiteral("sitefeed on a, pid 1, 01"));
    book.Add(QStringLiteral("hr"), QStringLiteral("webhook"), QStringLiteral("*"), {});
    ASSERT_TRUE(book.Take(QStringLiteral("hr"), true));
    const qint64 generation = book.Destination(QStringLiteral("hr"))->generation;
    const site::FeedRefusal refusal{400, QStringLiteral("bad card")};
    ASSERT_TRUE(book.Acknowledge(QStringLiteral("hr"), generation, {}, {}, QStringLiteral("b"), {},
                                 {{{0, QStringLiteral("a"), QStringLiteral("{\"id\":\"a\"}")}, refusal},
                                  {{0, QStringLiteral("b"), QStringLiteral("{\"id\":\"b\"}")}, refusal}}));
    EXPECT_EQ(book.LetterCounts()[QStringLiteral("hr")], 2);
    EXPECT_TRUE(book.LettersToResend(QStringLiteral("hr"), 10).empty());

    EXPECT_EQ(FeedBook(*db_).MarkForResend(QStringLiteral("hr")), 2);
    const std::vector<site::FeedLetter> letters = book.LettersToResend(QStringLiteral("hr"), 10);
    ASSERT_EQ(letters.size(), 2U);
    EXPECT_EQ(letters[0].itemId, QStringLiteral("a"));
    book.Resent(QStringLiteral("hr"), {letters[0].letter});
    book.RefusedAgain(QStringLiteral("hr"), {letters[1].letter}, {422, QStringLiteral("still")});
    EXPECT_EQ(book.LetterCounts()[QStringLiteral("hr")], 1);
    EXPECT_TRUE(book.LettersToResend(QStringLiteral("hr"), 10).empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, FeedOnEngines, ::testing::ValuesIn(site::testing::kEngines),
                         site::testing::EngineParamName());

// A server numbers rows as they are written and commits them in whatever order their
// transactions end. A row numbered after another but committed before it must wait: a feed
// that passed it would never see the other.
TEST(FeedOnAServer, RowsCommittedOutOfOrderWaitForTheOlderTransaction) {
    SiteFixture fixture({}, SiteEngine::PostgreSQL);
    fixture.CreateDatabase();
    const auto open = [&] {
        return site::OpenSite(site::SiteAddress::Parse(fixture.DbPath()), site::SitePurpose::Write);
    };
    const auto first = open();
    const auto second = open();
    const auto feed = open();
    const QString insert = QStringLiteral(
        "INSERT INTO records (rectime, cardno, reader, mode) VALUES (?, ?, '10.0.0.5', 1)");

    first->BeginWrite();
    first->Execute(insert, {QStringLiteral("2024-05-06 02:00:00"), 1});  // numbered first
    second->Execute(insert, {QStringLiteral("2024-05-06 02:00:01"), 2});  // committed first

    FeedSources sources(*feed);
    EXPECT_EQ(sources.Heads()[site::Index(FeedKind::Record)], FeedPosition::Start());

    first->Commit();
    // Settled once no older transaction runs anywhere on the server: the tests that run beside
    // this one have theirs.
    FeedPosition head = FeedPosition::Start();
    for (int tries = 0; tries < 200; ++tries) {
        head = *sources.Heads()[site::Index(FeedKind::Record)];
        if (sources.Count(FeedKind::Record, FeedPosition::Start(), head) == 2) break;
        QThread::msleep(50);
    }
    const site::FeedRows rows = sources.Read(FeedKind::Record, FeedPosition::Start(), head, 10);
    ASSERT_EQ(rows.rows.size(), 2U);
    EXPECT_EQ(rows.rows[0].values[1].toInt(), 1);
    EXPECT_EQ(rows.rows[1].values[1].toInt(), 2);
}

}  // namespace
