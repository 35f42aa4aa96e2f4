// sitedb init: a new site database with the programs' tables and the records index, never over
// an existing file.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "site/testing/pg_database.h"
#include "site/testing/qt_printers.h"
#include "site/testing/site_fixture.h"
#include "sitedb_run.h"

namespace {

using site::testing::PostgresDatabase;
using site::testing::SiteFixture;
using sitedb::testing::Engine;
using sitedb::testing::QueryRows;
using sitedb::testing::RunSitedb;
using sitedb::testing::TestSite;
using sitedb::testing::ToolRun;

QStringList Column(const QList<QStringList>& rows, int index) {
    QStringList values;
    for (const QStringList& row : rows) values << row.value(index);
    return values;
}

TEST(SitedbInit, CreatesTheSiteTablesAndTheirIndexes) {
    QTemporaryDir dir;
    // Without --db the command works on logs.mdb in its working directory, which is the temporary
    // one here.
    const ToolRun run = RunSitedb({"init"}, dir.path());
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.OutLines(),
              QStringList{"created logs.mdb with the tables readers, records, access, "
                          "invalid_records, events, runs, reader_visits and audit"});
    const QString db = QDir(dir.path()).filePath("logs.mdb");

    // The list is exact, so an object too many fails too. That includes the indexes SQLite makes
    // by itself for a UNIQUE or PRIMARY KEY clause, which it lists under names of its own
    // beginning with sqlite_autoindex.
    EXPECT_EQ(QueryRows(db, "SELECT type, name, tbl_name FROM sqlite_master ORDER BY name"),
              (QList<QStringList>{{"table", "access", "access"},
                                  {"index", "access_cardno", "access"},
                                  {"index", "access_ipaddr_cardno", "access"},
                                  {"table", "audit", "audit"},
                                  {"index", "audit_reader_at", "audit"},
                                  {"table", "events", "events"},
                                  {"index", "events_reader_event", "events"},
                                  {"table", "invalid_records", "invalid_records"},
                                  {"table", "reader_visits", "reader_visits"},
                                  {"index", "reader_visits_feed", "reader_visits"},
                                  {"trigger", "reader_visits_feed_stamp", "reader_visits"},
                                  {"trigger", "reader_visits_feed_stamp_written", "reader_visits"},
                                  {"index", "reader_visits_reader", "reader_visits"},
                                  {"index", "reader_visits_run", "reader_visits"},
                                  {"table", "readers", "readers"},
                                  {"table", "records", "records"},
                                  {"index", "records_cardno_rectime", "records"},
                                  {"index", "records_reader_rectime", "records"},
                                  {"index", "records_rectime_cardno", "records"},
                                  {"table", "runs", "runs"},
                                  {"index", "runs_feed", "runs"},
                                  {"trigger", "runs_feed_stamp", "runs"},
                                  {"trigger", "runs_feed_stamp_written", "runs"}}));
    // table_info lists columns in the order they were declared, so these checks hold the order as
    // well as the names.
    EXPECT_EQ(
        Column(QueryRows(db, "PRAGMA table_info(readers)"), 1),
        QStringList({"ipaddr", "ipport", "setclk", "download", "clrafter", "ahead", "offset"}));
    EXPECT_EQ(Column(QueryRows(db, "PRAGMA table_info(records)"), 1),
              QStringList({"RECTIME", "CARDNO", "READER", "MODE"}));
    EXPECT_EQ(Column(QueryRows(db, "PRAGMA table_info(access)"), 1),
              QStringList({"ipaddr", "CARDNO", "NAME"}));
    // The order within an index matters: with RECTIME first it serves searches by time, while
    // records_cardno_rectime begins with the card.
    EXPECT_EQ(Column(QueryRows(db, "PRAGMA index_info(records_rectime_cardno)"), 2),
              QStringList({"RECTIME", "CARDNO"}));
    const QList<QStringList> invalid = QueryRows(db, "PRAGMA table_info(invalid_records)");
    EXPECT_EQ(Column(invalid, 1),
              QStringList({"READER", "PAGE", "SLOT", "BYTES", "CARDNO", "MODE", "READAT"}));
    // The types follow the columns above one by one: PAGE, SLOT, CARDNO and MODE are integers,
    // while BYTES and READAT are text.
    EXPECT_EQ(Column(invalid, 2),
              QStringList({"TEXT", "INTEGER", "INTEGER", "TEXT", "INTEGER", "INTEGER", "TEXT"}));

