// sitedb feed beside a running sitefeed, on each engine: each destination's cursor, lag and dead
// letters; a cursor moved back to a time and the dead letters offered again, both taken at the
// next look; and a site moved with sitedb copy, file to server and back, whose destinations
// resume where they stood, nothing twice and nothing left out.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "site/siteaddress.h"
#include "site/sitedatabase.h"
#include "sitefeed/tests/feed_fixture.h"

namespace {

using namespace sitefeed::testing;
using site::testing::SiteEngine;

// sitedb on a site; its output lines, and its exit status.
struct Sitedb {
    QStringList out;
    QString err;
    // Stays -1 until RunSitedb fills in the real exit status, so an unset result can't pass for
    // success.
    int status = -1;
};

// Runs sitedb to its end before returning. `--db` goes in front, so the first of the arguments is
// the subcommand. A failing run isn't reported here: the caller compares the status, and some
// tests expect 1 or 2.
Sitedb RunSitedb(const QString& db, const QStringList& arguments) {
    Process sitedb;
    sitedb.Start(ProgramPath(QStringLiteral("sitedb")), QStringList{"--db", db} + arguments,
                 QProcessEnvironment::systemEnvironment());
    sitedb.WaitForExit();
    return {sitedb.StdOutLines(), sitedb.StdErr(), sitedb.ExitCode()};
}

// The output is joined again before parsing, so the JSON may span several lines. A failed run is
// noted with EXPECT and the test goes on; output that doesn't parse gives an empty array.
QJsonArray FeedJson(const QString& db) {
    const Sitedb run = RunSitedb(db, {"feed", "--json"});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    return QJsonDocument::fromJson(run.out.join('\n').toUtf8()).array();
}

// Without an entry of that name the result is an empty object, whose values read as 0 or an empty
// string. Their isNull() is false, though, since a missing value is undefined and not null, so a
// wait on last_error has to check another field as well.
QJsonObject Destination(const QString& db, const QString& name) {
    for (const QJsonValue& value : FeedJson(db)) {
        if (value.toObject().value("destination").toString() == name) return value.toObject();
    }
    return {};
}

class SitedbFeed : public FeedOnEngines {
  protected:
    SitedbFeed() : certificate(MakeCertificate(site.Dir())), receiver(certificate) {
        EXPECT_TRUE(receiver.Listen());
        // Runs for each request. An accepted request adds its ids to `delivered` before the answer
        // goes back, so a test can see an item there while the feed is still waiting for the
        // answer.
        receiver.answer = [this](const Request& request) -> std::optional<Answer> {
            // The comma after the number keeps card 2 from matching card 20 too. It also means
            // that `card` must not be the last member of an item.
            if (refuseCard > 0 && request.body.contains(QStringLiteral("\"card\":%1,").arg(refuseCard).toUtf8())) {
                return Answer{422, {}, "unknown card"};
            }
            for (int k = 0; k < request.Items(); ++k) delivered << request.Item(k).value("id").toString();
            return Answer{};
        };
    }

    // With batch = 1 each request carries one item, so refusing a card makes a dead letter of that
    // item alone and its neighbours are still delivered.
    QString Config() {
        return site.WriteConfig(QStringLiteral("[destination hr]\ntype = webhook\nurl = %1\n"
                                               "secret-file = %2\nca-file = %3\nitems = record, event\n"
                                               "from = all\nbatch = 1\n")
                                    .arg(receiver.Url(), site.SecretFile("key"), certificate.cert));
    }

