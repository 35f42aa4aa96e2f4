#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>

#include "batch/sitedatabase.h"

namespace sitedb {

// Opens an existing site database for a command. Raises SiteError, with a message a person can
// act on, for a missing file, a file that is not SQLite and an SQLite file with none of the
// site's tables.
std::unique_ptr<batch::SiteDatabase> OpenSite(const QString& path);

// Raises SiteError naming the table, or the first of `columns`, that the site database lacks.
void RequireTable(const batch::SiteDatabase& db, const QString& table, const QStringList& columns);

// Whether the table has the column, in any case.
bool HasColumn(const batch::SiteDatabase& db, const QString& table, const QString& column);

// Runs `work` in one transaction: committed when it returns, rolled back when it raises.
void InTransaction(batch::SiteDatabase& db, const std::function<void()>& work);

// The hosts listed in readers (non-Null ipaddr texts).
QSet<QString> ListedReaders(const batch::SiteDatabase& db);

// Whether readers lists `host`; a site without the table lists nobody.
bool IsListedReader(const batch::SiteDatabase& db, const QString& host);

// A value as the listings show it: NULL for Null, numbers in their shortest exact form.
QString CellText(const QVariant& value);

}  // namespace sitedb
