#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <vector>

namespace site::testing {

// A database of its own for one test, on the PostgreSQL server that the test run started
// (scripts/with-postgres names it in CARDLINK_TEST_PG): made empty by the constructor and
// dropped, with any session still on it, by the destructor.
//
// Without a server the constructor throws std::runtime_error beginning with "no PostgreSQL test
// server", which fails the test: a test that needs a server never passes quietly without one.
class PostgresDatabase {
  public:
    PostgresDatabase();
    ~PostgresDatabase();
    PostgresDatabase(const PostgresDatabase&) = delete;
    PostgresDatabase& operator=(const PostgresDatabase&) = delete;

    // The server's URL with this database's name, as the programs take it with --db.
    QString Url() const { return url_; }
    QString Name() const { return name_; }

    // Runs one statement on this database (with no values, any SQL, several statements too;
    // with values, one statement with "?" placeholders). A session lost to a restart or to
    // pg_terminate_backend is opened again. Raises std::runtime_error when a statement fails.
    void Execute(const QString& sql, const QVariantList& values = {}) const;
    // The rows of a query, each as its columns' values.
    std::vector<QVariantList> Select(const QString& sql, const QVariantList& values = {}) const;

    // Ends every other session on this database, as an administrator would with
    // pg_terminate_backend, and returns how many it ended; they are gone when it returns.
    int TerminateSessions() const;

  private:
    std::vector<QVariantList> Run(const QString& sql, const QVariantList& values) const;

    QString name_;
    QString url_;
    QString connection_;  // Qt's name of this fixture's session on the database
};

// Runs pg_ctl on the test server as its owner, with `arguments` such as {"restart", "-m",
// "fast"}, through the command that scripts/with-postgres names in CARDLINK_TEST_PG_CTL, and
// returns its exit status. Raises std::runtime_error when there is no such command.
int PostgresServerControl(const QStringList& arguments);

}  // namespace site::testing
