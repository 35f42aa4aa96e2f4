// The site in a PostgreSQL database that the runs of several hosts share: each run claims
// the readers it serves, one by one, and no run holds the whole site.

#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include "site/sitedatabase.h"
#include "site/siteengine.h"

namespace site {

namespace {

// libpq's message on one line: it spreads hints over several, indented with tabs.
QString OneLine(const QString& message) {
    QString line = message.simplified();
    line.replace(QStringLiteral("FATAL: "), QString());
    return line;
}

// Why a connection was not made, in the words of the error line.
QString WhyNotConnected(const QSqlError& error) {
    const QString message = OneLine(error.databaseText());
    static const QRegularExpression loginRefused(
        QStringLiteral("authentication failed|password|role .* does not exist|permission denied|"
                       "no pg_hba.conf entry|not permitted to log in"),
        QRegularExpression::CaseInsensitiveOption);
    if (loginRefused.match(message).hasMatch()) {
        return QStringLiteral("the server refused the login: ") + message;
    }
    static const QRegularExpression noDatabase(QStringLiteral("database .* does not exist"));
    if (noDatabase.match(message).hasMatch()) return message;
    return QStringLiteral("cannot reach the server: ") + message;
}

// libpq's defaults wait for a dead server as long as the kernel's TCP time-outs: minutes. A
// run that cannot reach its site must notice well within a claim's lease.
const std::pair<const char*, const char*> kDefaultOptions[] = {
    {"connect_timeout", "10"},    {"keepalives", "1"},       {"keepalives_idle", "10"},
    {"keepalives_interval", "5"}, {"keepalives_count", "3"}, {"tcp_user_timeout", "15000"},
};

QString ConnectOptions(const SiteAddress& address) {
    SiteAddress withDefaults = address;
    const auto given = [&](const QString& key) {
        for (const auto& [k, v] : address.options) {
            if (k == key) return true;
        }
        return false;
    };
    for (const auto& [key, value] : kDefaultOptions) {
        if (!given(QLatin1String(key))) {
            withDefaults.options.emplace_back(QLatin1String(key), QLatin1String(value));
        }
    }
    // Shown in the server's list of sessions, so that an administrator sees which program
    // holds a session.
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    if (!given(QStringLiteral("application_name")) && !program.isEmpty() &&
        !program.contains(QRegularExpression(QStringLiteral("[^A-Za-z0-9_.-]")))) {
        withDefaults.options.emplace_back(QStringLiteral("application_name"), program);
    }
    return withDefaults.ConnectOptions();
}

QString ColumnType(const TableSchema& table, const ColumnSchema& column) {
    const QLatin1String type(column.type);
    if (QLatin1String(table.name) == QLatin1String(kRecordsTable.name) &&
        QLatin1String(column.name) == QLatin1String("RECTIME")) {
        return QStringLiteral("timestamp(0) without time zone");
    }
    if (type == QLatin1String("INTEGER")) return QStringLiteral("bigint");
    if (type == QLatin1String("REAL")) return QStringLiteral("double precision");
    return QStringLiteral("text");
}

// Columns in lower case, as PostgreSQL folds names that are not quoted, so that statements
// written for either engine name them alike; and a column that keeps the order rows were
// added in, which SQLite's tables have of their own.
QString CreateServerTableSql(const TableSchema& table) {
    QStringList columns;
    for (const ColumnSchema& column : table.columns) {
        columns << QuotedName(column.name) + QLatin1Char(' ') + ColumnType(table, column);
    }
    columns << QStringLiteral("%1 bigint GENERATED ALWAYS AS IDENTITY")
                   .arg(QLatin1String(kRowOrderColumn));
    return QStringLiteral("CREATE TABLE %1 (%2)")
        .arg(QuotedName(table.name), columns.join(QLatin1String(", ")));
}

class PostgresEngine final : public SiteEngine {
  public:
    QString DriverName() const override { return QStringLiteral("QPSQL"); }

