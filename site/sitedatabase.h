#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>
#include <stdexcept>

#include "shell/threadbound.h"
#include "site/rowset.h"
#include "site/siteaddress.h"

class QSqlDatabase;
class QSqlError;
class QSqlQuery;

namespace site {

// Raised by the site database layer: a file that cannot be opened, a missing table or column,
// a statement the database refuses. Its text is what failed in our words and, for a refused
// statement, the database's or the driver's own message after ": ", which a program may keep
// apart from our words (Summary, Detail). Code is the database's code of the error: for a
// server its SQLSTATE ("40P01"), empty when there is none.
class DatabaseError : public std::runtime_error {
  public:
    explicit DatabaseError(const std::string& what) : std::runtime_error(what) {}
    DatabaseError(const QString& summary, const QString& detail, const QString& code);

    // What failed, in our words: the whole text when the database gave no message.
    QString Summary() const;
    // The database's or the driver's message, on one line; empty when there is none.
    const QString& Detail() const { return detail_; }
    const QString& Code() const { return code_; }

  private:
    QString summary_;
    QString detail_;
    QString code_;
};

// What failed in our words and the database's own message beside it (Summary and Detail of a
// DatabaseError; the whole text of any other error, with no detail).
struct ErrorInWords {
    QString summary;
    QString detail;
};
ErrorInWords InWords(const std::exception& error);

// What keeps a site from being used, for a program that adds words of its own to some
// (sitedb says how a missing site is made). Address and Moved are a program's own
// (site/programsite.h): a site text that names no site, a site that `sitedb copy --to` marked
// as moved.
enum class SiteTrouble {
    Address,
    Moved,
    Missing,
    Directory,
    Empty,
    Unreadable,
    NotSqlite,
    ReadOnly,
    Held,
    Server,
    Other,
};

// A site that cannot be used at all; the text says why in the words every program prints
// after "site database PATH: " ("does not exist", "read-only (permission denied)", the
// server's own words).
class UnusableSiteError : public DatabaseError {
  public:
    explicit UnusableSiteError(const std::string& why, SiteTrouble trouble = SiteTrouble::Other)
        : DatabaseError(why), trouble_(trouble) {}
    UnusableSiteError(const QString& why, SiteTrouble trouble)
        : UnusableSiteError(why.toStdString(), trouble) {}
    SiteTrouble Trouble() const { return trouble_; }

  private:
    SiteTrouble trouble_;
};

class SiteEngine;

// Raises DatabaseError "WHAT: the driver's message", the message on one line, with WHAT as
// its Summary, the message as its Detail and the database's code of the error.
[[noreturn]] void RaiseSqlError(const QString& what, const QSqlError& error);

// What a statement does, in the words of an error line ("Could not add rows to records"),
// which name no SQL: the statement itself goes to the debug log (category "site.sql").
QString StatementInWords(const QString& sql);

// Whether the file at `path` begins as an SQLite 3 database does; true when it cannot be read
// (opening it will tell why).
bool IsSqliteFile(const QString& path);

// Why the site database file at `path` could not be written, in the words of the error line:
// "read-only (permission denied)", "read-only (its directory: read-only file system)"; empty
// when it could. SQLite opens such a file for reading without a word and fails only at the
// first write, so a program that must write asks this before it starts its work. The directory
// counts: the journal and the write-ahead log are made beside the file.
QString WhyReadOnly(const QString& path);

// What a program opens a site for: to read it alone, or to write it too; or to read it on a
// connection that refuses every write, for a program that must never change a site.
enum class SitePurpose { Read, Write, ReadOnly };

// Raises UnusableSiteError when the site file at `path` cannot be opened for `purpose`, found
// without opening it: "does not exist", "is a directory, not a site database file", "empty (0
// bytes), not a site database", "cannot be read (REASON)" and, for writing, WhyReadOnly's.
void CheckSiteFile(const QString& path, SitePurpose purpose);

class SiteDatabase;

// The one way a program opens its site. Raises UnusableSiteError with the reason in the words
// of the error line ("site database PATH: WHY"): those of CheckSiteFile, "not an SQLite
// database", "held by another process for more than 5 s", a file whose write-ahead log cannot
// be made ("read-only (...)"), or the server's words; DatabaseError for nothing else.
std::unique_ptr<SiteDatabase> OpenSite(const SiteAddress& address, SitePurpose purpose);

// One connection to the site database: an SQLite file, or a PostgreSQL database (SiteEngine
// holds what differs). A file is opened for reading and writing and is never created: a
// missing file, or one that is not an SQLite database, raises. A file's commits go to a
// write-ahead log, so each one is cheap; SyncToDisk makes them durable.
class SiteDatabase {
  public:
    // How long a statement waits for another process that holds the database.
    static constexpr int kDefaultBusyTimeoutMs = 5000;

