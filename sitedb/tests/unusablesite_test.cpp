// Files that are no usable site database, met by every command that opens one: status 1 and a
// message that says what is wrong, with nothing written.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <stdexcept>
#include <tuple>

#include "cardlink/tests/closed_port.h"
#include "site/testing/pg_database.h"
#include "site/testing/qt_printers.h"
#include "site/testing/read_only_path.h"
#include "site/testing/site_fixture.h"
#include "sitedb_run.h"

namespace {

using site::testing::SiteFixture;
using sitedb::testing::Engine;
using sitedb::testing::EngineText;
using sitedb::testing::kEngines;
using sitedb::testing::RunSitedb;
using sitedb::testing::TestSite;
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
     "site database %1: does not exist (sitedb init makes a new site database)"},
    {"Directory", [](const SiteFixture& site) { ASSERT_TRUE(QDir(site.Dir()).mkdir("logs.mdb")); },
     "site database %1: is a directory, not a site database file"},
    {"Empty", [](const SiteFixture& site) { WriteFile(site.DbPath(), {}); },
     "site database %1: empty (0 bytes), not a site database"},
    {"AccessFile",
     [](const SiteFixture& site) {
         WriteFile(site.DbPath(),
                   QByteArray("\x00\x01\x00\x00Standard Jet DB\x00", 20) + QByteArray(4096, 'x'));
     },
     "site database %1: not an SQLite database"},
    {"SqliteWithoutSiteTables",
     [](const SiteFixture& site) { site.Execute("CREATE TABLE people (name TEXT)"); },
     "site database %1: has none of the tables readers, records and access"},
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
    EXPECT_EQ(run.ErrLines(), QStringList{"sitedb: site database " + path +
                                          ": does not exist (sitedb init makes a new site "
                                          "database)"});
}

// A site file this user may read but not write: the commands that only read it work, those
// that would write it are refused before they change anything, as the programs refuse it.
TEST(SitedbReadOnlyFile, CommandsThatWriteAreRefusedAndThoseThatReadWork) {
    SiteFixture site;
    site.CreateDatabase();
    site.Execute("INSERT INTO readers (ipaddr, ipport) VALUES ('10.0.0.5', 4370)");
    WriteFile(QDir(site.Dir()).filePath("cards.csv"), "10.0.0.5,1,Anna\n");
    const site::testing::ReadOnlyPath readOnly(site.DbPath());
    if (!readOnly.Made()) GTEST_SKIP() << readOnly.Trouble();
    const QString listed = RunSitedb({"readers"}, site.Dir()).out;
    for (const QStringList& command : kSiteCommands) {
        SCOPED_TRACE(command.join(' ').toStdString());
        if (command[0] == "check") continue;  // says so among its problems
        const bool writes = !QStringList{"readers", "cards", "records", "stats"}.contains(command[0]);
        const ToolRun run = RunSitedb(command, site.Dir());
        if (!writes) {
            EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
            continue;
        }
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.out.isEmpty());
        ASSERT_EQ(run.ErrLines().size(), 1);
        EXPECT_TRUE(run.ErrLines()[0].startsWith("sitedb: site database logs.mdb: read-only ("))
            << run.err.toStdString();
    }
    EXPECT_EQ(RunSitedb({"readers"}, site.Dir()).out, listed);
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
    {"ReadersWithoutTable", "DROP TABLE readers", {"readers"}, "%1 has no table readers"},
    {"ReadersWithoutSetclk",
     "ALTER TABLE readers DROP COLUMN setclk",
     {"readers"},
     "table readers in %1 has no column setclk"},
    {"AddReaderWithoutClrafter",
     "ALTER TABLE readers DROP COLUMN clrafter",
     {"add-reader", "10.0.0.5", "4370"},
     "table readers in %1 has no column clrafter"},
    {"RemoveReaderWithoutTable",
     "DROP TABLE readers",
     {"remove-reader", "10.0.0.5"},
     "%1 has no table readers"},
    {"CardsWithoutName",
     "ALTER TABLE access DROP COLUMN NAME",
     {"cards"},
     "table access in %1 has no column NAME"},
    {"ImportWithoutAccess",
     "DROP TABLE access",
     {"import-cards", "cards.csv"},
     "%1 has no table access"},
    {"ImportWithoutReaders",
     "DROP TABLE readers",
     {"import-cards", "cards.csv"},
     "%1 has no table readers"},
    {"RecordsWithoutMode",
     "ALTER TABLE records DROP COLUMN MODE",
     {"records"},
     "table records in %1 has no column MODE"},
    {"StatsWithoutRecords", "DROP TABLE records", {"stats"}, "%1 has no table records"},
    {"SetReaderWithoutTheFlagsColumn",
     "ALTER TABLE readers DROP COLUMN setclk",
     {"set-reader", "10.0.0.5", "4370", "--no-setclk"},
     "table readers in %1 has no column setclk"},
    {"RemoveReaderWithCardsWithoutAccess",
     "DROP TABLE access",
     {"remove-reader", "10.0.0.5", "--with-cards"},
     "%1 has no table access"},
    {"SyncWithoutAccess",
     "DROP TABLE access",
     {"sync-cards", "cards.csv"},
     "%1 has no table access"},
    {"RemoveCardWithoutAccess",
     "DROP TABLE access",
     {"remove-card", "10.0.0.5", "1"},
     "%1 has no table access"},
};

class SitedbIncompleteSite : public ::testing::TestWithParam<std::tuple<Engine, IncompleteSite>> {};

