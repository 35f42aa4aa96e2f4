#pragma once

// The site the console's tests in this process ask: three readers, records over the last days,
// cards, two runs and a few events, on either engine; and requests made as values.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonDocument>
#include <memory>
#include <vector>

#include "site/sitedatabase.h"
#include "site/siteengine.h"
#include "site/testing/site_fixture.h"
#include "siteconsole/httpmessage.h"
#include "siteconsole/siteview.h"

namespace siteconsole::testing {

using site::testing::SiteEngine;
using site::testing::SiteFixture;

inline QString At(const QDateTime& time) {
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
            "STATE, REASON, WATCH_HOST, WATCH_PID) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "'watch-a', "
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
    // The site as the console opens it with --allow-changes, with the audit trail that needs
    // (a server's site has it already).
    std::unique_ptr<site::SiteDatabase> OpenForChanges() const {
        if (site_.Engine() == SiteEngine::SQLite) {
            site_.Execute(site::MakeSqliteEngine()->CreateTableSql(site::kAuditTable));
        }
        return site::OpenSite(site::SiteAddress::Parse(site_.DbPath()), site::SitePurpose::Write);
    }

    SiteFixture site_;
    QDateTime now_;
    std::vector<site::testing::RecordRow> records_;
    QString yesterday_;
    QString today_;
};

inline HttpRequest Get(const QString& target) {
    HttpRequest request;
    const qsizetype question = target.indexOf(QLatin1Char('?'));
    request.path = target.left(question);
    if (question >= 0) request.query = QUrlQuery(target.mid(question + 1));
    request.remote = QHostAddress(QHostAddress::LocalHost);
    request.headers.append({QByteArray("Host"), QByteArray("127.0.0.1:8080")});
    return request;
}

inline QJsonDocument Json(const HttpResponse& response) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(response.body, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << response.body.toStdString();
    return document;
}

}  // namespace siteconsole::testing