    // Here events has no feed_stamp, unlike runs and reader_visits below.
    EXPECT_EQ(Column(QueryRows(db, "PRAGMA table_info(events)"), 1),
              QStringList({"RECEIVED", "READER", "EVENT", "PORT", "CARDNO", "STAMP", "MODE",
                           "OFFLINE", "STATE", "REASON", "WATCH_HOST", "WATCH_PID"}));

    EXPECT_EQ(Column(QueryRows(db, "PRAGMA table_info(runs)"), 1),
              QStringList({"run_id", "program", "host", "pid", "started", "ended", "status",
                           "readers", "done", "stopped", "skipped", "process_start",
                           "feed_stamp"}));
    EXPECT_EQ(Column(QueryRows(db, "PRAGMA table_info(reader_visits)"), 1),
              QStringList({"run_id", "ipaddr", "ipport", "started", "ended", "outcome", "message",
                           "reported", "read", "stored", "duplicates", "invalid", "cleared",
                           "cards", "blocks", "feed_stamp"}));
    // With the reader's two columns before started, the index can give one reader's visits in
    // order of time.
    EXPECT_EQ(Column(QueryRows(db, "PRAGMA index_info(reader_visits_reader)"), 2),
              QStringList({"ipaddr", "ipport", "started"}));
    EXPECT_EQ(
        Column(QueryRows(db, "PRAGMA table_info(audit)"), 1),
        QStringList({"at", "user", "address", "action", "reader", "card", "before", "after"}));

    // The new site is usable by every other command.
    EXPECT_EQ(RunSitedb({"readers"}, dir.path()).exitCode, 0);
    EXPECT_EQ(RunSitedb({"stats"}, dir.path()).exitCode, 0);
}

// What counts is that the file exists, not what it holds.
TEST(SitedbInit, NeverOverwritesAFile) {
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath("site.db");
    // The empty file is the harder case: SQLite opens an empty file as a new database, so a check
    // that only tries to open it would let init go ahead.
    for (const QByteArray& contents : {QByteArray("not a database"), QByteArray()}) {
        QFile file(path);
        // Truncate clears what the round before left, so the second round really starts with an
        // empty file. The file is closed before the command runs, which puts the bytes on disk.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(contents);
        file.close();
        const ToolRun run = RunSitedb({"init", "--db", path}, dir.path());
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.ErrLines(),
                  QStringList{"sitedb: " + path + " already exists; init never overwrites a file"});
        // The refusal alone is not enough: the bytes have to be the same afterwards.
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), contents);
    }
}

TEST(SitedbInit, RefusesAnExistingSiteDatabase) {
    QTemporaryDir dir;
    ASSERT_EQ(RunSitedb({"init"}, dir.path()).exitCode, 0);
    // The reader serves as a marker. If the second init made the tables anew, its row would be
    // gone.
    ASSERT_EQ(RunSitedb({"add-reader", "10.0.0.5", "4370"}, dir.path()).exitCode, 0);
    EXPECT_EQ(RunSitedb({"init"}, dir.path()).exitCode, 1);
    EXPECT_EQ(QueryRows(QDir(dir.path()).filePath("logs.mdb"), "SELECT ipaddr FROM readers"),
              QList<QStringList>{{"10.0.0.5"}});
}

// init does not create missing parent directories. The directory must be empty afterwards, so not
// even the first part of the path, no, may have been made.
TEST(SitedbInit, MissingDirectoryFailsWithoutAFile) {
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath("no/such/dir/logs.mdb");
    const ToolRun run = RunSitedb({"init", "--db", path}, dir.path());
    EXPECT_EQ(run.exitCode, 1);
    // The reason after the path is the system's own text for a missing directory.
    EXPECT_EQ(run.ErrLines(),
              QStringList{"sitedb: Cannot create " + path + ": No such file or directory"});
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
}

