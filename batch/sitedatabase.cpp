#include "sitedatabase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUrl>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace batch {

namespace {

QString NextConnectionName() {
    static std::atomic<int> counter{0};
    return QStringLiteral("site-database-%1").arg(++counter);
}

// mode=rw opens for reading and writing but never creates the file, so a file that vanishes
// between the existence check and the open is not replaced by an empty database.
QString ReadWriteUri(const QString& path) {
    return QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded) +
           QStringLiteral("?mode=rw");
}

[[noreturn]] void Raise(const QString& what, const QSqlError& error) {
    throw DatabaseError((what + QStringLiteral(": ") + error.text()).toStdString());
}

QString Quoted(const QSqlDatabase& db, const QString& identifier) {
    return db.driver()->escapeIdentifier(identifier, QSqlDriver::TableName);
}

// The rows are read up front and the statement finished: a statement left open for the whole
// run would hold a read snapshot, which keeps checkpoints (SyncToDisk) from completing. The
// tables read this way are small: the reader list, and one reader's cards.
RowSet ReadAll(QSqlQuery& query) {
    const QSqlRecord shape = query.record();
    QStringList columns;
    for (int i = 0; i < shape.count(); ++i) columns << shape.fieldName(i);
    std::vector<QVariantList> rows;
    while (query.next()) {
        QVariantList row;
        row.reserve(shape.count());
        for (int i = 0; i < shape.count(); ++i) row << query.value(i);
        rows.push_back(std::move(row));
    }
    if (query.lastError().isValid())
        Raise(QStringLiteral("Could not read rows"), query.lastError());
    return RowSet(std::move(columns), std::move(rows));
}

}  // namespace

SiteDatabase::SiteDatabase(const QString& path, int busyTimeoutMs)
    : SiteDatabase(path, busyTimeoutMs, Opening::Existing) {}

SiteDatabase::SiteDatabase(const QString& path, int busyTimeoutMs, Opening opening)
    : path_(path), connectionName_(NextConnectionName()) {
    try {
        Open(busyTimeoutMs, opening);
    } catch (...) {
        Disconnect();
        throw;
    }
}

SiteDatabase::~SiteDatabase() {
    Disconnect();
}

void SiteDatabase::Open(int busyTimeoutMs, Opening opening) {
    if (!QFileInfo(path_).isFile()) {
        throw DatabaseError(
            QStringLiteral("Site database %1 does not exist").arg(path_).toStdString());
    }
    // SQLite takes an empty file for a new database and would write its header into it.
    if (opening == Opening::Existing && QFileInfo(path_).size() == 0) {
        throw DatabaseError(QStringLiteral("Site database %1 is empty, not a site database")
                                .arg(path_)
                                .toStdString());
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName_);
    if (!db.isValid()) Raise(QStringLiteral("SQLite driver not available"), db.lastError());
    db.setDatabaseName(ReadWriteUri(path_));
    db.setConnectOptions(
        QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs));
    if (!db.open()) Raise(QStringLiteral("Could not open ") + path_, db.lastError());
    CheckIsDatabase();
    ChooseJournal();
}

// SQLite opens any file lazily; only the first read of the schema tells whether it is a
// database at all.
void SiteDatabase::CheckIsDatabase() {
    QSqlQuery query(QSqlDatabase::database(connectionName_, false));
    if (!query.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) || !query.next()) {
        Raise(path_ + QStringLiteral(" is not a usable SQLite database"), query.lastError());
    }
}

// With a write-ahead log a commit costs one append, and synchronous=NORMAL leaves the flush
// to checkpoints (see SyncToDisk). A file that refuses the log (read-only, or a file system
// without shared memory) keeps its rollback journal, and then every commit is flushed.
void SiteDatabase::ChooseJournal() {
    QSqlQuery query(QSqlDatabase::database(connectionName_, false));
    writeAheadLog_ =
        query.exec(QStringLiteral("PRAGMA journal_mode=WAL")) && query.next() &&
        query.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0;
    query.finish();
    query.exec(writeAheadLog_ ? QStringLiteral("PRAGMA synchronous=NORMAL")
                              : QStringLiteral("PRAGMA synchronous=FULL"));
}

bool SiteDatabase::HasTable(const QString& table) const {
    const QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
    QSqlQuery query(db);
    return query.exec(QStringLiteral("SELECT * FROM %1 LIMIT 0").arg(Quoted(db, table)));
}

RowSet SiteDatabase::SelectAll(const QString& table) const {
    const QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT * FROM %1").arg(Quoted(db, table)))) {
        Raise(QStringLiteral("Could not read table ") + table, query.lastError());
    }
    return ReadAll(query);
}

RowSet SiteDatabase::SelectWhere(const QString& table, const QString& column,
                                 const QVariant& value) const {
    const QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
    QSqlQuery query(db);
    query.setForwardOnly(true);
    const QString sql =
        QStringLiteral("SELECT * FROM %1 WHERE %2 = ?").arg(Quoted(db, table), Quoted(db, column));
    if (!query.prepare(sql))
        Raise(QStringLiteral("Could not read table ") + table, query.lastError());
    query.addBindValue(value);
    if (!query.exec()) Raise(QStringLiteral("Could not read table ") + table, query.lastError());
    return ReadAll(query);
}

