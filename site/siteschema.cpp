#include "siteschema.h"

namespace site {

namespace {

// Identifiers are quoted: "offset" is a keyword of SQL.
QString Quoted(const char* identifier) {
    return QLatin1Char('"') + QString::fromLatin1(identifier) + QLatin1Char('"');
}

QString QuotedLower(const char* identifier) {
    return QLatin1Char('"') + QString::fromLatin1(identifier).toLower() + QLatin1Char('"');
}

QString QuotedColumnList(const TableSchema& table) {
    QStringList quoted;
    for (const ColumnSchema& column : table.columns) quoted << QuotedLower(column.name);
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
    const QStringList placeholders(static_cast<qsizetype>(table.columns.size()),
                                   QStringLiteral("?"));
    return QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
        .arg(QuotedLower(table.name), QuotedColumnList(table),
             placeholders.join(QLatin1String(", ")));
}

QStringList ColumnNames(const TableSchema& table) {
    QStringList names;
    for (const ColumnSchema& column : table.columns) names << QString::fromLatin1(column.name);
    return names;
}

QStringList NewSiteSql() {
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

QStringList ClaimTablesSql() {
    return {
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (reader TEXT PRIMARY KEY, holder TEXT NOT "
                       "NULL, program TEXT NOT NULL, expires DOUBLE PRECISION NOT NULL)")
            .arg(QLatin1String(kReaderClaimsTable)),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (reader TEXT NOT NULL, program TEXT NOT "
                       "NULL, holder TEXT NOT NULL, served_at DOUBLE PRECISION NOT NULL, PRIMARY "
                       "KEY (reader, program))")
            .arg(QLatin1String(kReaderServedTable)),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (reader TEXT PRIMARY KEY, watcher TEXT NOT "
                       "NULL, state TEXT NOT NULL, expires DOUBLE PRECISION NOT NULL)")
            .arg(QLatin1String(kReaderWatchTable)),
    };
}

}  // namespace site
