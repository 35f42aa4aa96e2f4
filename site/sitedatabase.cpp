#include "sitedatabase.h"

#include "site/siteengine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUrl>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace site {

void RaiseSqlError(const QString& what, const QSqlError& error) {
    // One line: a server's message may carry its context on lines of their own, and quotes the
    // statement from "LINE n:" on, which is for the debug log only.
    static const QRegularExpression statementQuoted(QStringLiteral(R"(\bLINE \d+:.*)"),
                                                    QRegularExpression::DotMatchesEverythingOption);
    // SQLite's refusal of a write to a file opened for reading only (SQLITE_READONLY, 8, and
    // its kinds, 8 in the low byte) tells nothing of why; a server's codes are SQLSTATEs, five
    // characters that do not all read as a number.
    constexpr int kSqliteReadOnly = 8;
    bool number = false;
    const int code = error.nativeErrorCode().toInt(&number);
    if (number && error.nativeErrorCode().size() < 5 && (code & 0xff) == kSqliteReadOnly) {
        throw DatabaseError(
            (what + QStringLiteral(": this user may only read the site")).toStdString());
    }
    QString message = error.text();
    message.remove(statementQuoted);
    throw DatabaseError(what, message.simplified(), error.nativeErrorCode());
}

DatabaseError::DatabaseError(const QString& summary, const QString& detail, const QString& code)
    : std::runtime_error(
          (detail.isEmpty() ? summary : summary + QStringLiteral(": ") + detail).toStdString()),
      summary_(summary),
      detail_(detail),
      code_(code) {}

QString DatabaseError::Summary() const {
    return summary_.isEmpty() ? QString::fromUtf8(what()) : summary_;
}

ErrorInWords InWords(const std::exception& error) {
    if (const auto* database = dynamic_cast<const DatabaseError*>(&error)) {
        return {database->Summary(), database->Detail()};
    }
    return {QString::fromUtf8(error.what()), {}};
}

Q_LOGGING_CATEGORY(siteSql, "site.sql", QtWarningMsg)

QString StatementInWords(const QString& sql) {
    static const QRegularExpression kinds[] = {
        QRegularExpression(QStringLiteral(R"(^\s*INSERT\s+INTO\s+"?(\w+))"),
                           QRegularExpression::CaseInsensitiveOption),
        QRegularExpression(QStringLiteral(R"(^\s*UPDATE\s+"?(\w+))"),
                           QRegularExpression::CaseInsensitiveOption),
        QRegularExpression(QStringLiteral(R"(^\s*DELETE\s+FROM\s+"?(\w+))"),
                           QRegularExpression::CaseInsensitiveOption),
        QRegularExpression(QStringLiteral(R"(^\s*CREATE\s+(?:UNIQUE\s+)?(TABLE|INDEX))"),
                           QRegularExpression::CaseInsensitiveOption),
        QRegularExpression(QStringLiteral(R"(^\s*(?:SELECT|WITH)\b.*?\bFROM\s+"?(\w+))"),
                           QRegularExpression::CaseInsensitiveOption |
                               QRegularExpression::DotMatchesEverythingOption),
    };
    static const char* const words[] = {"Could not add rows to %1", "Could not change rows of %1",
                                        "Could not remove rows from %1", "Could not create the %1",
                                        "Could not read %1"};
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        const QRegularExpressionMatch match = kinds[i].match(sql);
        if (match.hasMatch()) {
            return QString::fromLatin1(words[i]).arg(match.captured(1).toLower());
        }
    }
    return QStringLiteral("A statement failed");
}

