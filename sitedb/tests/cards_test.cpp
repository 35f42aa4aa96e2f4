// sitedb cards and import-cards: listings, and a CSV file whose bad lines are refused by line
// number while the good ones land.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "batch/testing/qt_printers.h"
#include "batch/testing/site_fixture.h"
#include "sitedb_run.h"

namespace {

using batch::testing::SiteFixture;
using sitedb::testing::QueryRows;
using sitedb::testing::RunSitedb;
using sitedb::testing::ToolRun;

const char* const kAccessRows = "SELECT ipaddr, CARDNO, NAME FROM access ORDER BY rowid";

class SitedbCards : public ::testing::Test {
  protected:
    void SetUp() override {
        site_.CreateDatabase();
        site_.AddReader({"10.0.0.5", "4370"});
        site_.AddReader({"10.0.0.6", "4370"});
    }

    QString WriteCsv(const QByteArray& contents) const {
        const QString path = QDir(site_.Dir()).filePath("cards.csv");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(contents);
        return path;
    }

    SiteFixture site_;
};

TEST_F(SitedbCards, ListsEachReadersCardsInUploadOrder) {
    site_.AddAccess("10.0.0.6", 77, "Zoe");
    site_.AddAccess("10.0.0.5", 300, "Anna Smith");
    site_.AddAccess("10.0.0.5", 12, QVariant());
    site_.AddAccess("10.0.0.6", 5, "Jo");

    ToolRun run = RunSitedb({"cards"}, site_.Dir());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.OutLines(), QStringList({"ipaddr    CARDNO  NAME", "10.0.0.5     300  Anna Smith",
                                           "10.0.0.5      12  NULL", "10.0.0.6      77  Zoe",
                                           "10.0.0.6       5  Jo"}));
    run = RunSitedb({"cards", "10.0.0.6"}, site_.Dir());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.OutLines(), QStringList({"ipaddr    CARDNO  NAME", "10.0.0.6      77  Zoe",
                                           "10.0.0.6       5  Jo"}));
    // A host is matched as a value, never as SQL.
    run = RunSitedb({"cards", "x' OR '1'='1"}, site_.Dir());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.OutLines(), QStringList{"ipaddr  CARDNO  NAME"});
}

TEST_F(SitedbCards, ImportRefusesBadLinesByNumberAndStoresTheRest) {
    site_.AddAccess("10.0.0.6", 42, "Already here");
    const QString csv = WriteCsv(
        "\xEF\xBB\xBFipaddr,CARDNO,NAME\r\n"         // 1 heading, after a BOM
        "10.0.0.5,1001,Anna\r\n"                     // 2
        "10.0.0.5, 1002 ,\"Smith, \"\"Bo\"\"\"\r\n"  // 3 quoted comma and quotes
        "\r\n"                                       // 4 blank
        "10.0.0.5,1003\n"                            // 5
        "10.0.0.9,1004,Carl\n"                       // 6
        "10.0.0.5,12ab,Dana\n"                       // 7
        "10.0.0.5,16777216,Eve\n"                    // 8
        "10.0.0.5,-1,Finn\n"                         // 9
        "10.0.0.5,1001,Anna again\n"                 // 10
        "10.0.0.6,42,Twice\n"                        // 11
        "10.0.0.6,\"43,Gil\n"                        // 12
        "10.0.0.6,44,H\xE9l\xE8ne\n"                 // 13 Latin-1, not UTF-8
        ",45,Ivy\n"                                  // 14
        "10.0.0.6,16777215,\xC3\x89lise Ren\xC3\xA9"
        "e-Dupont\n"       // 15 the largest card number
        "10.0.0.6,0,\n");  // 16 no name
    const ToolRun run = RunSitedb({"import-cards", csv}, site_.Dir());
    EXPECT_EQ(run.exitCode, 1);
    const QString at = csv + ':';
    EXPECT_EQ(run.ErrLines(),
              QStringList({
                  at + "5: refused: expected 3 fields (ipaddr,CARDNO,NAME), found 2",
                  at + "6: refused: reader 10.0.0.9 is not listed in readers",
                  at + "7: refused: CARDNO '12ab' is not a whole number",
                  at + "8: refused: CARDNO 16777216 is outside 0..16777215 (a reader keeps 24 "
                       "bits of it)",
                  at + "9: refused: CARDNO -1 is outside 0..16777215 (a reader keeps 24 bits of "
                       "it)",
                  at + "10: refused: card 1001 for 10.0.0.5 repeats line 2",
                  at + "11: refused: card 42 is already listed for 10.0.0.6",
                  at + "12: refused: a quoted field is not closed",
                  at + "13: refused: not UTF-8 text",
                  at + "14: refused: ipaddr is empty",
              }));
    EXPECT_EQ(run.OutLines(), QStringList{"imported 4 cards, refused 10 rows"});
    EXPECT_EQ(QueryRows(site_.DbPath(), kAccessRows),
              (QList<QStringList>{{"10.0.0.6", "42", "Already here"},
                                  {"10.0.0.5", "1001", "Anna"},
                                  {"10.0.0.5", "1002", "Smith, \"Bo\""},
                                  {"10.0.0.6", "16777215", "Élise Renée-Dupont"},
                                  {"10.0.0.6", "0", ""}}));
}

TEST_F(SitedbCards, CleanFileImportsEverythingWithStatusZero) {
    const QString csv = WriteCsv(
        "10.0.0.5,1,Anna\n10.0.0.6,1,Anna\n10.0.0.6,2,x'); DROP TABLE "
        "access; --\n");
    const ToolRun run = RunSitedb({"import-cards", csv}, site_.Dir());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.err.isEmpty());
    EXPECT_EQ(run.OutLines(), QStringList{"imported 3 cards, refused 0 rows"});
    EXPECT_EQ(QueryRows(site_.DbPath(), kAccessRows),
              (QList<QStringList>{{"10.0.0.5", "1", "Anna"},
                                  {"10.0.0.6", "1", "Anna"},
                                  {"10.0.0.6", "2", "x'); DROP TABLE access; --"}}));
}

TEST_F(SitedbCards, MissingFileFailsBeforeTheDatabaseIsTouched) {
    const ToolRun run = RunSitedb({"import-cards", "nowhere.csv"}, site_.Dir());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.ErrLines(), QStringList{"sitedb: cannot read nowhere.csv: No such file or "
                                          "directory"});
    EXPECT_EQ(QueryRows(site_.DbPath(), "SELECT count(*) FROM access"), QList<QStringList>{{"0"}});
}

}  // namespace
