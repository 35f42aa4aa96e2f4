/*
 * Turns table descriptions into SQL text and runs none of it. Create and insert statements both
 * walk a table's columns in the order they are listed, so the values bound to an insert must come
 * in that order too.
 */
#include "siteschema.h"

namespace batch {

namespace {

// Identifiers are quoted: "offset" is a keyword of SQL.
QString Quoted(const char* identifier) {
    // The name is wrapped as it stands, so it must not contain a double quote.
    return QLatin1Char('"') + QString::fromLatin1(identifier) + QLatin1Char('"');
}

QString QuotedColumnList(const TableSchema& table) {
    QStringList quoted;
    for (const ColumnSchema& column : table.columns) quoted << Quoted(column.name);
    return quoted.join(QLatin1String(", "));
}

}  // namespace

QString CreateTableSql(const TableSchema& table) {
    QStringList columns;
    for (const ColumnSchema& column : table.columns) {
        columns << Quoted(column.name) + QLatin1Char(' ') + QLatin1String(column.type);
    }
    return QStringLiteral("CREATE TABLE %1 (%2)")
        .arg(Quoted(table.name), columns.join(QLatin1String(", ")));
}

QString InsertSql(const TableSchema& table) {
    // One placeholder for each column: three columns give "?, ?, ?".
    const QStringList placeholders(static_cast<qsizetype>(table.columns.size()),
                                   QStringLiteral("?"));
    return QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
        .arg(Quoted(table.name), QuotedColumnList(table), placeholders.join(QLatin1String(", ")));
}

QStringList ColumnNames(const TableSchema& table) {
    QStringList names;
    for (const ColumnSchema& column : table.columns) names << QString::fromLatin1(column.name);
    return names;
}

QStringList NewSiteSql() {
    // Each entry is a single statement, to be run in list order: the index names the records
    // table, which must exist by then.
    return {
        CreateTableSql(kReadersTable),
        CreateTableSql(kRecordsTable),
        QStringLiteral("CREATE INDEX %1 ON %2 (\"RECTIME\", \"CARDNO\")")
            .arg(Quoted(kRecordsIndexName), Quoted(kRecordsTable.name)),
        CreateTableSql(kAccessTable),
        CreateTableSql(kInvalidRecordsTable),
        CreateTableSql(kEventsTable),
    };
}

}  // namespace batch