namespace {

// The words of an error line for `sql`; the statement itself for whoever debugs.
QString Failed(const QString& sql) {
    qCDebug(siteSql).noquote() << "failed:" << sql;
    return StatementInWords(sql);
}

QString NextConnectionName() {
    static std::atomic<int> counter{0};
    return QStringLiteral("site-database-%1").arg(++counter);
}

QString Quoted(const QSqlDatabase& db, const QString& identifier) {
    return db.driver()->escapeIdentifier(identifier, QSqlDriver::TableName);
}

// The system's reason for an error number, begun in lower case to sit inside a line.
QString SystemReason(int error) {
    QString reason = QString::fromLocal8Bit(std::strerror(error));
    if (!reason.isEmpty()) reason[0] = reason[0].toLower();
    return reason;
}

// The kernel's answer for this process's effective user, the same a write would meet: mode
// bits and ACLs, a read-only mount, an immutable file. Asked without opening the file, since
// closing any descriptor of a database file drops the locks this process holds on it,
// SQLite's own included.
int AccessError(const QString& path, int mode) {
    return ::faccessat(AT_FDCWD, QFile::encodeName(path).constData(), mode, AT_EACCESS) == 0
               ? 0
               : errno;
}

}  // namespace

bool IsSqliteFile(const QString& path) {
    static const QByteArray header("SQLite format 3\0", 16);
    QFile file(path);
    return !file.open(QIODevice::ReadOnly) || file.read(header.size()) == header;
}

void CheckSiteFile(const QString& path, SitePurpose purpose) {
    const QFileInfo info(path);
    if (info.isDir()) {
        throw UnusableSiteError(QStringLiteral("is a directory, not a site database file"),
                                SiteTrouble::Directory);
    }
    if (!info.isFile())
        throw UnusableSiteError(QStringLiteral("does not exist"), SiteTrouble::Missing);
    // SQLite would take an empty file for a new database and write one into it.
    if (info.size() == 0) {
        throw UnusableSiteError(QStringLiteral("empty (0 bytes), not a site database"),
                                SiteTrouble::Empty);
    }
    if (const int error = AccessError(info.absoluteFilePath(), R_OK)) {
        throw UnusableSiteError(QStringLiteral("cannot be read (%1)").arg(SystemReason(error)),
                                SiteTrouble::Unreadable);
    }
    // SQLite opens a file it may not write for reading alone, and says so only at the first
    // write: after a reader has been locked and its log read, say.
    if (purpose == SitePurpose::Write) {
        if (const QString why = WhyReadOnly(path); !why.isEmpty()) {
            throw UnusableSiteError(why, SiteTrouble::ReadOnly);
        }
    }
}

std::unique_ptr<SiteDatabase> OpenSite(const SiteAddress& address, SitePurpose purpose) {
    if (address.IsFile()) CheckSiteFile(address.path, purpose);
    SiteAddress opened = address;
    // A file this user may not write is read as one that refuses writes: SQLite would take it
    // for writable, and then fail to read a file in write-ahead-log mode in a folder this user
    // may not write.
    opened.readOnly =
        purpose == SitePurpose::ReadOnly ||
        (purpose == SitePurpose::Read && address.IsFile() && !WhyReadOnly(address.path).isEmpty());
    try {
        return std::make_unique<SiteDatabase>(opened);
    } catch (const UnusableSiteError&) {
        throw;
    } catch (const DatabaseError& error) {
        if (!address.IsFile())
            throw UnusableSiteError(std::string(error.what()), SiteTrouble::Server);
        const QString message = QString::fromUtf8(error.what());
        // A file in write-ahead-log mode cannot even be read where its log cannot be made.
        if (message.contains(QLatin1String("unable to open database file"))) {
            if (const QString why = WhyReadOnly(address.path); !why.isEmpty()) {
                throw UnusableSiteError(why, SiteTrouble::ReadOnly);
            }
        }
        throw UnusableSiteError(error.what());
    }
}

QString WhyReadOnly(const QString& path) {
    // SQLite follows a symbolic link and keeps its journal beside the file it reaches.
    const QFileInfo info(path);
    const QString file =
        info.canonicalFilePath().isEmpty() ? info.absoluteFilePath() : info.canonicalFilePath();
    if (const int error = AccessError(file, W_OK)) {
        return QStringLiteral("read-only (%1)").arg(SystemReason(error));
    }
    if (const int error = AccessError(QFileInfo(file).absolutePath(), W_OK | X_OK)) {
        return QStringLiteral("read-only (its directory: %1)").arg(SystemReason(error));
    }
    return {};
}

