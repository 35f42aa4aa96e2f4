// The console's logic in this process, a request at a time, against a site the test builds on
// each engine: what the pages and the API show, how a search pages, what a bad query gets, who
// gets in.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <map>

#include <unistd.h>

#include "console_site.h"
#include "site/feedbook.h"
#include "site/feedsources.h"
#include "site/processmark.h"
#include "site/siteaddress.h"
#include "site/testing/killed_process.h"
#include "siteconsole/access.h"
#include "siteconsole/console.h"
#include "siteconsole/siteview.h"

namespace siteconsole {
namespace {

using site::testing::SiteEngine;
using site::testing::SiteFixture;
using testing::At;
using testing::ConsoleSite;
using testing::Get;
using testing::Json;

// Runs each test once per engine against a freshly built site. A test writes through site_ and
// reads through console_, whose connection db_ is opened read-only. Rows a test adds after the
// fixture is built are therefore seen by the next Ask, because the console queries the same
// database.
class ConsoleOnEngines : public ::testing::TestWithParam<SiteEngine> {
  protected:
    // The empty third argument stands where ConsoleSignIn passes its loaded users. Without users
    // the console asks nobody to sign in, so the plain requests made by Get are answered directly.
    ConsoleOnEngines()
        : site_(GetParam()),
          db_(site_.OpenReadOnly()),
          view_(*db_),
          console_(view_, "logs.mdb", {}) {}

    // The time handed over is the site's own now_, noon of the current day, and not the clock's.
    // The counts of the last 24 hours, 7 days and 14 days are thus measured from the same moment
    // as the records were placed.
    HttpResponse Ask(const QString& target) { return console_.Handle(Get(target), site_.now_); }

    // These four are built in the order they are declared, and each needs the one before: the site
    // must be created and filled before db_ opens it, view_ reads through db_, and console_
    // answers from view_. Reordering the declarations would break the constructor.
    ConsoleSite site_;
    std::unique_ptr<site::SiteDatabase> db_;
    SiteView view_;
    Console console_;
};

TEST_P(ConsoleOnEngines, ReadersComeFailingFirstWithTheirHarvestRecordsCardsAndCharts) {
    const HttpResponse api = Ask("/api/readers");
    ASSERT_EQ(api.status, 200) << api.body.toStdString();
    EXPECT_EQ(api.contentType, "application/json");
    const QJsonArray readers = Json(api).array();
    ASSERT_EQ(readers.size(), 3);
    const QJsonObject failing = readers[0].toObject();
    EXPECT_EQ(failing["reader"], "10.0.0.6:4370");
    EXPECT_EQ(failing["outcome"], "stopped");
    EXPECT_EQ(failing["message"], "could not connect");
    // The reader was served in run 1 and stopped in run 2, so failing_since is the time of run 2
    // (today_) and last_served that of run 1 (yesterday_).
    EXPECT_EQ(failing["failing_since"], site_.today_);
    EXPECT_EQ(failing["last_served"], site_.yesterday_);
    // Its only record is two days old, so it falls within the seven days.
    EXPECT_EQ(failing["records_7d"], 1);
    EXPECT_EQ(failing["cards"], 1);
    // No watch has claimed a reader in this site, so the field is null and not a state.
    // TheWatchColumnTellsAReaderThatAnswersNothingFromOneUpOrLost covers the other case.
    EXPECT_TRUE(failing["watch"].isNull());
    const QJsonObject never = readers[1].toObject();
    EXPECT_EQ(never["reader"], "10.0.0.7:4370");
    EXPECT_TRUE(never["outcome"].isNull());
    EXPECT_TRUE(never["last_served"].isNull());
    const QJsonObject served = readers[2].toObject();
    EXPECT_EQ(served["reader"], "10.0.0.5:4370");
    EXPECT_EQ(served["outcome"], "done");
    EXPECT_TRUE(served["failing_since"].isNull());
    // Its record of 20 days ago lies outside every count; those of the last hours in all.
    EXPECT_EQ(served["records_7d"], 4);
    EXPECT_EQ(served["cards"], 2);
    // Adds up the daily bars: one record three days ago and three today make 4. The array still
    // has 14 entries, so a day without records is present with a count of zero and is not left
    // out.
    qlonglong charted = 0;
    for (const QJsonValue day : served["records_14d"].toArray()) {
        charted += day.toObject()["records"].toInteger();
    }
    EXPECT_EQ(served["records_14d"].toArray().size(), 14);
    EXPECT_EQ(charted, 4);

    const HttpResponse page = Ask("/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
    EXPECT_EQ(page.Header("Content-Security-Policy"), "default-src 'self'");
    EXPECT_EQ(page.Header("X-Frame-Options"), "DENY");
    const QString html = QString::fromUtf8(page.body);
    const qsizetype failingRow =
        html.indexOf("<tr class=\"reader failing\"><td><a href=\"/reader/10.0.0.6\">");
    ASSERT_GE(failingRow, 0) << html.toStdString();
    EXPECT_LT(failingRow, html.indexOf("10.0.0.5:4370"));
    // One bar for each of 14 days for each of three readers, 42 in all, drawn for days without
    // records and for the reader never visited too.
    EXPECT_EQ(html.count("<rect class=\"bar"), 3 * 14);
    EXPECT_EQ(html.count("<tr class=\"reader failing\""), 1);
    EXPECT_FALSE(html.contains("<script")) << "the readers page runs no script";
}

TEST_P(ConsoleOnEngines, RecordPagesFollowedToTheEndGiveTheSearchOnceInTimeOrder) {
    std::vector<std::pair<QString, QString>> seen;  // rectime, card
    QString next;
    int pages = 0;
    do {
        const HttpResponse response = Ask("/api/records?reader=10.0.0.5&limit=2" +
                                          (next.isEmpty() ? QString() : "&after=" + next));
        ASSERT_EQ(response.status, 200) << response.body.toStdString();
        const QJsonObject page = Json(response).object();
        for (const QJsonValue record : page["records"].toArray()) {
            const QJsonObject object = record.toObject();
            EXPECT_EQ(object["reader"], "10.0.0.5");
            seen.emplace_back(object["rectime"].toString(),
                              QString::number(object["cardno"].toInteger()));
        }
        // A missing or null next becomes an empty string, which ends the loop. The limit of ten
        // pages stops the test from running on for ever should the cursor never come to an end.
        next = page["next"].toString();
        ++pages;
    } while (!next.isEmpty() && pages < 10);
    std::vector<std::pair<QString, QString>> expected;
    for (const auto& record : site_.records_) {
        if (record.reader == "10.0.0.5") {
            expected.emplace_back(record.rectime, QString::number(record.cardNo));
        }
    }
    // Times are text of the form yyyy-MM-dd HH:mm:ss, whose alphabetical order is the order of
    // time. Card numbers were turned into text as well and are compared as numbers, since as text
    // 999 would come after 1001.
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first
                                  : a.second.toLongLong() < b.second.toLongLong();
    });
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(pages, 3);
}

TEST_P(ConsoleOnEngines, SearchesNarrowByCardModeAndDates) {
    const QString threeDaysAgo = site_.now_.addDays(-3).date().toString("yyyy-MM-dd");
    const QString yesterday = site_.now_.addDays(-1).date().toString("yyyy-MM-dd");
    // The counts follow from the six records of the site. Card 1001 was read 20 days, two hours
    // and one hour ago, which makes 3. A date in "to" takes in its whole day: the record at noon
    // three days ago counts in "to" that day, together with the one of 20 days ago, which makes 2.
    const struct {
        QString query;
        int records;
    } cases[] = {
        {"card=1001", 3},
        {"card=1001&reader=10.0.0.6", 0},
        {"mode=2", 2},
        {"reader=10.0.0.6", 1},
        {"from=" + threeDaysAgo + "&to=" + yesterday, 2},
        {"to=" + threeDaysAgo, 2},
        {"reader=10.0.0.9", 0},
    };
    for (const auto& search : cases) {
        const HttpResponse response = Ask("/api/records?" + search.query);
        ASSERT_EQ(response.status, 200) << search.query.toStdString();
        const QJsonObject page = Json(response).object();
        EXPECT_EQ(page["records"].toArray().size(), search.records) << search.query.toStdString();
        EXPECT_EQ(page["matching_bounded"], search.records) << search.query.toStdString();
        EXPECT_EQ(page["matching_more_than_bound"], false) << search.query.toStdString();
        // A page of one record counts the rest of the search, wherever it begins.
        const QJsonObject first = Json(Ask("/api/records?limit=1&" + search.query)).object();
        EXPECT_EQ(first["matching_bounded"], search.records) << search.query.toStdString();
        // Only a search with more than one record has a second page to ask for. The cursor goes in
        // beside the same search parameters, since the page is asked for with the whole search and
        // not by the cursor alone.
        if (first["next"].isString()) {
            const QJsonObject second =
                Json(Ask("/api/records?limit=1&after=" + first["next"].toString() + "&" +
                         search.query))
                    .object();
            // The count is of the whole search and not of what remains after the cursor: for
            // card=1001 the second page still says 3, not 2.
            EXPECT_EQ(second["matching_bounded"], search.records) << search.query.toStdString();
        }
    }
}

TEST_P(ConsoleOnEngines, TheSearchCountsItsRecordsUpToABound) {
    // 10,000 records of one day and one of the next, of a reader no row lists.
    site_.site_.Execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
        "INSERT INTO records (RECTIME, CARDNO, READER, MODE) "
        "SELECT '2020-01-01 08:00:00', 500000 + i, '10.0.0.8', 1 FROM n");
    // This record brings the reader to 10,001, one more than the bound. Its date, a day after the
    // others, lets a search take in exactly 10,000, exactly 1 or all of them.
    site_.site_.AddRecord({"2020-01-02 08:00:00", 500000, "10.0.0.8", 1});
    // The cases stand on both sides of the bound. With "to" on the first day exactly 10,000 match
    // and nothing is said to be left over; without it 10,001 match, the count stays at 10,000 and
    // the flag is set. The page's sentence also has its own forms for one record and for none.
    const struct {
        QString query;
        int matching;
        bool more;
        const char* shown;
    } cases[] = {
        {"reader=10.0.0.8&to=2020-01-01", 10000, false, "10,000 records match."},
        {"reader=10.0.0.8", 10000, true, "More than 10,000 records match."},
        {"reader=10.0.0.8&from=2020-01-02", 1, false, "1 record matches."},
        {"reader=10.0.0.9", 0, false, "No record matches."},
        {"mode=1&from=2020-01-01&to=2020-01-02", 10000, true, "More than 10,000 records match."},
    };
    for (const auto& search : cases) {
        const QJsonObject page = Json(Ask("/api/records?" + search.query)).object();
        EXPECT_EQ(page["matching_bounded"], search.matching) << search.query.toStdString();
        EXPECT_EQ(page["matching_more_than_bound"], search.more) << search.query.toStdString();
        const QString html = QString::fromUtf8(Ask("/records?" + search.query).body);
        EXPECT_TRUE(html.contains(
            QStringLiteral("<p class=\"summary\" id=\"matching\">%1</p>").arg(search.shown)))
            << search.query.toStdString() << "\n"
            << html.toStdString();
    }
}

