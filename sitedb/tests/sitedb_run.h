#pragma once

#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace sitedb::testing {

// What one run of the sitedb program showed.
struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;

    QStringList OutLines() const;
    QStringList ErrLines() const;
};

// The rows of a query on a site database, each value as the listings show it (NULL for Null).
QList<QStringList> QueryRows(const QString& dbPath, const QString& sql);

// Runs build/bin/sitedb with `arguments` in `directory` and waits for it.
ToolRun RunSitedb(
    const QStringList& arguments, const QString& directory,
    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

// An environment in which sitedb's name lookups never leave the machine: each "name=address"
// of `hosts` resolves to its address, dotted IPv4 addresses to themselves, and every other
// name is unknown at once.
QProcessEnvironment OfflineLookups(const QStringList& hosts);

}  // namespace sitedb::testing
