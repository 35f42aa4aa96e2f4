#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "site/siteaddress.h"
#include "site/siteschema.h"

namespace site {

// A statement prepared on the connection's own client library, for the statements that carry a
// page of records: the SQL module keeps a name of its making and a table entry for every value
// bound, which costs more than the statement's own work when it binds a page of values. Its
// values are bound by position, from 0, as texts (UTF-8) or integers; the rows it gives are read
// as a text and an integer. It works on the connection it was made on, on that connection's
// thread, and must not outlive it.
class BulkStatement {
  public:
    virtual ~BulkStatement() = default;
    virtual void BindText(int index, QByteArray utf8) = 0;
    virtual void BindInteger(int index, qint64 value) = 0;
    // Runs the statement with the values bound and hands each row's first two columns to `row`.
    // Raises DatabaseError with the summary the statement was prepared with and the database's
    // message and code, as RaiseSqlError does.
    virtual void Run(const std::function<void(QByteArrayView, qint64)>& row) = 0;
};

// What differs between the database engines that can hold a site, in one place per engine:
// how a connection is opened and found usable, how writes are grouped and made durable, how
// tables and the records index are made, how rows keep the order they were added in, and
// whether several runs may share the site (with per-reader claims) or one run holds it whole
// (with the run lock). Everything else in the database layer is plain SQL that both engines
// read alike. An engine works on the connection that the SQL module registered under a name.
class SiteEngine {
  public:
    virtual ~SiteEngine() = default;

    // The SQL module's driver: "QSQLITE", "QPSQL".
    virtual QString DriverName() const = 0;
    // Opens the connection `connection` (already added with the driver). Raises DatabaseError
    // whose text says why the site cannot be used, in words fit for the user.
    virtual void Open(const QString& connection, const SiteAddress& address, int busyTimeoutMs) = 0;

    // Whether what the connection reads may have fallen behind the database: a file read as
    // unchanging, where a program that may write it has come since. Reopen then opens the
    // connection again as the site can be read now. Raises as Open does.
    virtual bool ViewOutdated() const { return false; }
    virtual void Reopen(const QString& /*connection*/) {}

    virtual bool HasTable(const QString& connection, const QString& table) const = 0;
    // The statement that begins a transaction that will write.
    virtual QString BeginWriteSql() const = 0;
    // Why the database broke off a transaction that may well succeed when tried again, by the
    // error's code (DatabaseError::Code): a deadlock, a conflict of serializable transactions.
    // In the words of a summary line; empty for any other error.
    virtual QString RetryableConflict(const QString& /*code*/) const { return {}; }
    // Makes every commit so far durable.
    virtual void SyncToDisk(const QString& connection) = 0;

    // The column that keeps the order in which rows were added, as SQL names it, and whether
    // it is one of the table's own columns (which `SELECT *` returns and listings leave out).
    virtual QString RowOrderColumn() const = 0;
    virtual bool RowOrderIsColumn() const = 0;

    // Everything that makes a new site: tables, keys and indexes.
    virtual QStringList NewSiteSql() const = 0;
    // The statement that makes one of the site's tables as NewSiteSql makes it, for a site
    // made before the table was.
    virtual QString CreateTableSql(const TableSchema& table) const = 0;
    // "ALTER TABLE ... ADD COLUMN ...": one of the table's later columns, for an older table.
    virtual QString AddColumnSql(const TableSchema& table, const ColumnSchema& column) const = 0;
    // The statements that make the tables of claims and watches when they are missing: the
    // same on every engine.
    QStringList ClaimTablesSql() const;
    // The indexes of the run history, made with its tables: visits looked up by reader and
    // by run. The same on every engine.
    QStringList HistoryIndexesSql() const;
    // The indexes that searches of records and events need on a large site, made with the
    // tables.
    struct SearchIndex {
        QString name;
        QString table;  // the table it is made on
        QString sql;
    };
    virtual std::vector<SearchIndex> SearchIndexesSql() const;
    // Whether the database has an index of this name.
    virtual bool HasIndex(const QString& connection, const QString& name) const = 0;

    // The collation that orders texts by their bytes, as ORDER BY ... COLLATE names it, so
    // that listings come out in the same order on every engine and in every locale.
    virtual QString ByteOrderCollation() const = 0;

