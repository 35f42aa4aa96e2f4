/*
 * Writes and reads the rows of a site's audit trail. AppendAudit and ReadAudit take table and
 * column names from the schema constants and bind the row's values and filters; AppendAudit opens
 * no transaction, so its caller decides whether the row stays.
 */
#include "audit.h"

#include <QDateTime>
#include <QStringList>

#include "cardlink/datetime.h"
#include "site/sitedatabase.h"
#include "site/siteschema.h"

namespace site {

namespace {

// The order of kAuditColumns matters: ReadAudit picks its fields by position.
QString Columns() {
    QStringList names;
    for (const ColumnSchema& column : kAuditColumns) names << QuotedName(column.name);
    return names.join(QLatin1String(", "));
}

}  // namespace

bool AuditKept(const SiteDatabase& db) {
    return db.HasTable(QLatin1String(kAuditTable.name));
}

QString AuditTimeNow() {
    return QDateTime::currentDateTime().toString(cardlink::kRecTimeFormat);
}

void AppendAudit(SiteDatabase& db, AuditRow row) {
    if (row.at.isEmpty()) row.at = AuditTimeNow();
    db.Execute(InsertSql(kAuditTable), {row.at, row.user, row.address, row.action, row.reader,
                                        row.card, row.before, row.after});
}

std::vector<AuditRow> ReadAudit(const SiteDatabase& db, const AuditQuery& query) {
    const QString order = db.RowOrder();
    QStringList conditions;
    QVariantList values;
    if (query.since) {
        conditions << QuotedName("at") + QStringLiteral(" >= ?");
        // As text, a bare date sorts before that day's times, so the whole day is included.
        values << *query.since;
    }
    if (query.user) {
        conditions << QuotedName("user") + QStringLiteral(" = ?");
        values << *query.user;
    }
    // For paging newest first: after a page ending at id 41, `before` = 41 continues with 40 or
    // lower.
    if (query.before) {
        conditions << order + QStringLiteral(" < ?");
        values << *query.before;
    }
    QString sql =
        QStringLiteral("SELECT %1, %2 FROM %3").arg(order, Columns(), QuotedName(kAuditTable.name));
    if (!conditions.isEmpty()) sql += QStringLiteral(" WHERE ") + conditions.join(" AND ");
    sql += QStringLiteral(" ORDER BY %1 %2").arg(order, query.newestFirst ? "DESC" : "ASC");
    if (query.limit > 0) sql += QStringLiteral(" LIMIT %1").arg(query.limit);
    std::vector<AuditRow> rows;
    // The row order is selected first, so row[0] is the id and the schema's columns start at
    // row[1].
    db.SelectEach(sql, values, [&](const QVariantList& row) {
        rows.push_back({row[0].toLongLong(), row[1].toString(), row[2].toString(), row[3],
                        row[4].toString(), row[5], row[6], row[7], row[8]});
    });
    return rows;
}

}  // namespace site
