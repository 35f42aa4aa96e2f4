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
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>

#include "site/feedbook.h"
#include "site/feedsources.h"
#include "site/siteaddress.h"
#include "site/sitedatabase.h"
#include "site/siteengine.h"
#include "site/testing/site_fixture.h"
#include "siteconsole/access.h"
#include "siteconsole/console.h"
#include "siteconsole/siteview.h"

namespace siteconsole {
namespace {

using site::testing::SiteEngine;
using site::testing::SiteFixture;

QString At(const QDateTime& time) {
    return SiteTime(time);
}

// Three readers: 10.0.0.5 served well, 10.0.0.6 failing since the last run, 10.0.0.7 never
// visited; records over the last days, cards, two runs (the last one failed) and a few
// stored events.
class ConsoleSite {
  public:
    explicit ConsoleSite(SiteEngine engine, bool withHistory = true)
        // Noon, so that the last hours' records fall on the same day at any hour of the run.
        : site_({}, engine), now_(QDate::currentDate(), QTime(12, 0)) {
        site_.CreateDatabase();
        for (const char* host : {"10.0.0.5", "10.0.0.6", "10.0.0.7"}) {
            site_.AddReader({host, "4370"});
        }
        site_.AddAccess("10.0.0.5", 1001, "<img src=x onerror=alert(1)>");
        site_.AddAccess("10.0.0.5", 1002, "Bob");
        site_.AddAccess("10.0.0.6", 2001, "Carla");
        records_ = {
            {At(now_.addDays(-20)), 1001, "10.0.0.5", 1},  // before the charts' days
            {At(now_.addDays(-3)), 1002, "10.0.0.5", 2},
            {At(now_.addDays(-2)), 2001, "10.0.0.6", 1},
            {At(now_.addSecs(-7200)), 1001, "10.0.0.5", 1},
            {At(now_.addSecs(-3600)), 1002, "10.0.0.5", 2},
            {At(now_.addSecs(-3600)), 1001, "10.0.0.5", 1},
        };
        for (const auto& record : records_) site_.AddRecord(record);
        if (!withHistory) return;
        if (engine == SiteEngine::SQLite) site_.AddHistoryTables();
        yesterday_ = At(now_.addDays(-1));
        today_ = At(now_.addSecs(-600));
        site_.Execute(
            "INSERT INTO runs (run_id, program, host, pid, started, ended, status, readers, "
            "done, stopped, skipped) VALUES (1, 'LogHarvest', 'hq', 100, ?, ?, 0, 3, 3, 0, 0), "
            "(2, 'LogHarvest', 'hq', 200, ?, ?, 1, 3, 2, 1, 0)",
            {yesterday_, yesterday_, today_, today_});
        const QString visit =
            "INSERT INTO reader_visits (run_id, ipaddr, ipport, started, ended, outcome, "
            "message, stored) VALUES (?, ?, '4370', ?, ?, ?, ?, ?)";
        site_.Execute(visit, {1, "10.0.0.5", yesterday_, yesterday_, "done", "3 records", 3});
        site_.Execute(visit, {1, "10.0.0.6", yesterday_, yesterday_, "done", "1 record", 1});
        site_.Execute(visit, {2, "10.0.0.5", today_, today_, "done", "2 records", 2});
        site_.Execute(visit,
                      {2, "10.0.0.6", today_, today_, "stopped", "could not connect", QVariant()});
    }

    void AddEvents() const {
        // A site file is given the table by the watch's first --store.
        if (site_.Engine() == SiteEngine::SQLite) {
            site_.Execute(site::MakeSqliteEngine()->CreateTableSql(site::kEventsTable));
        }
        const QString event =
            "INSERT INTO events (RECEIVED, READER, EVENT, PORT, CARDNO, STAMP, MODE, OFFLINE, "
            "STATE, REASON, WATCH_HOST, WATCH_PID) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'watch-a', "
            "4242)";
        site_.Execute(event, {"2026-12-16T08:00:00+01:00",
                              "10.0.0.5:4370",
                              "connected",
                              {},
                              {},
                              {},
                              {},
                              {},
                              {},
                              "first connect"});
        site_.Execute(event, {"2026-12-16T08:00:05+01:00",
                              "10.0.0.5:4370",
                              "card",
                              1,
                              1002,
                              "2026-12-16 08:00:05",
                              3,
                              0,
                              {},
                              {}});
        site_.Execute(
            event,
            {"2026-12-16T08:00:06+01:00", "10.0.0.5:4370", "bypass", 0, {}, {}, {}, {}, 1, {}});
    }

