// The site as one SQLite file beside the programs: a run holds it whole with the run lock.

#include <unistd.h>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

#include "site/sitedatabase.h"
#include "site/siteengine.h"

namespace site {

namespace {

[[noreturn]] void Refuse(const QString& why, SiteTrouble trouble) {
    throw UnusableSiteError(why, trouble);
}

// mode=rw opens for reading and writing but never creates the file, so a file that vanishes
// between the existence check and the open is not replaced by an empty database.
QString FileUri(const QString& path, bool readOnly) {
    return QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded) +
           (readOnly ? QStringLiteral("?mode=ro") : QStringLiteral("?mode=rw"));
}

QString Quoted(const char* identifier) {
    return QLatin1Char('"') + QString::fromLatin1(identifier) + QLatin1Char('"');
}

class SqliteEngine final : public SiteEngine {
  public:
    QString DriverName() const override { return QStringLiteral("QSQLITE"); }

    void Open(const QString& connection, const SiteAddress& address, int busyTimeoutMs) override {
        path_ = address.path;
        // SQLite takes an empty file for a new database and would write its header into it.
        // A file just made by CreateFile is the one exception, told by `justCreated`.
        try {
            CheckSiteFile(path_, SitePurpose::Read);
        } catch (const UnusableSiteError& error) {
            if (!justCreated_ || error.Trouble() != SiteTrouble::Empty) throw;
        }
        QSqlDatabase db = QSqlDatabase::database(connection, false);
        db.setDatabaseName(FileUri(path_, address.readOnly));
        db.setConnectOptions(
            QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs));
        if (!db.open()) RaiseSqlError(QStringLiteral("Could not open ") + path_, db.lastError());
        CheckIsDatabase(connection, busyTimeoutMs);
        // A reader takes the journal that the writers chose.
        if (!address.readOnly) ChooseJournal(connection);
    }

    void SetJustCreated() { justCreated_ = true; }

    bool HasTable(const QString& connection, const QString& table) const override {
        const QSqlDatabase db = QSqlDatabase::database(connection, false);
        QSqlQuery query(db);
        return query.exec(QStringLiteral("SELECT * FROM %1 LIMIT 0")
                              .arg(db.driver()->escapeIdentifier(table, QSqlDriver::TableName)));
    }

    bool StatementErrorEndsTransaction() const override { return false; }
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
    // insert looks for the record itself, one record a statement: records earlier in a batch
    // would not be seen.
    QString StoreRecordsSql(const QStringList& quotedColumns, int timeColumn, int cardColumn,
                            int rows) const override {
        Q_ASSERT(rows == 1);
        QStringList values;
        for (const QString& column : quotedColumns) values << QStringLiteral("? AS ") + column;
        return QStringLiteral(
                   "INSERT INTO records (%1) SELECT incoming.* FROM (SELECT %2) AS incoming "
                   "WHERE NOT EXISTS (SELECT 1 FROM records WHERE %3 = incoming.%3 AND %4 = "
                   "incoming.%4)")
            .arg(quotedColumns.join(QLatin1String(", ")), values.join(QLatin1String(", ")),
                 quotedColumns[timeColumn], quotedColumns[cardColumn]);
    }
    int RecordsPerStore() const override { return 1; }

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

    QString path_;
    bool justCreated_ = false;
    bool writeAheadLog_ = false;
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
