// The site as one SQLite file beside the programs: a run holds it whole with the run lock.

#include <fcntl.h>
#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUrl>
#include <QVariant>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "site/sitedatabase.h"
#include "site/siteengine.h"

namespace site {

namespace {

[[noreturn]] void Refuse(const QString& why, SiteTrouble trouble) {
    throw UnusableSiteError(why, trouble);
}

// How a connection reads the file: for reading and writing, for reading, or for reading a file
// that SQLite may take to be unchanging (it then takes no locks and keeps no shared memory).
enum class Access { ReadWrite, ReadOnly, Immutable };

// mode=rw opens for reading and writing but never creates the file, so a file that vanishes
// between the existence check and the open is not replaced by an empty database.
QString FileUri(const QString& path, Access access) {
    const char* const query[] = {"?mode=rw", "?mode=ro", "?mode=ro&immutable=1"};
    return QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded) +
           QLatin1String(query[static_cast<int>(access)]);
}

// The file SQLite opens for a path: it follows symbolic links and keeps its write-ahead log
// and shared memory beside the file it reaches.
QString RealFile(const QString& path) {
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

// Whether the database file's header says it is in write-ahead-log mode: its read and write
// format versions, bytes 18 and 19, are 2 (a rollback journal has 1).
bool InWriteAheadLogMode(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray header = file.read(20);
    return header.size() == 20 && header[18] == 2 && header[19] == 2;
}

// 0, or why this process may not make files in `directory`.
int DirectoryWriteError(const QString& directory) {
    return ::faccessat(AT_FDCWD, QFile::encodeName(directory).constData(), W_OK | X_OK,
                       AT_EACCESS) == 0
               ? 0
               : errno;
}

// The system's reason for an error number, begun in lower case to sit inside a line.
QString SystemReason(int error) {
    QString reason = QString::fromLocal8Bit(std::strerror(error));
    if (!reason.isEmpty()) reason[0] = reason[0].toLower();
    return reason;
}

// The group whose members may write `directory` (the site's group of a packaged site), by
// name; nothing when its group may not write it, or has no name on this host.
QString WritingGroupOf(const QString& directory) {
    struct stat status {};
    if (::stat(QFile::encodeName(directory).constData(), &status) != 0) return {};
    if ((status.st_mode & S_IWGRP) == 0 || (status.st_mode & S_IXGRP) == 0) return {};
    const group* entry = ::getgrgid(status.st_gid);
    return entry != nullptr ? QString::fromLocal8Bit(entry->gr_name) : QString();
}

// A read lock on a database file as SQLite takes it for a reader, for a connection that takes
// none itself (an immutable one). SQLite's locks are POSIX record locks on bytes past the
// first gibibyte, the same in every version: a reader holds the shared range, and the last
// connection to close needs all of it before it copies the write-ahead log into the file and
// deletes the log. While this is held, a writer that comes leaves its log in place, so the log
// tells that the file may have changed.
//
// The lock is an open file description lock, so that letting it go leaves this process's
// other locks alone; and its descriptor stays open for the life of the process, one per file,
// because closing any descriptor of a file drops every POSIX lock the process holds on it,
// those of SQLite's own connections included.
class SharedHold {
  public:
    SharedHold() = default;
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;
    ~SharedHold() { Release(); }

    // Takes the lock on `path`; false while a writer holds the file alone (it is closing).
    // Raises UnusableSiteError when the file cannot be opened.
    bool Take(const QString& path) {
        Release();
        const std::lock_guard<std::mutex> guard(Mutex());
        const int fd = DescriptorOf(path);
        Shared& shared = Held()[fd];
        if (shared.holders == 0 && !Lock(fd, F_RDLCK)) return false;
        ++shared.holders;
        fd_ = fd;
        return true;
    }

    void Release() {
        if (fd_ < 0) return;
        const std::lock_guard<std::mutex> guard(Mutex());
        Shared& shared = Held()[fd_];
        if (--shared.holders == 0) Lock(fd_, F_UNLCK);
        fd_ = -1;
    }

  private:
    static constexpr off_t kPendingByte = 0x40000000;
    static constexpr off_t kSharedFirst = kPendingByte + 2;
    static constexpr off_t kSharedSize = 510;

    struct Shared {
        int holders = 0;
    };

    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    // By descriptor: how many connections of this process hold its lock.
    static std::map<int, Shared>& Held() {
        static std::map<int, Shared> held;
        return held;
    }
    // By file (device and inode): the descriptor kept open for it.
    static std::map<std::pair<dev_t, ino_t>, int>& Descriptors() {
        static std::map<std::pair<dev_t, ino_t>, int> descriptors;
        return descriptors;
    }

    static int DescriptorOf(const QString& path) {
        const QByteArray name = QFile::encodeName(path);
        struct stat status {};
        if (::stat(name.constData(), &status) == 0) {
            const auto found = Descriptors().find({status.st_dev, status.st_ino});
            if (found != Descriptors().end()) return found->second;
        }
        const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fstat(fd, &status) != 0) {
            throw UnusableSiteError(QStringLiteral("cannot be read (%1)").arg(SystemReason(errno)),
                                    SiteTrouble::Unreadable);
        }
        // Where the file was replaced between the two looks, the descriptor found first is
        // used and this one stays open unused: closing it would drop the locks.
        return Descriptors().emplace(std::pair{status.st_dev, status.st_ino}, fd).first->second;
    }

    static bool Lock(int fd, short type) {
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        lock.l_start = kSharedFirst;
        lock.l_len = kSharedSize;
        return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
    }

    int fd_ = -1;
};

QString Quoted(const char* identifier) {
    return QLatin1Char('"') + QString::fromLatin1(identifier) + QLatin1Char('"');
}

// A statement on the sqlite3 connection that the SQL module's driver holds, which the driver
// hands out for this: its busy time-out and transaction are the connection's.
class SqliteBulkStatement final : public BulkStatement {
  public:
    SqliteBulkStatement(const QString& connection, const QString& sql, QString what)
        : what_(std::move(what)) {
        const QVariant handle = QSqlDatabase::database(connection, false).driver()->handle();
        if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0) {
            throw DatabaseError((what_ + QStringLiteral(": no SQLite connection")).toStdString());
        }
        db_ = *static_cast<sqlite3* const*>(handle.constData());
        const QByteArray text = sql.toUtf8();
        if (sqlite3_prepare_v3(db_, text.constData(), static_cast<int>(text.size()),
                               SQLITE_PREPARE_PERSISTENT, &statement_, nullptr) != SQLITE_OK) {
            Fail(QStringLiteral("Unable to execute statement"));
        }
        texts_.resize(static_cast<std::size_t>(sqlite3_bind_parameter_count(statement_)));
    }
    ~SqliteBulkStatement() override { sqlite3_finalize(statement_); }
    SqliteBulkStatement(const SqliteBulkStatement&) = delete;
    SqliteBulkStatement& operator=(const SqliteBulkStatement&) = delete;