// A person who asked for a page is answered with one, the records page with the search as it
// was typed; the API and the downloads keep their one line of JSON.
TEST_P(ConsoleOnEngines, ARefusedQueryOfAPageIsAPageThatSaysWhy) {
    // Later and earlier are given to from and to the wrong way round below, which is refused
    // although each date by itself is valid.
    const QString later = site_.now_.date().toString("yyyy-MM-dd");
    const QString earlier = site_.now_.addDays(-3).date().toString("yyyy-MM-dd");
    // Each case names a query, the fields the form must show again and the start of the reason.
    // The third query decodes to a quote, angle brackets and a b tag, which would end the value
    // attribute and open an element if it were written out unescaped. The limit has no field in
    // the list, so that case looks for the empty mode field to see that the form is there.
    const struct {
        QString query;
        QStringList fields;  // as the form shows them
        QString reason;
    } searches[] = {
        {"mode=300&reader=10.0.0.5",
         {"name=\"reader\" type=\"text\" value=\"10.0.0.5\"",
          "name=\"mode\" type=\"number\" value=\"300\""},
         "mode must be a whole number from 0 to 255, not &#39;300&#39;"},
        {"from=" + later + "&to=" + earlier + "&card=1001",
         {"name=\"from\" type=\"date\" value=\"" + later + "\"",
          "name=\"to\" type=\"date\" value=\"" + earlier + "\"",
          "name=\"card\" type=\"number\" value=\"1001\""},
         "from " + later + " is after to " + earlier},
        {"reader=%22%3E%3Cb%3Ex&card=x",
         {"name=\"reader\" type=\"text\" value=\"&quot;&gt;&lt;b&gt;x\"",
          "name=\"card\" type=\"number\" value=\"x\""},
         "card must be a card number, not &#39;x&#39;"},
        {"limit=-5", {"name=\"mode\" type=\"number\" value=\"\""}, "limit must be"},
    };
    for (const auto& search : searches) {
        const HttpResponse response = Ask("/records?" + search.query);
        EXPECT_EQ(response.status, 400) << search.query.toStdString();
        EXPECT_EQ(response.contentType, "text/html; charset=utf-8");
        const QString html = QString::fromUtf8(response.body);
        EXPECT_TRUE(html.contains("<form id=\"search\"")) << html.toStdString();
        for (const QString& field : search.fields) {
            EXPECT_TRUE(html.contains(field)) << field.toStdString() << "\n" << html.toStdString();
        }
        // The reason must follow the lead sentence directly, but it may go on after the text given
        // here; "limit must be" is only its beginning.
        EXPECT_TRUE(
            html.contains("<p class=\"problem\" id=\"refused\">The console cannot run "
                          "this search: " +
                          search.reason))
            << html.toStdString();
        EXPECT_FALSE(html.contains("<b>"));
        EXPECT_FALSE(html.contains("id=\"records\"")) << "no listing of a refused search";

        // The same query put to the API is refused with the same status but in JSON: the path
        // asked for decides the form of the answer, not the kind of mistake.
        const HttpResponse api = Ask("/api/records?" + search.query);
        EXPECT_EQ(api.status, 400);
        EXPECT_EQ(api.contentType, "application/json");
    }
    // These pages have no search form to give back, so the refusal is a plain sentence. A
    // parameter the page does not know, such as x, is refused and not ignored.
    for (const char* target : {"/runs?limit=0", "/?x=1", "/reader/10.0.0.5?x=1", "/live?x=1"}) {
        const HttpResponse response = Ask(target);
        EXPECT_EQ(response.status, 400) << target;
        EXPECT_EQ(response.contentType, "text/html; charset=utf-8") << target;
        EXPECT_TRUE(response.body.contains("<p>The console cannot answer this: ")) << target;
    }
}

