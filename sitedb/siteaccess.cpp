/*
 * Turns the text naming a site into an open database and gives the commands checks and helpers to
 * use on it. OpenSite parses the address, opens it and looks for a known table; a ProgramSiteError
 * from parsing or opening passes through FailUnusable and comes out as SiteError. The helpers that
 * follow work on a database already open.
 */
#include "siteaccess.h"

#include <pwd.h>
#include <unistd.h>

#include "site/conversions.h"
#include "site/programsite.h"
#include "site/siteschema.h"
#include "sitedb/errors.h"

namespace sitedb {

namespace {

// OpenSite accepts a database holding one of these. This is a different list from
// site::kSiteTables, which SiteTablesPresent reads.
const QStringList kSiteTables = {QStringLiteral("readers"), QStringLiteral("records"),
                                 QStringLiteral("access")};

// Being noreturn, it lets callers end on a failure without a return value, and the cases in
// FailUnusable need no break.
[[noreturn]] void Fail(const QString& message) {
    throw SiteError(message.toStdString());
}

// A site that cannot be used, told as the other programs tell it; a text that names no site is
// told in the reason's own words.
[[noreturn]] void FailUnusable(const site::ProgramSiteError& error) {
    switch (error.Trouble()) {
        case site::SiteTrouble::Address:
            Fail(error.Why());
        case site::SiteTrouble::Missing:
            Fail(QString::fromUtf8(error.what()) +
                 QStringLiteral(" (sitedb init makes a new site database)"));
        default:
            Fail(QString::fromUtf8(error.what()));
    }
}

}  // namespace

site::SiteAddress ParseSite(const QString& site) {
    try {
        return site::ReadProgramSite(site);
    } catch (const site::ProgramSiteError& error) {
        FailUnusable(error);
    }
}

std::unique_ptr<site::SiteDatabase> OpenServerDatabase(const site::SiteAddress& address) {
    try {
        return site::OpenProgramSite(address, site::SitePurpose::Write, site::MovedSite::Opened);
    } catch (const site::ProgramSiteError& error) {
        FailUnusable(error);
    }
}

std::unique_ptr<site::SiteDatabase> OpenSite(const QString& site, site::SitePurpose purpose) {
    const site::SiteAddress address = ParseSite(site);
    std::unique_ptr<site::SiteDatabase> db;
    try {
        // A moved site is still sitedb's to list, to copy again and to take the mark off.
        db = site::OpenProgramSite(address, purpose, site::MovedSite::Opened);
    } catch (const site::ProgramSiteError& error) {
        FailUnusable(error);
    }
    // One table is enough: a database with records alone opens, and RequireTable later names what
    // a command lacks.
    for (const QString& table : kSiteTables) {
        if (db->HasTable(table)) return db;
    }
    // A server's database is made empty by its administrator; init fills it.
    Fail(QStringLiteral("site database %1: has none of the tables readers, records and access%2")
             .arg(site::ShownSite(address),
                  address.IsFile() ? QString() : QStringLiteral(" (sitedb init makes them)")));
}

QStringList SiteTablesPresent(const site::SiteDatabase& db) {
    QStringList tables;
    // The result keeps the order of this list, so a new table belongs at its place in it.
    for (const site::TableSchema* table : site::kSiteTables) tables << QLatin1String(table->name);
    tables << QLatin1String(site::kReaderClaimsTable) << QLatin1String(site::kReaderServedTable)
           << QLatin1String(site::kReaderWatchTable) << QLatin1String(site::kLiveWatchesTable)
           << QLatin1String(site::kWatchUnreachableTable) << QLatin1String(site::kFeedCursorsTable)
           << QLatin1String(site::kFeedDeadLettersTable) << QLatin1String(site::kLiveFeedsTable);
    QStringList present;
    for (const QString& table : tables) {
        if (db.HasTable(table)) present << table;
    }
    return present;
}

bool HasColumn(const site::SiteDatabase& db, const QString& table, const QString& column) {
    for (const QString& present : db.Columns(table)) {
        // SQL matches unquoted names without regard to case, so a column made as CardNo satisfies
        // CARDNO.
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
    // Stands outside the try, so a transaction that failed to begin is not rolled back.
    db.BeginTransaction();
    try {
        work();
        // Inside the try, so a failed commit is rolled back and raised just like a failure of the
        // work.
        db.Commit();
    } catch (...) {
        db.Rollback();
        throw;
    }
}

QString CommandLineUser() {
    // The effective user counts, so under sudo this is the user switched to. The name is copied at
    // once because getpwuid may reuse its buffer. Without a passwd entry the number stands in,
    // such as 1000.
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_name) {
        return QString::fromLocal8Bit(entry->pw_name);
    }
    return QString::number(::geteuid());
}

bool IsListedReader(const site::SiteDatabase& db, const QString& host) {
    const QString readers = QStringLiteral("readers");
    // Checked first because the query would fail on a missing table or column.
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