    void BindText(int index, QByteArray utf8) override {
        QByteArray& text = texts_.at(static_cast<std::size_t>(index));
        text = std::move(utf8);
        sqlite3_bind_text(statement_, index + 1, text.constData(), static_cast<int>(text.size()),
                          SQLITE_STATIC);
    }
    void BindInteger(int index, qint64 value) override {
        sqlite3_bind_int64(statement_, index + 1, value);
    }

    void Run(const std::function<void(QByteArrayView, qint64)>& row) override {
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(statement_)) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, 0));
            row(QByteArrayView(text, sqlite3_column_bytes(statement_, 0)),
                sqlite3_column_int64(statement_, 1));
        }
        if (step != SQLITE_DONE) {
            // Read before the reset, which takes the message back.
            const QSqlError error = LastError(QStringLiteral("Unable to fetch row"));
            sqlite3_reset(statement_);
            RaiseSqlError(what_, error);
        }
        // A statement left open would hold a read snapshot and keep checkpoints from completing.
        sqlite3_reset(statement_);
    }

  private:
    // The error as the driver words its own.
    QSqlError LastError(const QString& driverText) const {
        return QSqlError(driverText, QString::fromUtf8(sqlite3_errmsg(db_)),
                         QSqlError::StatementError, QString::number(sqlite3_extended_errcode(db_)));
    }
    [[noreturn]] void Fail(const QString& driverText) const {
        RaiseSqlError(what_, LastError(driverText));
    }

    QString what_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
    // The texts bound, kept until they are bound again.
    std::vector<QByteArray> texts_;
};

class SqliteEngine final : public SiteEngine {
  public:
    QString DriverName() const override { return QStringLiteral("QSQLITE"); }

