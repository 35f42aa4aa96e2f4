// sitedb copy: a whole site moved between a file and a server's database, either way, in one
// transaction on the target, a record never stored twice.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

#include "site/runlock.h"
#include "site/testing/qt_printers.h"
#include "sitedb_run.h"

namespace {

using sitedb::testing::Engine;
using sitedb::testing::EngineText;
using sitedb::testing::kEngines;
using sitedb::testing::OfflineLookups;
using sitedb::testing::RunSitedb;
using sitedb::testing::TestSite;
using sitedb::testing::ToolRun;

const char* const kReaderRows =
    "SELECT ipaddr, ipport, setclk, download, clrafter, ahead, \"offset\" FROM readers "
    "ORDER BY rowid";
const char* const kAccessRows = "SELECT ipaddr, CARDNO, NAME FROM access ORDER BY rowid";
const char* const kRecordRows =
    "SELECT CAST(RECTIME AS TEXT), CARDNO, READER, MODE FROM records ORDER BY rowid";
const char* const kInvalidRows =
    "SELECT READER, PAGE, SLOT, BYTES, CARDNO, MODE, READAT FROM invalid_records ORDER BY rowid";

const char* const kAuditRows =
    "SELECT at, \"user\", address, action, reader, card, before, after FROM audit ORDER BY rowid";

const QString kDuplicateLine =
    "dropped 1 duplicate record (the same RECTIME and CARDNO stored already)";

// A site with a row of each kind, and a record its reader stored twice (a file keeps both).
void FillSite(const TestSite& site) {
    site.Init();
    site.AddReader({"10.0.0.7", "4370", 1, 1, 1, 1, 2.5});
    site.AddReader({"10.0.0.5", "http"});
    site.AddReader({"gate.site", "4371", 0, 0, 0});
    // An update moves a server's row to the end of its heap, but not in the row order.
    site.Execute("UPDATE readers SET clrafter = 0 WHERE ipaddr = '10.0.0.7'");
    site.AddAccess("10.0.0.7", 300, QString::fromUtf8("Zoë Müller"));
    site.AddAccess("10.0.0.5", 12, QVariant());
    site.AddAccess("10.0.0.7", 1, "Anna");
    site.AddRecord({"2024-05-02 08:00:00", 1001, "10.0.0.7", 1});
    site.AddRecord({"2024-05-01 07:59:59", 16777215, "10.0.0.5", 0});
    if (site.IsFile()) site.AddRecord({"2024-05-02 08:00:00", 1001, "10.0.0.5", 2});
    site.AddRecord({"2024-05-01 00:00:00", 1002, "gate.site", 2});
    site.Execute(
        "INSERT INTO invalid_records (READER, PAGE, SLOT, BYTES, CARDNO, MODE, READAT) "
        "VALUES ('10.0.0.5', 3, 7, '00112233445566ff', 4660, 1, '2024-05-03 01:02:03')");
    site.Execute(
        "INSERT INTO events (RECEIVED, READER, EVENT, REASON, WATCH_HOST, WATCH_PID) VALUES "
        "('2024-05-03T01:02:03+02:00', '10.0.0.5:http', 'connected', 'first', 'watch-a', 4711)");
    site.Execute(
        "INSERT INTO runs (run_id, program, host, pid, started, ended, status, readers, "
        "done, stopped, skipped, process_start) VALUES (7, 'LogHarvest', 'h', 12, '2024-05-02 "
        "02:00:00', '2024-05-02 02:01:00', 4, 3, 2, 1, 0, 'boot=b pidns=n start=5')");
    site.Execute(
        "INSERT INTO reader_visits (run_id, ipaddr, ipport, started, outcome, stored) "
        "VALUES (7, '10.0.0.7', '4370', '2024-05-02 02:00:01', 'done', 1)");
    site.Execute(
        "INSERT INTO reader_visits (run_id, ipaddr, ipport, started, outcome, message) "
        "VALUES (7, '10.0.0.5', 'http', '2024-05-02 02:00:02', 'stopped', 'no reply')");
    // A file's table comes with its first run.
    site.Execute(
        "CREATE TABLE IF NOT EXISTS reader_served (reader TEXT NOT NULL, program TEXT NOT "
        "NULL, holder TEXT NOT NULL, served_at DOUBLE PRECISION NOT NULL, PRIMARY KEY "
        "(reader, program))");
    site.Execute("INSERT INTO reader_served VALUES ('10.0.0.7 4370', 'logharvest', 'h', 1.7e9)");
    site.Execute(
        "INSERT INTO audit (at, \"user\", address, action, reader, card, before, after) VALUES "
        "('2024-05-02 09:00:00', 'alice', '192.0.2.7', 'rename', '10.0.0.7', 1, 'Ann', 'Anna')");
}

const char* const kHistoryRows =
    "SELECT r.program, r.started, r.status, v.ipaddr, v.outcome, v.stored, v.message FROM "
    "reader_visits v JOIN runs r ON r.run_id = v.run_id ORDER BY v.started";

struct Direction {
    Engine from;
    Engine to;
    bool pulled;  // run on the target with --from, or on the source with --to
};

std::string DirectionName(const ::testing::TestParamInfo<Direction>& info) {
    return EngineText(info.param.from) + "To" + EngineText(info.param.to) +
           (info.param.pulled ? "_From" : "_To");
}

const Direction kDirections[] = {
    {Engine::SQLite, Engine::PostgreSQL, false}, {Engine::SQLite, Engine::PostgreSQL, true},
    {Engine::PostgreSQL, Engine::SQLite, false}, {Engine::PostgreSQL, Engine::SQLite, true},
    {Engine::SQLite, Engine::SQLite, false},     {Engine::PostgreSQL, Engine::PostgreSQL, true},
};

ToolRun Copy(const TestSite& source, const TestSite& target, const Direction& direction,
             const QStringList& more = {}) {
    if (direction.pulled)
        return target.Run(QStringList{"copy", "--from", source.Location()} + more);
    return source.Run(QStringList{"copy", "--to", target.Location()} + more);
}

// What copy --to says of the site it leaves behind.
QString MarkedLine(const TestSite& source, const TestSite& target) {
    return "marked " + source.Site() + " as moved to " + target.Location() +
           ": the programs refuse it now (sitedb unmove takes the mark back)";
}

class SitedbCopy : public ::testing::TestWithParam<Direction> {
  protected:
    TestSite source_{GetParam().from};
    TestSite target_{GetParam().to};
};

TEST_P(SitedbCopy, MovesEveryTableInRowOrder) {
    FillSite(source_);
    target_.Init();
    const ToolRun run = Copy(source_, target_, GetParam());
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    QStringList lines = {
        "copied 3 readers",        "copied 3 cards",     "copied 3 records",
        "copied 1 invalid record", "copied 1 event",     "copied 1 run",
        "copied 2 reader visits",  "copied 1 audit row", "copied 1 last-served mark"};
    // The source's own second copy of a record is left behind.
    if (source_.IsFile()) lines << kDuplicateLine;
    if (!GetParam().pulled) lines << MarkedLine(source_, target_);
    EXPECT_EQ(run.OutLines(), lines);
    EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();

    EXPECT_EQ(target_.Rows(kReaderRows),
              (QList<QStringList>{{"10.0.0.7", "4370", "1", "1", "0", "1", "2.5"},
                                  {"10.0.0.5", "http", "0", "1", "0", "0", "0"},
                                  {"gate.site", "4371", "0", "0", "0", "0", "0"}}));
    EXPECT_EQ(target_.Rows(kAccessRows), source_.Rows(kAccessRows));
    EXPECT_EQ(target_.Rows(kRecordRows),
              (QList<QStringList>{{"2024-05-02 08:00:00", "1001", "10.0.0.7", "1"},
                                  {"2024-05-01 07:59:59", "16777215", "10.0.0.5", "0"},
                                  {"2024-05-01 00:00:00", "1002", "gate.site", "2"}}));
    EXPECT_EQ(target_.Rows(kInvalidRows), source_.Rows(kInvalidRows));
    EXPECT_EQ(target_.Rows("SELECT READER, EVENT, REASON, WATCH_HOST, WATCH_PID FROM events"),
              (QList<QStringList>{{"10.0.0.5:http", "connected", "first", "watch-a", "4711"}}));
    EXPECT_EQ(target_.Rows(kHistoryRows), source_.Rows(kHistoryRows));
    EXPECT_EQ(target_.Rows(kHistoryRows).size(), 2);
    EXPECT_EQ(target_.Rows(kAuditRows), source_.Rows(kAuditRows));
    EXPECT_EQ(target_.Rows("SELECT host, pid, process_start FROM runs"),
              (QList<QStringList>{{"h", "12", "boot=b pidns=n start=5"}}));
    EXPECT_EQ(target_.Rows("SELECT reader, program, holder FROM reader_served"),
              (QList<QStringList>{{"10.0.0.7 4370", "logharvest", "h"}}));
    // The listings of both sites agree.
    for (const QStringList& listing : {QStringList{"readers"}, QStringList{"cards", "--full"},
                                       QStringList{"records", "--csv"}}) {
        if (source_.IsFile() && listing[0] == "records") continue;  // its duplicate stays
        EXPECT_EQ(target_.Run(listing).out, source_.Run(listing).out);
    }
}

// Records the target holds already are dropped and counted, whichever reader stored them; the
// target keeps its own, and its readers and cards are not listed twice.
TEST_P(SitedbCopy, AppendKeepsTheTargetsRowsAndDropsTheirDuplicates) {
    FillSite(source_);
    target_.Init();
    target_.AddReader({"10.0.0.9", "4370"});
    target_.AddReader({"10.0.0.5", "http", 1});
    target_.AddAccess("10.0.0.7", 1, "Anna Smith");
    target_.AddRecord({"2024-05-01 00:00:00", 1002, "10.0.0.9", 1});
    // The target's own run, numbered by the target as the copied one will be.
    target_.Execute(
        "INSERT INTO runs (program, host, started) VALUES ('CardLoader', 'mine', "
        "'2024-05-01 03:00:00')");
    const QList<QStringList> before = target_.Rows(kRecordRows);

    const ToolRun refused = Copy(source_, target_, GetParam());
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.out.isEmpty());
    // The target as its command line names it.
    const QString target = GetParam().pulled ? target_.Site() : target_.Location();
    EXPECT_EQ(refused.ErrLines(),
              QStringList{"sitedb: " + target +
                          " already holds rows in readers, access, records, runs: nothing copied "
                          "(copy --append adds to them)"});
    EXPECT_EQ(target_.Rows(kRecordRows), before);
    EXPECT_EQ(target_.Rows("SELECT count(*) FROM readers"), QList<QStringList>{{"2"}});

