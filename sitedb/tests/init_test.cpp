// sitedb init: a new site database with the programs' tables and the records index, never over
// an existing file.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "batch/testing/qt_printers.h"
#include "batch/testing/site_fixture.h"
#include "sitedb_run.h"

namespace {

using batch::testing::SiteFixture;
using sitedb::testing::QueryRows;
using sitedb::testing::RunSitedb;
using sitedb::testing::ToolRun;

QStringList Column(const QList<QStringList>& rows, int index) {
    QStringList values;
    for (const QStringList& row : rows) values << row.value(index);
    return values;
}

TEST(SitedbInit, CreatesTheFiveTablesAndTheRecordsIndex) {
    QTemporaryDir dir;
    const ToolRun run = RunSitedb({"init"}, dir.path());
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.OutLines(),
              QStringList{"created logs.mdb with the tables readers, records, access, "
                          "invalid_records and events"});
    const QString db = QDir(dir.path()).filePath("logs.mdb");

    EXPECT_EQ(QueryRows(db, "SELECT type, name, tbl_name FROM sqlite_master ORDER BY name"),
              (QList<QStringList>{{"table", "access", "access"},
                                  {"table", "events", "events"},
                                  {"table", "invalid_records", "invalid_records"},
                                  {"table", "readers", "readers"},
                                  {"table", "records", "records"},
                                  {"index", "records_rectime_cardno", "records"}}));
    EXPECT_EQ(
        Column(QueryRows(db, "PRAGMA table_info(readers)"), 1),
        QStringList({"ipaddr", "ipport", "setclk", "download", "clrafter", "ahead", "offset"}));
    EXPECT_EQ(Column(QueryRows(db, "PRAGMA table_info(records)"), 1),
              QStringList({"RECTIME", "CARDNO", "READER", "MODE"}));
    EXPECT_EQ(Column(QueryRows(db, "PRAGMA table_info(access)"), 1),
              QStringList({"ipaddr", "CARDNO", "NAME"}));
    EXPECT_EQ(Column(QueryRows(db, "PRAGMA index_info(records_rectime_cardno)"), 2),
              QStringList({"RECTIME", "CARDNO"}));
    const QList<QStringList> invalid = QueryRows(db, "PRAGMA table_info(invalid_records)");
    EXPECT_EQ(Column(invalid, 1),
              QStringList({"READER", "PAGE", "SLOT", "BYTES", "CARDNO", "MODE", "READAT"}));
    EXPECT_EQ(Column(invalid, 2),
              QStringList({"TEXT", "INTEGER", "INTEGER", "TEXT", "INTEGER", "INTEGER", "TEXT"}));

    EXPECT_EQ(Column(QueryRows(db, "PRAGMA table_info(events)"), 1),
              QStringList({"RECEIVED", "READER", "EVENT", "PORT", "CARDNO", "STAMP", "MODE",
                           "OFFLINE", "STATE", "REASON"}));

    // The new site is usable by every other command.
    EXPECT_EQ(RunSitedb({"readers"}, dir.path()).exitCode, 0);
    EXPECT_EQ(RunSitedb({"stats"}, dir.path()).exitCode, 0);
}

TEST(SitedbInit, NeverOverwritesAFile) {
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath("site.db");
    for (const QByteArray& contents : {QByteArray("not a database"), QByteArray()}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(contents);
        file.close();
        const ToolRun run = RunSitedb({"init", "--db", path}, dir.path());
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.ErrLines(),
                  QStringList{"sitedb: " + path + " already exists; init never overwrites a file"});
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), contents);
    }
}

TEST(SitedbInit, RefusesAnExistingSiteDatabase) {
    QTemporaryDir dir;
    ASSERT_EQ(RunSitedb({"init"}, dir.path()).exitCode, 0);
    ASSERT_EQ(RunSitedb({"add-reader", "10.0.0.5", "4370"}, dir.path()).exitCode, 0);
    EXPECT_EQ(RunSitedb({"init"}, dir.path()).exitCode, 1);
    EXPECT_EQ(QueryRows(QDir(dir.path()).filePath("logs.mdb"), "SELECT ipaddr FROM readers"),
              QList<QStringList>{{"10.0.0.5"}});
}