TEST(SitedbUpgrade, OldSiteGainsInvalidRecordsAndEventsAndKeepsEverythingElse) {
    SiteFixture site;
    site.CreateDatabase();  // the three tables of a site made before invalid_records
    site.AddReader({"10.0.0.5", "4370"});
    site.AddAccess("10.0.0.5", 1001, "Anna");
    // Taking the sql of each object as well as its name shows an old table that was altered or
    // rebuilt, not just one that was dropped.
    const QString before = "SELECT name, sql FROM sqlite_master ORDER BY name";
    const QList<QStringList> tablesBefore = QueryRows(site.DbPath(), before);

    ToolRun run = RunSitedb({"upgrade"}, site.Dir());
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    // Five tables, eight indexes and two triggers are reported, in that order. Four more objects
    // come without a line of their own: the indexes reader_visits_reader and reader_visits_run,
    // and the two triggers ending in _stamp_written.
    EXPECT_EQ(run.OutLines(),
              QStringList({"added the table invalid_records to logs.mdb",
                           "added the table events to logs.mdb", "added the table runs to logs.mdb",
                           "added the table reader_visits to logs.mdb",
                           "added the table audit to logs.mdb",
                           "added the index reader_visits_feed to logs.mdb",
                           "added the index runs_feed to logs.mdb",
                           "added the index records_reader_rectime to logs.mdb",
                           "added the index records_cardno_rectime to logs.mdb",
                           "added the index events_reader_event to logs.mdb",
                           "added the index access_ipaddr_cardno to logs.mdb",
                           "added the index access_cardno to logs.mdb",
                           "added the index audit_reader_at to logs.mdb",
                           "added the trigger reader_visits_feed_stamp to logs.mdb",
                           "added the trigger runs_feed_stamp to logs.mdb"}));
    EXPECT_EQ(Column(QueryRows(site.DbPath(), "PRAGMA table_info(invalid_records)"), 1),
              QStringList({"READER", "PAGE", "SLOT", "BYTES", "CARDNO", "MODE", "READAT"}));
    QList<QStringList> tablesAfter = QueryRows(site.DbPath(), before);
    EXPECT_EQ(Column(QueryRows(site.DbPath(), "PRAGMA table_info(events)"), 1),
              QStringList({"RECEIVED", "READER", "EVENT", "PORT", "CARDNO", "STAMP", "MODE",
                           "OFFLINE", "STATE", "REASON", "WATCH_HOST", "WATCH_PID"}));
    // Takes out the 19 new objects: the 15 reported ones and the four that are not. The rest must
    // equal the earlier list, so an object added under another name would stay in and fail the
    // comparison. Both lists are sorted by name and line up.
    tablesAfter.removeIf([](const QStringList& row) {
        return QStringList({"invalid_records", "events", "runs", "reader_visits", "audit",
                            "reader_visits_reader", "reader_visits_run", "records_reader_rectime",
                            "records_cardno_rectime", "events_reader_event", "access_ipaddr_cardno",
                            "access_cardno", "audit_reader_at", "reader_visits_feed",
                            "runs_feed", "reader_visits_feed_stamp",
                            "reader_visits_feed_stamp_written", "runs_feed_stamp",
                            "runs_feed_stamp_written"})
            .contains(row[0]);
    });
    EXPECT_EQ(tablesAfter, tablesBefore);
    // The schema being the same says nothing of the rows, so the card is read back too.
    EXPECT_EQ(QueryRows(site.DbPath(), "SELECT ipaddr, CARDNO, NAME FROM access"),
              (QList<QStringList>{{"10.0.0.5", "1001", "Anna"}}));

    // A second upgrade, and one of a new site, find nothing to do.
    run = RunSitedb({"upgrade"}, site.Dir());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.OutLines(), QStringList{"logs.mdb is up to date"});
    QTemporaryDir fresh;
    // This ties the two commands together: a table, index or trigger that upgrade knows and init
    // does not make would be reported here.
    ASSERT_EQ(RunSitedb({"init"}, fresh.path()).exitCode, 0);
    EXPECT_EQ(RunSitedb({"upgrade"}, fresh.path()).OutLines(),
              QStringList{"logs.mdb is up to date"});
}

