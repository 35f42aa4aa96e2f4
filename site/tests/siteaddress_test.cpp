// How `--db SITE` is read: a file, or a PostgreSQL URL whose parts and libpq keys reach the
// driver, and never a password or a value that could add keys of its own.
#include "site/siteaddress.h"

#include <gtest/gtest.h>

#include "site/testing/qt_printers.h"

namespace {

using site::SiteAddress;

TEST(SiteAddress, FileTextsStayPaths) {
    // The last two come close to a URL, one by its name and one by its question mark, but without
    // a scheme they must stay paths, unchanged.
    for (const char* text : {"logs.mdb", "/srv/site/logs.mdb", "./postgresql.db", "a b/c?x=1"}) {
        const SiteAddress site = SiteAddress::Parse(QString::fromUtf8(text));
        EXPECT_TRUE(site.IsFile()) << text;
        EXPECT_EQ(site.path, QString::fromUtf8(text));
        EXPECT_EQ(site.Display(), QString::fromUtf8(text));
    }
}

TEST(SiteAddress, ServerUrlGivesItsParts) {
    const SiteAddress site = SiteAddress::Parse(QStringLiteral(
        "postgresql://harvest@db.example.org:6543/site%20one?sslmode=require&connect_timeout=5"));
    EXPECT_EQ(site.engine, SiteAddress::Engine::PostgreSQL);
    EXPECT_EQ(site.host, QStringLiteral("db.example.org"));
    EXPECT_EQ(site.port, 6543);
    EXPECT_EQ(site.user, QStringLiteral("harvest"));
    // The slash before the name is not part of it, and %20 is decoded to a space.
    EXPECT_EQ(site.database, QStringLiteral("site one"));
    // The keys keep the URL's order and are joined by semicolons, the form in which Qt takes
    // connect options.
    EXPECT_EQ(site.ConnectOptions(), QStringLiteral("sslmode=require;connect_timeout=5"));

    const SiteAddress bare = SiteAddress::Parse(QStringLiteral("postgres://localhost/site"));
    // A port that is left out reads as -1 and not as a default number, so the two can be told
    // apart.
    EXPECT_EQ(bare.port, -1);
    EXPECT_TRUE(bare.user.isEmpty());
    EXPECT_EQ(bare.database, QStringLiteral("site"));
}

struct Refused {
    // Becomes part of the test's name, where GoogleTest allows only letters, digits and
    // underscores.
    const char* name;
    const char* text;
    const char* reason;  // a part of the message
};

class SiteAddressRefused : public testing::TestWithParam<Refused> {};

TEST_P(SiteAddressRefused, WithOneLineThatNeverRepeatsASecret) {
    const Refused& c = GetParam();
    try {
        SiteAddress::Parse(QString::fromUtf8(c.text));
        // FAIL returns from the test and throws nothing, so the handler below does not see it.
        FAIL() << "accepted " << c.text;
    } catch (const site::SiteAddressError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos);
        // The word is the password in two of the texts; for the others this holds anyway.
        EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    }
}

// In ValueAddingAKey, %20 and %3D decode to a space and an equals sign, so the value reads "x
// dbname=other" and would hand libpq a second database name. The check therefore has to look at
// the decoded value.
INSTANTIATE_TEST_SUITE_P(
    Texts, SiteAddressRefused,
    testing::Values(
        Refused{"PasswordInUserInfo", "postgresql://harvest:s3cret@db/site", "~/.pgpass"},
        Refused{"EmptyPassword", "postgresql://harvest:@db/site", "password"},
        Refused{"PasswordKey", "postgresql://db/site?password=s3cret", "PGPASSWORD"},
        Refused{"NoDatabase", "postgresql://db", "DBNAME"},
        Refused{"NoDatabaseSlash", "postgresql://db/", "DBNAME"},
        Refused{"UnknownKey", "postgresql://db/site?colour=blue", "'colour'"},
        Refused{"KeyOfTheUrlItself", "postgresql://db/site?dbname=other", "'dbname'"},
        Refused{"ValueAddingAKey", "postgresql://db/site?application_name=x%20dbname%3Dother",
                "single word"},
        Refused{"QuotedValue", "postgresql://db/site?options='-c%20x'", "single word"},
        Refused{"OtherScheme", "mysql://db/site", "postgresql://"},
        Refused{"Empty", "", "empty"}),
    [](const testing::TestParamInfo<Refused>& info) { return info.param.name; });

}  // namespace