    void Open(const QString& connection, const SiteAddress& address, int busyTimeoutMs) override {
        path_ = address.path;
        readOnly_ = address.readOnly;
        busyTimeoutMs_ = busyTimeoutMs;
        // SQLite takes an empty file for a new database and would write its header into it.
        // A file just made by CreateFile is the one exception, told by `justCreated`.
        try {
            CheckSiteFile(path_, SitePurpose::Read);
        } catch (const UnusableSiteError& error) {
            if (!justCreated_ || error.Trouble() != SiteTrouble::Empty) throw;
        }
        if (readOnly_) {
            OpenForReading(connection);
            return;
        }
        OpenAs(connection, Access::ReadWrite);
        ChooseJournal(connection);
    }

    bool ViewOutdated() const override {
        return immutable_ && QFileInfo::exists(RealFile(path_) + QStringLiteral("-wal"));
    }

    void Reopen(const QString& connection) override {
        QSqlDatabase::database(connection, false).close();
        immutable_ = false;
        hold_.Release();
        OpenForReading(connection);
    }

    void SetJustCreated() { justCreated_ = true; }

    bool HasTable(const QString& connection, const QString& table) const override {
        const QSqlDatabase db = QSqlDatabase::database(connection, false);
        QSqlQuery query(db);
        return query.exec(QStringLiteral("SELECT * FROM %1 LIMIT 0")
                              .arg(db.driver()->escapeIdentifier(table, QSqlDriver::TableName)));
    }

    QString BeginWriteSql() const override { return QStringLiteral("BEGIN IMMEDIATE"); }

    void SyncToDisk(const QString& connection) override {
        // Without the log every commit was flushed when it was made.
        if (!writeAheadLog_) return;
        QSqlQuery query(QSqlDatabase::database(connection, false));
        // The checkpoint reports (busy, frames in the log, frames copied). A completed FULL
        // checkpoint has flushed the log, copied it and flushed the database file.
        if (query.exec(QStringLiteral("PRAGMA wal_checkpoint(FULL)")) && query.next() &&
            query.value(0).toInt() == 0 && query.value(1).toInt() == query.value(2).toInt()) {
            return;
        }
        query.finish();
        // Another process is reading an older state of the database, so the log cannot be
        // copied yet. The commits in the log are durable as soon as the log file is on disk.
        FlushLogFile();
    }

    QString RowOrderColumn() const override { return QStringLiteral("rowid"); }
    bool RowOrderIsColumn() const override { return false; }

    // The site's tables, their names as the schema spells them, the records index and those
    // of the run history. The tables of claims come with the first run.
    QStringList NewSiteSql() const override {
        QStringList sql;
        for (const TableSchema* table : kSiteTables) {
            sql << CreateTableSql(*table);
            if (table == &kRecordsTable) sql << CreateLookupIndexSql();
        }
        for (const SearchIndex& index : SearchIndexesSql()) sql << index.sql;
        for (const FeedSourceSchema& source : kFeedSources) {
            if (!StampsRows(source)) continue;
            sql << FeedIndexSql(source) << FeedTriggerSql(source);
        }
        return sql + HistoryIndexesSql();
    }

    // "CREATE TABLE "name" ("COLUMN" TYPE, ...)", quoted: "offset" is a keyword of SQL.
    QString CreateTableSql(const TableSchema& table) const override {
        QStringList columns;
        for (const auto& part : {table.columns, table.later}) {
            for (const ColumnSchema& column : part) {
                columns << Quoted(column.name) + QLatin1Char(' ') + QLatin1String(column.type);
            }
        }
        if (const FeedSourceSchema* source = FeedSourceOf(table); source && StampsRows(*source)) {
            columns << FeedStampColumn();
        }
        return QStringLiteral("CREATE TABLE %1 (%2)")
            .arg(Quoted(table.name), columns.join(QLatin1String(", ")));
    }

    QString AddColumnSql(const TableSchema& table, const ColumnSchema& column) const override {
        return QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
            .arg(Quoted(table.name), Quoted(column.name), QLatin1String(column.type));
    }

    QString ByteOrderCollation() const override { return QStringLiteral("BINARY"); }

    // Records and events follow their row numbers, which a file gives in the order its one
    // writer at a time commits. A run or a visit that gets its end takes the next stamp of its
    // table, past every stamp there, zero included.
    bool StampsRows(const FeedSourceSchema& source) const override {
        return source.endColumn != nullptr;
    }