// The queries cover dates that do not exist (month 13, 30 February), numbers outside their range
// or not numbers at all, a cursor the console did not make, a range that ends before it begins, a
// parameter given twice and parameters that are unknown. A download such as /records.csv is
// refused in JSON too, not in CSV.
TEST_P(ConsoleOnEngines, MalformedQueriesGetOneLineOfJsonAndStatus400) {
    for (const char* target :
         {"/api/records?from=2026-13-01", "/api/records?to=yesterday", "/api/records?limit=-1",
          "/api/records?limit=0", "/api/records?limit=1001", "/api/records?limit=ten",
          "/api/records?card=x", "/api/records?mode=300", "/api/records?after=garbage",
          "/api/records?from=2026-12-10&to=2026-12-01", "/api/records?reader=a&reader=b",
          "/api/records?sort=cardno", "/records.csv?from=2026-02-30", "/api/events?after=-1",
          "/api/runs?before=last", "/api/readers?x=1"}) {
        const HttpResponse response = Ask(target);
        EXPECT_EQ(response.status, 400) << target;
        EXPECT_EQ(response.contentType, "application/json") << target;
        // One newline in all, and that at the end, means the body is a single line that a script
        // can read or log as it stands.
        EXPECT_EQ(response.body.count('\n'), 1) << target;
        EXPECT_TRUE(response.body.endsWith("\n")) << target;
        EXPECT_FALSE(Json(response).object()["error"].toString().isEmpty()) << target;
    }
}

TEST_P(ConsoleOnEngines, ACardNameFromAnImportIsShownAsText) {
    site_.AddEvents();
    const HttpResponse response = Ask("/reader/10.0.0.5");
    ASSERT_EQ(response.status, 200) << response.body.toStdString();
    const QString html = QString::fromUtf8(response.body);
    EXPECT_TRUE(html.contains("<td>&lt;img src=x onerror=alert(1)&gt;</td>"));
    EXPECT_FALSE(html.contains("<img"));
    // The page of one reader charts 90 days, where the list of readers charts 14. The record of 20
    // days ago, outside the list's charts, lies within this one.
    EXPECT_EQ(html.count("<rect class=\"bar"), 90);
    EXPECT_FALSE(html.contains("<td>could not connect</td>")) << "another reader's visit";
    EXPECT_TRUE(html.contains("<td>2 records</td>"));
    EXPECT_EQ(Ask("/reader/10.0.0.99").status, 404);
    // The address comes from the path, so the page that says there is no such reader has to escape
    // it as well.
    EXPECT_FALSE(QString::fromUtf8(Ask("/reader/%3Cb%3E").body).contains("<b>"));
}

TEST_P(ConsoleOnEngines, AReaderShowsItsEventsNewestFirstAsTheLivePageDoes) {
    site_.AddEvents();
    // Takes the event ids from the table rows in the order they stand on the page. Both pages must
    // write their rows in the same form, with the class and then data-id, or nothing matches and
    // the list comes back empty; the size check below catches that.
    const auto ids = [](const QByteArray& body) {
        std::vector<qlonglong> ids;
        const QRegularExpression row(R"re(<tr class="event \w+" data-id="(\d+)">)re");
        for (const auto& match : row.globalMatch(QString::fromUtf8(body))) {
            ids.push_back(match.captured(1).toLongLong());
        }
        return ids;
    };
    const std::vector<qlonglong> live = ids(Ask("/live").body);
    ASSERT_EQ(live.size(), 3u);
    // Read from the back the ids rise, so from the front they fall.
    EXPECT_TRUE(std::is_sorted(live.rbegin(), live.rend())) << "the live page, newest first";
    EXPECT_EQ(ids(Ask("/reader/10.0.0.5").body), live);
}

TEST_P(ConsoleOnEngines, RunsComeNewestFirstWithTheirReaders) {
    const QJsonObject runs = Json(Ask("/api/runs")).object();
    EXPECT_EQ(runs["history"], true);
    const QJsonArray list = runs["runs"].toArray();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].toObject()["run_id"], 2);
    EXPECT_EQ(list[0].toObject()["status"], 1);
    const QJsonArray visits = list[0].toObject()["visits"].toArray();
    ASSERT_EQ(visits.size(), 2);
    EXPECT_EQ(visits[1].toObject()["reader"], "10.0.0.6:4370");
    EXPECT_EQ(visits[1].toObject()["outcome"], "stopped");
    // With a limit of one the page shows run 2 alone and links to before=2. Following that link
    // shows run 1, so before leaves out the run it names.
    const QString html = QString::fromUtf8(Ask("/runs?limit=1").body);
    EXPECT_TRUE(html.contains("<section class=\"run failed\" id=\"run-2\">"));
    EXPECT_FALSE(html.contains("id=\"run-1\""));
    EXPECT_TRUE(html.contains("href=\"/runs?before=2\""));
    EXPECT_TRUE(QString::fromUtf8(Ask("/runs?before=2").body).contains("id=\"run-1\""));
}