    std::unique_ptr<site::SiteDatabase> OpenReadOnly() const {
        return site::OpenSite(site::SiteAddress::Parse(site_.DbPath()),
                              site::SitePurpose::ReadOnly);
    }

    SiteFixture site_;
    QDateTime now_;
    std::vector<site::testing::RecordRow> records_;
    QString yesterday_;
    QString today_;
};

HttpRequest Get(const QString& target) {
    HttpRequest request;
    const qsizetype question = target.indexOf(QLatin1Char('?'));
    request.path = target.left(question);
    if (question >= 0) request.query = QUrlQuery(target.mid(question + 1));
    request.remote = QHostAddress(QHostAddress::LocalHost);
    request.headers.append({QByteArray("Host"), QByteArray("127.0.0.1:8080")});
    return request;
}

QJsonDocument Json(const HttpResponse& response) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(response.body, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << response.body.toStdString();
    return document;
}

class ConsoleOnEngines : public ::testing::TestWithParam<SiteEngine> {
  protected:
    ConsoleOnEngines()
        : site_(GetParam()),
          db_(site_.OpenReadOnly()),
          view_(*db_),
          console_(view_, "logs.mdb", {}) {}

    HttpResponse Ask(const QString& target) { return console_.Handle(Get(target), site_.now_); }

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
    EXPECT_EQ(failing["failing_since"], site_.today_);
    EXPECT_EQ(failing["last_served"], site_.yesterday_);
    EXPECT_EQ(failing["records_7d"], 1);
    EXPECT_EQ(failing["cards"], 1);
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
        next = page["next"].toString();
        ++pages;
    } while (!next.isEmpty() && pages < 10);
    std::vector<std::pair<QString, QString>> expected;
    for (const auto& record : site_.records_) {
        if (record.reader == "10.0.0.5") {
            expected.emplace_back(record.rectime, QString::number(record.cardNo));
        }
    }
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
        EXPECT_EQ(Json(response).object()["records"].toArray().size(), search.records)
            << search.query.toStdString();
    }
}