    // LogHarvest's duplicate check: whether records has an index that leads with (RECTIME,
    // CARDNO), and the statement that makes one.
    virtual bool HasLookupIndex(const QString& connection) const = 0;
    virtual QString CreateLookupIndexSql() const = 0;
    // The one way a record is stored unless `records` holds its (RECTIME, CARDNO) already, so
    // that neither a run's own race nor the runs of several hosts store a record twice: an
    // insert of `rows` records into the (quoted) columns, whose values are bound record after
    // record, RECTIME and CARDNO being the columns at timeColumn and cardColumn. A record found
    // stored adds no row, so the rows added tell which records were new; a RETURNING clause
    // may follow it. A file sees no record earlier in the same statement, so on every engine
    // the records of one statement have keys of their own. Callers that cannot tell send at
    // most RecordsPerStore() at once.
    virtual QString StoreRecordsSql(const QStringList& quotedColumns, int timeColumn,
                                    int cardColumn, int rows) const = 0;
    virtual int RecordsPerStore() const = 0;
    // The look-up of `keys` records at once, by RECTIME and CARDNO bound key after key: the
    // rows among them that `records` holds, as (RECTIME as text, CARDNO), found on the index
    // over (RECTIME, CARDNO) one key at a time. The engine may read the columns' types on
    // `connection`.
    virtual QString LocateRecordsSql(const QString& connection, int keys) const = 0;
    // The most values one statement may bind.
    virtual int BoundValuesPerStatement() const = 0;
    // Prepares `sql` ("?" placeholders) as a BulkStatement on `connection`. Raises
    // DatabaseError with `what` as its summary.
    virtual std::unique_ptr<BulkStatement> PrepareBulk(const QString& connection,
                                                       const QString& sql,
                                                       const QString& what) const = 0;

    // Whether the table carries the feed's stamp column. A file's records and events need none:
    // its one writer at a time numbers them in the order they commit, and their stamp is 0.
    virtual bool StampsRows(const FeedSourceSchema& source) const = 0;
    // The feed's stamps (see kFeedSources): the column is made with the table (CreateTableSql);
    // the index orders the rows by stamp and row, and for a table whose rows get their end
    // later, the trigger stamps a row when it does (none for the others); both empty where the
    // table carries no stamp.
    virtual QString FeedIndexSql(const FeedSourceSchema& source) const = 0;
    virtual QStringList FeedTriggerSql(const FeedSourceSchema& source) const = 0;
    // The column, for a table made before the feed: the rows already there come first, before
    // every row written from then on.
    virtual QStringList AddFeedStampSql(const FeedSourceSchema& source) const = 0;
    // An SQL expression below which every stamp is settled: no transaction that could still
    // commit a row with a smaller stamp is running. Empty where every committed row is settled
    // (a file has one writer at a time, and its rows are numbered in the order they commit).
    virtual QString FeedHorizonSql() const = 0;
    virtual bool HasTrigger(const QString& connection, const QString& name) const = 0;
    // The statements that make the feed's own tables where they are missing.
    QStringList FeedTablesSql() const;
    // A key column numbered by the database.
    virtual QString NumberedKeyType() const = 0;

    // The database's clock in seconds since 1970, as an SQL expression: claims are timed by
    // the server, never by the clocks of the hosts that share it.
    virtual QString NowSeconds() const = 0;
    // What a query ends with to read rows as of the last commit of a writer that holds them,
    // waiting for it: a watch that takes a reader back and a run that claims it must not
    // miss each other.
    virtual QString LatestRowsSuffix() const = 0;
    // Whether several runs may work on the site at once: readers are then claimed one by
    // one. Otherwise a run holds the whole site with the run lock beside its file.
    virtual bool SharedByRuns() const = 0;
};

std::unique_ptr<SiteEngine> MakeSqliteEngine();
// For a file that CreateFile has just made, empty: the one empty file that may be opened.
std::unique_ptr<SiteEngine> MakeNewFileEngine();
std::unique_ptr<SiteEngine> MakePostgresEngine();
std::unique_ptr<SiteEngine> MakeEngine(const SiteAddress& address);

}  // namespace site