TEST_P(ConsoleOnEngines, TheFeedPageShowsEachDestinationAndHowFarBehindItIs) {
    // Before any destination is entered the API gives an empty list and the page says so in words;
    // neither is an error.
    EXPECT_EQ(Json(Ask("/api/feed")).array().size(), 0);
    EXPECT_TRUE(QString::fromUtf8(Ask("/feed").body).contains("sitefeed has not served this site"));

    // A second connection, opened for writing, plays the part of sitefeed, since the console's own
    // db_ refuses every write. The console then has to see what this one has stored.
    const auto db = site::OpenSite(site::SiteAddress::Parse(site_.site_.DbPath()), site::SitePurpose::Write);
    // On a server, rows count once no older transaction runs anywhere on it, and the tests
    // beside this one have theirs.
    const auto settled = [&] {
        // Asks anew at each call, since the head moves on as older transactions end. It holds once
        // every record of the site counts between the start and the head; until then the lags
        // checked below could come out too small.
        site::FeedSources sources(*db);
        const auto head = sources.Heads()[site::Index(site::FeedKind::Record)];
        return head && sources.Count(site::FeedKind::Record, site::FeedPosition::Start(), *head) ==
                           static_cast<qint64>(site_.records_.size());
    };
    // Waits up to 400 times 25 ms, ten seconds, and goes on as soon as the records count. The
    // assertion after it asks once more, so that a timeout is reported here and not as a wrong lag
    // later.
    for (int tries = 0; tries < 400 && !settled(); ++tries) QThread::msleep(25);
    ASSERT_TRUE(settled());
    site::FeedBook book(*db, QStringLiteral("sitefeed on hq, pid 7, 01"));
    // Destination hr begins at the very start of the records, so it is behind by all six of them.
    site::FeedPositions all;
    all[site::Index(site::FeedKind::Record)] = site::FeedPosition::Start();
    ASSERT_TRUE(book.Add("hr", "webhook", "record", all));
    // Destination journal begins at the present head of the records, so it has nothing to catch up
    // on. Only the position for records is set although the destination also takes runs; the two
    // runs of the site add nothing to its lag.
    site::FeedPositions now;
    now[site::Index(site::FeedKind::Record)] = site::FeedSources(*db).Heads()[site::Index(site::FeedKind::Record)];
    ASSERT_TRUE(book.Add("journal", "file", "record,run", now));
    // Only hr is taken, so only hr gets a served_by, with the name the book was opened under; for
    // journal it stays null.
    ASSERT_TRUE(book.Take("hr", true));
    book.SetState("hr", book.Now() - 90, "https://hr.example/in answers 503 <Busy>: sent again later");
    // Acknowledges hr at the position it already had, so its lag stays at six records, while the
    // one refused item is kept as a dead letter. It also clears the error set just before, which
    // is why last_error is expected to be null.
    book.Acknowledge("hr", 0, all, {}, {}, book.Now() - 90,
                     {{{0, "record:x:1", "{}"}, {400, "no"}}});

    const QJsonArray feed = Json(Ask("/api/feed")).array();
    ASSERT_EQ(feed.size(), 2);
    const QJsonObject hr = feed[0].toObject();
    EXPECT_EQ(hr["destination"], "hr");
    EXPECT_EQ(hr["items"], QJsonArray{"record"});
    EXPECT_EQ(hr["lag_items"], static_cast<qint64>(site_.records_.size()));
    // The times given to the book lie 90 seconds back; 89 leaves room for a second lost in
    // rounding, and there is no upper limit because a slow run only makes the lag longer.
    EXPECT_GE(hr["lag_seconds"].toInteger(), 89);
    EXPECT_EQ(hr["dead_letters"], 1);
    EXPECT_EQ(hr["served_by"], "sitefeed on hq, pid 7, 01");
    EXPECT_TRUE(hr["last_error"].isNull());  // acknowledged since
    const QJsonObject journal = feed[1].toObject();
    EXPECT_EQ(journal["lag_items"], 0);
    EXPECT_EQ(journal["lag_seconds"], 0);
    EXPECT_TRUE(journal["served_by"].isNull());
    EXPECT_EQ(journal["items"], (QJsonArray{"record", "run"}));

    // Sets the error again, since the acknowledgement removed it. The row is marked as failing
    // only while an error stands, and the angle brackets in the message show that it is escaped on
    // the page.
    book.SetState("hr", book.Now() - 90, "https://hr.example/in answers 503 <Busy>");
    const QString html = QString::fromUtf8(Ask("/feed").body);
    EXPECT_TRUE(html.contains("<tr class=\"failing\"><td>hr</td><td>webhook</td><td>record</td>")) << html.toStdString();
    EXPECT_TRUE(html.contains("answers 503 &lt;Busy&gt;"));
    EXPECT_TRUE(html.contains("<td>record, run</td>"));
    EXPECT_TRUE(html.contains("<a href=\"/feed\" aria-current=\"page\">Feed</a>"));
}

// Two runs that never ended, both of this host: one was killed with -9, the other (this test's
// own process) still runs; and one of another host, which cannot be told from here.
TEST_P(ConsoleOnEngines, ARunOfThisHostWhoseProcessIsGoneEndedAbnormally) {
    // Gives the pid and the start mark of a process that has really ended, so the check is made
    // against the system's own processes and not against an invented number.
    const site::testing::KilledProcess killed = site::testing::KillAProcess();
    // Leaves out ended and status, so these runs look as a run does that never wrote its end.
    const QString run =
        "INSERT INTO runs (run_id, program, host, pid, started, readers, "
        "process_start) VALUES (?, 'LogHarvest', ?, ?, ?, 3, ?)";
    // The runs must carry the name the console finds for its own host, otherwise it could not look
    // for their processes.
    const QString host = QSysInfo::machineHostName();
    site_.site_.Execute(run, {3, host, killed.pid, site_.today_, killed.mark});
    // A pid may be given to a new process after the old one ends, so the start mark goes in beside
    // it. Here both are those of the running test, and the run must not be called abnormal.
    site_.site_.Execute(
        run, {4, host, static_cast<qlonglong>(::getpid()), site_.today_, site::ThisProcessMark()});
    // The same dead pid and mark as in run 3, under another host's name. Only the host differs, so
    // the false expected for run 5 shows that a process is looked up only for runs of this host.
    site_.site_.Execute(run, {5, "gate9", killed.pid, site_.today_, killed.mark});

    std::map<int, bool> abnormal;
    for (const QJsonValue& value : Json(Ask("/api/runs")).object()["runs"].toArray()) {
        const QJsonObject object = value.toObject();
        abnormal[object["run_id"].toInt()] = object["ended_abnormally"].toBool();
        if (object["run_id"].toInt() >= 3) {
            // A default QJsonValue is null: even the run known to be gone gets no invented time of
            // ending.
            EXPECT_EQ(object["ended"], QJsonValue());
        }
    }
    EXPECT_EQ(abnormal,
              (std::map<int, bool>{{1, false}, {2, false}, {3, true}, {4, false}, {5, false}}));
    const QString html = QString::fromUtf8(Ask("/runs").body);
    // Cuts out the section of one run: from its id back to the nearest opening tag and on to the
    // first closing tag. This keeps a text found in one run from being credited to another on the
    // same page.
    const auto section = [&html](int id) {
        const qsizetype at = html.indexOf(QStringLiteral("id=\"run-%1\"").arg(id));
        return html.mid(html.lastIndexOf(QLatin1String("<section"), at),
                        html.indexOf(QLatin1String("</section>"), at) -
                            html.lastIndexOf(QLatin1String("<section"), at));
    };
    EXPECT_TRUE(section(3).startsWith("<section class=\"run failed\""));
    EXPECT_TRUE(section(3).contains("ended abnormally: its process is gone"));
    for (const int id : {4, 5}) {
        EXPECT_TRUE(section(id).startsWith("<section class=\"run unended\"")) << id;
        EXPECT_TRUE(section(id).contains("not ended (still running, or killed)")) << id;
    }
}