    // Must stay declared before the receiver, which is constructed from it: members are
    // initialised in the order of their declaration.
    TestCertificate certificate;
    HttpsReceiver receiver;
    // The card answered with 422; 0 refuses none. It is read at each request, so a change counts
    // from the next one on.
    int refuseCard = 0;
    // Ids of accepted items in the order they came, repeats included. It is never cleared, so the
    // tests wait for running totals.
    QStringList delivered;
    FeedProcess feed;
};

TEST_P(SitedbFeed, ListsEachDestinationAndReplaysAndResendsWhileTheFeedRuns) {
    // A server's site has the feed's tables from sitedb init; a file gets them from sitefeed.
    const Sitedb before = RunSitedb(site.Db(), {"feed"});
    EXPECT_EQ(before.status, site.Engine() == SiteEngine::SQLite ? 1 : 0) << before.err.toStdString();
    refuseCard = 2;
    site.AddRecords(3);
    feed.Start(Config());
    // Cards 1 and 3; card 2 is refused.
    ASSERT_TRUE(RunUntil([&] { return delivered.size() == 2; }, 20000)) << feed.StdErr().toStdString();
    // Gives the feed time to take the last answer and store its cursor, which is read next.
    RunFor(300);

    QJsonObject hr = Destination(site.Db(), "hr");
    // The cursor stands at card 3 although card 2 was refused: a dead letter doesn't hold up the
    // items after it.
    EXPECT_EQ(hr.value("cursor").toString(), "record:2024-05-06 00:00:03:3");
    EXPECT_EQ(hr.value("lag_items").toInteger(), 0);
    EXPECT_EQ(hr.value("lag_seconds").toInteger(), 0);
    EXPECT_EQ(hr.value("dead_letters").toInteger(), 1);
    EXPECT_TRUE(hr.value("last_error").isNull());
    // QJsonObject returns its keys sorted, hence the alphabetical list. A field added to the
    // output fails here.
    EXPECT_EQ(QStringList(hr.keys()), (QStringList{"cursor", "dead_letters", "destination",
                                                   "lag_items", "lag_seconds", "last_error"}));
    const Sitedb listed = RunSitedb(site.Db(), {"feed"});
    ASSERT_EQ(listed.out.size(), 2);
    EXPECT_EQ(listed.out[0].simplified(),
              "destination cursor lag_items lag_seconds last_error dead_letters");
    // Five values stand under six headings, because last_error is empty and simplified() closes
    // the gap: 0 and 0 are the lags, 1 is the count of dead letters. The cursor itself contains a
    // space.
    EXPECT_EQ(listed.out[1].simplified(), "hr record:2024-05-06 00:00:03:3 0 0 1");

    // The receiver is gone: items wait, and the feed says why.
    const quint16 port = receiver.Port();
    // The port is read before closing, as the feed's config names it in the URL and the receiver
    // has to come back on the same one.
    receiver.Close();
    site.AddRecords(2, 4);
    // Each pass runs sitedb anew. All three conditions are needed together, since the error, the
    // two waiting items and a lag of a whole second need not show up at the same moment.
    ASSERT_TRUE(RunUntil([&] {
        hr = Destination(site.Db(), "hr");
        return !hr.value("last_error").isNull() && hr.value("lag_items").toInteger() == 2 &&
               hr.value("lag_seconds").toInteger() >= 1;
    }, 20000)) << QJsonDocument(hr).toJson().toStdString();
    EXPECT_TRUE(hr.value("last_error").toString().contains(QStringLiteral("127.0.0.1:%1").arg(port)))
        << hr.value("last_error").toString().toStdString();
    ASSERT_TRUE(receiver.Listen(port));
    // The two from before plus cards 4 and 5.
    ASSERT_TRUE(RunUntil([&] { return delivered.size() == 4; }, 20000)) << feed.StdErr().toStdString();
    RunFor(300);
    EXPECT_TRUE(Destination(site.Db(), "hr").value("last_error").isNull());

    // Back to a time: the items from the first of that time on come again, with their ids.
    const Sitedb replay = RunSitedb(site.Db(), {"feed", "replay", "hr", "--from", "2024-05-06 00:00:03"});
    EXPECT_EQ(replay.status, 0) << replay.err.toStdString();
    // Cards 3, 4 and 5 have the times 00:00:03 to 00:00:05, which makes the 3 items. Card 2 is
    // earlier and stays a dead letter, untouched by the replay.
    EXPECT_EQ(replay.out, QStringList{"moved the cursor of hr back to the first item of 2024-05-06 "
                                      "00:00:03 or later: 3 items wait for it, sent from "
                                      "sitefeed's next look"});
    ASSERT_TRUE(RunUntil([&] { return delivered.size() == 7; }, 20000)) << feed.StdErr().toStdString();
    // mid(4) skips the first deliveries of cards 1, 3, 4 and 5, leaving what the replay sent: 4 +
    // 3 = 7 in all.
    EXPECT_EQ(delivered.mid(4), (QStringList{"record:2024-05-06 00:00:03:3", "record:2024-05-06 00:00:04:4",
                                             "record:2024-05-06 00:00:05:5"}));

    // The dead letter, offered again and taken now, leaves the list.
    refuseCard = 0;
    EXPECT_EQ(RunSitedb(site.Db(), {"feed", "resend", "hr"}).out,
              QStringList{"1 dead letter of hr to be sent again from sitefeed's next look; those "
                          "delivered leave the list"});
    ASSERT_TRUE(RunUntil([&] { return delivered.size() == 8; }, 20000)) << feed.StdErr().toStdString();
    // Card 2 arrives after card 5: a resent letter goes out on its own, behind items that are
    // later in time.
    EXPECT_EQ(delivered.last(), "record:2024-05-06 00:00:02:2");
    // Polled, because the receiver counts the item before the feed has its answer and can take the
    // letter off the list.
    ASSERT_TRUE(RunUntil([&] { return Destination(site.Db(), "hr").value("dead_letters").toInteger() == 0; }, 20000));
    EXPECT_EQ(RunSitedb(site.Db(), {"feed", "resend", "hr"}).out, QStringList{"hr has no dead letters"});
    ASSERT_TRUE(feed.Terminate());

    const Sitedb unknown = RunSitedb(site.Db(), {"feed", "replay", "payroll", "--from", "2024-05-06"});
    // A destination that doesn't exist ends with 1, a command line without `--from` with 2.
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(unknown.err.contains("has no destination payroll")) << unknown.err.toStdString();
    EXPECT_EQ(RunSitedb(site.Db(), {"feed", "replay", "hr"}).status, 2);
}

INSTANTIATE_TEST_SUITE_P(Engines, SitedbFeed, ::testing::ValuesIn(site::testing::kEngines),
                         site::testing::EngineParamName());

// A site moved with sitedb copy takes its feed along: each destination goes on where it stood on
// the old site, with the items that were not delivered yet, once each and with the ids they had.
TEST(SitedbCopyFeed, ASiteMovedFromAFileToAServerResumesEachDestination) {
    FeedSite file(SiteEngine::SQLite);
    const QString journal = file.Path("journal.ndjson");
    // Both feeds get this same text, so the one on the server appends to the journal the first one
    // began, and that one file shows the whole history across the move. Without an `items` line
    // both records and events are delivered.
    const QString destinations =
        QStringLiteral("[destination journal]\ntype = file\npath = %1\nfrom = all\nbatch = 2\n").arg(journal);
    file.AddRecords(3);
    file.Execute("INSERT INTO events (received, reader, event, reason) VALUES "
                 "('2026-12-16T02:00:00+01:00', '10.0.0.5:7000', 'connected', 'watch started')");
    FeedProcess feed;
    feed.Start(file.WriteConfig(destinations));
    ASSERT_TRUE(RunUntil([&] { return FileLines(journal).size() == 4; }, 20000)) << feed.StdErr().toStdString();
    // The feed is stopped before more rows are added, so that two records and an event are still
    // undelivered when the site is copied.
    ASSERT_TRUE(feed.Terminate());
    file.AddRecords(2, 4);
    file.Execute("INSERT INTO events (received, reader, event, reason) VALUES "
                 "('2026-12-16T02:00:05+01:00', '10.0.0.5:7000', 'lost', 'watch stopped')");
    const QStringList sent = Ids(JsonLines(journal));

    FeedSite server(SiteEngine::PostgreSQL);
    server.Execute("DELETE FROM readers");
    const Sitedb copy = RunSitedb(file.Db(), {"copy", "--to", server.Db()});
    ASSERT_EQ(copy.status, 0) << copy.err.toStdString();
    EXPECT_TRUE(copy.out.contains("copied 1 feed destination")) << copy.out.join('\n').toStdString();
    feed.Start(server.WriteConfig(destinations));
    // Four lines from before the move and the three that waited.
    ASSERT_TRUE(RunUntil([&] { return FileLines(journal).size() == 7; }, 20000)) << feed.StdErr().toStdString();
    // Leaves time for an item sent twice to appear as an eighth line before the ids are compared.
    RunFor(500);
    ASSERT_TRUE(feed.Terminate());
    EXPECT_EQ(Ids(JsonLines(journal)),
              sent + QStringList({"record:2024-05-06 00:00:04:4", "record:2024-05-06 00:00:05:5", "event:2"}));
}

// Rows of a server committed out of the order of their numbers, the cursor between them: on a
// file, where rows follow their numbers, the one delivered stays delivered and the other waits.
TEST(SitedbCopyFeed, ASiteMovedFromAServerToAFileKeepsACursorBetweenRowsCommittedOutOfOrder) {
    FeedSite server(SiteEngine::PostgreSQL);
    const QString journal = server.Path("journal.ndjson");
    const QString destinations =
        QStringLiteral("[destination journal]\ntype = file\npath = %1\nitems = record\nfrom = all\n").arg(journal);
    FeedProcess feed;
    feed.Start(server.WriteConfig(destinations));
    // The cursor's row shows that the feed is at work before the transactions begin.
    ASSERT_TRUE(RunUntil([&] { return server.Rows("SELECT count(*) FROM feed_cursors")[0][0] == "1"; }, 20000));
    const auto open = [&] {
        return site::OpenSite(site::SiteAddress::Parse(server.Db()), site::SitePurpose::Write);
    };
    // Two separate connections, since both transactions are open at the same time.
    const auto older = open();
    const auto newer = open();
    const QString insert = QStringLiteral(
        "INSERT INTO records (rectime, cardno, reader, mode) VALUES (?, ?, '10.0.0.5', 1)");
    older->BeginWrite();
    // PostgreSQL gives a transaction its id when one is first needed, and this call asks for it.
    // Without it `older` would get its id at its insert, after `newer`, and the ids would run in
    // the same order as the row numbers.
    older->Select(QStringLiteral("SELECT pg_current_xact_id() AS x"));  // its id comes first
    newer->BeginWrite();
    newer->Execute(insert, {QStringLiteral("2024-05-06 02:00:01"), 1});  // numbered first
    older->Execute(insert, {QStringLiteral("2024-05-06 02:00:02"), 2});
    older->Commit();
    // Card 2 is delivered while the lower-numbered row of card 1 is still uncommitted; that row
    // belongs to the transaction with the later id.
    ASSERT_TRUE(RunUntil([&] { return FileLines(journal).size() == 1; }, 20000)) << feed.StdErr().toStdString();
    // Stopped before `newer` commits, so card 1 is in the site but not in the journal when the
    // copy is made.
    ASSERT_TRUE(feed.Terminate());
    newer->Commit();
    EXPECT_EQ(Ids(JsonLines(journal)), QStringList{"record:2024-05-06 02:00:02:2"});

    FeedSite file(SiteEngine::SQLite);
    const Sitedb copy = RunSitedb(server.Db(), {"copy", "--to", file.Db()});
    ASSERT_EQ(copy.status, 0) << copy.err.toStdString();
    feed.Start(file.WriteConfig(destinations));
    // In the file card 1 is numbered before card 2. A cursor kept as a bare row number would
    // either pass card 1 for good or send card 2 again; two lines, card 2 then card 1, show that
    // neither happened.
    ASSERT_TRUE(RunUntil([&] { return FileLines(journal).size() == 2; }, 20000)) << feed.StdErr().toStdString();
    RunFor(500);
    ASSERT_TRUE(feed.Terminate());
    EXPECT_EQ(Ids(JsonLines(journal)),
              (QStringList{"record:2024-05-06 02:00:02:2", "record:2024-05-06 02:00:01:1"}));
}

}  // namespace