TEST_P(ConsoleOnEngines, MalformedQueriesGetOneLineOfJsonAndStatus400) {
    for (const char* target :
         {"/api/records?from=2026-13-01", "/api/records?to=yesterday", "/api/records?limit=-1",
          "/api/records?limit=0", "/api/records?limit=1001", "/api/records?limit=ten",
          "/api/records?card=x", "/api/records?mode=300", "/api/records?after=garbage",
          "/api/records?from=2026-12-10&to=2026-12-01", "/api/records?reader=a&reader=b",
          "/api/records?sort=cardno", "/records?limit=-5", "/records.csv?from=2026-02-30",
          "/api/events?after=-1", "/api/runs?before=last", "/runs?limit=0", "/api/readers?x=1"}) {
        const HttpResponse response = Ask(target);
        EXPECT_EQ(response.status, 400) << target;
        EXPECT_EQ(response.contentType, "application/json") << target;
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
    EXPECT_EQ(html.count("<rect class=\"bar"), 90);
    EXPECT_FALSE(html.contains("<td>could not connect</td>")) << "another reader's visit";
    EXPECT_TRUE(html.contains("<td>2 records</td>"));
    EXPECT_EQ(Ask("/reader/10.0.0.99").status, 404);
    EXPECT_FALSE(QString::fromUtf8(Ask("/reader/%3Cb%3E").body).contains("<b>"));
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
    const QString html = QString::fromUtf8(Ask("/runs?limit=1").body);
    EXPECT_TRUE(html.contains("<section class=\"run failed\" id=\"run-2\">"));
    EXPECT_FALSE(html.contains("id=\"run-1\""));
    EXPECT_TRUE(html.contains("href=\"/runs?before=2\""));
    EXPECT_TRUE(QString::fromUtf8(Ask("/runs?before=2").body).contains("id=\"run-1\""));
}

TEST_P(ConsoleOnEngines, TheFeedPageShowsEachDestinationAndHowFarBehindItIs) {
    EXPECT_EQ(Json(Ask("/api/feed")).array().size(), 0);
    EXPECT_TRUE(QString::fromUtf8(Ask("/feed").body).contains("sitefeed has not served this site"));

    const auto db = site::OpenSite(site::SiteAddress::Parse(site_.site_.DbPath()), site::SitePurpose::Write);
    // On a server, rows count once no older transaction runs anywhere on it, and the tests
    // beside this one have theirs.
    const auto settled = [&] {
        site::FeedSources sources(*db);
        const auto head = sources.Heads()[site::Index(site::FeedKind::Record)];
        return head && sources.Count(site::FeedKind::Record, site::FeedPosition::Start(), *head) ==
                           static_cast<qint64>(site_.records_.size());
    };
    for (int tries = 0; tries < 400 && !settled(); ++tries) QThread::msleep(25);
    ASSERT_TRUE(settled());
    site::FeedBook book(*db, QStringLiteral("sitefeed on hq, pid 7, 01"));
    site::FeedPositions all;
    all[site::Index(site::FeedKind::Record)] = site::FeedPosition::Start();
    ASSERT_TRUE(book.Add("hr", "webhook", "record", all));
    site::FeedPositions now;
    now[site::Index(site::FeedKind::Record)] = site::FeedSources(*db).Heads()[site::Index(site::FeedKind::Record)];
    ASSERT_TRUE(book.Add("journal", "file", "record,run", now));
    ASSERT_TRUE(book.Take("hr", true));
    book.SetState("hr", book.Now() - 90, "https://hr.example/in answers 503 <Busy>: sent again later");
    book.Acknowledge("hr", 0, all, {}, {}, book.Now() - 90,
                     {{{0, "record:x:1", "{}"}, {400, "no"}}});

    const QJsonArray feed = Json(Ask("/api/feed")).array();
    ASSERT_EQ(feed.size(), 2);
    const QJsonObject hr = feed[0].toObject();
    EXPECT_EQ(hr["destination"], "hr");
    EXPECT_EQ(hr["items"], QJsonArray{"record"});
    EXPECT_EQ(hr["lag_items"], static_cast<qint64>(site_.records_.size()));
    EXPECT_GE(hr["lag_seconds"].toInteger(), 89);
    EXPECT_EQ(hr["dead_letters"], 1);
    EXPECT_EQ(hr["served_by"], "sitefeed on hq, pid 7, 01");
    EXPECT_TRUE(hr["last_error"].isNull());  // acknowledged since
    const QJsonObject journal = feed[1].toObject();
    EXPECT_EQ(journal["lag_items"], 0);
    EXPECT_EQ(journal["lag_seconds"], 0);
    EXPECT_TRUE(journal["served_by"].isNull());
    EXPECT_EQ(journal["items"], (QJsonArray{"record", "run"}));

    book.SetState("hr", book.Now() - 90, "https://hr.example/in answers 503 <Busy>");
    const QString html = QString::fromUtf8(Ask("/feed").body);
    EXPECT_TRUE(html.contains("<tr class=\"failing\"><td>hr</td><td>webhook</td><td>record</td>")) << html.toStdString();
    EXPECT_TRUE(html.contains("answers 503 &lt;Busy&gt;"));
    EXPECT_TRUE(html.contains("<td>record, run</td>"));
    EXPECT_TRUE(html.contains("<a href=\"/feed\" aria-current=\"page\">Feed</a>"));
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
    EXPECT_EQ(card["offline"], false);
    EXPECT_EQ(card["name"], "Bob");
    EXPECT_EQ(events[2].toObject()["state"], 1);
    EXPECT_EQ(all["last"], events[2].toObject()["id"]);
    // The watch's own line, with the id and the name after its fields.
    const QRegularExpression line(
        R"(^\{"event":"card","reader":"10\.0\.0\.5:4370","received":"2026-12-16T08:00:05\+01:00","port":1,"card":1002,"stamp":"2026-12-16 08:00:05","mode":3,"offline":false,"id":\d+,"name":"Bob","watch_host":"watch-a","watch_pid":4242\}$)");
    const QByteArray body = Ask("/api/events?after=0").body;
    const qsizetype start = body.indexOf("{\"event\":\"card\"");
    EXPECT_TRUE(line.match(QString::fromUtf8(body.mid(start, body.indexOf('}', start) - start + 1)))
                    .hasMatch())
        << body.toStdString();

    const qlonglong last = all["last"].toInteger();
    const QJsonObject none = Json(Ask(QStringLiteral("/api/events?after=%1").arg(last))).object();
    EXPECT_TRUE(none["events"].toArray().isEmpty());
    EXPECT_EQ(none["last"], last);
    // Asked beyond the last event (a table emptied since), the answer says where to go on from.
    EXPECT_EQ(Json(Ask(QStringLiteral("/api/events?after=%1").arg(last + 1000))).object()["last"],
              last);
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
    EXPECT_TRUE(text.contains("siteconsole_reader_records_24h{reader=\"10.0.0.5:4370\"} 3\n"));
    EXPECT_TRUE(text.contains("siteconsole_reader_watch_connected{reader=\"10.0.0.5:4370\"} 0\n"));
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
    QProcess promtool;
    promtool.start("promtool", {"check", "metrics"});
    ASSERT_TRUE(promtool.waitForStarted(10000));
    promtool.write(response.body);
    promtool.closeWriteChannel();
    ASSERT_TRUE(promtool.waitForFinished(30000));
    EXPECT_EQ(promtool.exitCode(), 0) << promtool.readAllStandardError().toStdString()
                                      << promtool.readAllStandardOutput().toStdString();
}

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
    SiteView view([&site] { return site.OpenReadOnly(); });
    std::FILE* log = std::tmpfile();
    Console console(view, "site", {}, log);
    ASSERT_EQ(console.Handle(Get("/api/readers"), site.now_).status, 200);
    site.site_.Execute(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
        "current_database() AND pid <> pg_backend_pid()");
    EXPECT_EQ(console.Handle(Get("/api/readers"), site.now_).status, 503);
    const HttpResponse again = console.Handle(Get("/api/readers"), site.now_);
    EXPECT_EQ(again.status, 200) << again.body.toStdString();
    EXPECT_EQ(Json(again).array().size(), 3);
    std::rewind(log);
    char line[512] = {};
    EXPECT_TRUE(std::fgets(line, sizeof line, log) != nullptr);
    EXPECT_TRUE(QByteArray(line).startsWith("siteconsole: site database site: ")) << line;
    EXPECT_EQ(std::fgets(line, sizeof line, log), nullptr) << "one line, not " << line;
    std::fclose(log);
}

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
    EXPECT_FALSE(console.Handle(Get("/metrics"), site.now_).body.contains("last_visit_served"));

    // A site that LogHarvest alone uses need not keep cards.
    site.site_.Execute("DROP TABLE access");
    for (const char* target : {"/", "/reader/10.0.0.5", "/api/readers", "/metrics"}) {
        const HttpResponse response = console.Handle(Get(target), site.now_);
        EXPECT_EQ(response.status, 200) << target << ": " << response.body.toStdString();
    }
}