TEST(SitedbInit, MissingDirectoryFailsWithoutAFile) {
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath("no/such/dir/logs.mdb");
    const ToolRun run = RunSitedb({"init", "--db", path}, dir.path());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.ErrLines(),
              QStringList{"sitedb: Cannot create " + path + ": No such file or directory"});
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
}

TEST(SitedbUpgrade, OldSiteGainsInvalidRecordsAndEventsAndKeepsEverythingElse) {
    SiteFixture site;
    site.CreateDatabase();  // the three tables of a site made before invalid_records
    site.AddReader({"10.0.0.5", "4370"});
    site.AddAccess("10.0.0.5", 1001, "Anna");
    const QString before = "SELECT name, sql FROM sqlite_master ORDER BY name";
    const QList<QStringList> tablesBefore = QueryRows(site.DbPath(), before);

    ToolRun run = RunSitedb({"upgrade"}, site.Dir());
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.OutLines(), QStringList({"added the table invalid_records to logs.mdb",
                                           "added the table events to logs.mdb"}));
    EXPECT_EQ(Column(QueryRows(site.DbPath(), "PRAGMA table_info(invalid_records)"), 1),
              QStringList({"READER", "PAGE", "SLOT", "BYTES", "CARDNO", "MODE", "READAT"}));
    QList<QStringList> tablesAfter = QueryRows(site.DbPath(), before);
    EXPECT_EQ(Column(QueryRows(site.DbPath(), "PRAGMA table_info(events)"), 1),
              QStringList({"RECEIVED", "READER", "EVENT", "PORT", "CARDNO", "STAMP", "MODE",
                           "OFFLINE", "STATE", "REASON"}));
    tablesAfter.removeIf([](const QStringList& row) {
        return row[0] == "invalid_records" || row[0] == "events";
    });
    EXPECT_EQ(tablesAfter, tablesBefore);
    EXPECT_EQ(QueryRows(site.DbPath(), "SELECT ipaddr, CARDNO, NAME FROM access"),
              (QList<QStringList>{{"10.0.0.5", "1001", "Anna"}}));

    // A second upgrade, and one of a new site, find nothing to do.
    run = RunSitedb({"upgrade"}, site.Dir());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.OutLines(), QStringList{"logs.mdb is up to date"});
    QTemporaryDir fresh;
    ASSERT_EQ(RunSitedb({"init"}, fresh.path()).exitCode, 0);
    EXPECT_EQ(RunSitedb({"upgrade"}, fresh.path()).OutLines(),
              QStringList{"logs.mdb is up to date"});
}

TEST(SitedbUpgrade, InvalidRecordsOfAnotherShapeFails) {
    SiteFixture site;
    site.CreateDatabase();
    site.Execute("CREATE TABLE invalid_records (READER TEXT, BYTES TEXT)");
    const ToolRun run = RunSitedb({"upgrade"}, site.Dir());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.ErrLines(),
              QStringList{"sitedb: table invalid_records in logs.mdb has no column PAGE"});
}

// A site that has one of the two tables gains the other; one whose events table is of another
// shape gains nothing.
TEST(SitedbUpgrade, EventsOfAnotherShapeFailsBeforeAnythingIsAdded) {
    SiteFixture site;
    site.CreateDatabase();
    site.Execute("CREATE TABLE events (RECEIVED TEXT, READER TEXT)");
    const ToolRun run = RunSitedb({"upgrade"}, site.Dir());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.ErrLines(), QStringList{"sitedb: table events in logs.mdb has no column EVENT"});
    EXPECT_TRUE(QueryRows(site.DbPath(),
                          "SELECT name FROM sqlite_master WHERE name = 'invalid_records'")
                    .isEmpty());
}

}  // namespace
