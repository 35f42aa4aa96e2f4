/*
 * Builds the quoted, lower-case INSERT text for a site table from its schema, lists its column
 * names, and finds its entry among the feed's sources.
 */
#include "siteschema.h"

namespace site {

QString QuotedName(const char* identifier) {
    return QLatin1Char('"') + QString::fromLatin1(identifier).toLower() + QLatin1Char('"');
}

namespace {

QString QuotedColumns(const TableSchema& table) {
    QStringList quoted;
    for (const ColumnSchema& column : table.columns) quoted << QuotedName(column.name);
    return quoted.join(QLatin1String(", "));
}

}  // namespace

// Leaves out the table's later columns, so the statement also fits an older table that lacks them.
// For kAccessTable it gives INSERT INTO "access" ("ipaddr", "cardno", "name") VALUES (?, ?, ?).
QString InsertSql(const TableSchema& table) {
    const QStringList placeholders(static_cast<qsizetype>(table.columns.size()),
                                   QStringLiteral("?"));
    return QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
        .arg(QuotedName(table.name), QuotedColumns(table), placeholders.join(QLatin1String(", ")));
}

QString InsertSql(const TableSchema& table, const QStringList& columns) {
    QStringList quoted;
    // The Latin-1 bytes are a temporary that lives until this statement ends, long enough for
    // QuotedName to copy them.
    for (const QString& column : columns) quoted << QuotedName(column.toLatin1().constData());
    const QStringList placeholders(columns.size(), QStringLiteral("?"));
    return QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
        .arg(QuotedName(table.name), quoted.join(QLatin1String(", ")),
             placeholders.join(QLatin1String(", ")));
}

QStringList ColumnNames(const TableSchema& table) {
    QStringList names;
    for (const ColumnSchema& column : table.columns) names << QString::fromLatin1(column.name);
    return names;
}

const FeedSourceSchema* FeedSourceOf(const TableSchema& table) {
    for (const FeedSourceSchema& source : kFeedSources) {
        // Compared by name, not by address, so a copy of a TableSchema finds its source too. The
        // pointer returned is into the static kFeedSources and stays valid.
        if (QLatin1String(source.table->name) == QLatin1String(table.name)) return &source;
    }
    return nullptr;
}

// Empty for a table declared without later columns, such as kRecordsTable.
QStringList LaterColumnNames(const TableSchema& table) {
    QStringList names;
    for (const ColumnSchema& column : table.later) names << QString::fromLatin1(column.name);
    return names;
}

}  // namespace site