    // An empty (0-byte) file is refused as well: SQLite would take it for a new database.
    explicit SiteDatabase(const QString& path, int busyTimeoutMs = kDefaultBusyTimeoutMs);
    // Raises UnusableSiteError when the site cannot be reached or opened at all.
    explicit SiteDatabase(const SiteAddress& address, int busyTimeoutMs = kDefaultBusyTimeoutMs);
    // Makes a new, empty database file for a site and opens it: refuses a path that exists, so
    // an existing site is never replaced. The tables are the caller's to create.
    static std::unique_ptr<SiteDatabase> CreateFile(const QString& path);
    ~SiteDatabase();
    SiteDatabase(const SiteDatabase&) = delete;
    SiteDatabase& operator=(const SiteDatabase&) = delete;

    // How messages name the site: its file, or its URL.
    const QString& Path() const { return path_; }
    const SiteAddress& Address() const { return address_; }
    SiteEngine& Engine() const { return *engine_; }
    // The name under which the connection is registered with the SQL module.
    const QString& ConnectionName() const { return connectionName_; }

    bool HasTable(const QString& table) const;
    bool HasIndex(const QString& index) const;
    // Every row of a table, in the order the rows were added.
    RowSet SelectAll(const QString& table) const;
    // The rows whose `column` equals `value`, in the order the rows were added. The value
    // is bound as a parameter, never written into the statement.
    RowSet SelectWhere(const QString& table, const QString& column, const QVariant& value) const;

    // The columns of a table as the database spells them; empty when there is no such table.
    // The engine's row order column is not among them.
    QStringList Columns(const QString& table) const;
    // The column or expression that orders a table's rows as they were added, for ORDER BY.
    QString RowOrder() const;

    // One statement with `values` bound to its placeholders in order, never written into the
    // text. Execute returns the number of rows the statement changed.
    int Execute(const QString& sql, const QVariantList& values = {});
    RowSet Select(const QString& sql, const QVariantList& values = {}) const;
    // Hands each row of a query to `row` as it is read, for results too large to hold.
    void SelectEach(const QString& sql, const QVariantList& values,
                    const std::function<void(const QVariantList&)>& row) const;

    // One statement prepared once and run many times with other values, for writes in bulk and
    // reads done again and again: the database reads its text once. It belongs to the SiteDatabase that made it and must
    // not outlive it.
    class Statement {
      public:
        Statement(Statement&&) noexcept;
        ~Statement();
        // Binds `values` to the placeholders in order, runs the statement and returns the
        // number of rows it changed.
        int Execute(const QVariantList& values);
        // The same for a query: hands each row to `row` as it is read.
        void Each(const QVariantList& values, const std::function<void(const QVariantList&)>& row);

      private:
        friend class SiteDatabase;
        explicit Statement(std::unique_ptr<QSqlQuery> query, QString sql);
        std::unique_ptr<QSqlQuery> query_;
        QString sql_;
    };
    Statement Prepare(const QString& sql) const;

    // Groups statements into one transaction that Commit ends, or Rollback undoes.
    void BeginTransaction();
    // The same, holding the write lock from the start: a transaction that first reads and
    // later writes could find another writer in between and fail at once.
    void BeginWrite();
    void Commit();
    void Rollback();
    // Whether a transaction begun here is open.
    bool InTransaction() const { return inTransaction_; }

    // Raises DatabaseError naming the site when the connection no longer answers (a server
    // that restarted, a session that an administrator ended): after a statement failed, this
    // tells a site that is gone from a statement that was refused.
    void CheckConnection() const;

    // Makes every commit so far durable on disk: copies the write-ahead log into the database
    // file, or, when another process keeps that from completing, flushes the log file itself.
    void SyncToDisk();

  private:
    SiteDatabase(const SiteAddress& address, int busyTimeoutMs,
                 std::unique_ptr<SiteEngine> engine);
    // Runs `read` on a view of the site that is current: one that fell behind is opened again
    // first, and a read during which it fell behind is read again, or, once `read` has handed
    // out rows (*handedOut), raises DatabaseError.
    void Reading(const std::function<void()>& read, const bool* handedOut = nullptr) const;
    // The connection, on the thread that opened it: the SQL module's connections belong to one.
    QSqlDatabase Handle() const;
    RowSet ReadAll(QSqlQuery& query) const;
    // " ORDER BY ..." for a table, or nothing where its rows keep no order.
    QString OrderBy(const QString& table) const;
    void Disconnect();

    shell::ThreadBound thread_;
    SiteAddress address_;
    QString path_;
    QString connectionName_;
    std::unique_ptr<SiteEngine> engine_;
    // A view is opened again only between statements and outside a transaction.
    mutable int reading_ = 0;
    bool inTransaction_ = false;
};

}  // namespace site