TEST_P(ConsoleOnEngines, EventsFollowFromAnIdWithTheCardsName) {
    site_.AddEvents();
    const QJsonObject all = Json(Ask("/api/events?after=0")).object();
    const QJsonArray events = all["events"].toArray();
    ASSERT_EQ(events.size(), 3);
    const QJsonObject card = events[1].toObject();
    EXPECT_EQ(card["event"], "card");
    EXPECT_EQ(card["reader"], "10.0.0.5:4370");
    EXPECT_EQ(card["card"], 1002);
    EXPECT_EQ(card["stamp"], "2026-12-16 08:00:05");
    EXPECT_EQ(card["mode"], 3);
    // Stored as 0 in the table and given as a JSON boolean, while the state of the bypass event
    // stays a number.
    EXPECT_EQ(card["offline"], false);
    EXPECT_EQ(card["name"], "Bob");
    EXPECT_EQ(events[2].toObject()["state"], 1);
    EXPECT_EQ(all["last"], events[2].toObject()["id"]);
    // The watch's own line, with the id and the name after its fields.
    const QRegularExpression line(
        R"(^\{"event":"card","reader":"10\.0\.0\.5:4370","received":"2026-12-16T08:00:05\+01:00","port":1,"card":1002,"stamp":"2026-12-16 08:00:05","mode":3,"offline":false,"id":\d+,"name":"Bob","watch_host":"watch-a","watch_pid":4242\}$)");
    const QByteArray body = Ask("/api/events?after=0").body;
    // Cuts the card's object out of the raw body, since parsing it would lose the order of the
    // fields, which the pattern also checks. Ending at the first closing brace works because the
    // object holds no other object.
    const qsizetype start = body.indexOf("{\"event\":\"card\"");
    EXPECT_TRUE(line.match(QString::fromUtf8(body.mid(start, body.indexOf('}', start) - start + 1)))
                    .hasMatch())
        << body.toStdString();

    // Asked from the last id there is nothing new, and last stays where it is, so a follower can
    // ask again with the same value.
    const qlonglong last = all["last"].toInteger();
    const QJsonObject none = Json(Ask(QStringLiteral("/api/events?after=%1").arg(last))).object();
    EXPECT_TRUE(none["events"].toArray().isEmpty());
    EXPECT_EQ(none["last"], last);
    // Asked beyond the last event (a table emptied since), the answer says where to go on from.
    EXPECT_EQ(Json(Ask(QStringLiteral("/api/events?after=%1").arg(last + 1000))).object()["last"],
              last);
    // Without after, a limit counts from the newest end: one event means the bypass, the last
    // stored, and not the first.
    const QJsonObject latest = Json(Ask("/api/events?limit=1")).object();
    EXPECT_EQ(latest["events"].toArray()[0].toObject()["event"], "bypass");
}

TEST_P(ConsoleOnEngines, MetricsPassPromtoolAndTellEachReader) {
    site_.AddEvents();
    const HttpResponse response = Ask("/metrics");
    ASSERT_EQ(response.status, 200);
    const QString text = QString::fromUtf8(response.body);
    EXPECT_TRUE(
        text.contains("siteconsole_reader_last_visit_served{reader=\"10.0.0.6:4370\"} 0\n"));
    EXPECT_TRUE(
        text.contains("siteconsole_reader_last_visit_served{reader=\"10.0.0.5:4370\"} 1\n"));
    // Three records lie within 24 hours of noon: one two hours old and two an hour old. The one of
    // three days ago is left out.
    EXPECT_TRUE(text.contains("siteconsole_reader_records_24h{reader=\"10.0.0.5:4370\"} 3\n"));
    // There is a stored connected event for this reader, but no watch holds it now, so the metric
    // stays 0. The event alone does not prove that the link is still up.
    EXPECT_TRUE(text.contains("siteconsole_reader_watch_connected{reader=\"10.0.0.5:4370\"} 0\n"));
    // The stored time has no zone and is read as local time, which is how the metric's seconds
    // have to be worked out as well. The events carry their own offset and are read as ISO dates
    // below.
    const qint64 served =
        QDateTime::fromString(site_.today_, "yyyy-MM-dd HH:mm:ss").toSecsSinceEpoch();
    EXPECT_TRUE(text.contains(
        QStringLiteral(
            "siteconsole_reader_last_success_timestamp_seconds{reader=\"10.0.0.5:4370\"} %1\n")
            .arg(served)));
    EXPECT_TRUE(
        text.contains(QStringLiteral("siteconsole_newest_event_timestamp_seconds %1\n")
                          .arg(QDateTime::fromString("2026-12-16T08:00:06+01:00", Qt::ISODate)
                                   .toSecsSinceEpoch())));
    // Has the real promtool judge the format, so the program must be on the path: where it is
    // missing the test fails and is not skipped.
    QProcess promtool;
    promtool.start("promtool", {"check", "metrics"});
    ASSERT_TRUE(promtool.waitForStarted(10000));
    promtool.write(response.body);
    // Closing the input tells promtool that the metrics are complete. Without it the program would
    // go on reading and the wait below would run into its 30 seconds.
    promtool.closeWriteChannel();
    ASSERT_TRUE(promtool.waitForFinished(30000));
    EXPECT_EQ(promtool.exitCode(), 0) << promtool.readAllStandardError().toStdString()
                                      << promtool.readAllStandardOutput().toStdString();
}

// A watch holds all three readers: its last link event of each tells the watch column, the API
// and the metrics whether the link is up, lost, or connects to a reader that answers nothing.
TEST_P(ConsoleOnEngines, TheWatchColumnTellsAReaderThatAnswersNothingFromOneUpOrLost) {
    // Has to come first: it gives an SQLite site the events table the inserts below need, and it
    // stores the connected event of 10.0.0.5.
    site_.AddEvents();
    const std::unique_ptr<site::SiteEngine> engine =
        GetParam() == SiteEngine::SQLite ? site::MakeSqliteEngine() : site::MakePostgresEngine();
    for (const QString& sql : engine->ClaimTablesSql()) site_.site_.Execute(sql);
    const QString event =
        "INSERT INTO events (RECEIVED, READER, EVENT, REASON) VALUES (?, ?, ?, ?)";
    site_.site_.Execute(
        event, {"2026-12-16T08:01:00+01:00", "10.0.0.6:4370", "lost", "connection refused"});
    site_.site_.Execute(
        event, {"2026-12-16T08:02:00+01:00", "10.0.0.7:4370", "connected", "watch started"});
    site_.site_.Execute(event, {"2026-12-16T08:02:40+01:00", "10.0.0.7:4370", "lost",
                                "the reader answers nothing: heartbeat unanswered for 20 s"});
    // The claims name a reader as address, space and port, where the events use a colon, so the
    // console has to bring the two forms together. The far expiry keeps the claims valid for the
    // length of the test.
    for (const char* reader : {"10.0.0.5 4370", "10.0.0.6 4370", "10.0.0.7 4370"}) {
        site_.site_.Execute(
            "INSERT INTO reader_watch (reader, watcher, state, expires) VALUES "
            "(?, 'readerwatch on h, pid 1', 'watching', 1e12)",
            {reader});
    }

    QHash<QString, QString> states;
    for (const QJsonValue reader : Json(Ask("/api/readers")).array()) {
        states[reader["reader"].toString()] = reader["watch"]["state"].toString();
    }
    EXPECT_EQ(states, (QHash<QString, QString>{{"10.0.0.5:4370", "connected"},
                                               {"10.0.0.6:4370", "lost"},
                                               {"10.0.0.7:4370", "not_answering"}}));
    const QString html = QString::fromUtf8(Ask("/").body);
    // Since means the time of the link event, 08:00:00. The card and bypass events that follow at
    // 08:00:05 and 08:00:06 say nothing about the link and do not move it.
    EXPECT_TRUE(html.contains("<td class=\"watch\">connected since 2026-12-16 08:00:00</td>"));
    EXPECT_TRUE(html.contains("<td class=\"watch\">lost since 2026-12-16 08:01:00</td>"));
    // A reader that does not answer is worded differently but has the same row class as a lost
    // one.
    EXPECT_TRUE(html.contains(
        "<tr class=\"reader lost\"><td><a href=\"/reader/10.0.0.7\">10.0.0.7:4370</a></td><td "
        "class=\"watch\">not answering since 2026-12-16 08:02:40</td>"))
        << html.toStdString();
    const QString metrics = QString::fromUtf8(Ask("/metrics").body);
    for (const auto& [reader, connected, notAnswering] :
         {std::tuple{"10.0.0.5:4370", 1, 0}, {"10.0.0.6:4370", 0, 0}, {"10.0.0.7:4370", 0, 1}}) {
        EXPECT_TRUE(metrics.contains(
            QStringLiteral("siteconsole_reader_watch_connected{reader=\"%1\"} %2\n")
                .arg(reader)
                .arg(connected)))
            << reader;
        EXPECT_TRUE(metrics.contains(
            QStringLiteral("siteconsole_reader_watch_not_answering{reader=\"%1\"} %2\n")
                .arg(reader)
                .arg(notAnswering)))
            << reader;
    }
}