SiteDatabase::SiteDatabase(const QString& path, int busyTimeoutMs)
    : SiteDatabase(SiteAddress::File(path), busyTimeoutMs) {}

SiteDatabase::SiteDatabase(const SiteAddress& address, int busyTimeoutMs)
    : SiteDatabase(address, busyTimeoutMs, MakeEngine(address)) {}

SiteDatabase::SiteDatabase(const SiteAddress& address, int busyTimeoutMs,
                           std::unique_ptr<SiteEngine> engine)
    : address_(address),
      path_(address.Display()),
      connectionName_(NextConnectionName()),
      engine_(std::move(engine)) {
    try {
        QSqlDatabase db = QSqlDatabase::addDatabase(engine_->DriverName(), connectionName_);
        if (!db.isValid()) {
            throw UnusableSiteError(
                QStringLiteral("the %1 driver of the SQL module is not installed")
                    .arg(engine_->DriverName())
                    .toStdString());
        }
        engine_->Open(connectionName_, address_, busyTimeoutMs);
    } catch (...) {
        Disconnect();
        throw;
    }
}

SiteDatabase::~SiteDatabase() {
    Disconnect();
}

QSqlDatabase SiteDatabase::Handle() const {
    thread_.Check("a site database connection");
    return QSqlDatabase::database(connectionName_, false);
}

void SiteDatabase::Reading(const std::function<void()>& read, const bool* handedOut) const {
    thread_.Check("a site database connection");
    // Statements within one read, or within a transaction, share the view they began on.
    const bool outermost = reading_ == 0;
    const bool mayReopen = outermost && !inTransaction_;
    if (mayReopen && engine_->ViewOutdated()) engine_->Reopen(connectionName_);
    const auto readAgain = [&] {
        if (!mayReopen || (handedOut != nullptr && *handedOut)) {
            throw DatabaseError(QStringLiteral("site database %1: changed while it was read (a "
                                               "program that writes it began); try again")
                                    .arg(path_)
                                    .toStdString());
        }
        engine_->Reopen(connectionName_);
        read();
    };
    bool failed = false;
    {
        ++reading_;
        const auto done = qScopeGuard([this] { --reading_; });
        try {
            read();
        } catch (const DatabaseError&) {
            // A file that changed under the read may look damaged to it.
            if (!outermost || !engine_->ViewOutdated()) throw;
            failed = true;
        }
    }
    if (failed || (outermost && engine_->ViewOutdated())) readAgain();
}

bool SiteDatabase::HasTable(const QString& table) const {
    bool has = false;
    Reading([&] { has = engine_->HasTable(connectionName_, table); });
    return has;
}

bool SiteDatabase::HasIndex(const QString& index) const {
    bool has = false;
    Reading([&] { has = engine_->HasIndex(connectionName_, index); });
    return has;
}

QString SiteDatabase::RowOrder() const {
    return engine_->RowOrderColumn();
}

// The rows are read up front and the statement finished: a statement left open for the whole
// run would hold a read snapshot, which keeps checkpoints (SyncToDisk) from completing. The
// tables read this way are small: the reader list, and one reader's cards.
RowSet SiteDatabase::ReadAll(QSqlQuery& query) const {
    const QSqlRecord shape = query.record();
    QStringList columns;
    // The engine's own row numbers are no column of the site's.
    std::vector<int> shown;
    for (int i = 0; i < shape.count(); ++i) {
        if (engine_->RowOrderIsColumn() &&
            shape.fieldName(i).compare(engine_->RowOrderColumn(), Qt::CaseInsensitive) == 0) {
            continue;
        }
        shown.push_back(i);
        columns << shape.fieldName(i);
    }
    std::vector<QVariantList> rows;
    while (query.next()) {
        QVariantList row;
        row.reserve(static_cast<qsizetype>(shown.size()));
        for (const int i : shown) row << query.value(i);
        rows.push_back(std::move(row));
    }
    if (query.lastError().isValid())
        RaiseSqlError(QStringLiteral("Could not read rows"), query.lastError());
    return RowSet(std::move(columns), std::move(rows));
}

