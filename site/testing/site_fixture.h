#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace site::testing {

class PostgresDatabase;

// Where a fixture keeps its site: the SQLite file logs.mdb beside the program, or a database
// of its own on the test run's PostgreSQL server, which the program is told with --db.
enum class SiteEngine { SQLite, PostgreSQL };

// Both, for the tests that run on each: ::testing::ValuesIn(kEngines).
inline constexpr SiteEngine kEngines[] = {SiteEngine::SQLite, SiteEngine::PostgreSQL};

// For test names: "SQLite", "PostgreSQL".
const char* EngineName(SiteEngine engine);

// Names a value-parameterized test's run by its engine, for INSTANTIATE_TEST_SUITE_P.
struct EngineParamName {
    template <typename ParamInfo>
    std::string operator()(const ParamInfo& info) const {
        return EngineName(info.param);
    }
};

struct ReaderRow;
// The INSERT of a readers row that writes the row's values of the columns `present` (named
// in any case) only, so that tests can drop a column and still add rows; and its values.
std::pair<QString, QVariantList> ReaderInsert(const ReaderRow& row, const QStringList& present);
inline void PrintTo(SiteEngine engine, std::ostream* out) {
    *out << EngineName(engine);
}

// One row of `readers`. A default QVariant() is written as Null.
struct ReaderRow {
    QVariant ipaddr;
    QVariant ipport;
    QVariant setclk = 0;
    QVariant download = 1;
    QVariant clrafter = 0;
    QVariant ahead = 0;
    QVariant offset = 0.0;
};

// The k-th of 64 spellings of 127.0.0.1 ("127.0.0.1", "127.0.0.01", "127.0.00.1", ...), so that
// readers of one simulator can have host texts of their own: in `access`, in the status lines
// and in the READER column.
QString LoopbackSpelling(int k);

// One row of `records` as stored.
struct RecordRow {
    QString rectime;
    qint64 cardNo = 0;
    QString reader;
    int mode = 0;

    friend bool operator==(const RecordRow&, const RecordRow&) = default;
};

struct RunResult {
    int exitCode = -1;
    bool finished = false;  // false when the time limit ran out or the process crashed
    QStringList stderrLines;
    QStringList stdoutLines;

    // The lines that begin with "PREFIX: ", without the prefix ("status", "error", ...).
    QStringList Lines(const QString& prefix) const;
    bool HasLine(const QString& line) const { return stderrLines.contains(line); }
};

// Leaves the site file at `path` in write-ahead-log mode, with a log that holds the commit of
// `sql` (never copied into the file) and no shared memory beside it: what a writer that died
// leaves once someone removes the -shm file. Raises std::runtime_error.
void LeaveLogWithoutSharedMemory(const QString& path, const QString& sql);

// A site for one program run: a temporary directory holding a copy of the program (built into
// the directory of the test executable) and its site database "logs.mdb".
class SiteFixture {
  public:
    // Copies the program `programName` next to a fresh, empty site (no database yet); with no
    // name, the site has no program (for tests of the database layer itself).
    explicit SiteFixture(const QString& programName = {}, SiteEngine engine = SiteEngine::SQLite);
    ~SiteFixture();

    SiteEngine Engine() const { return engine_; }
    QString Dir() const { return dir_.path(); }
    // The SQLite file, or the server database's URL.
    QString DbPath() const;
    // What the program is told with --db: nothing for the file beside it, or the URL.
    QStringList SiteArguments() const;
    // The server database of a PostgreSQL site (nullptr for a file).
    PostgresDatabase* Server() const { return server_.get(); }
    QString ProgramPath() const;

    // Creates logs.mdb with the tables readers, records and access (SchemaSql); on a server,
    // the same tables as the engine makes them, with the tables of claims.
    void CreateDatabase() const;
    static QStringList SchemaSql();
    // Runs statements on logs.mdb, creating the file when it is missing. Raises
    // std::runtime_error when a statement fails.
    void Execute(const QString& sql, const QVariantList& values = {}) const;

    // Writes the row's values of the columns that `readers` has.
    void AddReader(const ReaderRow& row) const;
    void AddAccess(const QVariant& ipaddr, const QVariant& cardNo, const QVariant& name) const;
    void AddRecord(const RecordRow& row) const;
    // The rows of `records` in the order they were stored.
    std::vector<RecordRow> Records() const;
    // The rows of a query, each value as its text and Null as "NULL".
    std::vector<QStringList> Rows(const QString& sql) const;
    // Gives a file site the tables of the run history that a new site has (a server site has
    // them already).
    void AddHistoryTables() const;

    // The environment of a run: this process's, with QT_QPA_PLATFORM=offscreen.
    static QProcessEnvironment OffscreenEnvironment();

    // Runs in every program process between fork and exec (QProcess::setChildProcessModifier),
    // for a test that puts the program in a network namespace of its own.
    void SetChildProcessModifier(std::function<void()> modifier) {
        modifier_ = std::move(modifier);
    }

    // Runs the program in its directory and waits at most `timeLimitMs`, keeping this thread's
    // event loop running meanwhile so that peers served by the test itself answer. A program
    // still running at the limit is killed.
    RunResult Run(int timeLimitMs = 60000,
                  const QProcessEnvironment& environment = OffscreenEnvironment()) const;
    // The same with the program's command line arguments, such as {"--jobs", "50"}; a server
    // site's --db comes first.
    RunResult Run(const QStringList& arguments, int timeLimitMs = 60000,
                  const QProcessEnvironment& environment = OffscreenEnvironment()) const;

    // Runs the program as Run does and sends it `signal` as soon as a line on its stderr
    // contains `trigger`.
    RunResult RunAndSignal(const QStringList& arguments, const QString& trigger, int signal,
                           int timeLimitMs = 60000,
                           const QProcessEnvironment& environment = OffscreenEnvironment()) const;

  private:
    QTemporaryDir dir_;
    QString programName_;
    SiteEngine engine_;
    std::unique_ptr<PostgresDatabase> server_;
    std::function<void()> modifier_;
};

}  // namespace site::testing