    // The index holds the row number beside the stamp.
    QString FeedIndexSql(const FeedSourceSchema& source) const override {
        if (!StampsRows(source)) return {};
        return QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON %2 (%3)")
            .arg(QLatin1String(source.indexName), Quoted(source.table->name),
                 Quoted(kFeedStampColumn));
    }

    QStringList FeedTriggerSql(const FeedSourceSchema& source) const override {
        if (!source.endColumn) return {};
        const QString table = Quoted(source.table->name);
        QStringList sql;
        const QString stamp = Quoted(kFeedStampColumn);
        const QString end = Quoted(source.endColumn);
        const QString next =
            QStringLiteral("UPDATE %1 SET %2 = max(coalesce((SELECT max(%2) FROM %1), 0), 0) + "
                           "1 WHERE rowid = NEW.rowid;")
                .arg(table, stamp);
        sql << QStringLiteral("CREATE TRIGGER IF NOT EXISTS %1 AFTER UPDATE OF %2 ON %3 WHEN "
                              "OLD.%2 IS NULL AND NEW.%2 IS NOT NULL BEGIN %4 END")
                   .arg(QLatin1String(source.triggerName), end, table, next)
            // A row written whole (a visit never begun; a copied site's rows) that no one
            // stamped.
            << QStringLiteral("CREATE TRIGGER IF NOT EXISTS %1_written AFTER INSERT ON %2 WHEN "
                              "NEW.%3 IS NOT NULL AND NEW.%4 = 0 BEGIN %5 END")
                   .arg(QLatin1String(source.triggerName), table, end, stamp, next);
        return sql;
    }

    QStringList AddFeedStampSql(const FeedSourceSchema& source) const override {
        return {QStringLiteral("ALTER TABLE %1 ADD COLUMN %2")
                    .arg(Quoted(source.table->name), FeedStampColumn())};
    }

    QString FeedHorizonSql() const override { return {}; }