// A site that LogHarvest alone uses may keep no cards: the upgrade adds the rest.
TEST(SitedbUpgrade, ASiteWithoutCardsGainsTheOtherTablesAndIndexes) {
    SiteFixture site;
    site.CreateDatabase();
    // Without this table the indexes access_ipaddr_cardno and access_cardno have nothing to stand
    // on, so upgrade has to leave them out and not fail on them.
    site.Execute("DROP TABLE access");
    const ToolRun run = RunSitedb({"upgrade"}, site.Dir());
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.OutLines().contains("added the table reader_visits to logs.mdb"));
    EXPECT_TRUE(run.OutLines().contains("added the index events_reader_event to logs.mdb"));
    // Neither the table nor its indexes may be mentioned, as each of their names contains this
    // word.
    EXPECT_FALSE(run.out.contains("access"));
    // The missing table must not count as work left to do, or each later upgrade would find the
    // site out of date.
    EXPECT_EQ(RunSitedb({"upgrade"}, site.Dir()).OutLines(),
              QStringList{"logs.mdb is up to date"});
}

TEST(SitedbUpgrade, InvalidRecordsOfAnotherShapeFails) {
    SiteFixture site;
    site.CreateDatabase();
    // The table has the right name and two of the right columns. Finding the name is therefore not
    // enough for upgrade, which has to look at the columns and names the first one missing.
    site.Execute("CREATE TABLE invalid_records (READER TEXT, BYTES TEXT)");
    const ToolRun run = RunSitedb({"upgrade"}, site.Dir());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.ErrLines(),
              QStringList{"sitedb: table invalid_records in logs.mdb has no column PAGE"});
}

// The columns of a server's tables: name, type, fractional digits of a time, identity.
const char* const kServerColumns =
    "SELECT CAST(table_name AS text), CAST(column_name AS text), CAST(data_type AS text), "
    "coalesce(CAST(datetime_precision AS text), ''), CAST(is_identity AS text), "
    "coalesce(CAST(identity_generation AS text), '') FROM information_schema.columns "
    "WHERE table_schema = 'public' ORDER BY table_name, ordinal_position";

// Gives the columns of one table without the table's name, leaving five fields: name, type,
// fractional digits, identity and how it is generated. The order of the query is kept, and a table
// that is not there gives an empty list.
QList<QStringList> ColumnsOf(const QList<QStringList>& columns, const QString& table) {
    QList<QStringList> of;
    for (const QStringList& column : columns) {
        if (column[0] == table) of << column.mid(1);
    }
    return of;
}

