#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>
#include <stdexcept>

#include "batch/rowset.h"

namespace batch {

// Raised by the site database layer: a file that cannot be opened, a missing table or column,
// a statement the database refuses.
class DatabaseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One connection to the site database, an SQLite file. The file is opened for reading and
// writing and is never created: a missing file, or one that is not an SQLite database, raises.
// Commits go to a write-ahead log, so each one is cheap; SyncToDisk makes them durable.
class SiteDatabase {
  public:
    // How long a statement waits for another process that holds the database.
    static constexpr int kDefaultBusyTimeoutMs = 5000;

    // An empty (0-byte) file is refused as well: SQLite would take it for a new database.
    explicit SiteDatabase(const QString& path, int busyTimeoutMs = kDefaultBusyTimeoutMs);
    // Makes a new, empty database file for a site and opens it: refuses a path that exists, so
    // an existing site is never replaced. The tables are the caller's to create.
    static std::unique_ptr<SiteDatabase> CreateFile(const QString& path);
    ~SiteDatabase();
    SiteDatabase(const SiteDatabase&) = delete;
    SiteDatabase& operator=(const SiteDatabase&) = delete;

    const QString& Path() const { return path_; }
    // The name under which the connection is registered with the SQL module.
    const QString& ConnectionName() const { return connectionName_; }
    bool WriteAheadLog() const { return writeAheadLog_; }

    bool HasTable(const QString& table) const;
    // Every row of a table, in the order the database returns them.
    RowSet SelectAll(const QString& table) const;
    // The rows whose `column` equals `value`, in the order the database returns them. The value
    // is bound as a parameter, never written into the statement.
    RowSet SelectWhere(const QString& table, const QString& column, const QVariant& value) const;

    // The columns of a table as the database spells them; empty when there is no such table.
    QStringList Columns(const QString& table) const;

    // One statement with `values` bound to its placeholders in order, never written into the
    // text. Execute returns the number of rows the statement changed.
    int Execute(const QString& sql, const QVariantList& values = {});
    RowSet Select(const QString& sql, const QVariantList& values = {}) const;
    // Hands each row of a query to `row` as it is read, for results too large to hold.
    void SelectEach(const QString& sql, const QVariantList& values,
                    const std::function<void(const QVariantList&)>& row) const;

    // Groups statements into one transaction that Commit ends, or Rollback undoes.
    void BeginTransaction();
    // The same, holding the write lock from the start: a transaction that first reads and
    // later writes could find another writer in between and fail at once.
    void BeginWrite();
    void Commit();
    void Rollback();

    // Makes every commit so far durable on disk: copies the write-ahead log into the database
    // file, or, when another process keeps that from completing, flushes the log file itself.
    void SyncToDisk();

  private:
    enum class Opening { Existing, JustCreated };
    SiteDatabase(const QString& path, int busyTimeoutMs, Opening opening);
    void Open(int busyTimeoutMs, Opening opening);
    void CheckIsDatabase();
    void ChooseJournal();
    void FlushLogFile();
    void Disconnect();

    QString path_;
    QString connectionName_;
    bool writeAheadLog_ = false;
};

}  // namespace batch