RowSet SiteDatabase::SelectAll(const QString& table) const {
    RowSet rows;
    Reading([&] {
        const QSqlDatabase db = Handle();
        QSqlQuery query(db);
        query.setForwardOnly(true);
        if (!query.exec(
                QStringLiteral("SELECT * FROM %1%2").arg(Quoted(db, table), OrderBy(table)))) {
            RaiseSqlError(QStringLiteral("Could not read table ") + table, query.lastError());
        }
        rows = ReadAll(query);
    });
    return rows;
}

RowSet SiteDatabase::SelectWhere(const QString& table, const QString& column,
                                 const QVariant& value) const {
    RowSet rows;
    Reading([&] {
        const QSqlDatabase db = Handle();
        QSqlQuery query(db);
        query.setForwardOnly(true);
        const QString sql = QStringLiteral("SELECT * FROM %1 WHERE %2 = ?%3")
                                .arg(Quoted(db, table), Quoted(db, column), OrderBy(table));
        if (!query.prepare(sql))
            RaiseSqlError(QStringLiteral("Could not read table ") + table, query.lastError());
        query.addBindValue(value);
        if (!query.exec())
            RaiseSqlError(QStringLiteral("Could not read table ") + table, query.lastError());
        rows = ReadAll(query);
    });
    return rows;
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
            new SiteDatabase(SiteAddress::File(path), kDefaultBusyTimeoutMs, MakeNewFileEngine()));
    } catch (...) {
        // The file is the one made above, still empty: nothing of anyone's is lost.
        QFile::remove(path);
        throw;
    }
}

QStringList SiteDatabase::Columns(const QString& table) const {
    QSqlRecord shape;
    Reading([&] { shape = Handle().record(table); });
    QStringList columns;
    for (int i = 0; i < shape.count(); ++i) {
        if (engine_->RowOrderIsColumn() &&
            shape.fieldName(i).compare(engine_->RowOrderColumn(), Qt::CaseInsensitive) == 0) {
            continue;
        }
        columns << shape.fieldName(i);
    }
    return columns;
}

QString SiteDatabase::OrderBy(const QString& table) const {
    // A file's table is read in the order its rows were added without being told.
    if (!engine_->RowOrderIsColumn()) return {};
    const QSqlRecord shape = Handle().record(table);
    // A table made by hand may lack it: its rows come as the server gives them.
    if (shape.indexOf(engine_->RowOrderColumn()) < 0) return {};
    return QStringLiteral(" ORDER BY ") + engine_->RowOrderColumn();
}

namespace {

QSqlQuery Run(const QString& connectionName, const QString& sql, const QVariantList& values) {
    QSqlQuery query(QSqlDatabase::database(connectionName, false));
    query.setForwardOnly(true);
    // A server prepares queries and changes of rows only, never CREATE, ALTER or SAVEPOINT: a
    // statement without values is run as it is.
    if (values.isEmpty()) {
        if (!query.exec(sql)) RaiseSqlError(Failed(sql), query.lastError());
        return query;
    }
    if (!query.prepare(sql)) RaiseSqlError(Failed(sql), query.lastError());
    for (const QVariant& value : values) query.addBindValue(value);
    if (!query.exec()) RaiseSqlError(Failed(sql), query.lastError());
    return query;
}

}  // namespace

int SiteDatabase::Execute(const QString& sql, const QVariantList& values) {
    int changed = 0;
    Reading([&] { changed = Run(connectionName_, sql, values).numRowsAffected(); });
    return changed;
}

SiteDatabase::Statement::Statement(std::unique_ptr<QSqlQuery> query, QString sql)
    : query_(std::move(query)), sql_(std::move(sql)) {}
SiteDatabase::Statement::Statement(Statement&&) noexcept = default;
SiteDatabase::Statement::~Statement() = default;

