// How a program reaches its site: the default file, a text that names no site, a site that
// cannot be opened, the moved mark and the purpose, each told in the one error line.
#include "site/programsite.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <functional>
#include <optional>

#include "site/sitemove.h"
#include "site/testing/site_fixture.h"

namespace {

using site::MovedSite;
using site::ProgramSiteError;
using site::SitePurpose;
using site::SiteTrouble;
using site::testing::SiteEngine;
using site::testing::SiteFixture;

// What an opening or a reading raised; nothing when it raised nothing.
std::optional<ProgramSiteError> RaisedBy(const std::function<void()>& action) {
    try {
        action();
    } catch (const ProgramSiteError& error) {
        return error;
    }
    return std::nullopt;
}

TEST(ProgramSite, TheDefaultIsLogsMdbBesideTheProgram) {
    EXPECT_EQ(site::DefaultSitePath(),
              QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("logs.mdb")));
}

TEST(ProgramSite, AFileIsNamedAsGivenOrByItsAbsolutePath) {
    const QString given = QStringLiteral("sites/logs.mdb");
    EXPECT_EQ(site::ShownSite(site::ReadProgramSite(given)), given);
    const site::SiteAddress absolute = site::ReadProgramSite(given, site::SiteFileNamed::Absolute);
    EXPECT_EQ(absolute.path, QDir::current().absoluteFilePath(given));
    EXPECT_EQ(site::ShownSite(absolute), absolute.path);
    const QString url = QStringLiteral("postgresql://logs@db.example/site?sslmode=require");
    EXPECT_EQ(site::ShownSite(site::ReadProgramSite(url, site::SiteFileNamed::Absolute)), url);
}

TEST(ProgramSite, ATextThatNamesNoSiteIsToldWithTheTextAndTheReason) {
    static constexpr char kPasswordRefused[] =
        "a site URL must not hold a password: put it in ~/.pgpass (or the file PGPASSFILE "
        "names), in PGPASSWORD, or in a service of PGSERVICE";
    struct Case {
        const char* text;
        const char* why;
        const char* shown;  // how the line names the site
    };
    const Case cases[] = {
        {"ftp://host/logs.mdb", "'ftp://host/logs.mdb': a site is a file or a postgresql:// URL",
         "ftp://host/logs.mdb"},
        {"postgresql://host/site?colour=red", "'colour' is not a PostgreSQL connection key",
         "postgresql://host/site?colour=red"},
        // A password is a secret: the line names the site without it.
        {"postgresql://logs:s3cret@host/site", kPasswordRefused, "postgresql://logs@host/site"},
        {"postgresql://logs@host/site?password=s3cret&sslmode=require", kPasswordRefused,
         "postgresql://logs@host/site"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromUtf8(c.text);
        for (const bool opening : {false, true}) {
            const std::optional<ProgramSiteError> error = RaisedBy([&] {
                if (opening) {
                    site::OpenProgramSite(text, SitePurpose::Read);
                } else {
                    site::ReadProgramSite(text);
                }
            });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->Trouble(), SiteTrouble::Address);
            EXPECT_EQ(error->Why(), QString::fromUtf8(c.why));
            EXPECT_EQ(QString::fromUtf8(error->what()),
                      QStringLiteral("site database %1: %2").arg(error->Shown(), error->Why()));
            EXPECT_EQ(error->Shown(), QString::fromUtf8(c.shown));
        }
    }
}

