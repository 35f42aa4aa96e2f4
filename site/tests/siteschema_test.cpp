// The site's tables as declared in one place: a new site made from them takes rows through the
// statements built from the same declarations.
#include "site/siteengine.h"
#include "site/siteschema.h"

#include <gtest/gtest.h>

#include "site/sitedatabase.h"
#include "site/testing/qt_printers.h"
#include "site/testing/site_fixture.h"

namespace {

using site::SiteDatabase;
using site::testing::SiteFixture;

TEST(SiteSchema, NewSiteTakesAnInvalidRecordThroughInsertSql) {
    SiteFixture site;
    const auto db = SiteDatabase::CreateFile(site.DbPath());
    for (const QString& statement : db->Engine().NewSiteSql()) db->Execute(statement);

    EXPECT_EQ(db->Columns(QStringLiteral("invalid_records")),
              site::ColumnNames(site::kInvalidRecordsTable));
    EXPECT_EQ(site::InsertSql(site::kInvalidRecordsTable),
              QStringLiteral("INSERT INTO \"invalid_records\" (\"reader\", \"page\", \"slot\", "
                             "\"bytes\", \"cardno\", \"mode\", \"readat\") VALUES (?, ?, ?, ?, ?, "
                             "?, ?)"));
    db->Execute(site::InsertSql(site::kInvalidRecordsTable),
                {QStringLiteral("10.0.0.5"), 3, 17, QStringLiteral("00112233445566ff"), 1234567, 2,
                 QStringLiteral("2024-05-01 02:03:04")});
    site::RowSet rows = db->SelectAll(QStringLiteral("invalid_records"));
    ASSERT_EQ(rows.Count(), 1);
    EXPECT_EQ(rows.Text(QStringLiteral("BYTES")), QStringLiteral("00112233445566ff"));
    EXPECT_EQ(rows.Int32(QStringLiteral("SLOT")), 17);
    EXPECT_EQ(rows.Field(QStringLiteral("CARDNO")).toLongLong(), 1234567);

    // The other tables have the columns the programs read, with "offset" quoted as it must be.
    EXPECT_EQ(
        db->Columns(QStringLiteral("readers")),
        QStringList({"ipaddr", "ipport", "setclk", "download", "clrafter", "ahead", "offset"}));
    db->Execute(site::InsertSql(site::kReadersTable),
                {QStringLiteral("10.0.0.5"), QStringLiteral("4370"), 0, 1, 0, 0, 0.5});
    EXPECT_EQ(db->SelectAll(QStringLiteral("readers")).Double(QStringLiteral("offset")), 0.5);
}

}  // namespace