// --- who gets in

class ConsoleSignIn : public ::testing::Test {
  protected:
    ConsoleSignIn() : site_(SiteEngine::SQLite), db_(site_.OpenReadOnly()), view_(*db_) {
        EXPECT_TRUE(StartCrypto());
        const QString users = QDir(dir_.path()).filePath("users");
        AddUser(users, "alice", "correct horse");
        log_ = std::tmpfile();
        console_ = std::make_unique<Console>(view_, "logs.mdb", Users::Load(users), log_);
    }
    ~ConsoleSignIn() override { std::fclose(log_); }

    HttpResponse Ask(HttpRequest request, qint64 laterMs = 0) {
        return console_->Handle(request, site_.now_.addMSecs(laterMs));
    }
    HttpResponse Login(const QByteArray& name, const QByteArray& password, qint64 laterMs = 0,
                       bool secure = false) {
        HttpRequest request = Get("/login");
        request.method = "POST";
        request.secure = secure;
        request.body = "name=" + name + "&password=" + QUrl::toPercentEncoding(password);
        return Ask(request, laterMs);
    }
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
    EXPECT_EQ(Ask(WithBasic(Get("/api/readers"), "mallory\nx:correct horse")).status, 401);
    EXPECT_EQ(LogLines(),
              QStringList({"siteconsole: failed login of 'alice' from 127.0.0.1: wrong name or "
                           "password",
                           "siteconsole: failed login of 'mallory?x' from 127.0.0.1: wrong name "
                           "or password"}));
    EXPECT_TRUE(
        console_->MayFollowLive(WithBasic(Get("/live/socket"), "alice:correct horse"), site_.now_));
}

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
    EXPECT_EQ(Ask(WithCookie(Get("/"), cookie)).status, 303);
    // A session ends by itself after its lifetime.
    const QByteArray again = Login("alice", "correct horse").Header("Set-Cookie");
    EXPECT_EQ(Ask(WithCookie(Get("/"), again), (Sessions::kLifetimeSeconds + 1) * 1000).status,
              303);
}

