/*
 * Runs the sitedb program as a child process and prepares the databases it works on, so that one
 * test body can serve a site in a file and one on a PostgreSQL server. TestSite picks the route by
 * engine: a file site goes through its file helper, a server site through a session opened on
 * first use. SQL is written once in the file engine's terms and adapted before it reaches the
 * server. Results come back as text, either as a ToolRun holding exit code and output or as rows
 * of cells.
 */
#include "sitedb_run.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlRecord>
#include <stdexcept>

#include "site/sitedatabase.h"
#include "site/siteengine.h"
#include "site/testing/pg_database.h"
#include "sitedb/siteaccess.h"

namespace sitedb::testing {

// Skipping empty parts avoids an extra entry after the final newline, but it also drops blank
// lines within the output. A test that cares about those has to compare out itself.
QStringList ToolRun::OutLines() const {
    return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList ToolRun::ErrLines() const {
    return err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

namespace {

QList<QStringList> RowsOf(const site::SiteDatabase& db, const QString& sql) {
    QList<QStringList> rows;
    db.SelectEach(sql, {}, [&](const QVariantList& row) {
        QStringList cells;
        for (const QVariant& value : row) cells << CellText(value);
        rows << cells;
    });
    return rows;
}

}  // namespace

// Opens a connection of its own for this one query and closes it on return.
QList<QStringList> QueryRows(const QString& site, const QString& sql) {
    const site::SiteDatabase db(site::SiteAddress::Parse(site));
    return RowsOf(db, sql);
}

ToolRun RunSitedb(const QStringList& arguments, const QString& directory,
                  const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    // The program is expected in the same directory as the test executable.
    process.setProgram(QDir(QCoreApplication::applicationDirPath()).filePath("sitedb"));
    process.setArguments(arguments);
    process.setWorkingDirectory(directory);
    // A read from standard input meets end of file at once, so the child cannot hang waiting for
    // someone to type.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    ToolRun run;
    // A run that fails to start, crashes or takes over 60 seconds returns the ToolRun as first
    // constructed, with no output. The second wait lets the killed child end before its QProcess
    // is destroyed.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

}  // namespace sitedb::testing

namespace sitedb::testing {

// Extends the inherited environment, so the child keeps its other settings. Any LD_PRELOAD already
// present is replaced, and the host names are passed on as one newline-separated string.
QProcessEnvironment OfflineLookups(const QStringList& hosts) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(OFFLINE_RESOLVER));
    environment.insert(QStringLiteral("ROBUSTNESS_HOSTS"), hosts.join(QLatin1Char('\n')));
    return environment;
}

}  // namespace sitedb::testing

namespace sitedb::testing {

// server_ stays null for a file site, so code that uses it has to rule out that case first.
TestSite::TestSite(Engine engine) : engine_(engine) {
    if (engine_ == Engine::PostgreSQL) {
        server_ = std::make_unique<site::testing::PostgresDatabase>();
    }
}

TestSite::~TestSite() {
    // The session goes before its database.
    session_.reset();
}

// The file name is relative and resolves only from the site's own directory; Location() gives the
// path that works from elsewhere.
QString TestSite::Site() const {
    return IsFile() ? QStringLiteral("logs.mdb") : server_->Url();
}

QString TestSite::Location() const {
    return IsFile() ? file_.DbPath() : server_->Url();
}

// Throws instead of recording a failed expectation, so a test does not carry on with a site that
// was never set up.
void TestSite::Init() const {
    const ToolRun run = Run({"init"});
    if (run.exitCode != 0) throw std::runtime_error("sitedb init failed: " + run.err.toStdString());
}

QString TestSite::RowOrder() const {
    return IsFile() ? QStringLiteral("rowid") : QLatin1String(site::kRowOrderColumn);
}

ToolRun TestSite::Run(const QStringList& arguments, const QProcessEnvironment& environment) const {
    // A file site is found as logs.mdb in the working directory, as users run it.
    const QStringList db = IsFile() ? QStringList() : QStringList{"--db", server_->Url()};
    return RunSitedb(arguments + db, Dir(), environment);
}

// The session is opened on first use and then shared by later calls on this site.
site::SiteDatabase& TestSite::Server() const {
    if (!session_) {
        session_ = std::make_unique<site::SiteDatabase>(site::SiteAddress::Parse(server_->Url()));
    }
    return *session_;
}

// The word boundaries keep longer names that merely contain rowid unchanged. The replacement does
// not parse SQL, so the word would also change inside a string literal.
QString TestSite::ForEngine(const QString& sql) const {
    if (IsFile()) return sql;
    QString server = sql;
    static const QRegularExpression rowid(QStringLiteral("\\browid\\b"));
    return server.replace(rowid, RowOrder());
}

void TestSite::CreateDatabase() const {
    if (IsFile()) {
        file_.CreateDatabase();
        return;
    }
    for (const QString& sql : site::MakePostgresEngine()->NewSiteSql()) Execute(sql);
    // This relies on the statements before it having created invalid_records; the site the tests
    // get is without that table.
    Execute(QStringLiteral("DROP TABLE invalid_records"));
}

void TestSite::AddHistoryTables() const {
    if (IsFile()) file_.AddHistoryTables();
}

void TestSite::Execute(const QString& sql, const QVariantList& values) const {
    if (IsFile()) {
        file_.Execute(sql, values);
        return;
    }
    Server().Execute(ForEngine(sql), values);
}

// A file site is read through a new connection each time, a server site through the shared
// session.
QList<QStringList> TestSite::Rows(const QString& sql) const {
    if (IsFile()) return QueryRows(file_.DbPath(), sql);
    return RowsOf(Server(), ForEngine(sql));
}

void TestSite::AddReader(const site::testing::ReaderRow& row) const {
    if (IsFile()) {
        file_.AddReader(row);
        return;
    }
    // The insert is built from the columns the table has at this moment, so a readers table made
    // by hand with fewer columns can be filled too.
    const auto [sql, values] =
        site::testing::ReaderInsert(row, Server().Columns(QStringLiteral("readers")));
    Execute(sql, values);
}

void TestSite::AddAccess(const QVariant& ipaddr, const QVariant& cardNo,
                         const QVariant& name) const {
    Execute(QStringLiteral("INSERT INTO access (ipaddr, CARDNO, NAME) VALUES (?, ?, ?)"),
            {ipaddr, cardNo, name});
}

void TestSite::AddRecord(const site::testing::RecordRow& row) const {
    Execute(
        QStringLiteral("INSERT INTO records (RECTIME, CARDNO, READER, MODE) VALUES (?, ?, ?, ?)"),
        {row.rectime, row.cardNo, row.reader, row.mode});
}

}  // namespace sitedb::testing