    bool HasTrigger(const QString& connection, const QString& name) const override {
        QSqlQuery query(QSqlDatabase::database(connection, false));
        query.prepare(
            QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?"));
        query.addBindValue(name);
        return query.exec() && query.next();
    }

    QString NumberedKeyType() const override { return QStringLiteral("INTEGER PRIMARY KEY"); }

    bool HasIndex(const QString& connection, const QString& name) const override {
        QSqlQuery query(QSqlDatabase::database(connection, false));
        query.prepare(
            QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?"));
        query.addBindValue(name);
        return query.exec() && query.next();
    }

    bool HasLookupIndex(const QString& connection) const override {
        const QSqlDatabase db = QSqlDatabase::database(connection, false);
        QSqlQuery indexes(db);
        if (!indexes.exec(QStringLiteral("PRAGMA index_list(records)"))) return false;
        while (indexes.next()) {
            if (indexes.value(QStringLiteral("partial")).toInt() != 0) continue;
            QSqlQuery columns(db);
            const QString name = indexes.value(QStringLiteral("name")).toString();
            if (!columns.exec(
                    QStringLiteral("PRAGMA index_info(%1)")
                        .arg(db.driver()->escapeIdentifier(name, QSqlDriver::TableName)))) {
                continue;
            }
            QStringList leading;
            while (columns.next() && leading.size() < 2) {
                leading << columns.value(QStringLiteral("name")).toString().toUpper();
            }
            if (leading == QStringList{QStringLiteral("RECTIME"), QStringLiteral("CARDNO")}) {
                return true;
            }
        }
        return false;
    }

    QString CreateLookupIndexSql() const override {
        return QStringLiteral("CREATE INDEX %1 ON records (RECTIME, CARDNO)")
            .arg(QLatin1String(kRecordsIndexName));
    }

    // A file's records have no unique key (sites made before may hold a record twice), so the
    // insert looks for each record itself. SQLite reads the records to insert before it
    // inserts any, since they are chosen by reading the table they go into: a record earlier
    // in the same statement is not seen, and a caller that may send a record twice sends one a
    // statement.
    QString StoreRecordsSql(const QStringList& quotedColumns, int timeColumn, int cardColumn,
                            int rows) const override {
        const QString row =
            QLatin1Char('(') +
            QStringList(quotedColumns.size(), QStringLiteral("?")).join(QLatin1String(", ")) +
            QLatin1Char(')');
        const QString columns = quotedColumns.join(QLatin1String(", "));
        return QStringLiteral(
                   "WITH incoming (%1) AS (VALUES %2) INSERT INTO records (%1) SELECT * FROM "
                   "incoming WHERE NOT EXISTS (SELECT 1 FROM records WHERE %3 = incoming.%3 "
                   "AND %4 = incoming.%4)")
            .arg(columns, QStringList(rows, row).join(QLatin1String(", ")),
                 quotedColumns[timeColumn], quotedColumns[cardColumn]);
    }
    int RecordsPerStore() const override { return 1; }

    // The keys drive the join, each a search of the index: written as row values, (RECTIME,
    // CARDNO) IN (VALUES ...), SQLite scans the whole index instead.
    QString LocateRecordsSql(const QString& /*connection*/, int keys) const override {
        return QStringLiteral(
                   "WITH wanted (t, c) AS (VALUES %1) SELECT CAST(records.RECTIME AS TEXT), "
                   "records.CARDNO FROM wanted CROSS JOIN records ON records.RECTIME = wanted.t "
                   "AND records.CARDNO = wanted.c")
            .arg(QStringList(keys, QStringLiteral("(?, ?)")).join(QLatin1String(", ")));
    }
    // SQLITE_MAX_VARIABLE_NUMBER's default since 3.32; RETURNING, which the records' store
    // reads, needs 3.35 already.
    int BoundValuesPerStatement() const override { return 32766; }
    std::unique_ptr<BulkStatement> PrepareBulk(const QString& connection, const QString& sql,
                                               const QString& what) const override {
        return std::make_unique<SqliteBulkStatement>(connection, sql, what);
    }

    QString NowSeconds() const override {
        return QStringLiteral("((julianday('now') - 2440587.5) * 86400.0)");
    }
    // A file has one writer at a time, and each statement sees every commit before it.
    QString LatestRowsSuffix() const override { return {}; }
    bool SharedByRuns() const override { return false; }

  private:
    static QString FeedStampColumn() {
        return Quoted(kFeedStampColumn) + QStringLiteral(" INTEGER DEFAULT 0");
    }

    void OpenAs(const QString& connection, Access access) {
        QSqlDatabase db = QSqlDatabase::database(connection, false);
        db.setDatabaseName(FileUri(path_, access));
        db.setConnectOptions(
            QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs_));
        if (!db.open()) RaiseSqlError(QStringLiteral("Could not open ") + path_, db.lastError());
        CheckIsDatabase(connection, busyTimeoutMs_);
    }

    // A reader of a file in write-ahead-log mode keeps its view of the log in shared memory,
    // a file beside the log that the first connection makes. In a folder this user may not
    // write, SQLite reads the log through those two files when a writer has made them, even
    // when it may not write them either. With no log the file holds every commit, and SQLite
    // may read it as unchanging while no writer comes; SharedHold makes a writer that comes
    // leave its log behind, which tells the view to be read anew (ViewOutdated). A log with
    // no shared memory cannot be read here at all.
    void OpenForReading(const QString& connection) {
        const QString file = RealFile(path_);
        const QString folder = QFileInfo(file).absolutePath();
        const int folderError = DirectoryWriteError(folder);
        if (folderError == 0 || !InWriteAheadLogMode(file)) {
            OpenAs(connection, Access::ReadOnly);
            return;
        }
        const QDeadlineTimer deadline(busyTimeoutMs_);
        while (!hold_.Take(file)) {
            if (deadline.hasExpired()) {
                Refuse(QStringLiteral("held by another process for more than %1 s")
                           .arg(busyTimeoutMs_ / 1000),
                       SiteTrouble::Held);
            }
            QThread::msleep(kHoldRetryMs);
        }
        try {
            if (!QFileInfo::exists(file + QStringLiteral("-wal"))) {
                OpenAs(connection, Access::Immutable);
                immutable_ = true;
                return;
            }
            if (!QFileInfo::exists(file + QStringLiteral("-shm"))) {
                RefuseLogWithoutSharedMemory(file, folder, folderError);
            }
            // SQLite's own lock takes over from the hold with the first read.
            OpenAs(connection, Access::ReadOnly);
        } catch (...) {
            hold_.Release();
            throw;
        }
        hold_.Release();
    }

    [[noreturn]] static void RefuseLogWithoutSharedMemory(const QString& file,
                                                          const QString& folder, int folderError) {
        const QString name = QFileInfo(file).fileName();
        Refuse(QStringLiteral("cannot be read here: its write-ahead log %1-wal, which holds its "
                              "latest changes, can only be read with %1-shm, which this user may "
                              "not make in %2 (%3); %4, or have one open the site once (sitedb "
                              "status)")
                   .arg(name, folder, SystemReason(folderError), WhatToDo(folder)),
               SiteTrouble::ReadOnly);
    }

    // Who may read what this user cannot read in `folder`: those who may write it.
    static QString WhatToDo(const QString& folder) {
        const QString group = WritingGroupOf(folder);
        return group.isEmpty() ? QStringLiteral("run this as a user who may write %1").arg(folder)
                               : QStringLiteral("run this as a member of group %1").arg(group);
    }

    // SQLite opens any file lazily; only the first read of the schema tells whether it is a
    // database at all.
    void CheckIsDatabase(const QString& connection, int busyTimeoutMs) {
        QSqlQuery query(QSqlDatabase::database(connection, false));
        if (query.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) && query.next()) {
            return;
        }
        if (!IsSqliteFile(path_)) {
            Refuse(QStringLiteral("not an SQLite database"), SiteTrouble::NotSqlite);
        }
        const QSqlError error = query.lastError();
        if (error.text().contains(QLatin1String("locked"))) {
            Refuse(QStringLiteral("held by another process for more than %1 s")
                       .arg(busyTimeoutMs / 1000),
                   SiteTrouble::Held);
        }
        // What SQLite says of a file it cannot read for want of a file beside it that it may
        // not make (SQLITE_READONLY, SQLITE_CANTOPEN and their kinds) tells this user nothing to
        // do.
        const int result = error.nativeErrorCode().toInt() & 0xff;
        const QString folder = QFileInfo(RealFile(path_)).absolutePath();
        if (readOnly_ && (result == kSqliteReadOnly || result == kSqliteCannotOpen)) {
            if (const int folderError = DirectoryWriteError(folder)) {
                Refuse(QStringLiteral("cannot be read in %1, which this user may not write (%2); "
                                      "%3")
                           .arg(folder, SystemReason(folderError), WhatToDo(folder)),
                       SiteTrouble::ReadOnly);
            }
        }
        RaiseSqlError(path_ + QStringLiteral(" is not a usable SQLite database"), error);
    }