TEST_F(ConsoleSignIn, FailedLoginsAreBrakedPerAddressAndEachIsTold) {
    for (int i = 0; i < LoginThrottle::kFailuresAllowed; ++i) {
        EXPECT_EQ(Login("alice", "guess").status, 401);
    }
    // The right password too is not even checked now, nor are Basic credentials.
    const HttpResponse braked = Login("alice", "correct horse", 1000);
    EXPECT_EQ(braked.status, 429);
    EXPECT_FALSE(braked.Header("Retry-After").isEmpty());
    EXPECT_EQ(Ask(WithBasic(Get("/api/readers"), "alice:correct horse"), 2000).status, 429);
    HttpRequest other = Get("/login");
    other.remote = QHostAddress("10.1.1.1");
    other.method = "POST";
    other.body = "name=alice&password=correct+horse";
    EXPECT_EQ(Ask(other, 2000).status, 303) << "another address is not braked";

    const QStringList lines = LogLines();
    EXPECT_EQ(lines.size(), LoginThrottle::kFailuresAllowed + 2);
    EXPECT_EQ(lines.last(),
              "siteconsole: failed login of 'alice' from 127.0.0.1: too many failed logins, not "
              "checked");
    // Once the window has passed, the right password gets in again.
    EXPECT_EQ(Login("alice", "correct horse", LoginThrottle::kWindowMs + 1000).status, 303);
}

TEST(ConsoleUsers, TheFileKeepsArgon2idHashesAndRefusesWhatItCannotRead) {
    ASSERT_TRUE(StartCrypto());
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath("users");
    EXPECT_TRUE(AddUser(path, "alice", "one"));
    EXPECT_TRUE(AddUser(path, "bob", "two"));
    EXPECT_FALSE(AddUser(path, "alice", "three"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].startsWith("alice:$argon2id$"));
    EXPECT_TRUE(lines[1].startsWith("bob:$argon2id$"));
    EXPECT_FALSE(file.readAll().contains("three"));
    EXPECT_EQ(file.permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    // A file a service reads keeps the mode it was given.
    ASSERT_TRUE(
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    EXPECT_FALSE(AddUser(path, "bob", "two"));
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther),
              QFile::ReadGroup);
    const Users users = Users::Load(path);
    EXPECT_TRUE(users.Verify("alice", "three"));
    EXPECT_FALSE(users.Verify("alice", "one"));
    EXPECT_FALSE(users.Verify("carol", "two"));
    EXPECT_THROW(AddUser(path, "no:colons", "x"), AccessError);

    const struct {
        QByteArray text;
        const char* why;
    } bad[] = {{"", "holds no user"},
               {"alice\n", "line 1 is not NAME:HASH"},
               {"alice:plain-password\n", "line 1 is not NAME:HASH"}};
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
