#include "site/testing/pg_database.h"

#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <functional>
#include <optional>

#include "cardlink/tests/closed_port.h"
#include "site/testing/qt_printers.h"

namespace {

using site::testing::PostgresDatabase;
using site::testing::PostgresServerControl;

// Another client's session on a fixture's database, opened from its URL as a program would.
class ClientSession {
  public:
    explicit ClientSession(const QString& url) {
        const QUrl parsed(url);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), kName);
        db.setHostName(parsed.host());
        db.setPort(parsed.port());
        db.setUserName(parsed.userName());
        db.setDatabaseName(parsed.path().mid(1));
        opened_ = db.open();
        openError_ = db.lastError().text();
    }
    ~ClientSession() {
        { QSqlDatabase::database(kName, false).close(); }
        QSqlDatabase::removeDatabase(kName);
    }

    bool Opened() const { return opened_; }
    QString OpenError() const { return openError_; }
    // The first column of the first row, or nothing when the query fails.
    std::optional<QVariant> Value(const QString& sql) const {
        QSqlQuery query(QSqlDatabase::database(kName, false));
        if (!query.exec(sql) || !query.next()) return std::nullopt;
        return query.value(0);
    }

  private:
    static inline const QString kName = QStringLiteral("pg-database-test-client");
    bool opened_ = false;
    QString openError_;
};

const QString kPublicTables = QStringLiteral(
    "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public'");

TEST(PostgresDatabase, EachFixtureHasAnEmptyDatabaseOfItsOwn) {
    PostgresDatabase first;
    PostgresDatabase second;
    EXPECT_NE(first.Name(), second.Name());
    EXPECT_TRUE(first.Url().endsWith(QLatin1Char('/') + first.Name())) << first.Url().toStdString();
    EXPECT_TRUE(first.Url().startsWith(QLatin1String("postgresql://")));
    EXPECT_TRUE(first.Select(kPublicTables).empty());
    EXPECT_TRUE(second.Select(kPublicTables).empty());

    first.Execute(QStringLiteral("CREATE TABLE readers (ipaddr text)"));
    ASSERT_EQ(first.Select(kPublicTables).size(), 1u);
    EXPECT_TRUE(second.Select(kPublicTables).empty());
}

TEST(PostgresDatabase, RowsWrittenAreReadBackWithTheirTypes) {
    PostgresDatabase site;
    site.Execute(QStringLiteral("CREATE TABLE records (RECTIME timestamp(0), CARDNO bigint, "
                                "READER text, MODE integer)"));
    site.Execute(QStringLiteral("INSERT INTO records VALUES (?, ?, ?, ?)"),
                 {QStringLiteral("2024-03-31 02:30:00"), qint64(4294967295), QStringLiteral("o'brien"),
                  3});
    site.Execute(QStringLiteral("INSERT INTO records VALUES (?, ?, ?, ?)"),
                 {QStringLiteral("2024-04-01 08:00:00"), 7, QVariant(), 0});

    const auto rows = site.Select(
        QStringLiteral("SELECT to_char(RECTIME, 'YYYY-MM-DD HH24:MI:SS'), CARDNO, READER, MODE "
                       "FROM records WHERE CARDNO > ? ORDER BY CARDNO"),
        {0});
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(rows[0].size(), 4);
    EXPECT_EQ(rows[0][0], QStringLiteral("2024-04-01 08:00:00"));
    EXPECT_EQ(rows[0][1], qint64(7));
    EXPECT_TRUE(rows[0][2].isNull());
    EXPECT_EQ(rows[0][3], 0);
    EXPECT_EQ(rows[1], (QVariantList{QStringLiteral("2024-03-31 02:30:00"), qint64(4294967295),
                                     QStringLiteral("o'brien"), 3}));
    EXPECT_THROW(site.Execute(QStringLiteral("INSERT INTO nosuchtable VALUES (1)")),
                 std::runtime_error);
}

TEST(PostgresDatabase, DatabaseIsDroppedWithItsSessionsAtTheEnd) {
    PostgresDatabase observer;
    const QString exists = QStringLiteral("SELECT count(*) FROM pg_database WHERE datname = ?");
    QString name;
    {
        PostgresDatabase site;
        name = site.Name();
        ClientSession client(site.Url());
        ASSERT_TRUE(client.Opened()) << client.OpenError().toStdString();
        EXPECT_EQ(observer.Select(exists, {name}).at(0).at(0).toInt(), 1);
    }
    EXPECT_EQ(observer.Select(exists, {name}).at(0).at(0).toInt(), 0);
}

TEST(PostgresDatabase, TerminateSessionsEndsEveryOtherSession) {
    PostgresDatabase site;
    ClientSession client(site.Url());
    ASSERT_TRUE(client.Opened()) << client.OpenError().toStdString();
    ASSERT_EQ(client.Value(QStringLiteral("SELECT 1")), QVariant(1));

    EXPECT_EQ(site.TerminateSessions(), 1);
    EXPECT_FALSE(client.Value(QStringLiteral("SELECT 1")).has_value());
    // The fixture's own session is not one of them.
    EXPECT_EQ(site.Select(QStringLiteral("SELECT 2")).at(0).at(0).toInt(), 2);
    EXPECT_EQ(site.TerminateSessions(), 0);
}

TEST(PostgresDatabase, OwnSessionLostToTheServerIsOpenedAgain) {
    PostgresDatabase site;
    PostgresDatabase administrator;
    site.Execute(QStringLiteral("CREATE TABLE access (CARDNO bigint)"));
    const auto ended = administrator.Select(
        QStringLiteral("SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 10000)) "
                       "FROM pg_stat_activity WHERE datname = ?"),
        {site.Name()});
    ASSERT_EQ(ended.at(0).at(0).toInt(), 1);

    site.Execute(QStringLiteral("INSERT INTO access VALUES (?)"), {42});
    EXPECT_EQ(site.Select(QStringLiteral("SELECT CARDNO FROM access")),
              (std::vector<QVariantList>{{qint64(42)}}));
}

TEST(PostgresDatabase, ServerControlRunsPgCtlOnTheTestServer) {
    EXPECT_EQ(PostgresServerControl({QStringLiteral("status")}), 0);
    EXPECT_NE(PostgresServerControl({QStringLiteral("nosuchcommand")}), 0);
}

// Sets an environment variable for one scope, or unsets it with a null value.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const QByteArray& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
        value.isNull() ? qunsetenv(name) : qputenv(name, value);
    }
    ~ScopedVariable() { had_ ? qputenv(name_, old_) : qunsetenv(name_); }

  private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(nothing raised)";
}

TEST(PostgresDatabase, WithoutAServerTheFixtureFailsTheTestAndSaysHow) {
    const testpeer::ClosedPort closed;
    const quint16 port = closed.Port();
    const struct {
        const char* what;
        QByteArray url;
    } cases[] = {
        {"unset", QByteArray()},
        {"nothing listening", "postgresql://postgres@127.0.0.1:" + QByteArray::number(port) +
                                  "/postgres"},
        {"not a URL", "host=127.0.0.1"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        ScopedVariable server("CARDLINK_TEST_PG", row.url);
        EXPECT_EQ(ErrorOf([] { PostgresDatabase site; }).rfind(
                      "no PostgreSQL test server: run the tests with scripts/test or "
                      "scripts/with-postgres (",
                      0),
                  0u)
            << ErrorOf([] { PostgresDatabase site; });
    }
    ScopedVariable control("CARDLINK_TEST_PG_CTL", QByteArray());
    EXPECT_THROW(PostgresServerControl({QStringLiteral("status")}), std::runtime_error);
}

}  // namespace
