#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>

#include "site/sitedatabase.h"

namespace sitedb {

// Reads a site as --db names it: a file, or a postgresql:// URL. Raises SiteError with the
// reason for a text that names no usable site (a URL holding a password, an unknown key...).
site::SiteAddress ParseSite(const QString& site);

// Opens an existing site database for a command that reads it, or writes it too: a file or a
// server's database. Raises SiteError, "site database SITE: WHY" in the words of the other
// programs, for a missing file (with how to make one), a file that is not SQLite, a file the
// command would write but cannot, a server that cannot be reached or refuses the login, a
// database that does not exist, and a database with none of the site's tables. A site marked
// as moved is opened as any other.
std::unique_ptr<site::SiteDatabase> OpenSite(const QString& site, site::SitePurpose purpose);

// Opens a server's database as it is, with or without the site's tables (for init).
std::unique_ptr<site::SiteDatabase> OpenServerDatabase(const site::SiteAddress& address);

// The tables of a site that `db` holds, in the order init makes them (the claim tables of a
// shared site and the feed's included).
QStringList SiteTablesPresent(const site::SiteDatabase& db);

// Raises SiteError naming the table, or the first of `columns`, that the site database lacks.
void RequireTable(const site::SiteDatabase& db, const QString& table, const QStringList& columns);

// Whether the table has the column, in any case.
bool HasColumn(const site::SiteDatabase& db, const QString& table, const QString& column);

// Runs `work` in one transaction: committed when it returns, rolled back when it raises.
void InTransaction(site::SiteDatabase& db, const std::function<void()>& work);

// Who the audit trail names for a change made from the command line: the user's login.
QString CommandLineUser();

// Whether readers lists `host`; a site without the table lists nobody.
bool IsListedReader(const site::SiteDatabase& db, const QString& host);

// A value as the listings show it: NULL for Null, numbers in their shortest exact form.
QString CellText(const QVariant& value);

}  // namespace sitedb
