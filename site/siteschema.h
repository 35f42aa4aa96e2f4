#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <span>

namespace site {

// The tables of a site database, in one place: `sitedb init` creates them from here, and the
// programs and tools that write a table name its columns from here too.

struct ColumnSchema {
    const char* name;
    const char* type;  // the declared SQL type
};

struct TableSchema {
    const char* name;
    // What every table of this name has, which the programs and tools require.
    std::span<const ColumnSchema> columns;
    // Columns added to the table later: a new table has them, `sitedb upgrade` adds them to an
    // older one, and the programs that write them leave them out where a table lacks them.
    std::span<const ColumnSchema> later = {};
};

inline constexpr std::array<ColumnSchema, 7> kReadersColumns = {{
    {"ipaddr", "TEXT"},     // a dotted IPv4 address or a host name
    {"ipport", "TEXT"},     // a port number or a TCP service name
    {"setclk", "INTEGER"},  // flags: any non-zero value is true
    {"download", "INTEGER"},
    {"clrafter", "INTEGER"},
    {"ahead", "INTEGER"},  // read by CardLoader only
    {"offset", "REAL"},    // read by CardLoader only
}};

inline constexpr std::array<ColumnSchema, 4> kRecordsColumns = {{
    {"RECTIME", "TEXT"},  // 'YYYY-MM-DD HH:MM:SS', the reader's local time
    {"CARDNO", "INTEGER"},
    {"READER", "TEXT"},  // the ipaddr text of the reader the record came from
    {"MODE", "INTEGER"},
}};

inline constexpr std::array<ColumnSchema, 3> kAccessColumns = {{
    {"ipaddr", "TEXT"},  // the reader's ipaddr text in readers
    {"CARDNO", "INTEGER"},
    {"NAME", "TEXT"},
}};

// Log records whose device time names no date, kept before the log that held them is cleared.
inline constexpr std::array<ColumnSchema, 7> kInvalidRecordsColumns = {{
    {"READER", "TEXT"},     // the ipaddr text of the reader, as in records
    {"PAGE", "INTEGER"},    // the log page the record was read from
    {"SLOT", "INTEGER"},    // its place on that page
    {"BYTES", "TEXT"},      // the record's eight bytes as 16 lowercase hex digits
    {"CARDNO", "INTEGER"},  // the card number as the bytes give it
    {"MODE", "INTEGER"},    // the entry mode as the bytes give it
    {"READAT", "TEXT"},     // when it was read: 'YYYY-MM-DD HH:MM:SS', local time
}};

// What the watch heard, one row per event it printed. The columns a kind of event does not have
// are Null.
inline constexpr std::array<ColumnSchema, 10> kEventsColumns = {{
    {"RECEIVED", "TEXT"},    // when it came in: 'YYYY-MM-DDTHH:MM:SS+HH:MM', local time
    {"READER", "TEXT"},      // 'HOST:PORT', the reader's ipaddr and ipport texts
    {"EVENT", "TEXT"},       // card, bypass, powerup, connected, lost
    {"PORT", "INTEGER"},     // card, bypass, powerup
    {"CARDNO", "INTEGER"},   // card
    {"STAMP", "TEXT"},       // card: 'YYYY-MM-DD HH:MM:SS', the reader's time; Null when it did
                             // not decode
    {"MODE", "INTEGER"},     // card: 0 to 127; Null for the short form, which carries none
    {"OFFLINE", "INTEGER"},  // card: 0 or 1
    {"STATE", "INTEGER"},    // bypass: 0 off, 1 on
    {"REASON", "TEXT"},      // connected, lost
}};
// How the REASON of a `lost` event begins when the reader took the connection but answered
// nothing: the watch then tries it quietly until it speaks, so this is the reader's state until
// a `connected` event follows.
inline constexpr char kNotAnsweringReason[] = "the reader answers nothing";
// Which watch heard the event, where several share a site.
inline constexpr std::array<ColumnSchema, 2> kEventsLaterColumns = {{
    {"WATCH_HOST", "TEXT"},    // the host name of the computer that ran it
    {"WATCH_PID", "INTEGER"},  // its process id
}};

// One row per run of LogHarvest or CardLoader, written when it starts and completed when it
// ends: a run that never ended (killed, its host gone) keeps `ended` and `status` Null.
inline constexpr char kRunIdType[] = "INTEGER PRIMARY KEY";
inline constexpr std::array<ColumnSchema, 11> kRunsColumns = {{
    {"run_id", kRunIdType},  // numbered by the database
    {"program", "TEXT"},     // LogHarvest or CardLoader
    {"host", "TEXT"},        // the host name of the computer that ran it
    {"pid", "INTEGER"},
    {"started", "TEXT"},  // 'YYYY-MM-DD HH:MM:SS', local time
    {"ended", "TEXT"},
    {"status", "INTEGER"},   // the exit status
    {"readers", "INTEGER"},  // the run's totals
    {"done", "INTEGER"},
    {"stopped", "INTEGER"},
    {"skipped", "INTEGER"},
}};
// Which process ran it, told apart from a later one of the same pid (see processmark.h): a run
// of this host whose process is gone ended abnormally.
inline constexpr std::array<ColumnSchema, 1> kRunsLaterColumns = {{
    {"process_start", "TEXT"},
}};

// One row per reader a run dealt with, written when its reader starts and completed when it
// ends: a visit that never ended keeps `outcome` Null. The counts a program does not have are
// Null.
inline constexpr std::array<ColumnSchema, 15> kReaderVisitsColumns = {{
    {"run_id", "INTEGER"},
    {"ipaddr", "TEXT"},  // as in the readers row
    {"ipport", "TEXT"},
    {"started", "TEXT"},  // 'YYYY-MM-DD HH:MM:SS', local time
    {"ended", "TEXT"},
    {"outcome", "TEXT"},      // done, stopped, skipped, interrupted, not reached
    {"message", "TEXT"},      // the summary line after "HOST: "
    {"reported", "INTEGER"},  // LogHarvest: the records the reader said it held
    {"read", "INTEGER"},      // LogHarvest: the records read from its log
    {"stored", "INTEGER"},
    {"duplicates", "INTEGER"},
    {"invalid", "INTEGER"},
    {"cleared", "INTEGER"},  // LogHarvest: 1 when the log was cleared, else 0
    {"cards", "INTEGER"},    // CardLoader: the cards and blocks written
    {"blocks", "INTEGER"},
}};

// One row per change of the cards and per upload asked for, written in the change's own
// transaction; rows are never changed or removed.
inline constexpr std::array<ColumnSchema, 8> kAuditColumns = {{
    {"at", "TEXT"},       // 'YYYY-MM-DD HH:MM:SS', local time
    {"user", "TEXT"},     // who made it: a console user, or the login of a sitedb user
    {"address", "TEXT"},  // the console client's address; Null from the command line
    {"action", "TEXT"},   // add, rename, remove, import, sync, upload
    {"reader", "TEXT"},   // the host of the card (as access holds it), or HOST:PORT of an upload
    {"card", "INTEGER"},  // Null for an upload
    {"before", "TEXT"},   // the name before and after; Null where there is none
    {"after", "TEXT"},
}};

inline constexpr TableSchema kReadersTable{"readers", kReadersColumns};
inline constexpr TableSchema kRecordsTable{"records", kRecordsColumns};
inline constexpr TableSchema kAccessTable{"access", kAccessColumns};
inline constexpr TableSchema kInvalidRecordsTable{"invalid_records", kInvalidRecordsColumns};
inline constexpr TableSchema kEventsTable{"events", kEventsColumns, kEventsLaterColumns};
inline constexpr TableSchema kRunsTable{"runs", kRunsColumns, kRunsLaterColumns};
inline constexpr TableSchema kReaderVisitsTable{"reader_visits", kReaderVisitsColumns};
inline constexpr TableSchema kAuditTable{"audit", kAuditColumns};

// The tables `sitedb init` makes, in order.
inline constexpr const TableSchema* kSiteTables[] = {
    &kReadersTable, &kRecordsTable, &kAccessTable,       &kInvalidRecordsTable,
    &kEventsTable,  &kRunsTable,    &kReaderVisitsTable, &kAuditTable};

// Where the history of runs is looked up by reader, and its runs' visits by run.
inline constexpr char kVisitsByReaderIndexName[] = "reader_visits_reader";
inline constexpr char kVisitsByRunIndexName[] = "reader_visits_run";

// What a search of the site looks up: a reader's records by time, a card's records by time,
// and each reader's link events (the console's readers and records pages).
inline constexpr char kRecordsByReaderIndexName[] = "records_reader_rectime";
inline constexpr char kRecordsByCardIndexName[] = "records_cardno_rectime";
inline constexpr char kEventsByReaderIndexName[] = "events_reader_event";
inline constexpr char kAccessByReaderIndexName[] = "access_ipaddr_cardno";
// A card looked up on every reader (the console's card search and changes), and each reader's
// changes since its last upload (the cards it has pending).
inline constexpr char kAccessByCardIndexName[] = "access_cardno";
inline constexpr char kAuditByReaderIndexName[] = "audit_reader_at";
// Where the rows keep no order of their own: events looked up from a row on (the live view).
inline constexpr char kEventsInOrderIndexName[] = "events_row_order";

// LogHarvest's duplicate check looks records up by time and card.
inline constexpr char kRecordsIndexName[] = "records_rectime_cardno";

// On an engine whose tables keep no order of their own, the column that numbers rows in the
// order they were added: readers are served, and cards written, in that order.
inline constexpr char kRowOrderColumn[] = "row_order";

// Where several runs share a site, which run serves which reader now (its lease runs out
// unless renewed), and when each program last served each reader.
inline constexpr char kReaderClaimsTable[] = "reader_claims";
inline constexpr char kReaderServedTable[] = "reader_served";
// Which readers a live watch holds a connection to, and which it has let go for a run or
// offers to the other watches.
inline constexpr char kReaderWatchTable[] = "reader_watch";
// The watches that run on a site, each with a lease it renews while it runs.
inline constexpr char kLiveWatchesTable[] = "live_watches";
// Which watch could not reach which reader, so that another tries it.
inline constexpr char kWatchUnreachableTable[] = "watch_unreachable";
// The feed (sitefeed) follows four tables, each in the order its rows were committed: the
// column kFeedStampColumn, with the row order, makes each row's place in that order (see
// docs/feed.md). Records and events get their stamp when they are written; a run and a visit
// when they get their end, the column named here, which is when they become items.
inline constexpr char kFeedStampColumn[] = "feed_stamp";
struct FeedSourceSchema {
    const TableSchema* table;
    const char* endColumn;  // nullptr: the row is complete when it is written
    const char* indexName;  // the rows by stamp and row order
    const char* triggerName;  // stamps a row when it gets its end (nullptr: none needed)
};
inline constexpr FeedSourceSchema kFeedSources[] = {
    {&kRecordsTable, nullptr, "records_feed", nullptr},
    {&kEventsTable, nullptr, "events_feed", nullptr},
    {&kReaderVisitsTable, "outcome", "reader_visits_feed", "reader_visits_feed_stamp"},
    {&kRunsTable, "ended", "runs_feed", "runs_feed_stamp"},
};
// The feed's source schema of a table, or nullptr for a table the feed does not follow.
const FeedSourceSchema* FeedSourceOf(const TableSchema& table);

// The feed's own tables: where each destination stands (its cursor, its lease, its state), the
// items a destination refused, and the sitefeed processes that share a server's site.
inline constexpr char kFeedCursorsTable[] = "feed_cursors";
inline constexpr char kFeedDeadLettersTable[] = "feed_dead_letters";
inline constexpr char kLiveFeedsTable[] = "live_feeds";

// The process that holds a claim or runs a watch, so that one of this host that is gone frees
// what it held at once rather than after its lease. The claim tables are made with them
// (SiteEngine::ClaimTablesSql), `sitedb upgrade` adds them to older ones, and where a table
// lacks them its rows wait for their lease.
inline constexpr std::array<ColumnSchema, 4> kReaderClaimsColumns = {{
    {"reader", "TEXT"},
    {"holder", "TEXT"},
    {"program", "TEXT"},
    {"expires", "REAL"},
}};
inline constexpr std::array<ColumnSchema, 3> kReaderClaimsLaterColumns = {{
    {"host", "TEXT"},  // the host name, as the holder text names it
    {"pid", "INTEGER"},
    {"process_start", "TEXT"},
}};
inline constexpr std::array<ColumnSchema, 5> kLiveWatchesColumns = {{
    {"watcher", "TEXT"},
    {"host", "TEXT"},
    {"pid", "INTEGER"},
    {"started", "REAL"},
    {"expires", "REAL"},
}};
inline constexpr std::array<ColumnSchema, 1> kLiveWatchesLaterColumns = {{
    {"process_start", "TEXT"},
}};
inline constexpr TableSchema kReaderClaimsSchema{kReaderClaimsTable, kReaderClaimsColumns,
                                                 kReaderClaimsLaterColumns};
inline constexpr TableSchema kLiveWatchesSchema{kLiveWatchesTable, kLiveWatchesColumns,
                                                kLiveWatchesLaterColumns};
// A table's or a column's name as both engines find it: quoted ("offset" is a keyword of
// SQL) and in lower case, which a server's tables have and a file's match in any case.
QString QuotedName(const char* identifier);

// "INSERT INTO name ("col", ...) VALUES (?, ...)", the values bound in column order. The names
// are quoted in lower case, which both engines read as the table's columns.
QString InsertSql(const TableSchema& table);
// The same for the columns named, in that order.
QString InsertSql(const TableSchema& table, const QStringList& columns);
// The columns every table of this name has (not the later ones).
QStringList ColumnNames(const TableSchema& table);
// Its later columns.
QStringList LaterColumnNames(const TableSchema& table);

}  // namespace site