int SiteDatabase::Statement::Execute(const QVariantList& values) {
    for (qsizetype i = 0; i < values.size(); ++i) query_->bindValue(static_cast<int>(i), values[i]);
    if (!query_->exec()) RaiseSqlError(Failed(sql_), query_->lastError());
    return query_->numRowsAffected();
}

void SiteDatabase::Statement::Each(const QVariantList& values,
                                   const std::function<void(const QVariantList&)>& row) {
    for (qsizetype i = 0; i < values.size(); ++i) query_->bindValue(static_cast<int>(i), values[i]);
    if (!query_->exec()) RaiseSqlError(Failed(sql_), query_->lastError());
    const int columns = query_->record().count();
    QVariantList current;
    while (query_->next()) {
        current.clear();
        for (int i = 0; i < columns; ++i) current << query_->value(i);
        row(current);
    }
    const QSqlError error = query_->lastError();
    // A statement left open would hold a read snapshot and keep checkpoints from completing.
    query_->finish();
    if (error.isValid()) RaiseSqlError(QStringLiteral("Could not read rows"), error);
}

SiteDatabase::Statement SiteDatabase::Prepare(const QString& sql) const {
    auto query = std::make_unique<QSqlQuery>(Handle());
    query->setForwardOnly(true);
    if (!query->prepare(sql)) RaiseSqlError(Failed(sql), query->lastError());
    return Statement(std::move(query), sql);
}

RowSet SiteDatabase::Select(const QString& sql, const QVariantList& values) const {
    RowSet rows;
    Reading([&] {
        QSqlQuery query = Run(connectionName_, sql, values);
        rows = ReadAll(query);
    });
    return rows;
}

void SiteDatabase::SelectEach(const QString& sql, const QVariantList& values,
                              const std::function<void(const QVariantList&)>& row) const {
    bool handedOut = false;
    Reading(
        [&] {
            QSqlQuery query = Run(connectionName_, sql, values);
            const int columns = query.record().count();
            QVariantList current;
            while (query.next()) {
                current.clear();
                for (int i = 0; i < columns; ++i) current << query.value(i);
                handedOut = true;
                row(current);
            }
            if (query.lastError().isValid())
                RaiseSqlError(QStringLiteral("Could not read rows"), query.lastError());
        },
        &handedOut);
}

void SiteDatabase::BeginTransaction() {
    QSqlDatabase db = Handle();
    if (!db.transaction())
        RaiseSqlError(QStringLiteral("Could not begin a transaction"), db.lastError());
    inTransaction_ = true;
}

void SiteDatabase::BeginWrite() {
    QSqlQuery query(Handle());
    if (!query.exec(engine_->BeginWriteSql())) {
        RaiseSqlError(QStringLiteral("Could not begin a transaction"), query.lastError());
    }
    inTransaction_ = true;
}

void SiteDatabase::Commit() {
    QSqlDatabase db = Handle();
    inTransaction_ = false;
    if (!db.commit()) RaiseSqlError(QStringLiteral("Could not commit"), db.lastError());
}

void SiteDatabase::Rollback() {
    QSqlDatabase db = Handle();
    inTransaction_ = false;
    if (!db.rollback()) RaiseSqlError(QStringLiteral("Could not roll back"), db.lastError());
}

void SiteDatabase::SyncToDisk() {
    thread_.Check("a site database connection");
    engine_->SyncToDisk(connectionName_);
}

void SiteDatabase::CheckConnection() const {
    QSqlQuery query(Handle());
    if (query.exec(QStringLiteral("SELECT 1")) && query.next()) return;
    throw DatabaseError(QStringLiteral("site database %1: the connection is lost").arg(path_),
                        query.lastError().text().simplified(), query.lastError().nativeErrorCode());
}

void SiteDatabase::Disconnect() {
    {
        QSqlDatabase db = Handle();
        if (db.isValid()) db.close();
    }
    QSqlDatabase::removeDatabase(connectionName_);
}

}  // namespace site