// The refusal comes from the database connection itself and not from the console's pages, so it
// holds for any statement the console might send. The count read back through the fixture shows
// that nothing was deleted.
TEST_P(ConsoleOnEngines, TheConnectionRefusesEveryWrite) {
    EXPECT_THROW(db_->Execute("DELETE FROM records"), site::DatabaseError);
    EXPECT_THROW(db_->Execute("INSERT INTO access (ipaddr, CARDNO, NAME) VALUES ('x', 1, 'y')"),
                 site::DatabaseError);
    EXPECT_EQ(site_.site_.Records().size(), site_.records_.size());
}

INSTANTIATE_TEST_SUITE_P(Engines, ConsoleOnEngines, ::testing::ValuesIn(site::testing::kEngines),
                         site::testing::EngineParamName());

// The server ends the console's session (a restart, an administrator): the request that meets
// it fails with 503 and one line, the next one is answered on a new connection.
TEST(ConsoleOnServer, ASessionTheServerEndedIsOpenedAgain) {
    const ConsoleSite site(SiteEngine::PostgreSQL);
    // The view is given a function that opens the site and not an open database, which is what
    // allows it to connect again after a session is lost.
    SiteView view([&site] { return site.OpenReadOnly(); });
    std::FILE* log = std::tmpfile();
    Console console(view, "site", {}, log);
    // Makes sure a session is open and in use before it is ended below.
    ASSERT_EQ(console.Handle(Get("/api/readers"), site.now_).status, 200);
    // Ends every other session on this test's database, the console's among them, and spares the
    // one that runs the statement.
    site.site_.Execute(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
        "current_database() AND pid <> pg_backend_pid()");
    EXPECT_EQ(console.Handle(Get("/api/readers"), site.now_).status, 503);
    const HttpResponse again = console.Handle(Get("/api/readers"), site.now_);
    EXPECT_EQ(again.status, 200) << again.body.toStdString();
    EXPECT_EQ(Json(again).array().size(), 3);
    // The console wrote to this stream, so it has to be moved back to the start before it can be
    // read. The second fgets must find nothing: three requests, one of them failed, leave a single
    // line.
    std::rewind(log);
    char line[512] = {};
    EXPECT_TRUE(std::fgets(line, sizeof line, log) != nullptr);
    EXPECT_TRUE(QByteArray(line).startsWith("siteconsole: site database site: ")) << line;
    EXPECT_EQ(std::fgets(line, sizeof line, log), nullptr) << "one line, not " << line;
    std::fclose(log);
}

// Built without history, the site has no runs, visits or events tables, nor has a feed ever been
// set up. Every page must take a missing table as nothing to show and still answer 200.
TEST(ConsoleOlderSite, EveryPageAnswersAndTheRunsSayThereIsNoHistoryYet) {
    const ConsoleSite site(SiteEngine::SQLite, false);
    const auto db = site.OpenReadOnly();
    SiteView view(*db);
    Console console(view, "logs.mdb", {});
    for (const char* target :
         {"/", "/reader/10.0.0.5", "/records", "/runs", "/live", "/feed", "/api/readers",
          "/api/records", "/api/runs", "/api/events", "/api/feed", "/records.csv", "/metrics"}) {
        EXPECT_EQ(console.Handle(Get(target), site.now_).status, 200) << target;
    }
    const QJsonObject runs = Json(console.Handle(Get("/api/runs"), site.now_)).object();
    EXPECT_EQ(runs["history"], false);
    EXPECT_TRUE(runs["message"].toString().startsWith("no run history yet"));
    EXPECT_TRUE(console.Handle(Get("/runs"), site.now_).body.contains("No run history yet"));
    const QJsonArray readers = Json(console.Handle(Get("/api/readers"), site.now_)).array();
    ASSERT_EQ(readers.size(), 3);
    EXPECT_TRUE(readers[0].toObject()["outcome"].isNull());
    EXPECT_EQ(readers[0].toObject()["reader"], "10.0.0.5:4370");
    // The metric is left out altogether. A 0 would say that the last visit failed, where there has
    // been none.
    EXPECT_FALSE(console.Handle(Get("/metrics"), site.now_).body.contains("last_visit_served"));

    // A site that LogHarvest alone uses need not keep cards.
    site.site_.Execute("DROP TABLE access");
    // The same console, with the connection it opened before the table was dropped, has to cope
    // with its absence; only the pages and answers that show cards or count them are asked again.
    for (const char* target : {"/", "/reader/10.0.0.5", "/api/readers", "/metrics"}) {
        const HttpResponse response = console.Handle(Get(target), site.now_);
        EXPECT_EQ(response.status, 200) << target << ": " << response.body.toStdString();
    }
}

// --- who gets in

class ConsoleSignIn : public ::testing::Test {
  protected:
    // The body follows a fixed order: the crypto library is started before a password is hashed,
    // the users file is written before it is loaded, and the log is opened before the console that
    // writes to it. That is why console_ is a pointer made here and not in the initialiser list.
    ConsoleSignIn() : site_(SiteEngine::SQLite), db_(site_.OpenReadOnly()), view_(*db_) {
        EXPECT_TRUE(StartCrypto());
        const QString users = QDir(dir_.path()).filePath("users");
        AddUser(users, "alice", QByteArray("correct horse"));
        log_ = std::tmpfile();
        console_ = std::make_unique<Console>(view_, "logs.mdb", Users::Load(users), log_);
    }
    ~ConsoleSignIn() override { std::fclose(log_); }

