/*
 * Keeps the moved mark as a row in a table of its own, so a site without that table counts as
 * unmarked. MarkMoved makes the table and replaces its row, WhyMoved puts the row into words, and
 * Unmark drops the table again.
 */
#include "sitemove.h"

#include "site/runhistory.h"
#include "site/sitedatabase.h"
#include "site/siteschema.h"

namespace site {

namespace {

QString Table() {
    return QuotedName(kSiteMovedTable);
}

}  // namespace

std::optional<QString> WhyMoved(const SiteDatabase& db) {
    if (!db.HasTable(QLatin1String(kSiteMovedTable))) return std::nullopt;
    std::optional<QString> why;
    db.SelectEach(QStringLiteral("SELECT moved_to, moved_at FROM %1").arg(Table()), {},
                  [&why](const QVariantList& row) {
                      // Both values go in with one call, so a "%2F" inside the target is not taken
                      // for the second placeholder.
                      why = QStringLiteral("moved to %1 on %2 (sitedb copy)")
                                .arg(row[0].toString(), row[1].toString());
                  });
    return why;
}

void MarkMoved(SiteDatabase& db, const QString& target) {
    db.Execute(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (moved_to TEXT, moved_at TEXT)")
                   .arg(Table()));
    // The delete and the insert commit together, so a failure keeps the older mark; a table left
    // without a row reads as unmarked.
    db.BeginTransaction();
    try {
        db.Execute(QStringLiteral("DELETE FROM %1").arg(Table()));
        db.Execute(QStringLiteral("INSERT INTO %1 (moved_to, moved_at) VALUES (?, ?)").arg(Table()),
                   {target, HistoryTimeNow()});
        db.Commit();
    } catch (...) {
        db.Rollback();
        throw;
    }
}

std::optional<QString> Unmark(SiteDatabase& db) {
    if (!db.HasTable(QLatin1String(kSiteMovedTable))) return std::nullopt;
    std::optional<QString> target;
    // Read before the drop takes the row away; an empty table gives nothing but is dropped too.
    db.SelectEach(QStringLiteral("SELECT moved_to FROM %1").arg(Table()), {},
                  [&target](const QVariantList& row) { target = row[0].toString(); });
    db.Execute(QStringLiteral("DROP TABLE %1").arg(Table()));
    return target;
}

}  // namespace site
