#include "site/recordstable.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>

#include "site/sitedatabase.h"
#include "site/testing/read_only_path.h"
#include "site/testing/site_fixture.h"

namespace {

using site::DatabaseError;
using site::RecordsTable;
using site::SiteDatabase;
using site::testing::RecordRow;
using site::testing::SiteEngine;
using site::testing::SiteFixture;
using cardlink::EncodeDateTime;

void Store(RecordsTable& records, cardlink::TDateTime time, std::int32_t card,
           const QString& reader, int mode) {
    records.Insert({{QStringLiteral("RECTIME"), site::RecTimeText(time)},
                    {QStringLiteral("CARDNO"), card},
                    {QStringLiteral("READER"), reader},
                    {QStringLiteral("MODE"), mode}});
}

int IndexCount(const SiteFixture& site) {
    int count = -1;
    const QString name = QStringLiteral("index-count");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(site.DbPath());
        db.open();
        QSqlQuery query(db);
        query.exec(QStringLiteral(
            "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'records'"));
        if (query.next()) count = query.value(0).toInt();
    }
    QSqlDatabase::removeDatabase(name);
    return count;
}

TEST(RecTimeText, LocalTimeWithWholeSeconds) {
    EXPECT_EQ(site::RecTimeText(EncodeDateTime(2024, 2, 29, 23, 59, 58)),
              QStringLiteral("2024-02-29 23:59:58"));
    EXPECT_EQ(site::RecTimeText(EncodeDateTime(2001, 1, 2, 3, 4, 5)),
              QStringLiteral("2001-01-02 03:04:05"));
}

// The records as both engines keep them.
class RecordsOnEngines : public ::testing::TestWithParam<SiteEngine> {
  protected:
    RecordsOnEngines() : site(QString(), GetParam()) {}
    SiteDatabase Open() const { return SiteDatabase(site::SiteAddress::Parse(site.DbPath())); }
    SiteFixture site;
};

INSTANTIATE_TEST_SUITE_P(Engines, RecordsOnEngines, ::testing::ValuesIn(site::testing::kEngines),
                         site::testing::EngineParamName());

TEST_P(RecordsOnEngines, MissingTableRaises) {
    site.Execute(QStringLiteral("CREATE TABLE readers (ipaddr text)"));
    SiteDatabase db = Open();
    EXPECT_THROW(RecordsTable records(db), DatabaseError);
}

TEST(RecordsTable, MakesTheLookupIndexOnceOnly) {
    SiteFixture site;
    site.CreateDatabase();
    {
        SiteDatabase db(site.DbPath());
        RecordsTable records(db);
        EXPECT_TRUE(records.HasLookupIndex());
    }
    EXPECT_EQ(IndexCount(site), 1);

    SiteFixture other;
    other.CreateDatabase();
    other.Execute(QStringLiteral("CREATE INDEX by_time_card ON records (rectime, cardno, mode)"));
    {
        SiteDatabase db(other.DbPath());
        RecordsTable records(db);
    }
    EXPECT_EQ(IndexCount(other), 1);
}

TEST_P(RecordsOnEngines, LocateMatchesTimeAndCardExactly) {
    site.CreateDatabase();
    site.AddRecord({"2024-05-06 07:08:09", 1234, "other-reader", 1});
    SiteDatabase db = Open();
    RecordsTable records(db);
    const auto time = EncodeDateTime(2024, 5, 6, 7, 8, 9);
    EXPECT_TRUE(records.Locate(time, 1234));
    EXPECT_FALSE(records.Locate(time, 1235));
    EXPECT_FALSE(records.Locate(EncodeDateTime(2024, 5, 6, 7, 8, 10), 1234));
    EXPECT_FALSE(records.Locate(EncodeDateTime(2024, 5, 6, 7, 8), 1234));
}

TEST_P(RecordsOnEngines, InsertedRowsAreCommittedAtOnceAndFoundAgain) {
    site.CreateDatabase();
    SiteDatabase db = Open();
    RecordsTable records(db);
    const auto time = EncodeDateTime(2023, 12, 31, 23, 59, 59);
    Store(records, time, 16777215, QStringLiteral("10.0.0.2"), 2);
    EXPECT_TRUE(records.Locate(time, 16777215));
    // Another connection sees the row while this one is still open: it is committed.
    const std::vector<RecordRow> expected{{"2023-12-31 23:59:59", 16777215, "10.0.0.2", 2}};
    EXPECT_EQ(site.Records(), expected);
}

TEST_P(RecordsOnEngines, StoresARecordOnlyOnceWhateverTheOrderOfItsColumns) {
    site.CreateDatabase();
    SiteDatabase db = Open();
    RecordsTable records(db);
    const QString time = site::RecTimeText(EncodeDateTime(2024, 2, 29, 12, 0, 0));
    const auto insert = [&](int card, const char* reader, bool cardFirst) {
        RecordsTable::Fields fields{{QStringLiteral("RECTIME"), time},
                                    {QStringLiteral("READER"), QString::fromLatin1(reader)},
                                    {QStringLiteral("MODE"), 1}};
        fields.insert(cardFirst ? fields.begin() : fields.end(), {QStringLiteral("CARDNO"), card});
        return records.Insert(fields);
    };
    EXPECT_TRUE(insert(7, "first", false));
    EXPECT_FALSE(insert(7, "second", false));
    EXPECT_FALSE(insert(7, "third", true));
    EXPECT_TRUE(insert(8, "fourth", true));
    const std::vector<RecordRow> expected{{"2024-02-29 12:00:00", 7, "first", 1},
                                          {"2024-02-29 12:00:00", 8, "fourth", 1}};
    EXPECT_EQ(site.Records(), expected);
}