TEST(SitedbInitServer, FillsAnEmptyDatabaseWithTheSiteTables) {
    const PostgresDatabase server;
    // The command runs in an empty directory, so that a file made by mistake for the server's
    // address would be seen below.
    QTemporaryDir dir;
    const ToolRun run = RunSitedb({"init", "--db", server.Url()}, dir.path());
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    // A server gets 16 tables, the eight of a site file and eight more.
    EXPECT_EQ(run.OutLines(),
              QStringList{"created the tables readers, records, access, invalid_records, events, "
                          "runs, reader_visits, audit, reader_claims, reader_served, reader_watch, "
                          "live_watches, watch_unreachable, feed_cursors, feed_dead_letters and "
                          "live_feeds in " +
                          server.Url()});
    EXPECT_TRUE(QDir(dir.path()).isEmpty());

    const QList<QStringList> columns = QueryRows(server.Url(), kServerColumns);
    // Collects each table once, at its first column. As the query sorts by table, the names come
    // out sorted too, with reader_watch before readers because the underscore sorts before the
    // letter s.
    QStringList tables;
    for (const QStringList& column : columns) {
        if (!tables.contains(column[0])) tables << column[0];
    }
    EXPECT_EQ(tables,
              QStringList({"access", "audit", "events", "feed_cursors", "feed_dead_letters",
                           "invalid_records", "live_feeds", "live_watches", "reader_claims",
                           "reader_served", "reader_visits", "reader_watch", "readers", "records",
                           "runs", "watch_unreachable"}));
    // The server numbers the rows itself. ALWAYS means that a plain INSERT cannot give its own
    // number, unlike BY DEFAULT for run_id below.
    const QStringList rowOrder = {"row_order", "bigint", "", "YES", "ALWAYS"};
    // A column that is neither a time nor an identity, in the five fields that ColumnsOf leaves.
    const auto plain = [](const char* name, const char* type) {
        return QStringList{name, type, "", "NO", ""};
    };
    // The 0 means that the time keeps whole seconds. The names are in lower case, as PostgreSQL
    // folds names that are not quoted.
    EXPECT_EQ(ColumnsOf(columns, "records"),
              (QList<QStringList>{{"rectime", "timestamp without time zone", "0", "NO", ""},
                                  plain("cardno", "bigint"),
                                  plain("reader", "text"),
                                  plain("mode", "bigint"),
                                  plain("feed_stamp", "bigint"),
                                  rowOrder}));
    // offset is the one column here that can hold a fraction.
    EXPECT_EQ(ColumnsOf(columns, "readers"),
              (QList<QStringList>{plain("ipaddr", "text"), plain("ipport", "text"),
                                  plain("setclk", "bigint"), plain("download", "bigint"),
                                  plain("clrafter", "bigint"), plain("ahead", "bigint"),
                                  plain("offset", "double precision"), rowOrder}));
    EXPECT_EQ(ColumnsOf(columns, "access"),
              (QList<QStringList>{plain("ipaddr", "text"), plain("cardno", "bigint"),
                                  plain("name", "text"), rowOrder}));
    // readat is text on the server as well, while rectime above is a real timestamp.
    EXPECT_EQ(ColumnsOf(columns, "invalid_records"),
              (QList<QStringList>{plain("reader", "text"), plain("page", "bigint"),
                                  plain("slot", "bigint"), plain("bytes", "text"),
                                  plain("cardno", "bigint"), plain("mode", "bigint"),
                                  plain("readat", "text"), rowOrder}));
    // Runs are numbered by the server, which takes a number given too.
    const QList<QStringList> runs = ColumnsOf(columns, "runs");
    // One more than the 13 columns of runs in a site file. The check is an ASSERT because runs[0]
    // and runs[1] are read next.
    ASSERT_EQ(runs.size(), 14);
    EXPECT_EQ(runs[0], (QStringList{"run_id", "bigint", "", "YES", "BY DEFAULT"}));
    EXPECT_EQ(runs[1], plain("program", "text"));
    // Again one more than in a site file, which has 16.
    EXPECT_EQ(ColumnsOf(columns, "reader_visits").size(), 17);
    // The one unique key: a record's time and card.
    EXPECT_EQ(
        QueryRows(server.Url(),
                  "SELECT CAST(conname AS text), CAST(conrelid::regclass AS text), "
                  "pg_get_constraintdef(oid) FROM pg_constraint WHERE contype = 'u' AND "
                  "connamespace = to_regnamespace('public')"),
        (QList<QStringList>{{"records_rectime_cardno", "records", "UNIQUE (rectime, cardno)"}}));
}

// A server's table keeps no order of its own: a row changed moves to the end of its heap.
TEST(SitedbInitServer, ReadersKeepTheOrderTheyWereAddedIn) {
    const TestSite site(Engine::PostgreSQL);
    site.Init();
    for (const char* host : {"10.0.0.5", "10.0.0.6", "10.0.0.7"}) {
        ASSERT_EQ(site.Run({"add-reader", host, "4370"}).exitCode, 0);
    }
    ASSERT_EQ(site.Run({"set-reader", "10.0.0.5", "4370", "--clear"}).exitCode, 0);
    ASSERT_EQ(site.Run({"set-reader", "10.0.0.6", "4370", "--setclk"}).exitCode, 0);
    EXPECT_EQ(site.Run({"readers"}).OutLines(),
              QStringList({"ipaddr    ipport  setclk  download  clrafter  ahead  offset",
                           "10.0.0.5  4370         0         1         1      0       0",
                           "10.0.0.6  4370         1         1         0      0       0",
                           "10.0.0.7  4370         0         1         0      0       0"}));
}