    // Moves the time the console is told by laterMs, so a test can pass the end of a session or of
    // the brake's window without waiting for it.
    HttpResponse Ask(HttpRequest request, qint64 laterMs = 0) {
        return console_->Handle(request, site_.now_.addMSecs(laterMs));
    }
    // Sends the login form as a browser would. The password is percent-encoded because it holds a
    // space; the name goes in as it is, so a test that needs special characters in it has to
    // encode them first. With secure set the request counts as one that came over TLS.
    HttpResponse Login(const QByteArray& name, const QByteArray& password, qint64 laterMs = 0,
                       bool secure = false) {
        HttpRequest request = Get("/login");
        request.method = "POST";
        request.secure = secure;
        request.body = "name=" + name + "&password=" + QUrl::toPercentEncoding(password);
        return Ask(request, laterMs);
    }
    // Reads the whole log from its start, so each call gives every line so far and not just the
    // new ones. Reading on to the end of the file leaves the stream where the console's next line
    // belongs.
    QStringList LogLines() const {
        std::fflush(log_);
        std::rewind(log_);
        QStringList lines;
        char line[512];
        while (std::fgets(line, sizeof line, log_)) lines << QString::fromUtf8(line).trimmed();
        return lines;
    }
    static HttpRequest WithBasic(HttpRequest request, const QByteArray& pair) {
        request.headers.append({"Authorization", "Basic " + pair.toBase64()});
        return request;
    }
    // Keeps only name=value, the part before the first semicolon, as a browser sends back no
    // attributes. The text given must therefore contain a semicolon, which is why the forged
    // cookie below ends in one.
    static HttpRequest WithCookie(HttpRequest request, const QByteArray& setCookie) {
        request.headers.append({"Cookie", setCookie.left(setCookie.indexOf(';'))});
        return request;
    }

    QTemporaryDir dir_;
    ConsoleSite site_;
    std::unique_ptr<site::SiteDatabase> db_;
    SiteView view_;
    std::FILE* log_ = nullptr;
    std::unique_ptr<Console> console_;
};

// A page sends the browser on to the login form, while the API, the metrics and the downloads
// answer 401 with a Basic challenge that a script can act on. The login page and its stylesheet
// must be open to all, or nobody could sign in. Coming without credentials is no failed login, so
// the log stays empty.
TEST_F(ConsoleSignIn, NobodySignedInGetsTheLoginPageOr401) {
    const HttpResponse page = Ask(Get("/"));
    EXPECT_EQ(page.status, 303);
    EXPECT_EQ(page.Header("Location"), "/login");
    for (const char* target : {"/api/readers", "/api/records", "/metrics", "/records.csv"}) {
        const HttpResponse api = Ask(Get(target));
        EXPECT_EQ(api.status, 401) << target;
        EXPECT_TRUE(api.Header("WWW-Authenticate").startsWith("Basic ")) << target;
    }
    EXPECT_EQ(Ask(Get("/login")).status, 200);
    EXPECT_EQ(Ask(Get("/assets/console.css")).status, 200);
    EXPECT_FALSE(console_->MayFollowLive(Get("/live/socket"), site_.now_));
    EXPECT_TRUE(LogLines().isEmpty());
}

TEST_F(ConsoleSignIn, BasicCredentialsOpenTheApiAndWrongOnesAreTold) {
    EXPECT_EQ(Ask(WithBasic(Get("/api/readers"), "alice:correct horse")).status, 200);
    EXPECT_EQ(Ask(WithBasic(Get("/metrics"), "alice:correct horse")).status, 200);
    EXPECT_EQ(Ask(WithBasic(Get("/api/readers"), "alice:wrong")).status, 401);
    // The name holds a line break, which the log shows as a question mark. Written out as it is,
    // it would let one attempt look like two lines.
    EXPECT_EQ(Ask(WithBasic(Get("/api/readers"), "mallory\nx:correct horse")).status, 401);
    EXPECT_EQ(LogLines(),
              QStringList({"siteconsole: failed login of 'alice' from 127.0.0.1: wrong name or "
                           "password",
                           "siteconsole: failed login of 'mallory?x' from 127.0.0.1: wrong name "
                           "or password"}));
    EXPECT_TRUE(
        console_->MayFollowLive(WithBasic(Get("/live/socket"), "alice:correct horse"), site_.now_));
}

// Follows one session from a wrong password through login, pages and live socket to logout, then a
// second one to its end by age. The cookie is marked Secure only when the login itself came over a
// secure connection, since a browser would not send it back over plain HTTP.
TEST_F(ConsoleSignIn, ASignedInBrowserHoldsAStrictHttpOnlyCookieUntilItSignsOut) {
    const HttpResponse wrong = Login("alice", "nope");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_TRUE(wrong.Header("Set-Cookie").isEmpty());

    const HttpResponse login = Login("alice", "correct horse");
    EXPECT_EQ(login.status, 303);
    EXPECT_EQ(login.Header("Location"), "/");
    const QByteArray cookie = login.Header("Set-Cookie");
    EXPECT_TRUE(cookie.startsWith("console_session="));
    EXPECT_TRUE(cookie.contains("; HttpOnly"));
    EXPECT_TRUE(cookie.contains("; SameSite=Strict"));
    EXPECT_FALSE(cookie.contains("Secure"));
    EXPECT_TRUE(Login("alice", "correct horse", 0, true).Header("Set-Cookie").contains("; Secure"));

    EXPECT_EQ(Ask(WithCookie(Get("/"), cookie)).status, 200);
    EXPECT_TRUE(Ask(WithCookie(Get("/"), cookie)).body.contains("<span>alice</span>"));
    EXPECT_TRUE(console_->MayFollowLive(WithCookie(Get("/live/socket"), cookie), site_.now_));
    // A valid cookie is not enough for the socket: an Origin that differs from the Host is refused
    // with 403. The request before it has no Origin at all and is let in. Without a session the
    // answer is 401, and on any path other than the socket's it is 404.
    HttpRequest foreign = WithCookie(Get("/live/socket"), cookie);
    foreign.headers.append({QByteArray("Origin"), QByteArray("http://elsewhere.example")});
    EXPECT_FALSE(console_->MayFollowLive(foreign, site_.now_));
    EXPECT_EQ(console_->RefuseUpgrade(foreign, site_.now_).status, 403);
    EXPECT_EQ(console_->RefuseUpgrade(Get("/live/socket"), site_.now_).status, 401);
    EXPECT_EQ(console_->RefuseUpgrade(WithCookie(Get("/api/events"), cookie), site_.now_).status,
              404);
    EXPECT_EQ(Ask(WithCookie(Get("/"), "console_session=forged;")).status, 303);
    HttpRequest ipv6 = WithCookie(Get("/live/socket"), cookie);
    ipv6.headers = {{"Host", "[::1]:8080"},
                    {"Origin", "http://[::1]:8080"},
                    {"Cookie", cookie.left(cookie.indexOf(';'))}};
    EXPECT_TRUE(console_->MayFollowLive(ipv6, site_.now_));

    HttpRequest logout = WithCookie(Get("/logout"), cookie);
    logout.method = "POST";
    EXPECT_EQ(Ask(logout).status, 303);
    // The old cookie is sent again after the logout and is turned away, so the session is ended in
    // the console and not merely forgotten by the browser.
    EXPECT_EQ(Ask(WithCookie(Get("/"), cookie)).status, 303);
    // A session ends by itself after its lifetime.
    const QByteArray again = Login("alice", "correct horse").Header("Set-Cookie");
    // One second past the lifetime, converted to milliseconds because Ask takes its delay in them.
    EXPECT_EQ(Ask(WithCookie(Get("/"), again), (Sessions::kLifetimeSeconds + 1) * 1000).status,
              303);
}