std::unique_ptr<SiteDatabase> SiteDatabase::CreateFile(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    constexpr mode_t kSiteFileMode = 0664;
    // O_EXCL: a file that appears meanwhile is refused too, not truncated.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kSiteFileMode);
    if (fd < 0) {
        const int error = errno;
        throw DatabaseError(QStringLiteral("Cannot create %1: %2")
                                .arg(path, QString::fromLocal8Bit(std::strerror(error)))
                                .toStdString());
    }
    // Every member of the site's group runs the programs against this file, so the group may
    // write it whatever the umask of whoever made it. We own the new file, so this cannot be
    // refused.
    [[maybe_unused]] const int changed = ::fchmod(fd, kSiteFileMode);
    ::close(fd);
    try {
        return std::unique_ptr<SiteDatabase>(
            new SiteDatabase(path, kDefaultBusyTimeoutMs, Opening::JustCreated));
    } catch (...) {
        // The file is the one made above, still empty: nothing of anyone's is lost.
        QFile::remove(path);
        throw;
    }
}

QStringList SiteDatabase::Columns(const QString& table) const {
    const QSqlRecord shape = QSqlDatabase::database(connectionName_, false).record(table);
    QStringList columns;
    for (int i = 0; i < shape.count(); ++i) columns << shape.fieldName(i);
    return columns;
}

namespace {

QSqlQuery Run(const QString& connectionName, const QString& sql, const QVariantList& values) {
    QSqlQuery query(QSqlDatabase::database(connectionName, false));
    query.setForwardOnly(true);
    if (!query.prepare(sql)) Raise(QStringLiteral("Could not run ") + sql, query.lastError());
    for (const QVariant& value : values) query.addBindValue(value);
    if (!query.exec()) Raise(QStringLiteral("Could not run ") + sql, query.lastError());
    return query;
}

}  // namespace

int SiteDatabase::Execute(const QString& sql, const QVariantList& values) {
    return Run(connectionName_, sql, values).numRowsAffected();
}

RowSet SiteDatabase::Select(const QString& sql, const QVariantList& values) const {
    QSqlQuery query = Run(connectionName_, sql, values);
    return ReadAll(query);
}

void SiteDatabase::SelectEach(const QString& sql, const QVariantList& values,
                              const std::function<void(const QVariantList&)>& row) const {
    QSqlQuery query = Run(connectionName_, sql, values);
    const int columns = query.record().count();
    QVariantList current;
    while (query.next()) {
        current.clear();
        for (int i = 0; i < columns; ++i) current << query.value(i);
        row(current);
    }
    if (query.lastError().isValid())
        Raise(QStringLiteral("Could not read rows"), query.lastError());
}

void SiteDatabase::BeginTransaction() {
    QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
    if (!db.transaction()) Raise(QStringLiteral("Could not begin a transaction"), db.lastError());
}

void SiteDatabase::BeginWrite() {
    QSqlQuery query(QSqlDatabase::database(connectionName_, false));
    if (!query.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
        Raise(QStringLiteral("Could not begin a transaction"), query.lastError());
    }
}

void SiteDatabase::Commit() {
    QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
    if (!db.commit()) Raise(QStringLiteral("Could not commit"), db.lastError());
}

void SiteDatabase::Rollback() {
    QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
    if (!db.rollback()) Raise(QStringLiteral("Could not roll back"), db.lastError());
}

void SiteDatabase::SyncToDisk() {
    // Without the log every commit was flushed when it was made.
    if (!writeAheadLog_) return;
    QSqlQuery query(QSqlDatabase::database(connectionName_, false));
    // The checkpoint reports (busy, frames in the log, frames copied). A completed FULL
    // checkpoint has flushed the log, copied it and flushed the database file.
    if (query.exec(QStringLiteral("PRAGMA wal_checkpoint(FULL)")) && query.next() &&
        query.value(0).toInt() == 0 && query.value(1).toInt() == query.value(2).toInt()) {
        return;
    }
    query.finish();
    // Another process is reading an older state of the database, so the log cannot be copied
    // yet. The commits in the log are durable as soon as the log file is on disk.
    FlushLogFile();
}

void SiteDatabase::FlushLogFile() {
    QFile log(path_ + QStringLiteral("-wal"));
    if (!log.exists()) return;
    if (!log.open(QIODevice::ReadOnly) || ::fsync(log.handle()) != 0) {
        throw DatabaseError(
            QStringLiteral("Could not flush %1 to disk").arg(log.fileName()).toStdString());
    }
}

void SiteDatabase::Disconnect() {
    {
        QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
        if (db.isValid()) db.close();
    }
    QSqlDatabase::removeDatabase(connectionName_);
}

}  // namespace batch
