#pragma once

#include <gtest/gtest.h>

#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <string>

#include "site/testing/site_fixture.h"

namespace site {
class SiteDatabase;
namespace testing {
class PostgresDatabase;
}
}  // namespace site

namespace sitedb::testing {

// What one run of the sitedb program showed.
struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;

    QStringList OutLines() const;
    QStringList ErrLines() const;
};

// The rows of a query on a site database (a file or a URL), each value as the listings show it
// (NULL for Null).
QList<QStringList> QueryRows(const QString& site, const QString& sql);

// Runs build/bin/sitedb with `arguments` in `directory` and waits for it.
ToolRun RunSitedb(
    const QStringList& arguments, const QString& directory,
    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

// An environment in which sitedb's name lookups never leave the machine: each "name=address"
// of `hosts` resolves to its address, dotted IPv4 addresses to themselves, and every other
// name is unknown at once.
QProcessEnvironment OfflineLookups(const QStringList& hosts);

// The engines a site database can be kept on; the tests of every command that reads or writes
// a site run against each.
using Engine = site::testing::SiteEngine;
using site::testing::kEngines;
// The engine's name as a string, for composing test names.
inline std::string EngineText(Engine engine) {
    return site::testing::EngineName(engine);
}

// A site for the runs of sitedb: a working directory, and the site database, "logs.mdb" in it
// (found without --db) or a database of its own on the test run's PostgreSQL server (given to
// each run with --db URL). Statements are written as for a file: on the server, "rowid" names
// the column that numbers the rows in the order they were added.
class TestSite {
  public:
    explicit TestSite(Engine engine);
    ~TestSite();
    TestSite(const TestSite&) = delete;
    TestSite& operator=(const TestSite&) = delete;

    Engine GetEngine() const { return engine_; }
    bool IsFile() const { return engine_ == Engine::SQLite; }
    QString Dir() const { return file_.Dir(); }
    // The site as --db names it, and as sitedb's messages name it.
    QString Site() const;
    // The site as another site's command names it: the file's absolute path, or the URL.
    QString Location() const;
    // The engine's column of row numbers, for ORDER BY.
    QString RowOrder() const;

    // Runs sitedb on this site, in Dir().
    ToolRun Run(const QStringList& arguments, const QProcessEnvironment& environment =
                                                  QProcessEnvironment::systemEnvironment()) const;

    // The tables readers, records and access, as a site made before invalid_records has them.
    void CreateDatabase() const;
    // The site as `sitedb init` makes it.
    void Init() const;
    // The tables of the run history, which a server site made by CreateDatabase has already.
    void AddHistoryTables() const;
    void Execute(const QString& sql, const QVariantList& values = {}) const;
    QList<QStringList> Rows(const QString& sql) const;
    // Writes the row's values of the columns that readers has.
    void AddReader(const site::testing::ReaderRow& row) const;
    void AddAccess(const QVariant& ipaddr, const QVariant& cardNo, const QVariant& name) const;
    void AddRecord(const site::testing::RecordRow& row) const;

  private:
    QString ForEngine(const QString& sql) const;
    site::SiteDatabase& Server() const;

    Engine engine_;
    site::testing::SiteFixture file_;
    std::unique_ptr<site::testing::PostgresDatabase> server_;
    mutable std::unique_ptr<site::SiteDatabase> session_;  // opened on first use
};

// A test that runs once on each engine, with a site of its own.
class EngineTest : public ::testing::TestWithParam<Engine> {
  protected:
    TestSite site_{GetParam()};
};

// Names a test's run by its engine: "SQLite", "PostgreSQL".
using site::testing::EngineParamName;

}  // namespace sitedb::testing