// One database that init has to refuse.
struct OccupiedDatabase {
    // Becomes part of the test's name, so it may hold only letters and digits.
    const char* name;
    // Run before init, and it may hold more than one SQL statement.
    QString statement;
    // The table that the refusal has to name.
    QString table;
};

// GoogleTest finds this by the type of its argument and prints the name instead of the bytes of
// the struct.
void PrintTo(const OccupiedDatabase& c, std::ostream* out) {
    *out << c.name;
}

// A table with a row, a table without rows, and a table that only a server's site has. The second
// shows that a table counts even when it is empty.
const OccupiedDatabase kOccupiedDatabases[] = {
    {"Readers", "CREATE TABLE readers (ipaddr text); INSERT INTO readers VALUES ('10.0.0.5')",
     "readers"},
    {"EmptyRecords", "CREATE TABLE records (rectime text)", "records"},
    {"Claims", "CREATE TABLE reader_claims (reader text)", "reader_claims"},
};

class SitedbInitServerRefuses : public ::testing::TestWithParam<OccupiedDatabase> {};

TEST_P(SitedbInitServerRefuses, ADatabaseHoldingASiteTableAndLeavesItAlone) {
    const PostgresDatabase server;
    server.Execute(GetParam().statement);
    // This table is not one of a site's. It must not be the one named in the refusal, and it has
    // to be there afterwards.
    server.Execute("CREATE TABLE people (name text)");
    const QString tables =
        "SELECT CAST(tablename AS text) FROM pg_tables WHERE schemaname = 'public' "
        "ORDER BY tablename";
    // Taken after both statements and compared at the end, so a table made before the refusal
    // would show.
    const QList<QStringList> before = QueryRows(server.Url(), tables);
    QTemporaryDir dir;
    const ToolRun run = RunSitedb({"init", "--db", server.Url()}, dir.path());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_EQ(run.ErrLines(),
              QStringList{"sitedb: " + server.Url() + " already holds the table " +
                          GetParam().table + "; init fills an empty database only"});
    EXPECT_EQ(QueryRows(server.Url(), tables), before);
}

INSTANTIATE_TEST_SUITE_P(Site, SitedbInitServerRefuses, ::testing::ValuesIn(kOccupiedDatabases),
                         [](const auto& info) { return std::string(info.param.name); });

// A statement that fails late leaves no table behind: the whole schema is one transaction.
TEST(SitedbInitServer, FailureLeavesTheDatabaseEmpty) {
    const PostgresDatabase server;
    // Takes the name of the records key, which is made after every table.
    server.Execute("CREATE SEQUENCE records_rectime_cardno");
    QTemporaryDir dir;
    // Tables, indexes and sequences of a PostgreSQL schema share their names, so the index behind
    // the unique key collides with the sequence. A sequence is not a table, so init does not
    // refuse at the start and fails only when it reaches the key.
    const ToolRun run = RunSitedb({"init", "--db", server.Url()}, dir.path());
    EXPECT_EQ(run.exitCode, 1);
    // One line only, and it must name the object in the way.
    EXPECT_EQ(run.ErrLines().size(), 1);
    EXPECT_TRUE(run.err.contains("records_rectime_cardno")) << run.err.toStdString();
    // pg_tables does not list sequences, so the count is 0 although the sequence made above is
    // still there.
    EXPECT_EQ(QueryRows(server.Url(), "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"),
              QList<QStringList>{{"0"}});
}

