#include "siteaccess.h"

#include <QFile>
#include <QFileInfo>

#include "site/conversions.h"
#include "site/siteschema.h"
#include "sitedb/errors.h"

namespace sitedb {

namespace {

const QStringList kSiteTables = {QStringLiteral("readers"), QStringLiteral("records"),
                                 QStringLiteral("access")};

[[noreturn]] void Fail(const QString& message) {
    throw SiteError(message.toStdString());
}

// SQLite would take an empty or foreign file for a new database and write into it; the header
// tells a site database's file before anything is opened.
void CheckIsSqliteFile(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists()) {
        Fail(QStringLiteral("%1 does not exist (sitedb init makes a new site database)").arg(path));
    }
    if (info.isDir()) Fail(QStringLiteral("%1 is a directory, not a site database").arg(path));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        Fail(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    }
    if (file.size() == 0) Fail(QStringLiteral("%1 is empty, not a site database").arg(path));
    if (!site::IsSqliteFile(path)) {
        Fail(QStringLiteral("%1 is not a site database: it is not an SQLite 3 file").arg(path));
    }
}

}  // namespace

site::SiteAddress ParseSite(const QString& site) {
    try {
        return site::SiteAddress::Parse(site);
    } catch (const site::SiteAddressError& error) {
        Fail(QString::fromUtf8(error.what()));
    }
}

std::unique_ptr<site::SiteDatabase> OpenServerDatabase(const site::SiteAddress& address) {
    try {
        return std::make_unique<site::SiteDatabase>(address);
    } catch (const site::DatabaseError& error) {
        // The server's words, after the URL (which holds no secret).
        Fail(QStringLiteral("%1: %2").arg(address.Display(),
                                          QString::fromUtf8(error.what()).simplified()));
    }
}

std::unique_ptr<site::SiteDatabase> OpenSite(const QString& site) {
    const site::SiteAddress address = ParseSite(site);
    std::unique_ptr<site::SiteDatabase> db;
    if (address.IsFile()) {
        CheckIsSqliteFile(site);
        try {
            db = std::make_unique<site::SiteDatabase>(address);
        } catch (const site::DatabaseError& error) {
            const QString message = QString::fromUtf8(error.what());
            // A file in write-ahead-log mode cannot even be read where its log cannot be made.
            if (message.contains(QLatin1String("unable to open database file"))) {
                const QString why = site::WhyReadOnly(site);
                if (!why.isEmpty()) Fail(QStringLiteral("%1 cannot be opened: %2").arg(site, why));
            }
            Fail(message);
        }
    } else {
        db = OpenServerDatabase(address);
    }
    for (const QString& table : kSiteTables) {
        if (db->HasTable(table)) return db;
    }
    // A server's database is made empty by its administrator; init fills it.
    Fail(
        QStringLiteral("%1 is not a site database: it has none of the tables readers, records "
                       "and access%2")
            .arg(site, address.IsFile() ? QString() : QStringLiteral(" (sitedb init makes them)")));
}

QStringList SiteTablesPresent(const site::SiteDatabase& db) {
    QStringList tables;
    for (const site::TableSchema* table : site::kSiteTables) tables << QLatin1String(table->name);
    tables << QLatin1String(site::kReaderClaimsTable) << QLatin1String(site::kReaderServedTable)
           << QLatin1String(site::kReaderWatchTable);
    QStringList present;
    for (const QString& table : tables) {
        if (db.HasTable(table)) present << table;
    }
    return present;
}

bool HasColumn(const site::SiteDatabase& db, const QString& table, const QString& column) {
    for (const QString& present : db.Columns(table)) {
        if (present.compare(column, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

void RequireTable(const site::SiteDatabase& db, const QString& table, const QStringList& columns) {
    if (!db.HasTable(table)) Fail(QStringLiteral("%1 has no table %2").arg(db.Path(), table));
    for (const QString& column : columns) {
        if (!HasColumn(db, table, column)) {
            Fail(QStringLiteral("table %1 in %2 has no column %3").arg(table, db.Path(), column));
        }
    }
}

void InTransaction(site::SiteDatabase& db, const std::function<void()>& work) {
    db.BeginTransaction();
    try {
        work();
        db.Commit();
    } catch (...) {
        db.Rollback();
        throw;
    }
}

QSet<QString> ListedReaders(const site::SiteDatabase& db) {
    QSet<QString> hosts;
    db.SelectEach(QStringLiteral("SELECT ipaddr FROM readers WHERE ipaddr IS NOT NULL"), {},
                  [&](const QVariantList& row) { hosts.insert(row[0].toString()); });
    return hosts;
}

bool IsListedReader(const site::SiteDatabase& db, const QString& host) {
    const QString readers = QStringLiteral("readers");
    if (!db.HasTable(readers) || !HasColumn(db, readers, QStringLiteral("ipaddr"))) return false;
    return db.Select(QStringLiteral("SELECT 1 FROM readers WHERE ipaddr = ?"), {host}).Count() > 0;
}

QString CellText(const QVariant& value) {
    if (value.isNull()) return QStringLiteral("NULL");
    try {
        return site::VarToText(value);
    } catch (const site::ConversionError&) {
        // A blob, say: shown in hex rather than failing the whole listing.
        return QStringLiteral("x'%1'").arg(QString::fromLatin1(value.toByteArray().toHex()));
    }
}

}  // namespace sitedb
