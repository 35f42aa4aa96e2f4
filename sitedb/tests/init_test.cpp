// sitedb init: a new site database with the programs' tables and the records index, never over
// an existing file.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "batch/testing/qt_printers.h"
#include "sitedb_run.h"

namespace {

using sitedb::testing::QueryRows;
using sitedb::testing::RunSitedb;
using sitedb::testing::ToolRun;

QStringList Column(const QList<QStringList>& rows, int index) {
    QStringList values;
    for (const QStringList& row : rows) values << row.value(index);
    return values;
}

TEST(SitedbInit, CreatesTheThreeTablesAndTheRecordsIndex) {
    QTemporaryDir dir;
    const ToolRun run = RunSitedb({"init"}, dir.path());
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.OutLines(),
              QStringList{"created logs.mdb with the tables readers, records and access"});
    const QString db = QDir(dir.path()).filePath("logs.mdb");

    EXPECT_EQ(QueryRows(db, "SELECT type, name, tbl_name FROM sqlite_master ORDER BY name"),
              (QList<QStringList>{{"table", "access", "access"},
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

}  // namespace
