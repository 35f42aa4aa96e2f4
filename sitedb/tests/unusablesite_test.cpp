// Files that are no usable site database, met by every command that opens one: status 1 and a
// message that says what is wrong, with nothing written.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "batch/testing/qt_printers.h"
#include "batch/testing/site_fixture.h"
#include "sitedb_run.h"

namespace {

using batch::testing::SiteFixture;
using sitedb::testing::RunSitedb;
using sitedb::testing::ToolRun;

// Every command that reads or writes an existing site database, with arguments that would
// succeed on a good one.
const QList<QStringList> kSiteCommands = {
    {"readers"},
    {"add-reader", "10.0.0.5", "4370"},
    {"set-reader", "10.0.0.5", "4370", "--clear"},
    {"remove-reader", "10.0.0.5"},
    {"cards"},
    {"import-cards", "cards.csv"},
    {"sync-cards", "cards.csv"},
    {"remove-card", "10.0.0.5", "1"},
    {"records"},
    {"stats"},
    {"check"},
    {"upgrade"},
};

void WriteFile(const QString& path, const QByteArray& contents) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(contents);
}

struct UnusableFile {
    const char* name;
    std::function<void(const SiteFixture&)> make;
    QString message;  // %1: the database path as given
};

void PrintTo(const UnusableFile& c, std::ostream* out) {
    *out << c.name;
}

const UnusableFile kUnusableFiles[] = {
    {"Missing", [](const SiteFixture&) {},
     "%1 does not exist (sitedb init makes a new site database)"},
    {"Directory", [](const SiteFixture& site) { ASSERT_TRUE(QDir(site.Dir()).mkdir("logs.mdb")); },
     "%1 is a directory, not a site database"},
    {"Empty", [](const SiteFixture& site) { WriteFile(site.DbPath(), {}); },
     "%1 is empty, not a site database"},
    {"AccessFile",
     [](const SiteFixture& site) {
         WriteFile(site.DbPath(),
                   QByteArray("\x00\x01\x00\x00Standard Jet DB\x00", 20) + QByteArray(4096, 'x'));
     },
     "%1 is not a site database: it is not an SQLite 3 file"},
    {"SqliteWithoutSiteTables",
     [](const SiteFixture& site) { site.Execute("CREATE TABLE people (name TEXT)"); },
     "%1 is not a site database: it has none of the tables readers, records and access"},
};

class SitedbUnusableFile : public ::testing::TestWithParam<UnusableFile> {};

TEST_P(SitedbUnusableFile, EveryCommandFailsWithStatusOneAndSaysWhy) {
    SiteFixture site;
    GetParam().make(site);
    WriteFile(QDir(site.Dir()).filePath("cards.csv"), "10.0.0.5,1,Anna\n");
    const QStringList before = QDir(site.Dir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (const QStringList& command : kSiteCommands) {
        const ToolRun run = RunSitedb(command, site.Dir());
        EXPECT_EQ(run.exitCode, 1) << command.join(' ').toStdString();
        EXPECT_TRUE(run.out.isEmpty());
        EXPECT_EQ(run.ErrLines(), QStringList{"sitedb: " + GetParam().message.arg("logs.mdb")});
    }
    EXPECT_EQ(QDir(site.Dir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
}

INSTANTIATE_TEST_SUITE_P(Site, SitedbUnusableFile, ::testing::ValuesIn(kUnusableFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SitedbUnusableFile, DbOptionNamesTheFileInTheMessage) {
    SiteFixture site;
    const QString path = QDir(site.Dir()).filePath("elsewhere/site.db");
    const ToolRun run = RunSitedb({"readers", "--db", path}, site.Dir());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.ErrLines(), QStringList{"sitedb: " + path +
                                          " does not exist (sitedb init makes a new site "
                                          "database)"});
}

// A table or a column that a command needs is missing: the message names it.
struct IncompleteSite {
    const char* name;
    QString alter;
    QStringList command;
    QString message;
};

void PrintTo(const IncompleteSite& c, std::ostream* out) {
    *out << c.name;
}

const IncompleteSite kIncompleteSites[] = {
    {"ReadersWithoutTable", "DROP TABLE readers", {"readers"}, "logs.mdb has no table readers"},
    {"ReadersWithoutSetclk",
     "ALTER TABLE readers DROP COLUMN setclk",
     {"readers"},
     "table readers in logs.mdb has no column setclk"},
    {"AddReaderWithoutClrafter",
     "ALTER TABLE readers DROP COLUMN clrafter",
     {"add-reader", "10.0.0.5", "4370"},
     "table readers in logs.mdb has no column clrafter"},
    {"RemoveReaderWithoutTable",
     "DROP TABLE readers",
     {"remove-reader", "10.0.0.5"},
     "logs.mdb has no table readers"},
    {"CardsWithoutName",
     "ALTER TABLE access DROP COLUMN NAME",
     {"cards"},
     "table access in logs.mdb has no column NAME"},
    {"ImportWithoutAccess",
     "DROP TABLE access",
     {"import-cards", "cards.csv"},
     "logs.mdb has no table access"},
    {"ImportWithoutReaders",
     "DROP TABLE readers",
     {"import-cards", "cards.csv"},
     "logs.mdb has no table readers"},
    {"RecordsWithoutMode",
     "ALTER TABLE records DROP COLUMN MODE",
     {"records"},
     "table records in logs.mdb has no column MODE"},
    {"StatsWithoutRecords", "DROP TABLE records", {"stats"}, "logs.mdb has no table records"},
    {"SetReaderWithoutTheFlagsColumn",
     "ALTER TABLE readers DROP COLUMN setclk",
     {"set-reader", "10.0.0.5", "4370", "--no-setclk"},
     "table readers in logs.mdb has no column setclk"},
    {"RemoveReaderWithCardsWithoutAccess",
     "DROP TABLE access",
     {"remove-reader", "10.0.0.5", "--with-cards"},
     "logs.mdb has no table access"},
    {"SyncWithoutAccess",
     "DROP TABLE access",
     {"sync-cards", "cards.csv"},
     "logs.mdb has no table access"},
    {"RemoveCardWithoutAccess",
     "DROP TABLE access",
     {"remove-card", "10.0.0.5", "1"},
     "logs.mdb has no table access"},
};

class SitedbIncompleteSite : public ::testing::TestWithParam<IncompleteSite> {};

TEST_P(SitedbIncompleteSite, FailsWithStatusOneNamingWhatIsMissing) {
    SiteFixture site;
    site.CreateDatabase();
    site.Execute(GetParam().alter);
    WriteFile(QDir(site.Dir()).filePath("cards.csv"), "10.0.0.5,1,Anna\n");
    const ToolRun run = RunSitedb(GetParam().command, site.Dir());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_EQ(run.ErrLines(), QStringList{"sitedb: " + GetParam().message});
}

INSTANTIATE_TEST_SUITE_P(Site, SitedbIncompleteSite, ::testing::ValuesIn(kIncompleteSites),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