TEST(ProgramSite, AFileThatCannotBeOpenedIsToldWithItsNameAndTrouble) {
    SiteFixture site;
    const std::optional<ProgramSiteError> missing =
        RaisedBy([&] { site::OpenProgramSite(site.DbPath(), SitePurpose::Write); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->Trouble(), SiteTrouble::Missing);
    EXPECT_EQ(missing->Shown(), site.DbPath());
    EXPECT_STREQ(missing->what(),
                 qPrintable("site database " + site.DbPath() + ": does not exist"));
    EXPECT_FALSE(QFileInfo::exists(site.DbPath()));

    ASSERT_TRUE(QDir().mkdir(site.DbPath()));
    const std::optional<ProgramSiteError> directory =
        RaisedBy([&] { site::OpenProgramSite(site.DbPath(), SitePurpose::Read); });
    ASSERT_TRUE(directory);
    EXPECT_EQ(directory->Trouble(), SiteTrouble::Directory);
    EXPECT_EQ(directory->Why(), QStringLiteral("is a directory, not a site database file"));
}

TEST(ProgramSite, AServerThatHasNoSuchDatabaseIsToldByItsUrl) {
    SiteFixture site({}, SiteEngine::PostgreSQL);
    QString url = site.DbPath();
    url.replace(url.lastIndexOf(QLatin1Char('/')), url.size(), QStringLiteral("/no_such_site"));
    const std::optional<ProgramSiteError> error =
        RaisedBy([&] { site::OpenProgramSite(url, SitePurpose::Read); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Trouble(), SiteTrouble::Server);
    EXPECT_EQ(error->Shown(), url);
    EXPECT_TRUE(error->Why().contains(QLatin1String("\"no_such_site\" does not exist")))
        << error->Why().toStdString();
    EXPECT_FALSE(error->Why().contains(QLatin1Char('\n')));
}

class ProgramSiteOnEngines : public ::testing::TestWithParam<SiteEngine> {
  protected:
    ProgramSiteOnEngines() : fixture_({}, GetParam()) { fixture_.CreateDatabase(); }

    SiteFixture fixture_;
};

// A moved site is refused by every program that would serve it, and opened for sitedb.
TEST_P(ProgramSiteOnEngines, AMovedSiteIsRefusedWithWhereItWentUnlessItIsOpenedAsMoved) {
    site::MarkMoved(*site::OpenProgramSite(fixture_.DbPath(), SitePurpose::Write),
                    QStringLiteral("/srv/new/logs.mdb"));
    for (const SitePurpose purpose :
         {SitePurpose::Read, SitePurpose::Write, SitePurpose::ReadOnly}) {
        const std::optional<ProgramSiteError> error =
            RaisedBy([&] { site::OpenProgramSite(fixture_.DbPath(), purpose); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->Trouble(), SiteTrouble::Moved);
        EXPECT_EQ(error->Shown(), fixture_.DbPath());
        EXPECT_TRUE(error->Why().startsWith(QLatin1String("moved to /srv/new/logs.mdb on ")));
        EXPECT_TRUE(error->Why().endsWith(QLatin1String(" (sitedb copy)")));
        EXPECT_EQ(QString::fromUtf8(error->what()),
                  "site database " + fixture_.DbPath() + ": " + error->Why());
    }
    const auto db = site::OpenProgramSite(fixture_.DbPath(), SitePurpose::Write, MovedSite::Opened);
    ASSERT_TRUE(db);
    site::Unmark(*db);
    EXPECT_TRUE(site::OpenProgramSite(fixture_.DbPath(), SitePurpose::Write));
}

// The console's purpose: the connection refuses every write, and the site is left as it was.
TEST_P(ProgramSiteOnEngines, AReadOnlyPurposeReadsAndRefusesEveryWrite) {
    fixture_.AddReader({"10.0.0.5", 4370});
    const auto db = site::OpenProgramSite(fixture_.DbPath(), SitePurpose::ReadOnly);
    EXPECT_EQ(db->SelectAll(QStringLiteral("readers")).Count(), 1);
    EXPECT_THROW(db->Execute(QStringLiteral("DELETE FROM readers")), site::DatabaseError);
    EXPECT_EQ(fixture_.Rows(QStringLiteral("SELECT ipaddr FROM readers")).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, ProgramSiteOnEngines,
                         ::testing::ValuesIn(site::testing::kEngines),
                         site::testing::EngineParamName());

}  // namespace
