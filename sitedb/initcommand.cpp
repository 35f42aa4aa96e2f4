/*
 * Creates the tables of a new site, in a new SQLite file or in an empty PostgreSQL database, and
 * adds to an older site what it lacks. Both commands take their SQL from the site's engine and run
 * it in one transaction. Creation branches on the kind of address: a file must not exist yet, a
 * server's database must hold none of the site's tables. The upgrade looks first and writes last:
 * it compares the site with the schema, queues statements in an order in which each finds what it
 * builds on, and reports the additions after the transaction.
 */
#include <QFile>
#include <memory>
#include <vector>

#include "site/sitedatabase.h"
#include "site/siteengine.h"
#include "site/siteschema.h"
#include "sitedb/command.h"
#include "sitedb/errors.h"
#include "sitedb/siteaccess.h"

namespace sitedb {

namespace {

// Shared by the file and the server path of init. The statements run in the engine's order within
// one transaction, so that the tables come into being together; an exception from Execute passes
// on to the caller, which decides what to clean up.
void CreateTables(site::SiteDatabase& db) {
    InTransaction(db, [&] {
        for (const QString& statement : db.Engine().NewSiteSql()) db.Execute(statement);
    });
}

// "a", "a and b", "a, b and c".
QString Listed(const QStringList& names) {
    // One name is returned as it is and an empty list gives an empty text. The guard is also
    // needed because last() must not be called on an empty list.
    if (names.size() < 2) return names.join(QString());
    // For readers, records and access, mid takes the first two, which join to "readers, records",
    // and the last is added after " and ".
    return names.mid(0, names.size() - 1).join(QLatin1String(", ")) + QStringLiteral(" and ") +
           names.last();
}

// A server's database is made by its administrator, with the owner the programs log in as;
// init fills it, and only an empty one, so that no site's rows are ever mixed with another's.
int InitServer(const site::SiteAddress& address, Console& console) {
    const auto db = OpenServerDatabase(address);
    const QStringList present = SiteTablesPresent(*db);
    // A single table of the site is enough to refuse. With readers and runs present the message
    // says that the database already holds the tables readers and runs.
    if (!present.isEmpty()) {
        throw SiteError(
            QStringLiteral("%1 already holds the %2 %3; init fills an empty database "
                           "only")
                .arg(address.Display(),
                     present.size() == 1 ? QStringLiteral("table") : QStringLiteral("tables"),
                     Listed(present))
                .toStdString());
    }
    CreateTables(*db);
    // The names are read back from the database after the creation, so the line tells what is
    // there now and not what was asked for.
    console.out << "created the tables " << Listed(SiteTablesPresent(*db)) << " in "
                << address.Display() << '\n';
    return 0;
}

// Sorts out the address first, then makes the file, then fills it. From the moment the file
// exists, a failure to make the tables has to remove it again.
int RunInit(const Invocation& invocation, Console& console) {
    const QString& path = invocation.dbPath;
    const site::SiteAddress address = ParseSite(path);
    // A server's address leaves here, before the checks below treat the path as the name of a
    // file.
    if (!address.IsFile()) return InitServer(address, console);
    // Tested before CreateFile is called. The removal further down relies on this too: it may
    // delete the file because a file that was there beforehand has already ended the command.
    if (QFile::exists(path)) {
        throw SiteError(QStringLiteral("%1 already exists; init never overwrites a file")
                            .arg(path)
                            .toStdString());
    }
    std::unique_ptr<site::SiteDatabase> db;
    // Turns the database's own error into a SiteError with the same text, the kind of error the
    // commands here report. `db` is declared outside the block because the next step still needs
    // it.
    try {
        db = site::SiteDatabase::CreateFile(path);
    } catch (const site::DatabaseError& error) {
        throw SiteError(error.what());
    }
    try {
        CreateTables(*db);
    } catch (...) {
        // A file without its tables would pass for a site database later.
        db.reset();
        // -wal and -shm are the write-ahead log and the shared-memory file that SQLite keeps
        // beside a database. The connection is closed before this, so that it no longer holds the
        // files open. A file that is not there merely makes remove return false, which is ignored.
        for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(path + QLatin1String(suffix));
        // Passes on the original exception, so that the user learns why the tables could not be
        // made and not just that the file is gone.
        throw;
    }
    console.out << "created " << path << " with the tables " << Listed(SiteTablesPresent(*db))
                << '\n';
    return 0;
}

// Sites made before LogHarvest kept invalid records, before readerwatch stored events, or before
// runs kept their history, lack those tables, and a server's site made before runs shared it lacks
// the claim tables; everything else of the site is left as it is. A table of another shape fails
// the upgrade before anything is added.
int RunUpgrade(const Invocation& invocation, Console& console) {
    const auto db = OpenSite(invocation.dbPath, site::SitePurpose::Write);
    // Everything up to the transaction only reads the site and fills these lists. The order of
    // `statements` matters: tables come before the columns, indexes and triggers that need them.
    // `added` also serves as the record of tables that are queued but that HasTable cannot see
    // yet.
    QStringList statements;
    QStringList added;
    QStringList columnsAdded;
    QStringList indexesAdded;
    for (const site::TableSchema* table :
         {&site::kInvalidRecordsTable, &site::kEventsTable, &site::kRunsTable,
          &site::kReaderVisitsTable, &site::kAuditTable}) {
        const QString name = QString::fromLatin1(table->name);
        if (db->HasTable(name)) {
            // A table that is there must have the columns ColumnNames gives, or the command ends
            // here with nothing written. The columns under `later` may be missing; they are looked
            // up one by one and queued when absent.
            RequireTable(*db, name, site::ColumnNames(*table));
            for (const site::ColumnSchema& column : table->later) {
                if (HasColumn(*db, name, QLatin1String(column.name))) continue;
                statements << db->Engine().AddColumnSql(*table, column);
                columnsAdded << name + QLatin1Char('.') + QLatin1String(column.name);
            }
        } else {
            statements << db->Engine().CreateTableSql(*table);
            // The indexes of the history are queued together with reader_visits. runs stands
            // before it in the list, so by now that table is there or its statement is queued. The
            // report names just the table, not these indexes.
            if (table == &site::kReaderVisitsTable) statements << db->Engine().HistoryIndexesSql();
            added << name;
        }
    }
    // What the feed follows the tables by: a stamp column, its index and the triggers that
    // stamp the rows that get their end later, on the tables that are there or about to be.
    QStringList triggersAdded;
    for (const site::FeedSourceSchema& source : site::kFeedSources) {
        const QString name = QString::fromLatin1(source.table->name);
        // A table queued above is not in the database yet, so asking about its columns, indexes or
        // triggers would tell nothing. `made` stands in for those questions below.
        const bool made = added.contains(name);
        if (!made && !db->HasTable(name)) continue;
        // The engine decides which tables carry a stamp; for the others neither column, index nor
        // trigger is queued.
        if (!db->Engine().StampsRows(source)) continue;
        // Applies to tables that were there before. For one made in this run the code relies on
        // CreateTableSql to include the column. The column is queued before its index and trigger,
        // which refer to it.
        if (!made && !HasColumn(*db, name, QLatin1String(site::kFeedStampColumn))) {
            statements << db->Engine().AddFeedStampSql(source);
            columnsAdded << name + QLatin1Char('.') + QLatin1String(site::kFeedStampColumn);
        }
        if (made || !db->HasIndex(QLatin1String(source.indexName))) {
            statements << db->Engine().FeedIndexSql(source);
            indexesAdded << QLatin1String(source.indexName);
        }
        // triggerName is null for a source that needs no trigger, hence the test before it is made
        // into a string.
        if (source.triggerName &&
            (made || !db->Engine().HasTrigger(db->ConnectionName(),
                                              QLatin1String(source.triggerName)))) {
            statements << db->Engine().FeedTriggerSql(source);
            triggersAdded << QLatin1String(source.triggerName);
        }
    }
    // These tables let several runs and watches share a site, so they are considered only where
    // the engine says that runs share it.
    if (db->Engine().SharedByRuns()) {
        bool claimsMissing = false;
        // The missing tables are named one by one for the report, but the statements are queued as
        // a whole set. If live_watches alone is missing, one name is reported while the statements
        // for the other claim tables run as well and leave theirs alone.
        for (const char* claims :
             {site::kReaderClaimsTable, site::kReaderServedTable, site::kReaderWatchTable,
              site::kLiveWatchesTable, site::kWatchUnreachableTable}) {
            if (db->HasTable(QLatin1String(claims))) continue;
            added << QLatin1String(claims);
            claimsMissing = true;
        }
        // Each makes its table only where it is missing.
        if (claimsMissing) statements << db->Engine().ClaimTablesSql();
        // Works like the claim tables above, with a flag of its own, so that a site lacking just
        // one of the two groups gets the statements of that group alone.
        bool feedMissing = false;
        for (const char* feed :
             {site::kFeedCursorsTable, site::kFeedDeadLettersTable, site::kLiveFeedsTable}) {
            if (db->HasTable(QLatin1String(feed))) continue;
            added << QLatin1String(feed);
            feedMissing = true;
        }
        if (feedMissing) statements << db->Engine().FeedTablesSql();
    }
    // Claim tables made before they named their process, wherever a run or a watch made them.
    for (const site::TableSchema* table : {&site::kReaderClaimsSchema, &site::kLiveWatchesSchema}) {
        const QString name = QString::fromLatin1(table->name);
        // Asks the database and not `added`: a claim table queued above is skipped here, since its
        // own creation has to supply these columns and adding one twice would fail.
        if (!db->HasTable(name)) continue;
        for (const site::ColumnSchema& column : table->later) {
            if (HasColumn(*db, name, QLatin1String(column.name))) continue;
            statements << db->Engine().AddColumnSql(*table, column);
            columnsAdded << name + QLatin1Char('.') + QLatin1String(column.name);
        }
    }
    // The indexes of searches, on the tables that are there or about to be (a site that
    // keeps no cards has no access).
    for (const site::SiteEngine::SearchIndex& index : db->Engine().SearchIndexesSql()) {
        // The index is looked up by its name alone, so one of that name counts as present whatever
        // columns it covers.
        if (db->HasIndex(index.name)) continue;
        if (!db->HasTable(index.table) && !added.contains(index.table)) continue;
        // Comes after the statements that create tables, so an index on a table made in this run
        // finds it.
        statements << index.sql;
        indexesAdded << index.name;
    }
    // The four lists can stand for `statements`, because each place above that queues a statement
    // also puts a name in one of them. A new step that queues without naming anything would be
    // skipped here. The command returns before any transaction is begun.
    if (added.isEmpty() && columnsAdded.isEmpty() && indexesAdded.isEmpty() &&
        triggersAdded.isEmpty()) {
        console.out << invocation.dbPath << " is up to date\n";
        return 0;
    }
    // Runs the queue in the order it was built. If a statement throws, the lines below are not
    // reached, so no addition is reported that was not made.
    InTransaction(*db, [&] {
        for (const QString& statement : statements) db->Execute(statement);
    });
    // The report goes by kind, first tables, then columns, indexes and triggers, and not in the
    // order in which the statements ran.
    for (const QString& name : added) {
        console.out << "added the table " << name << " to " << invocation.dbPath << '\n';
    }
    for (const QString& name : columnsAdded) {
        console.out << "added the column " << name << " to " << invocation.dbPath << '\n';
    }
    for (const QString& name : indexesAdded) {
        console.out << "added the index " << name << " to " << invocation.dbPath << '\n';
    }
    for (const QString& name : triggersAdded) {
        console.out << "added the trigger " << name << " to " << invocation.dbPath << '\n';
    }
    return 0;
}

}  // namespace

// The empty syntax means that init takes no arguments and no flags of its own; the site comes from
// invocation.dbPath. The help names the tables by hand, so a table added to the schema has to be
// added to the text too.
Command InitCommand() {
    return {
        QStringLiteral("init"),
        {},
        QStringLiteral("create a new, empty site database"),
        QStringLiteral(
            "Creates a new SQLite site database with the tables readers, records, access,\n"
            "invalid_records, events (where readerwatch --store keeps what it hears), runs and\n"
            "reader_visits (the history of the runs) and audit (who changed which card), the\n"
            "index on records (RECTIME, CARDNO) and those of the history and of searches\n"
            "(sitedb upgrade --help names them). A file that already exists is never touched:\n"
            "init then fails.\n"
            "\n"
            "The programs read the site database named logs.mdb beside their executable, so\n"
            "create it there: sitedb init --db /path/to/programs/logs.mdb\n"
            "\n"
            "With --db postgresql://[USER@]HOST[:PORT]/DBNAME, init fills an empty PostgreSQL\n"
            "database, made beforehand by the server's administrator, in one transaction: the\n"
            "same tables (RECTIME a timestamp(0) without time zone, unique with CARDNO; every\n"
            "table numbering its rows in the order they were added) and the tables in which\n"
            "runs of several hosts claim readers. A database that holds any of these tables\n"
            "is refused. The password comes from ~/.pgpass, PGPASSFILE, PGPASSWORD or\n"
            "PGSERVICE, never from the URL.\n"),
        RunInit,
    };
}

// Like init, it takes nothing but the site. The help lists the tables, columns and indexes that
// RunUpgrade can add, and nothing ties that text to the schema, so the two must be kept in step by
// hand.
Command UpgradeCommand() {
    return {
        QStringLiteral("upgrade"),
        {},
        QStringLiteral("give an older site database the tables a new one has"),
        QStringLiteral(
            "Adds to an existing site database what sitedb init gives a new one and it lacks:\n"
            "the table events, where readerwatch --store keeps what the readers tell, and the\n"
            "table invalid_records, where LogHarvest keeps each record whose device time\n"
            "names no date before it clears a reader's log:\n"
            "\n"
            "  READER  the reader's ipaddr      CARDNO  the card number the bytes give\n"
            "  PAGE    the log page             MODE    the entry mode the bytes give\n"
            "  SLOT    its place on the page    READAT  when it was read (local time)\n"
            "  BYTES   the record's eight bytes as 16 hex digits\n"
            "\n"
            "and the tables runs and reader_visits, where each run of LogHarvest and CardLoader\n"
            "keeps what it did and what became of each reader (sitedb status, runs, visits);\n"
            "the table audit, one row per change of a card and per upload asked for (sitedb\n"
            "audit); and the indexes that searches of a large site need: records by reader and\n"
            "time (records_reader_rectime), by card and time (records_cardno_rectime), events\n"
            "by reader (events_reader_event), cards by reader (access_ipaddr_cardno) and by\n"
            "card (access_cardno), the audit by reader (audit_reader_at) and, on a PostgreSQL\n"
            "site, events in the order they were added (events_row_order); and to\n"
            "an events table made before watches shared a site, the columns WATCH_HOST and\n"
            "WATCH_PID, which name the watch that heard each event; to a runs table made\n"
            "before it, the column process_start, which tells a run's process from a later\n"
            "one of the same pid, so that a run of this host whose process is gone shows as\n"
            "ended abnormally; and what sitefeed follows the tables by: the column feed_stamp,\n"
            "its index and, on runs and reader_visits, the trigger that stamps a row when it\n"
            "gets its end (on a file, runs and reader_visits only).\n"
            "\n"
            "On a PostgreSQL site it also adds the tables in which runs of several hosts claim\n"
            "readers (reader_claims, reader_served, reader_watch), in which watches share\n"
            "them (live_watches, watch_unreachable) and in which sitefeed keeps its\n"
            "destinations (feed_cursors, feed_dead_letters, live_feeds) when they are missing,\n"
            "and to older reader_claims and live_watches tables the columns that name the\n"
            "process holding each row (reader_claims.host, pid, process_start;\n"
            "live_watches.process_start): with them a run or watch of this host that was\n"
            "killed frees its readers at once instead of after its lease.\n"
            "\n"
            "No table, row or column already there is changed. A site that has the tables\n"
            "already is left alone (status 0); one whose invalid_records, events, runs,\n"
            "reader_visits or audit lacks a column fails.\n"),
        RunUpgrade,
    };
}

}  // namespace sitedb