// The failures all happen at the same moment, and the tries after them come one and two seconds
// later, well inside the window. The unchecked tries do not lengthen the brake: the last login,
// one second after the window counted from the failures, is let in.
TEST_F(ConsoleSignIn, FailedLoginsAreBrakedPerAddressAndEachIsTold) {
    for (int i = 0; i < LoginThrottle::kFailuresAllowed; ++i) {
        EXPECT_EQ(Login("alice", "guess").status, 401);
    }
    // The right password too is not even checked now, nor are Basic credentials.
    const HttpResponse braked = Login("alice", "correct horse", 1000);
    // The password was right, so 429 and not 303 shows that the brake is asked before the password
    // is. Retry-After tells the client when to come back.
    EXPECT_EQ(braked.status, 429);
    EXPECT_FALSE(braked.Header("Retry-After").isEmpty());
    EXPECT_EQ(Ask(WithBasic(Get("/api/readers"), "alice:correct horse"), 2000).status, 429);
    // The same user from another address gets in, so the brake is kept by address and a stranger's
    // guesses do not lock alice out elsewhere. The plus sign in the body is how a form writes a
    // space.
    HttpRequest other = Get("/login");
    other.remote = QHostAddress("10.1.1.1");
    other.method = "POST";
    other.body = "name=alice&password=correct+horse";
    EXPECT_EQ(Ask(other, 2000).status, 303) << "another address is not braked";

    const QStringList lines = LogLines();
    // One line for each wrong guess and one each for the two braked tries, by form and by Basic
    // credentials. The login from the other address succeeded and adds none.
    EXPECT_EQ(lines.size(), LoginThrottle::kFailuresAllowed + 2);
    EXPECT_EQ(lines.last(),
              "siteconsole: failed login of 'alice' from 127.0.0.1: too many failed logins, not "
              "checked");
    // Once the window has passed, the right password gets in again.
    EXPECT_EQ(Login("alice", "correct horse", LoginThrottle::kWindowMs + 1000).status, 303);
}

// One file is taken through its life: users added, a password and a role changed, its mode
// altered, a line of the older form appended, and at last overwritten with texts that cannot be
// read.
TEST(ConsoleUsers, TheFileKeepsArgon2idHashesAndRolesAndRefusesWhatItCannotRead) {
    ASSERT_TRUE(StartCrypto());
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath("users");
    EXPECT_TRUE(AddUser(path, "alice", QByteArray("one"), Role::Operator).added);
    EXPECT_TRUE(AddUser(path, "bob", QByteArray("two")).added);
    // A new password keeps the role; a role alone keeps the password.
    EXPECT_EQ(AddUser(path, "alice", QByteArray("three")).role, Role::Operator);
    // No password is given, so only the role changes, and added is false because bob is already
    // there. The same call for carol below throws: a user who does not exist yet would have no
    // password to keep.
    const UserAdded promoted = AddUser(path, "bob", std::nullopt, Role::Admin);
    EXPECT_FALSE(promoted.added);
    EXPECT_EQ(promoted.role, Role::Admin);
    EXPECT_THROW(AddUser(path, "carol", std::nullopt, Role::Admin), AccessError);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    // Two users and the empty piece after the last newline: changing alice and bob replaced their
    // lines and added none.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].startsWith("alice:operator:$argon2id$"));
    EXPECT_TRUE(lines[1].startsWith("bob:admin:$argon2id$"));
    EXPECT_FALSE(file.readAll().contains("three"));
    // A file made by AddUser can be read by neither its group nor others.
    EXPECT_EQ(file.permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    file.close();
    // A file a service reads keeps the mode it was given.
    ASSERT_TRUE(
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    // Changing a user writes the file again, and the group's right to read, given just before,
    // must survive that while others still have none.
    EXPECT_FALSE(AddUser(path, "bob", QByteArray("two")).added);
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther),
              QFile::ReadGroup);
    // A user of a file written before roles is a viewer.
    QFile older(path);
    ASSERT_TRUE(older.open(QIODevice::Append));
    // Puts alice's hash behind carol's name with no role between them, the form NAME:HASH. The
    // comment line before it must be skipped on loading and not taken for a broken entry.
    older.write("# kept from an older file\ncarol:" + lines[0].mid(lines[0].indexOf("$argon2id$")) +
                "\n");
    older.close();
    const Users users = Users::Load(path);
    EXPECT_TRUE(users.Verify("alice", "three"));
    // The first password stopped working when the second was set; a user has one hash, not a
    // history of them.
    EXPECT_FALSE(users.Verify("alice", "one"));
    EXPECT_TRUE(users.Verify("bob", "two"));
    EXPECT_TRUE(users.Verify("carol", "three"));  // alice's hash
    EXPECT_EQ(users.RoleOf("alice"), Role::Operator);
    EXPECT_EQ(users.RoleOf("bob"), Role::Admin);
    EXPECT_EQ(users.RoleOf("carol"), Role::Viewer);
    // The colon separates the fields of a line, so a name that holds one could not be read back
    // and is refused before anything is written.
    EXPECT_THROW(AddUser(path, "no:colons", QByteArray("x")), AccessError);

    // Each text is a whole file. A file with no user is an error too, as is a role outside the
    // known ones even with a valid hash behind it. The message names the line at fault and the
    // form expected.
    const struct {
        QByteArray text;
        const char* why;
    } bad[] = {{"", "holds no user"},
               {"alice\n", "line 1 is not NAME:ROLE:HASH"},
               {"alice:plain-password\n", "line 1 is not NAME:ROLE:HASH"},
               {"alice:root:" + lines[0].mid(lines[0].indexOf("$argon2id$")) + "\n",
                "line 1 is not NAME:ROLE:HASH"}};
    // Overwrites the same file for each case, so nothing of the earlier contents helps it to load.
    // A load that succeeds reaches ADD_FAILURE, and any exception other than AccessError fails the
    // test as well.
    for (const auto& [text, why] : bad) {
        QFile broken(path);
        ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
        broken.write(text);
        broken.close();
        try {
            Users::Load(path);
            ADD_FAILURE() << "loaded " << text.toStdString();
        } catch (const AccessError& error) {
            EXPECT_TRUE(QString::fromUtf8(error.what()).startsWith(why)) << error.what();
        }
    }
    EXPECT_THROW(Users::Load(QDir(dir.path()).filePath("missing")), AccessError);
}

}  // namespace
}  // namespace siteconsole