    void Open(const QString& connection, const SiteAddress& address,
              int /*busyTimeoutMs*/) override {
        QSqlDatabase db = QSqlDatabase::database(connection, false);
        if (!address.host.isEmpty()) db.setHostName(address.host);
        if (address.port >= 0) db.setPort(address.port);
        if (!address.user.isEmpty()) db.setUserName(address.user);
        db.setDatabaseName(address.database);
        db.setConnectOptions(ConnectOptions(address));
        if (!db.open()) throw UnusableSiteError(WhyNotConnected(db.lastError()), SiteTrouble::Server);
        QSqlQuery query(db);
        // RECTIME is written and compared as text: with ISO dates the server reads and shows
        // it the same whatever the session's settings.
        if (!query.exec(QStringLiteral("SET DateStyle = 'ISO, YMD'"))) {
            RaiseSqlError(QStringLiteral("Could not set up the session"), query.lastError());
        }
    }

    bool HasTable(const QString& connection, const QString& table) const override {
        QSqlQuery query(QSqlDatabase::database(connection, false));
        query.prepare(QStringLiteral("SELECT to_regclass(?) IS NOT NULL"));
        query.addBindValue(QuotedName(table.toLatin1().constData()));
        return query.exec() && query.next() && query.value(0).toBool();
    }

    bool StatementErrorEndsTransaction() const override { return true; }
    QString BeginWriteSql() const override { return QStringLiteral("BEGIN"); }

    // A commit returns once the server has it on disk.
    void SyncToDisk(const QString& /*connection*/) override {}

    QString RowOrderColumn() const override { return QLatin1String(kRowOrderColumn); }
    bool RowOrderIsColumn() const override { return true; }

    QStringList NewSiteSql() const override {
        QStringList sql;
        for (const TableSchema* table : kSiteTables) sql << CreateServerTableSql(*table);
        // Unique, so that two hosts that store one record at once store it once.
        sql << QStringLiteral("ALTER TABLE records ADD CONSTRAINT %1 UNIQUE (rectime, cardno)")
                   .arg(QLatin1String(kRecordsIndexName));
        return sql + ClaimTablesSql();
    }

    QString CreateTableSql(const TableSchema& table) const override {
        return CreateServerTableSql(table);
    }

    // The database's own collation follows its locale, which may skip punctuation or fold case.
    QString ByteOrderCollation() const override { return QStringLiteral("\"C\""); }

    bool HasLookupIndex(const QString& connection) const override {
        QSqlQuery query(QSqlDatabase::database(connection, false));
        return query.exec(QStringLiteral(
                   "SELECT 1 FROM pg_index i "
                   "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = i.indkey[0] "
                   "JOIN pg_attribute b ON b.attrelid = i.indrelid AND b.attnum = i.indkey[1] "
                   "WHERE i.indrelid = to_regclass('records') AND i.indpred IS NULL "
                   "AND lower(a.attname) = 'rectime' AND lower(b.attname) = 'cardno'")) &&
               query.next();
    }

    QString CreateLookupIndexSql() const override {
        return QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON records (rectime, cardno)")
            .arg(QLatin1String(kRecordsIndexName));
    }

    // A site's records have a unique key on (RECTIME, CARDNO): a record stored already, by
    // this run, another host or earlier in the statement, is skipped by the key.
    QString StoreRecordsSql(const QStringList& quotedColumns, int /*timeColumn*/,
                            int /*cardColumn*/, int rows) const override {
        const QString row = QLatin1Char('(') +
                            QStringList(quotedColumns.size(), QStringLiteral("?"))
                                .join(QLatin1String(", ")) +
                            QLatin1Char(')');
        return QStringLiteral("INSERT INTO records (%1) VALUES %2 ON CONFLICT DO NOTHING")
            .arg(quotedColumns.join(QLatin1String(", ")),
                 QStringList(rows, row).join(QLatin1String(", ")));
    }
    int RecordsPerStore() const override { return 256; }

    QString NowSeconds() const override {
        return QStringLiteral("CAST(extract(epoch FROM clock_timestamp()) AS double precision)");
    }
    QString LatestRowsSuffix() const override { return QStringLiteral(" FOR UPDATE"); }
    bool SharedByRuns() const override { return true; }
};

}  // namespace

std::unique_ptr<SiteEngine> MakePostgresEngine() {
    return std::make_unique<PostgresEngine>();
}

}  // namespace site