TEST_P(RecordsOnEngines, MissingColumnRaisesAndStoresNothing) {
    site.CreateDatabase();
    SiteDatabase db = Open();
    RecordsTable records(db);
    try {
        records.Insert({{QStringLiteral("READER"), QStringLiteral("r")},
                        {QStringLiteral("DOOR"), 1}});
        FAIL() << "a missing column was accepted";
    } catch (const DatabaseError& error) {
        EXPECT_STREQ(error.what(), "Field 'DOOR' not found");
    }
    EXPECT_TRUE(site.Records().empty());
}

TEST_P(RecordsOnEngines, RefusedRowRaisesAndLaterRowsStillGoIn) {
    // A server's tables number their rows, which is how the fixture reads them back in order.
    const QString rowOrder = GetParam() == SiteEngine::PostgreSQL
                                 ? QStringLiteral(", row_order bigint GENERATED ALWAYS AS IDENTITY")
                                 : QString();
    site.Execute(QStringLiteral("CREATE TABLE records (RECTIME TEXT, CARDNO INTEGER CHECK "
                                "(CARDNO > 0), READER TEXT, MODE INTEGER%1)")
                     .arg(rowOrder));
    SiteDatabase db = Open();
    RecordsTable records(db);
    const auto time = EncodeDateTime(2024, 1, 1, 0, 0, 0);
    EXPECT_THROW(Store(records, time, 0, QStringLiteral("r"), 1), DatabaseError);
    Store(records, time, 9, QStringLiteral("r"), 1);
    EXPECT_EQ(site.Records().size(), 1u);
}

TEST(RecordsTable, DatabaseHeldByAnotherWriterRaisesAfterTheBusyWait) {
    SiteFixture site;
    site.CreateDatabase();
    SiteDatabase db(site.DbPath(), 100);
    RecordsTable records(db);

    const QString name = QStringLiteral("holder");
    {
        QSqlDatabase holder = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        holder.setDatabaseName(site.DbPath());
        ASSERT_TRUE(holder.open());
        QSqlQuery hold(holder);
        ASSERT_TRUE(hold.exec(QStringLiteral("BEGIN IMMEDIATE")));
        EXPECT_THROW(Store(records, EncodeDateTime(2024, 1, 1), 1, QStringLiteral("r"), 1),
                     DatabaseError);
        hold.exec(QStringLiteral("ROLLBACK"));
    }
    QSqlDatabase::removeDatabase(name);
    Store(records, EncodeDateTime(2024, 1, 1), 1, QStringLiteral("r"), 1);
    EXPECT_EQ(site.Records().size(), 1u);
}

TEST(RecordsTable, ReadOnlyFileOpensButRefusesRows) {
    SiteFixture site;
    site.CreateDatabase();
    const site::testing::ReadOnlyPath readOnly(site.DbPath());
    if (!readOnly.Made()) GTEST_SKIP() << readOnly.Trouble();
    SiteDatabase db(site.DbPath());
    RecordsTable records(db);
    EXPECT_FALSE(records.HasLookupIndex());
    EXPECT_FALSE(records.Locate(EncodeDateTime(2024, 1, 1), 1));
    EXPECT_THROW(Store(records, EncodeDateTime(2024, 1, 1), 1, QStringLiteral("r"), 1),
                 DatabaseError);
}

TEST(RecordsTable, LookupOnTableWithoutCardColumnRaises) {
    SiteFixture site;
    site.Execute(QStringLiteral("CREATE TABLE records (RECTIME TEXT, READER TEXT, MODE INTEGER)"));
    SiteDatabase db(site.DbPath());
    RecordsTable records(db);
    EXPECT_THROW(records.Locate(EncodeDateTime(2024, 1, 1), 1), DatabaseError);
}

TEST(SiteDatabaseSync, PutsCommittedRowsIntoTheDatabaseFileItself) {
    SiteFixture site;
    site.CreateDatabase();
    SiteDatabase db(site.DbPath());
    RecordsTable records(db);
    for (int card = 1; card <= 20; ++card) {
        Store(records, EncodeDateTime(2024, 3, 1, 8, 0, card), card, QStringLiteral("r"), 1);
    }
    db.SyncToDisk();
    // The main file alone, without its log, must hold every row.
    SiteFixture copy;
    ASSERT_TRUE(QFile::copy(site.DbPath(), copy.DbPath()));
    EXPECT_EQ(copy.Records().size(), 20u);
}

TEST(SiteDatabaseSync, ReaderOfAnOlderStateDoesNotMakeItFail) {
    SiteFixture site;
    site.CreateDatabase();
    site.AddRecord({"2024-01-01 00:00:00", 1, "r", 1});
    SiteDatabase db(site.DbPath(), 100);
    RecordsTable records(db);
    const QString name = QStringLiteral("old-reader");
    {
        QSqlDatabase reader = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        reader.setDatabaseName(site.DbPath());
        ASSERT_TRUE(reader.open());
        QSqlQuery read(reader);
        ASSERT_TRUE(read.exec(QStringLiteral("BEGIN")));
        ASSERT_TRUE(read.exec(QStringLiteral("SELECT count(*) FROM records")));
        ASSERT_TRUE(read.next());
        Store(records, EncodeDateTime(2024, 3, 1), 2, QStringLiteral("r"), 1);
        EXPECT_NO_THROW(db.SyncToDisk());
        read.finish();
        read.exec(QStringLiteral("COMMIT"));
    }
    QSqlDatabase::removeDatabase(name);
    EXPECT_EQ(site.Records().size(), 2u);
}

}  // namespace
