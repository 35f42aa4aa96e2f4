/*
 * Chooses the engine object for a site's address and builds the SQL that makes the shared claim,
 * feed, history and search structures. Nothing here touches a connection: the methods return
 * statement texts, which the caller runs in the order given. Each statement says IF NOT EXISTS, so
 * a list can be run again on a site that already has part of it. An index needs its table first,
 * so the history and search lists come after the statements that make those tables. What differs
 * by engine enters through virtual calls such as NumberedKeyType.
 */
#include "siteengine.h"

namespace site {

// The caller owns the engine, which works on no connection until Open is given one.
// MakeNewFileEngine is not reached from here, so a file that is still empty needs that function
// called directly.
std::unique_ptr<SiteEngine> MakeEngine(const SiteAddress& address) {
    switch (address.engine) {
        case SiteAddress::Engine::PostgreSQL:
            return MakePostgresEngine();
        // Leaves the switch instead of returning, so that every path ends in a return: a value
        // outside the enumerators gets the file engine too.
        case SiteAddress::Engine::SQLite:
            break;
    }
    return MakeSqliteEngine();
}

// The primary keys carry the rules: a reader has at most one claim row and one watch row, but one
// served row per program. A table that exists is left as it is, so a column added to these texts
// does not reach older sites.
QStringList SiteEngine::ClaimTablesSql() const {
    return {
        QStringLiteral(
            "CREATE TABLE IF NOT EXISTS %1 (reader TEXT PRIMARY KEY, holder TEXT NOT "
            "NULL, program TEXT NOT NULL, expires DOUBLE PRECISION NOT NULL, host TEXT, pid "
            "INTEGER, process_start TEXT)")
            .arg(QLatin1String(kReaderClaimsTable)),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (reader TEXT NOT NULL, program TEXT NOT "
                       "NULL, holder TEXT NOT NULL, served_at DOUBLE PRECISION NOT NULL, PRIMARY "
                       "KEY (reader, program))")
            .arg(QLatin1String(kReaderServedTable)),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (reader TEXT PRIMARY KEY, watcher TEXT NOT "
                       "NULL, state TEXT NOT NULL, expires DOUBLE PRECISION NOT NULL)")
            .arg(QLatin1String(kReaderWatchTable)),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (watcher TEXT PRIMARY KEY, host TEXT NOT "
                       "NULL, pid INTEGER NOT NULL, started DOUBLE PRECISION NOT NULL, expires "
                       "DOUBLE PRECISION NOT NULL, process_start TEXT)")
            .arg(QLatin1String(kLiveWatchesTable)),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (reader TEXT NOT NULL, watcher TEXT NOT "
                       "NULL, since DOUBLE PRECISION NOT NULL, PRIMARY KEY (reader, watcher))")
            .arg(QLatin1String(kWatchUnreachableTable)),
    };
}

QStringList SiteEngine::FeedTablesSql() const {
    QStringList cursor;
    QStringList pending;
    // Four kinds by two parts give eight columns in each list: "record" and "stamp" make
    // record_stamp and pending_record_stamp. They have no NOT NULL, since a destination may not
    // take every kind.
    for (const char* kind : {"record", "event", "reader", "run"}) {
        for (const char* part : {"stamp", "row"}) {
            cursor << QStringLiteral("%1_%2 BIGINT").arg(QLatin1String(kind), QLatin1String(part));
            pending << QStringLiteral("pending_%1_%2 BIGINT")
                           .arg(QLatin1String(kind), QLatin1String(part));
        }
    }
    const QStringList positions = cursor + pending;
    // The dead letter index must stay after its table. A cursor row inserted without a lease gets
    // expires 0, earlier than any present time from NowSeconds.
    return {
        // One row per destination: its cursor (the place of the last item it acknowledged, per
        // kind of item; Null for a kind it does not take), the batch being sent (pending_...),
        // the lease of the sitefeed that serves it, and what sitedb feed shows.
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (destination TEXT PRIMARY KEY, type TEXT NOT "
                       "NULL, items TEXT NOT NULL, %2, last_item TEXT, waiting_since DOUBLE "
                       "PRECISION, last_error TEXT, holder TEXT, expires DOUBLE PRECISION NOT NULL "
                       "DEFAULT 0, generation BIGINT NOT NULL DEFAULT 0)")
            .arg(QLatin1String(kFeedCursorsTable), positions.join(QLatin1String(", "))),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (letter %2, destination TEXT NOT NULL, "
                       "item_id TEXT NOT NULL, item TEXT NOT NULL, failed_at TEXT NOT NULL, status "
                       "INTEGER, answer TEXT, resend INTEGER NOT NULL DEFAULT 0)")
            .arg(QLatin1String(kFeedDeadLettersTable), NumberedKeyType()),
        QStringLiteral("CREATE INDEX IF NOT EXISTS feed_dead_letters_destination ON %1 "
                       "(destination, letter)")
            .arg(QLatin1String(kFeedDeadLettersTable)),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (feeder TEXT PRIMARY KEY, host TEXT NOT "
                       "NULL, pid INTEGER NOT NULL, started DOUBLE PRECISION NOT NULL, expires "
                       "DOUBLE PRECISION NOT NULL)")
            .arg(QLatin1String(kLiveFeedsTable)),
    };
}

// The first index leads with the reader's address and port, so one reader's visits come out
// ordered by start. It does not hold run_id, hence the second for look-ups by run.
QStringList SiteEngine::HistoryIndexesSql() const {
    return {
        QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON %2 (%3, %4, %5)")
            .arg(QLatin1String(kVisitsByReaderIndexName), QuotedName(kReaderVisitsTable.name),
                 QuotedName("ipaddr"), QuotedName("ipport"), QuotedName("started")),
        QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON %2 (%3)")
            .arg(QLatin1String(kVisitsByRunIndexName), QuotedName(kReaderVisitsTable.name),
                 QuotedName("run_id")),
    };
}

std::vector<SiteEngine::SearchIndex> SiteEngine::SearchIndexesSql() const {
    // Table and column names are quoted because PostgreSQL folds unquoted ones to lower case,
    // which would lose READER or CARDNO; the index name itself goes in unquoted.
    const auto index = [](const char* name, const TableSchema& table, const QStringList& columns) {
        QStringList quoted;
        // The Latin-1 bytes live only until this statement ends, long enough for QuotedName to
        // read them.
        for (const QString& column : columns) quoted << QuotedName(column.toLatin1().constData());
        return SearchIndex{QLatin1String(name), QLatin1String(table.name),
                           QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON %2 (%3)")
                               .arg(QLatin1String(name), QuotedName(table.name),
                                    quoted.join(QLatin1String(", ")))};
    };
    // Column order matters: (READER, RECTIME, CARDNO) serves a reader's records within a span of
    // time, but not a search by card alone, which needs the index led by CARDNO.
    return {
        index(kRecordsByReaderIndexName, kRecordsTable, {"READER", "RECTIME", "CARDNO"}),
        index(kRecordsByCardIndexName, kRecordsTable, {"CARDNO", "RECTIME"}),
        index(kEventsByReaderIndexName, kEventsTable, {"READER", "EVENT"}),
        // A reader's cards, as CardLoader reads them and as names are found for card reads.
        index(kAccessByReaderIndexName, kAccessTable, {"ipaddr", "CARDNO"}),
        index(kAccessByCardIndexName, kAccessTable, {"CARDNO"}),
        index(kAuditByReaderIndexName, kAuditTable, {"reader", "at"}),
    };
}

}  // namespace site