namespace {

// A site made before the feed: --check says what sitedb upgrade would add, sitefeed refuses
// it, and after the upgrade both take it.
class OlderSite : public ::testing::TestWithParam<SiteEngine> {};

TEST_P(OlderSite, CheckSaysWhatSitedbUpgradeAddsAndTheFeedWaitsForIt) {
    FeedSite site(GetParam());
    // Takes the schema back to its older form. PostgreSQL drops an index along with its column, so
    // records_feed and runs_feed go without a statement of their own. SQLite refuses to drop a
    // column that an index or trigger still uses, so those have to go first.
    if (GetParam() == SiteEngine::PostgreSQL) {
        site.Execute("DROP TRIGGER runs_feed_stamp ON runs");
        site.Execute("ALTER TABLE runs DROP COLUMN feed_stamp");
        site.Execute("ALTER TABLE records DROP COLUMN feed_stamp");
    } else {
        site.Execute("DROP TRIGGER runs_feed_stamp");
        site.Execute("DROP TRIGGER runs_feed_stamp_written");
        site.Execute("DROP INDEX runs_feed");
        site.Execute("ALTER TABLE runs DROP COLUMN feed_stamp");
    }
    site.AddRun({{"10.0.0.5:4370", "done"}});  // the run history writes it as before
    site.AddRecords(2);
    const QString config = site.WriteConfig(
        QStringLiteral("[destination journal]\ntype = file\npath = %1\nfrom = all\n")
            .arg(site.Path("journal.ndjson")));
    // The records column is missing on PostgreSQL alone, as the SQLite branch above takes nothing
    // from that table.
    const QString lacking =
        GetParam() == SiteEngine::PostgreSQL
            ? QStringLiteral("lacks the column records.feed_stamp, the index records_feed, the "
                             "column runs.feed_stamp, the index runs_feed and the trigger "
                             "runs_feed_stamp (sitedb upgrade adds them)")
            : QStringLiteral("lacks the column runs.feed_stamp, the index runs_feed and the "
                             "trigger runs_feed_stamp (sitedb upgrade adds them)");
    FeedProcess check;
    check.Start(config, {"--check"});
    ASSERT_TRUE(check.WaitForExit());
    EXPECT_EQ(check.ExitCode(), 1);
    ASSERT_EQ(check.StdOutLines().size(), 2) << check.StdOutLines().join('\n').toStdString();
    // Compared by its end, because the line begins with text that depends on the site.
    EXPECT_TRUE(check.StdOutLines()[0].endsWith(lacking)) << check.StdOutLines()[0].toStdString();
    FeedProcess feed;
    feed.Start(config);
    // Started as a service, without `--check`, the feed must end by itself on such a site.
    ASSERT_TRUE(feed.WaitForExit());
    EXPECT_EQ(feed.ExitCode(), 1);
    EXPECT_TRUE(feed.StdErr().startsWith("sitefeed: site database ")) << feed.StdErr().toStdString();

    const Sitedb upgrade = RunSitedb(site.Db(), {"upgrade"});
    ASSERT_EQ(upgrade.status, 0) << upgrade.err.toStdString();
    check.Start(config, {"--check"});
    ASSERT_TRUE(check.WaitForExit());
    EXPECT_EQ(check.ExitCode(), 0) << check.StdOutLines().join('\n').toStdString();
    // value(0) gives an empty string when there is no output, so the check fails without reading
    // past the end of the list.
    EXPECT_TRUE(check.StdOutLines().value(0).startsWith("feed ok: site "));
    // What was there before the upgrade comes first.
    feed.Start(config);
    // One run and two records, all written while the columns were missing.
    ASSERT_TRUE(RunUntil([&] { return FileLines(site.Path("journal.ndjson")).size() == 3; }, 20000))
        << feed.StdErr().toStdString();
    ASSERT_TRUE(feed.Terminate());
}

INSTANTIATE_TEST_SUITE_P(Engines, OlderSite, ::testing::ValuesIn(site::testing::kEngines),
                         site::testing::EngineParamName());

}  // namespace