TEST(SitedbUpgradeServer, OldSiteGainsInvalidRecordsAndTheClaimTablesAndTheirColumns) {
    const TestSite site(Engine::PostgreSQL);
    site.CreateDatabase();  // without invalid_records
    // Only this one of the claim tables is missing. reader_claims stays and lacks columns instead,
    // so both kinds of repair happen in one upgrade.
    site.Execute("DROP TABLE reader_served");
    // Runs, claims and watches as they were kept before their rows named their process.
    site.Execute("ALTER TABLE runs DROP COLUMN process_start");
    // These three columns and the one dropped from live_watches have to come back one by one, each
    // with its own line in the output.
    site.Execute(
        "ALTER TABLE reader_claims DROP COLUMN host, DROP COLUMN pid, DROP COLUMN "
        "process_start");
    site.Execute("ALTER TABLE live_watches DROP COLUMN process_start");
    // Events as the watch kept them before its rows named the watch.
    site.Execute("DROP TABLE IF EXISTS events");
    // This shape lacks watch_host, watch_pid and feed_stamp but has row_order, so upgrade has to
    // add three columns to a table that already holds a row.
    site.Execute("CREATE TABLE events (received text, reader text, event text, port bigint, "
                 "cardno bigint, stamp text, mode bigint, offline bigint, state bigint, reason "
                 "text, row_order bigint GENERATED ALWAYS AS IDENTITY)");
    // A row from before the new columns. After the upgrade its watch_host and watch_pid are NULL,
    // which the query below turns into 'null' and -1 to make them visible, while its feed_stamp is
    // 0.
    site.Execute("INSERT INTO events (received, reader, event, reason) VALUES "
                 "('2026-12-16T02:00:00+01:00', '10.0.0.5:4370', 'connected', 'watch started')");
    site.AddReader({"10.0.0.5", "4370"});
    ToolRun run = site.Run({"upgrade"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    // Two tables come first, then eight columns, then three indexes. An index needs its columns to
    // exist: events_feed can only follow the columns of events. The messages write WATCH_HOST in
    // capitals, though the server keeps the name in lower case.
    EXPECT_EQ(run.OutLines(),
              (QStringList{"added the table invalid_records to " + site.Site(),
                           "added the table reader_served to " + site.Site(),
                           "added the column events.WATCH_HOST to " + site.Site(),
                           "added the column events.WATCH_PID to " + site.Site(),
                           "added the column runs.process_start to " + site.Site(),
                           "added the column events.feed_stamp to " + site.Site(),
                           "added the column reader_claims.host to " + site.Site(),
                           "added the column reader_claims.pid to " + site.Site(),
                           "added the column reader_claims.process_start to " + site.Site(),
                           "added the column live_watches.process_start to " + site.Site(),
                           "added the index events_feed to " + site.Site(),
                           "added the index events_reader_event to " + site.Site(),
                           "added the index events_row_order to " + site.Site()}));
    // The event there comes before every event written from now on.
    EXPECT_EQ(site.Rows("SELECT event, coalesce(watch_host, 'null'), coalesce(watch_pid, -1), "
                        "feed_stamp FROM events"),
              (QList<QStringList>{{"connected", "null", "-1", "0"}}));
    // Made as init makes it: lower-case columns and the row numbers.
    EXPECT_EQ(ColumnsOf(site.Rows(kServerColumns), "invalid_records").size(), 8);
    // The table is back with the columns reader and program, and without rows.
    EXPECT_EQ(site.Rows("SELECT reader, program FROM reader_served"), QList<QStringList>{});
    // The upgrade must not touch the readers already listed.
    EXPECT_EQ(site.Rows("SELECT ipaddr FROM readers"), QList<QStringList>{{"10.0.0.5"}});
    // With the tables, columns and indexes in place, a second upgrade has nothing to add.
    run = site.Run({"upgrade"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.OutLines(), QStringList{site.Site() + " is up to date"});
}

// A site that has one of the two tables gains the other; one whose events table is of another
// shape gains nothing.
TEST(SitedbUpgrade, EventsOfAnotherShapeFailsBeforeAnythingIsAdded) {
    SiteFixture site;
    site.CreateDatabase();
    // RECEIVED and READER are there, so EVENT is the first column found missing. This site has no
    // invalid_records either, which gives upgrade something it could have added before it failed.
    site.Execute("CREATE TABLE events (RECEIVED TEXT, READER TEXT)");
    const ToolRun run = RunSitedb({"upgrade"}, site.Dir());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.ErrLines(), QStringList{"sitedb: table events in logs.mdb has no column EVENT"});
    // The site must not be left half upgraded: the wrong events table has to stop the command with
    // invalid_records still absent.
    EXPECT_TRUE(
        QueryRows(site.DbPath(), "SELECT name FROM sqlite_master WHERE name = 'invalid_records'")
            .isEmpty());
}

}  // namespace