    // With a write-ahead log a commit costs one append, and synchronous=NORMAL leaves the
    // flush to checkpoints (see SyncToDisk). A file that refuses the log (read-only, or a file
    // system without shared memory) keeps its rollback journal, and then every commit is
    // flushed.
    void ChooseJournal(const QString& connection) {
        QSqlQuery query(QSqlDatabase::database(connection, false));
        writeAheadLog_ =
            query.exec(QStringLiteral("PRAGMA journal_mode=WAL")) && query.next() &&
            query.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0;
        query.finish();
        query.exec(writeAheadLog_ ? QStringLiteral("PRAGMA synchronous=NORMAL")
                                  : QStringLiteral("PRAGMA synchronous=FULL"));
    }

    void FlushLogFile() {
        QFile log(path_ + QStringLiteral("-wal"));
        if (!log.exists()) return;
        if (!log.open(QIODevice::ReadOnly) || ::fsync(log.handle()) != 0) {
            throw DatabaseError(
                QStringLiteral("Could not flush %1 to disk").arg(log.fileName()).toStdString());
        }
    }

    static constexpr int kHoldRetryMs = 10;
    static constexpr int kSqliteReadOnly = 8;
    static constexpr int kSqliteCannotOpen = 14;

    QString path_;
    bool readOnly_ = false;
    int busyTimeoutMs_ = SiteDatabase::kDefaultBusyTimeoutMs;
    bool justCreated_ = false;
    bool writeAheadLog_ = false;
    // Read as unchanging, with the hold; see OpenForReading.
    bool immutable_ = false;
    SharedHold hold_;
};

}  // namespace

std::unique_ptr<SiteEngine> MakeSqliteEngine() {
    return std::make_unique<SqliteEngine>();
}

std::unique_ptr<SiteEngine> MakeNewFileEngine() {
    auto engine = std::make_unique<SqliteEngine>();
    engine->SetJustCreated();
    return engine;
}

}  // namespace site