    const ToolRun run = Copy(source_, target_, GetParam(), {"--append"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    // The target's own record, and the source's second copy of another.
    const QString dropped =
        source_.IsFile()
            ? "dropped 2 duplicate records (the same RECTIME and CARDNO stored already)"
            : kDuplicateLine;
    EXPECT_EQ(run.OutLines(),
              QStringList({"copied 2 readers, left out 1 listed already",
                           "copied 2 cards, left out 1 listed already", "copied 2 records",
                           "copied 1 invalid record", "copied 1 event", "copied 1 run",
                           "copied 2 reader visits", "copied 1 audit row",
                           "copied 1 last-served mark", dropped}) +
                  (GetParam().pulled ? QStringList() : QStringList{MarkedLine(source_, target_)}));
    EXPECT_EQ(target_.Rows(kRecordRows),
              (QList<QStringList>{{"2024-05-01 00:00:00", "1002", "10.0.0.9", "1"},
                                  {"2024-05-02 08:00:00", "1001", "10.0.0.7", "1"},
                                  {"2024-05-01 07:59:59", "16777215", "10.0.0.5", "0"}}));
    EXPECT_EQ(target_.Rows("SELECT ipaddr, ipport, setclk FROM readers ORDER BY rowid"),
              (QList<QStringList>{{"10.0.0.9", "4370", "0"},
                                  {"10.0.0.5", "http", "1"},
                                  {"10.0.0.7", "4370", "1"},
                                  {"gate.site", "4371", "0"}}));
    EXPECT_EQ(target_.Rows(kAccessRows),
              (QList<QStringList>{{"10.0.0.7", "1", "Anna Smith"},
                                  {"10.0.0.7", "300", QString::fromUtf8("Zoë Müller")},
                                  {"10.0.0.5", "12", "NULL"}}));
    // The copied run took the target's next number, and its visits went with it.
    EXPECT_EQ(target_.Rows("SELECT run_id, program FROM runs ORDER BY run_id"),
              (QList<QStringList>{{"1", "CardLoader"}, {"2", "LogHarvest"}}));
    EXPECT_EQ(target_.Rows(kHistoryRows), source_.Rows(kHistoryRows));
}

// A site appended to the same target twice adds each row once: the second copy adds only what
// the site gained since. A run is told by its program, host, process and start (the target
// numbers runs anew), its visits go with it, and events, invalid records and audit rows alike
// in every value are kept as often as the site has them.
TEST_P(SitedbCopy, AppendOfTheSameSiteAgainAddsOnlyWhatIsNew) {
    FillSite(source_);
    // The same card shown twice in one second: two events, both real.
    const QString cardEvent =
        "INSERT INTO events (RECEIVED, READER, EVENT, PORT, CARDNO) VALUES "
        "('2024-05-03T01:02:04+02:00', '10.0.0.5:http', 'card', 1, 42)";
    source_.Execute(cardEvent);
    source_.Execute(cardEvent);
    target_.Init();
    const QStringList tables = {"readers", "access", "records",       "invalid_records",
                                "events",  "runs",   "reader_visits", "audit"};
    const auto contents = [&] {
        QList<QList<QStringList>> rows;
        for (const QString& table : tables) {
            rows << target_.Rows("SELECT * FROM " + table + " ORDER BY rowid");
        }
        return rows << target_.Rows("SELECT * FROM reader_served ORDER BY reader, program");
    };
    const QStringList marked =
        GetParam().pulled ? QStringList() : QStringList{MarkedLine(source_, target_)};
    const ToolRun first = Copy(source_, target_, GetParam(), {"--append"});
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
    EXPECT_EQ(first.OutLines().mid(4, 1), QStringList{"copied 3 events"});
    const QList<QList<QStringList>> once = contents();

    const ToolRun again = Copy(source_, target_, GetParam(), {"--append"});
    ASSERT_EQ(again.exitCode, 0) << again.err.toStdString();
    const QString dropped = QStringLiteral(
                                "dropped %1 duplicate records (the same RECTIME and CARDNO "
                                "stored already)")
                                .arg(source_.IsFile() ? 4 : 3);
    EXPECT_EQ(again.OutLines(),
              QStringList({"copied 0 readers, left out 3 listed already",
                           "copied 0 cards, left out 3 listed already", "copied 0 records",
                           "copied 0 invalid records, left out 1 held already",
                           "copied 0 events, left out 3 held already",
                           "copied 0 runs, left out 1 held already",
                           "copied 0 reader visits, left out 2 held already",
                           "copied 0 audit rows, left out 1 held already",
                           "copied 0 last-served marks", dropped}) +
                  marked);
    EXPECT_EQ(contents(), once);

    // What the site gained since: a night's run with its visit, the watch's next event, and
    // the card renamed as before once more, which the audit trail keeps twice.
    source_.Execute(
        "INSERT INTO runs (run_id, program, host, pid, started, ended, status, readers, done, "
        "stopped, skipped) VALUES (8, 'LogHarvest', 'h', 13, '2024-05-03 02:00:00', "
        "'2024-05-03 02:01:00', 0, 3, 3, 0, 0)");
    source_.Execute(
        "INSERT INTO reader_visits (run_id, ipaddr, ipport, started, outcome, stored) "
        "VALUES (8, '10.0.0.7', '4370', '2024-05-03 02:00:01', 'done', 0)");
    source_.Execute(cardEvent);
    source_.Execute(
        "INSERT INTO audit (at, \"user\", address, action, reader, card, before, after) VALUES "
        "('2024-05-02 09:00:00', 'alice', '192.0.2.7', 'rename', '10.0.0.7', 1, 'Ann', 'Anna')");
    if (!GetParam().pulled) {
        EXPECT_EQ(source_.Run({"unmove"}).exitCode, 0);
    }
    const ToolRun later = Copy(source_, target_, GetParam(), {"--append"});
    ASSERT_EQ(later.exitCode, 0) << later.err.toStdString();
    EXPECT_EQ(later.OutLines().mid(4, 4),
              QStringList({"copied 1 event, left out 3 held already",
                           "copied 1 run, left out 1 held already",
                           "copied 1 reader visit, left out 2 held already",
                           "copied 1 audit row, left out 1 held already"}));
    EXPECT_EQ(target_.Rows("SELECT count(*) FROM events WHERE EVENT = 'card'"),
              QList<QStringList>{{"3"}});
    EXPECT_EQ(target_.Rows(kHistoryRows), source_.Rows(kHistoryRows));
    EXPECT_EQ(target_.Rows(kAuditRows), source_.Rows(kAuditRows));
}

INSTANTIATE_TEST_SUITE_P(Direction, SitedbCopy, ::testing::ValuesIn(kDirections), DirectionName);

class SitedbCopyTarget : public ::testing::TestWithParam<Engine> {};

// A target the copy cannot complete is left as it was: a server's typed column refuses a file's
// RECTIME that is no time, after the readers and cards are written.
TEST(SitedbCopyFailure, LeavesTheTargetAsItWas) {
    const TestSite source(Engine::SQLite);
    FillSite(source);
    source.AddRecord({"the first of May", 7, "10.0.0.5", 1});
    const TestSite target(Engine::PostgreSQL);
    target.Init();
    const ToolRun run = source.Run({"copy", "--to", target.Location()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_EQ(run.ErrLines().size(), 1);
    EXPECT_TRUE(
        run.err.startsWith("sitedb: copy to " + target.Location() + " failed, nothing copied: "))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("the first of May")) << run.err.toStdString();
    for (const char* table : {"readers", "access", "records", "invalid_records"}) {
        EXPECT_EQ(target.Rows(QStringLiteral("SELECT count(*) FROM %1").arg(table)),
                  QList<QStringList>{{"0"}})
            << table;
    }
}

TEST_P(SitedbCopyTarget, WithoutTheSiteTablesPointsToInit) {
    const TestSite source(GetParam() == Engine::SQLite ? Engine::PostgreSQL : Engine::SQLite);
    FillSite(source);
    const TestSite target(GetParam());  // nothing made yet
    const ToolRun run = source.Run({"copy", "--to", target.Location()});
    EXPECT_EQ(run.exitCode, 1);
    const QString why = target.IsFile() ? ": does not exist (sitedb init makes a new site database)"
                                        : ": has none of the tables readers, records and access "
                                          "(sitedb init makes them)";
    EXPECT_EQ(run.ErrLines(), QStringList{"sitedb: site database " + target.Location() + why});
    EXPECT_FALSE(QDir(target.Dir()).exists("logs.mdb"));
}

INSTANTIATE_TEST_SUITE_P(Engine, SitedbCopyTarget, ::testing::ValuesIn(kEngines),
                         sitedb::testing::EngineParamName());

// copy --to leaves the old site marked as moved, which check reports and unmove takes back;
// copy --from leaves the site it reads as it was.
TEST(SitedbCopyMove, MarksTheSiteLeftBehindUntilUnmove) {
    const TestSite source(Engine::SQLite);
    FillSite(source);
    const TestSite pulled(Engine::SQLite);
    pulled.Init();
    ASSERT_EQ(pulled.Run({"copy", "--from", source.Location()}).exitCode, 0);
    EXPECT_EQ(source.Run({"unmove"}).OutLines(), QStringList{"logs.mdb is not marked as moved"});

    const TestSite target(Engine::SQLite);
    target.Init();
    ASSERT_EQ(source.Run({"copy", "--to", target.Location()}).exitCode, 0);
    const ToolRun check = source.Run({"check"}, OfflineLookups({"gate.site=10.0.0.8"}));
    EXPECT_EQ(check.exitCode, 1);
    ASSERT_FALSE(check.OutLines().isEmpty());
    EXPECT_TRUE(check.OutLines()[0].startsWith("logs.mdb: moved to " + target.Location() + " on "))
        << check.OutLines()[0].toStdString();
    EXPECT_TRUE(
        check.OutLines()[0].endsWith(" (sitedb copy): both programs and readerwatch "
                                     "refuse the site (sitedb unmove takes the mark back)"));
    // The site that was moved can still be read, and copied again.
    EXPECT_EQ(source.Run({"readers"}).exitCode, 0);

    EXPECT_EQ(source.Run({"unmove"}).OutLines(),
              QStringList{"logs.mdb is no longer marked as moved to " + target.Location() +
                          ": the programs serve it again"});
    EXPECT_FALSE(
        source.Run({"check"}, OfflineLookups({"gate.site=10.0.0.8"})).out.contains("moved"));
}

// A target made before a table the source holds rows in is refused, and left as it was: the
// rows would otherwise stay behind unsaid. An empty table is no reason to refuse.
TEST(SitedbCopyOlderTarget, IsRefusedWhenRowsWouldStayBehind) {
    const TestSite source(Engine::SQLite);
    FillSite(source);
    const TestSite target(Engine::SQLite);
    target.CreateDatabase();  // readers, records and access alone
    const ToolRun refused = source.Run({"copy", "--to", target.Location()});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.ErrLines(),
              QStringList{"sitedb: " + target.Location() +
                          " has no table invalid_records, and logs.mdb holds rows in it: nothing "
                          "copied (sitedb upgrade adds the table)"});
    EXPECT_EQ(target.Rows("SELECT count(*) FROM readers"), QList<QStringList>{{"0"}});
    EXPECT_EQ(source.Run({"unmove"}).OutLines(), QStringList{"logs.mdb is not marked as moved"});

    for (const char* table : {"invalid_records", "events", "reader_visits", "runs", "audit"}) {
        source.Execute(QStringLiteral("DELETE FROM %1").arg(table));
    }
    const ToolRun copied = source.Run({"copy", "--to", target.Location()});
    EXPECT_EQ(copied.exitCode, 0) << copied.err.toStdString();
    EXPECT_EQ(target.Rows("SELECT count(*) FROM readers"), QList<QStringList>{{"3"}});
}

// A site file that a run, a watch or a sitefeed holds is not moved under it, whichever name the
// copy is given for the file: the copy names the holder, writes nothing and leaves no mark. Once
// the holder has gone, the copy goes through.
TEST(SitedbCopyHeldSite, IsRefusedNamingTheHolder) {
    struct HeldCase {
        const char* name;
        const char* lock;
        const char* holder;
        const char* hint;
        const char* db;  // as the copy is given the site; nullptr: logs.mdb found beside
    };
    const HeldCase cases[] = {
        {"ByARun", ".lock", "LogHarvest (pid 4711, started 2026-12-16 02:00:00)",
         "let the run end first", nullptr},
        {"ByAWatch", ".watch.lock", "readerwatch (pid 4712, started 2026-12-16 01:00:00)",
         "stop the watch first", nullptr},
        {"ByAWatchThroughALink", ".watch.lock",
         "readerwatch (pid 4712, started 2026-12-16 01:00:00)", "stop the watch first",
         "link.mdb"},
        {"ByAFeed", ".feed.lock", "sitefeed (pid 4713, started 2026-12-16 01:30:00)",
         "stop sitefeed first", nullptr},
    };
    for (const HeldCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TestSite source(Engine::SQLite);
        FillSite(source);
        const TestSite target(Engine::SQLite);
        target.Init();
        const QString file = QDir(source.Dir()).filePath("logs.mdb");
        QStringList arguments{"copy", "--to", target.Location()};
        if (c.db) {
            ASSERT_TRUE(QFile::link(file, QDir(source.Dir()).filePath(c.db)));
            arguments << "--db" << c.db;
        }
        site::SiteRunLock holder;
        ASSERT_EQ(holder.TryAcquire(file, c.holder, c.lock), site::SiteRunLock::Outcome::Acquired);

        const ToolRun refused = source.Run(arguments);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_TRUE(refused.out.isEmpty()) << refused.out.toStdString();
        EXPECT_EQ(refused.ErrLines(),
                  QStringList{QStringLiteral("sitedb: %1 is in use by %2: nothing copied (%3)")
                                  .arg(c.db ? c.db : "logs.mdb", c.holder, c.hint)});
        EXPECT_EQ(target.Rows("SELECT count(*) FROM readers"), QList<QStringList>{{"0"}});
        EXPECT_EQ(source.Run({"unmove"}).OutLines(),
                  QStringList{"logs.mdb is not marked as moved"});

        holder.Release();
        const ToolRun copied = source.Run(arguments);
        EXPECT_EQ(copied.exitCode, 0) << copied.err.toStdString();
        EXPECT_EQ(target.Rows("SELECT count(*) FROM readers"), QList<QStringList>{{"3"}});
    }
}

TEST(SitedbCopySameSite, IsRefused) {
    const TestSite site(Engine::SQLite);
    FillSite(site);
    const ToolRun run = site.Run({"copy", "--to", site.Location(), "--append"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.ErrLines(), QStringList{"sitedb: logs.mdb and " + site.Location() +
                                          " are the same site: nothing copied"});
    EXPECT_EQ(site.Rows("SELECT count(*) FROM readers"), QList<QStringList>{{"3"}});
}

// RECTIME is the reader's local time as text. Times that a host in Berlin cannot hold as its
// own (the hour skipped in March) or holds twice (the hour repeated in October) arrive as they
// left, through a server and back, with the programs in that zone.
TEST(SitedbCopyTimes, SurviveTheHostsZoneBothWays) {
    QProcessEnvironment berlin = QProcessEnvironment::systemEnvironment();
    berlin.insert("TZ", "Europe/Berlin");
    const QStringList times = {"2024-03-31 02:30:00", "2024-10-27 02:30:00", "2024-03-31 01:59:59",
                               "2024-03-31 03:00:00"};
    const TestSite file(Engine::SQLite);
    file.Init();
    int card = 1;
    for (const QString& time : times) file.AddRecord({time, card++, "10.0.0.5", 1});
    const TestSite server(Engine::PostgreSQL);
    server.Init();
    const TestSite back(Engine::SQLite);
    back.Init();

    ASSERT_EQ(file.Run({"copy", "--to", server.Location()}, berlin).exitCode, 0);
    ASSERT_EQ(back.Run({"copy", "--from", server.Location()}, berlin).exitCode, 0);
    QList<QStringList> stored;
    for (const QString& time : times) stored << QStringList{time};
    EXPECT_EQ(server.Rows("SELECT CAST(RECTIME AS TEXT) FROM records ORDER BY rowid"), stored);
    EXPECT_EQ(back.Rows("SELECT RECTIME FROM records ORDER BY rowid"), stored);
    const ToolRun listed = server.Run(
        {"records", "--csv", "--since", "2024-03-31 02:30:00", "--until", "2024-03-31"}, berlin);
    EXPECT_EQ(listed.out,
              "RECTIME,CARDNO,READER,MODE\n"
              "2024-03-31 02:30:00,1,10.0.0.5,1\n"
              "2024-03-31 03:00:00,4,10.0.0.5,1\n");
    EXPECT_EQ(back.Run({"records"}, berlin).out, server.Run({"records"}, berlin).out);
}

}  // namespace