TEST_P(SitedbIncompleteSite, FailsWithStatusOneNamingWhatIsMissing) {
    const auto& [engine, incomplete] = GetParam();
    const TestSite site(engine);
    site.CreateDatabase();
    site.Execute(incomplete.alter);
    WriteFile(QDir(site.Dir()).filePath("cards.csv"), "10.0.0.5,1,Anna\n");
    const ToolRun run = site.Run(incomplete.command);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_EQ(run.ErrLines(), QStringList{"sitedb: " + incomplete.message.arg(site.Site())});
}

INSTANTIATE_TEST_SUITE_P(Site, SitedbIncompleteSite,
                         ::testing::Combine(::testing::ValuesIn(kEngines),
                                            ::testing::ValuesIn(kIncompleteSites)),
                         [](const auto& info) {
                             return EngineText(std::get<0>(info.param)) + '_' +
                                    std::get<1>(info.param).name;
                         });

// A port on this machine that nothing listens at, held for as long as the tests run.
int ClosedPort() {
    static const testpeer::ClosedPort port;
    return port.Port();
}

// The server's URL with another database, or another user in front.
QString OtherUrl(const QString& url, const QString& database, const QString& user = {}) {
    QUrl other(url);
    other.setPath(QLatin1Char('/') + database);
    if (!user.isEmpty()) other.setUserName(user);
    return other.toString();
}

// Sites on a server that cannot be used: every command fails at once with status 1 and one
// line saying why, and init and copy too.
struct UnusableServerSite {
    const char* name;
    std::function<QString(const QString& serverUrl)> site;
    QString message;  // how the line goes on after "site database "; %1: the site as given, %2: its port
};

void PrintTo(const UnusableServerSite& c, std::ostream* out) {
    *out << c.name;
}

const UnusableServerSite kUnusableServerSites[] = {
    {"ServerDown",
     [](const QString&) {
         return QStringLiteral("postgresql://127.0.0.1:%1/site").arg(ClosedPort());
     },
     "%1: cannot reach the server: connection to server at \"127.0.0.1\", port %2 failed: "
     "Connection refused Is the server running on that host and accepting TCP/IP connections?"},
    {"NoSuchDatabase", [](const QString& url) { return OtherUrl(url, "no_such_site"); },
     "%1: connection to server at \"127.0.0.1\", port %2 failed: database \"no_such_site\" does "
     "not exist"},
    // Then the server's reason, which depends on what the password file holds.
    {"LoginOfAnUnknownUser",
     [](const QString& url) { return OtherUrl(url, "postgres", "nobody_here"); },
     "%1: the server refused the login: connection to server at \"127.0.0.1\", port %2 failed: "},
};

class SitedbUnusableServer : public ::testing::TestWithParam<UnusableServerSite> {};

TEST_P(SitedbUnusableServer, EveryCommandFailsInOneLine) {
    const site::testing::PostgresDatabase server;
    const QString site = GetParam().site(server.Url());
    const QString message =
        "site database " + GetParam().message.arg(site).arg(QUrl(site).port());
    QTemporaryDir dir;
    WriteFile(QDir(dir.path()).filePath("cards.csv"), "10.0.0.5,1,Anna\n");
    for (const QStringList& command :
         kSiteCommands + QList<QStringList>{{"init"}, {"copy", "--to", "other.mdb"}}) {
        const ToolRun run = RunSitedb(command + QStringList{"--db", site}, dir.path());
        EXPECT_EQ(run.exitCode, 1) << command.join(' ').toStdString();
        EXPECT_TRUE(run.out.isEmpty());
        ASSERT_EQ(run.ErrLines().size(), 1) << run.err.toStdString();
        EXPECT_TRUE(run.err.startsWith("sitedb: " + message)) << run.err.toStdString();
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"cards.csv"});
}

INSTANTIATE_TEST_SUITE_P(Site, SitedbUnusableServer, ::testing::ValuesIn(kUnusableServerSites),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SitedbUnusableServer, DatabaseWithoutTheSiteTablesPointsToInit) {
    const site::testing::PostgresDatabase server;
    server.Execute("CREATE TABLE people (name text)");
    QTemporaryDir dir;
    const ToolRun run = RunSitedb({"readers", "--db", server.Url()}, dir.path());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.ErrLines(),
              QStringList{"sitedb: site database " + server.Url() +
                          ": has none of the tables readers, records and access (sitedb init "
                          "makes them)"});
}

// A password on the command line would show in the process list and the shell's history: it
// is refused, and never repeated.
TEST(SitedbUnusableServer, UrlWithAPasswordIsRefusedWithoutShowingIt) {
    QTemporaryDir dir;
    for (const QString& site :
         {QStringLiteral("postgresql://site:Secret-42@127.0.0.1/site"),
          QStringLiteral("postgresql://site@127.0.0.1/site?password=Secret-42"),
          QStringLiteral("postgres://site:Secret-42@db.example/site")}) {
        for (const QStringList& command :
             {QStringList{"readers"}, QStringList{"init"}, QStringList{"copy", "--to", "x.mdb"},
              QStringList{"copy", "--from", site, "--db", "x.mdb"}}) {
            const QStringList arguments =
                command.contains("--db") ? command : command + QStringList{"--db", site};
            const ToolRun run = RunSitedb(arguments, dir.path());
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_TRUE(run.out.isEmpty());
            EXPECT_FALSE(run.err.contains("Secret-42")) << run.err.toStdString();
            EXPECT_EQ(run.ErrLines(),
                      QStringList{"sitedb: a site URL must not hold a password: put it in "
                                  "~/.pgpass (or the file PGPASSFILE names), in PGPASSWORD, or "
                                  "in a service of PGSERVICE"});
        }
    }
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
}

}  // namespace
