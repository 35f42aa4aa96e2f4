// sitedb check: a table of broken sites, each with one problem a run would meet, and the lines
// check prints for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <functional>
#include <tuple>
#include <vector>

#include "site/testing/qt_printers.h"
#include "site/testing/read_only_path.h"
#include "site/testing/site_fixture.h"
#include "sitedb_run.h"

namespace {

using site::testing::SiteFixture;
using sitedb::testing::Engine;
using sitedb::testing::EngineText;
using sitedb::testing::kEngines;
using sitedb::testing::OfflineLookups;
using sitedb::testing::RunSitedb;
using sitedb::testing::TestSite;
using sitedb::testing::ToolRun;

// gate.site resolves on the machine; names under .invalid resolve nowhere.
const QStringList kHosts = {"gate.site=127.0.0.1"};

// Two readers with a card each, one by address and one by name; nothing wrong with it.
template <typename Site>
void MakeCleanSite(const Site& site) {
    // The order matters: the tables must exist before rows go in, and the two readers get rowids 1
    // and 2, which the broken sites and their expected messages refer to. The history tables keep
    // the remark about a missing run history out of the output.
    site.CreateDatabase();
    site.AddHistoryTables();
    // The first port is text and the second a number, so both ways of storing a port count as
    // correct.
    site.AddReader({"10.0.0.5", "4370"});
    site.AddReader({"gate.site", 80, 1, 1, 1, 1, 2.5});
    site.AddAccess("10.0.0.5", 1001, "Anna");
    // The umlauts are within the reader's code page, so this name must draw no remark; the clean
    // case would fail if it did.
    site.AddAccess("10.0.0.5", 1002, QString::fromUtf8("Zoë Müller-Lüdenscheidt"));
    // 16777215 is 2^24 - 1, the largest number that fits the 24 bits a reader keeps. The case with
    // 16777221 goes past it: 16777221 - 16777216 = 5, the card number its message gives.
    site.AddAccess("gate.site", 16777215, "Bo");
}

// One row of the table. breakIt runs on a site that MakeCleanSite has just filled, and problems
// holds the lines expected in their order, without the closing count; an empty list means that
// check must find the site in order. fileOnly comes last with a default, so rows that suit each
// engine leave it out.
struct BrokenSite {
    const char* name;
    std::function<void(const TestSite&)> breakIt;
    QStringList problems;  // "logs.mdb" stands for the site as messages name it
    // A value of another type than the column's, which a server's typed column refuses; the
    // run lock's file.
    bool fileOnly = false;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name when a
// test fails, where it would otherwise dump the bytes of the struct.
void PrintTo(const BrokenSite& c, std::ostream* out) {
    *out << c.name;
}

// The %1 takes the target type, so kNull.arg("Boolean") ends in "into type (Boolean)". It stands
// above kBrokenSites because the initializers there use it, and objects of one source file are
// initialized in order of definition.
const QString kNull = "Could not convert variant of type (Null) into type (%1)";

// The expected text is compared whole, so a change that causes a second problem needs a second
// line here. Several cases therefore add or delete cards only to keep the site otherwise in order.
// A reader added to the clean site is row 3.
const BrokenSite kBrokenSites[] = {
    {"Clean", [](const TestSite&) {}, {}},
    {"NullFlag",
     [](const TestSite& site) { site.Execute("UPDATE readers SET setclk = NULL WHERE rowid = 2"); },
     {"readers row 2 (gate.site): setclk is NULL: both programs end the run here (" +
      kNull.arg("Boolean") + ")"}},
    {"WordInFlag",
     [](const TestSite& site) {
         site.Execute("UPDATE readers SET download = 'often' WHERE rowid = 1");
     },
     {"readers row 1 (10.0.0.5): download is often: both programs end the run here (Could not "
      "convert variant of type (String) into type (Boolean))"},
     true},
    {"NullIpport",
     [](const TestSite& site) { site.Execute("UPDATE readers SET ipport = NULL WHERE rowid = 1"); },
     {"readers row 1 (10.0.0.5): ipport is NULL: both programs end the run here (" +
      kNull.arg("String") + ")"}},
    {"NullIpaddr",
     [](const TestSite& site) {
         // A new row carries the NULL. Clearing the address of row 1 instead would leave its two
         // cards with a reader that is not listed, which is a problem of its own.
         site.AddReader({QVariant(), "4370"});
     },
     {"readers row 3 (NULL): ipaddr is NULL: both programs end the run here (" +
      kNull.arg("String") + ")"}},
    {"NullAheadEndsCardLoaderOnly",
     [](const TestSite& site) { site.Execute("UPDATE readers SET ahead = NULL WHERE rowid = 2"); },
     {"readers row 2 (gate.site): ahead is NULL: CardLoader ends the run here (" +
      kNull.arg("Boolean") + ")"}},
    {"WordInOffset",
     [](const TestSite& site) {
         // OFFSET is a keyword in SQL, hence the quotes around the column name.
         site.Execute("UPDATE readers SET \"offset\" = 'soon' WHERE rowid = 1");
     },
     {"readers row 1 (10.0.0.5): offset is soon: CardLoader ends the run here (Could not convert "
      "variant of type (String) into type (Double))"},
     true},
    {"PortThatIsNoService",
     [](const TestSite& site) {
         // The text is no number, so it is taken for a service name, and no service is called
         // that.
         site.Execute("UPDATE readers SET ipport = 'readerport' WHERE rowid = 1");
     },
     {"readers row 1 (10.0.0.5): ipport 'readerport' is neither a port number nor a service "
      "name: both programs end the run here"}},
    {"PortOutOfRange",
     [](const TestSite& site) {
         // Port numbers have 16 bits, so 65535 is the last one. A number out of range gets another
         // message than a word that names no service.
         site.Execute("UPDATE readers SET ipport = 70000 WHERE rowid = 1");
     },
     {"readers row 1 (10.0.0.5): ipport '70000' is not a port number (0 to 65535): both "
      "programs end the run here"}},
    {"PortZero",
     [](const TestSite& site) { site.Execute("UPDATE readers SET ipport = '0' WHERE rowid = 1"); },
     {"readers row 1 (10.0.0.5): ipport 0: no reader listens at port 0; the reader is skipped"}},
    {"ServiceNameRepeatsItsPortNumber",
     [](const TestSite& site) {
         // Row 2 has port 80 as a number, and http stands for 80 too, so repeats must be found by
         // the resolved port and not by the stored text. The card of gate.site serves this row as
         // well, so no line about missing cards follows.
         site.AddReader({"gate.site", "http"});
     },
     {"readers row 3 (gate.site): port http (80) repeats row 2: every run visits the reader "
      "twice"}},
    {"SamePortTwice",
     [](const TestSite& site) {
         // The number 4370 here and the text "4370" in row 1 are the same port.
         site.AddReader({"10.0.0.5", 4370});
     },
     {"readers row 3 (10.0.0.5): port 4370 repeats row 1: every run visits the reader twice"}},
    {"HostThatDoesNotResolve",
     [](const TestSite& site) {
         // The card given to this reader keeps the line about a reader without cards away, leaving
         // the host as the single problem.
         site.AddReader({"reader-9.invalid", "4370"});
         site.AddAccess("reader-9.invalid", 7, "Cy");
     },
     {"readers row 3 (reader-9.invalid): the host does not resolve (Name or service not known): "
      "the reader is skipped"}},
    {"DottedTextThatIsNoAddress",
     [](const TestSite& site) {
         // 256 is more than the 255 one part of a dotted address can hold, so the text is looked
         // up like a host name and fails as one.
         site.AddReader({"10.0.0.256", "4370"});
         site.AddAccess("10.0.0.256", 7, "Cy");
     },
     {"readers row 3 (10.0.0.256): the host does not resolve (Name or service not known): the "
      "reader is skipped"}},
    {"EmptyHost",
     [](const TestSite& site) {
         // The card has the same empty address as the reader, so the two match and neither is
         // reported as lacking the other. The message leaves out the parentheses that otherwise
         // hold the address.
         site.AddReader({"", "4370"});
         site.AddAccess("", 7, "Cy");
     },
     {"readers row 3: ipaddr is empty: the reader is skipped"}},
    {"ReaderWithoutCards",
     [](const TestSite& site) {
         // No card is added for this address while the other readers have theirs. With no cards in
         // the whole table, check gives one remark instead of a problem for each reader.
         site.AddReader({"10.0.0.7", "4370"});
     },
     {"readers row 3 (10.0.0.7): no cards in access: CardLoader empties the reader's card "
      "memory"}},
    {"CardsOfAReaderNotListed",
     [](const TestSite& site) {
         // Two cards of one address make one line with a count, not a line for each card.
         site.AddAccess("10.0.0.9", 1, "Di");
         site.AddAccess("10.0.0.9", 2, "Ed");
     },
     {"access: 2 cards of 10.0.0.9, which readers does not list: no reader gets them"}},
    {"CardWithoutReader",
     [](const TestSite& site) { site.AddAccess(QVariant(), 1, "Di"); },
     {"access: 1 card with a NULL ipaddr: no reader gets them"}},
    {"NullCardNo",
     [](const TestSite& site) { site.AddAccess("gate.site", QVariant(), "Di"); },
     {"access entry 2 of gate.site (card NULL): CARDNO is NULL: CardLoader ends the run here, the "
      "reader left locked (" +
      kNull.arg("Integer") + ")"}},
    {"CardNoBeyond24Bits",
     [](const TestSite& site) { site.AddAccess("gate.site", 16777221, "Di"); },
     {"access entry 2 of gate.site (card 16777221): reaches the reader as card 5 (a reader keeps "
      "24 bits of CARDNO)"}},
    {"LockFileThatCannotBeOpened",
     [](const TestSite& site) { ASSERT_TRUE(QDir(site.Dir()).mkdir("logs.mdb.lock")); },
     {"logs.mdb.lock: cannot be opened (Is a directory): both programs stop before the first "
      "reader"},
     true},
    {"NoRecordsTable",
     [](const TestSite& site) { site.Execute("DROP TABLE records"); },
     {"logs.mdb: no table records: both programs refuse the site"}},
    {"NoAccessTable",
     [](const TestSite& site) { site.Execute("DROP TABLE access"); },
     {"logs.mdb: no table access: CardLoader ends the run at the first reader"}},
    {"ReadersWithoutCardLoadersColumn",
     [](const TestSite& site) { site.Execute("ALTER TABLE readers DROP COLUMN ahead"); },
     {"table readers: no column ahead: CardLoader ends the run at the first reader"}},
    {"ReadersWithoutAFlag",
     [](const TestSite& site) { site.Execute("ALTER TABLE readers DROP COLUMN clrafter"); },
     {"table readers: no column clrafter: both programs end the run at the first reader"}},
    {"InvalidRecordsWithoutAColumn",
     [](const TestSite& site) {
         // The table lacks only SLOT. The plain CREATE needs a site that has no invalid_records
         // yet, unlike the two cases below, which drop their table first.
         site.Execute(
             "CREATE TABLE invalid_records (READER TEXT, PAGE INTEGER, BYTES TEXT, "
             "CARDNO INTEGER, MODE INTEGER, READAT TEXT)");
     },
     {"table invalid_records: no column SLOT: LogHarvest cannot keep invalid records there"}},
    {"EventsWithoutAColumn",
     [](const TestSite& site) {
         // IF EXISTS lets the case work whether or not the engine's site already has the table; it
         // is then made again without REASON.
         site.Execute("DROP TABLE IF EXISTS events");
         site.Execute(
             "CREATE TABLE events (RECEIVED TEXT, READER TEXT, EVENT TEXT, PORT INTEGER, "
             "CARDNO INTEGER, STAMP TEXT, MODE INTEGER, OFFLINE INTEGER, STATE INTEGER)");
     },
     {"table events: no column REASON: readerwatch --store cannot store events there"}},
    {"AuditWithoutAColumn",
     [](const TestSite& site) {
         site.Execute("DROP TABLE IF EXISTS audit");
         site.Execute(
             "CREATE TABLE audit (at TEXT, address TEXT, action TEXT, reader TEXT, card INTEGER, "
             "before TEXT, after TEXT)");
     },
     {"table audit: no column user: every change of the card commands and of the console "
      "fails"}},
    {"NoReaders",
     [](const TestSite& site) {
         // The cards go too, or they would be reported as cards of readers not listed. With both
         // tables empty the missing readers are the single line, and no remark about the empty
         // access table follows.
         site.Execute("DELETE FROM readers");
         site.Execute("DELETE FROM access");
     },
     {"table readers: no reader: a run contacts none"}},
    {"ProblemsInVisitOrder",
     [](const TestSite& site) {
         // Row 1 loses its cards and row 3 repeats a port, two problems of different kinds. They
         // must come out by reader row, not grouped by kind.
         site.Execute("DELETE FROM access WHERE ipaddr = '10.0.0.5'");
         site.AddReader({"gate.site", "http"});
     },
     {"readers row 1 (10.0.0.5): no cards in access: CardLoader empties the reader's card "
      "memory",
      "readers row 3 (gate.site): port http (80) repeats row 2: every run visits the reader "
      "twice"}},
    {"SeveralProblemsInOneRow",
     [](const TestSite& site) {
         // The third value is setclk. Its NULL would end a run at this reader, yet check goes on
         // through the row and reports the host and the missing cards as well. The port www is
         // accepted as a service name, so it adds no line.
         site.AddReader({"reader-9.invalid", "www", QVariant(), 1, 1, 0, 0.0});
     },
     {"readers row 3 (reader-9.invalid): setclk is NULL: both programs end the run here (" +
          kNull.arg("Boolean") + ")",
      "readers row 3 (reader-9.invalid): the host does not resolve (Name or service not known): "
      "the reader is skipped",
      "readers row 3 (reader-9.invalid): no cards in access: CardLoader empties the reader's "
      "card memory"}},
};

// Every broken site on each engine that can hold it.
std::vector<std::tuple<Engine, BrokenSite>> CheckCases() {
    std::vector<std::tuple<Engine, BrokenSite>> cases;
    for (const Engine engine : kEngines) {
        for (const BrokenSite& site : kBrokenSites) {
            // SQLite gets the whole table, other engines only the rows without fileOnly:
            // WordInFlag runs on SQLite alone, PortZero on each engine in kEngines.
            if (engine == Engine::SQLite || !site.fileOnly) cases.emplace_back(engine, site);
        }
    }
    return cases;
}

// The fixture holds nothing; each test builds its own site from the engine and the broken site in
// its parameter.
class SitedbCheck : public ::testing::TestWithParam<std::tuple<Engine, BrokenSite>> {};

// Problems are check's regular output and go to standard output, so standard error must stay empty
// even when the exit status is 1.
TEST_P(SitedbCheck, ListsEachProblemThenTheCount) {
    const auto& [engine, broken] = GetParam();
    const TestSite site(engine);
    MakeCleanSite(site);
    broken.breakIt(site);
    const ToolRun run = site.Run({"check"}, OfflineLookups(kHosts));
    EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
    QStringList problems;
    for (const QString& problem : broken.problems) {
        // A server's site goes by another name than the file's. The colon in the pattern leaves
        // "logs.mdb.lock:" untouched, and the replacement works on a copy because the parameter is
        // const.
        problems << QString(problem).replace("logs.mdb:", site.Site() + ':');
    }
    // Only the clean case comes here. The totals are those of MakeCleanSite: two readers, and two
    // cards plus one.
    if (problems.isEmpty()) {
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.OutLines(), QStringList{"site ok: 2 readers, 3 cards"});
        return;
    }
    EXPECT_EQ(run.exitCode, 1);
    // The count agrees in number: one line gives "1 problem", the three of SeveralProblemsInOneRow
    // give "3 problems".
    const QString count = problems.size() == 1 ? QStringLiteral("1 problem")
                                               : QStringLiteral("%1 problems").arg(problems.size());
    // Comparing the whole list also fails on an extra line, a remark after the count or a changed
    // order.
    EXPECT_EQ(run.OutLines(), problems + QStringList{count});
}

INSTANTIATE_TEST_SUITE_P(Site, SitedbCheck, ::testing::ValuesIn(CheckCases()),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names and needs each to be unique, so the names in kBrokenSites
                             // must have no spaces and must not repeat.
                             return EngineText(std::get<0>(info.param)) + '_' +
                                    std::get<1>(info.param).name;
                         });

// The runs lock the file a link leads to, and check looks at that file's lock.
TEST(SitedbCheckLockFile, ThroughALinkIsTheLockOfTheFileLinkedTo) {
    SiteFixture site;
    MakeCleanSite(site);
    // The link lies in the same directory as its target but has another name, so the lock file's
    // name shows which of the two check followed.
    ASSERT_TRUE(QFile::link(site.DbPath(), QDir(site.Dir()).filePath("link.mdb")));
    // A directory in the lock file's place makes opening it fail, even for root. Nothing is put at
    // link.mdb.lock, so a check that looked beside the link would find no trouble.
    ASSERT_TRUE(QDir(site.Dir()).mkdir("logs.mdb.lock"));
    const ToolRun run = RunSitedb({"check", "--db", "link.mdb"}, site.Dir(), OfflineLookups(kHosts));
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    // Through the link the lock is named by its full path, where a run on the site's own file
    // prints just logs.mdb.lock.
    EXPECT_EQ(run.OutLines(),
              QStringList({site.DbPath() + ".lock: cannot be opened (Is a directory): both "
                                           "programs stop before the first reader",
                           "1 problem"}));
}

// A name with characters the reader's code page lacks reaches the reader with '?' for each:
// worth knowing, one remark per reader with an example, and no problem. Readers at several
// ports of one host share its cards and its remark.
class SitedbCheckNames : public ::testing::TestWithParam<Engine> {};

TEST_P(SitedbCheckNames, OutsideTheCodePageAreOneRemarkPerReader) {
    const TestSite site(GetParam());
    MakeCleanSite(site);
    // The same host at another port is a third reader but no repeat. It shares the cards of row 1,
    // so the remark must appear once, under row 1.
    site.AddReader({"10.0.0.5", "4371"});
    for (int i = 0; i < 90; ++i) {
        // Three characters of each name are outside the code page. The emoji takes two UTF-16
        // units in a QString but must still become a single '?', as in '?ta ? ? 0'.
        site.AddAccess("10.0.0.5", 2000 + i, QString::fromUtf8("Ōta ☃ 😀 %1").arg(i));
    }
    // A single name for this reader tests the singular wording, "1 of its 2 card names has".
    site.AddAccess("gate.site", 3000, QString::fromUtf8("Łukasz"));
    const ToolRun run = site.Run({"check"}, OfflineLookups(kHosts));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.OutLines(),
              (QStringList{"site ok: 3 readers, 94 cards",
                           QString::fromUtf8("remark: readers row 1 (10.0.0.5): 90 of its 92 card "
                                             "names have characters the reader's code page lacks, "
                                             "which it shows as '?' (card 2000 'Ōta ☃ 😀 0' shows "
                                             "as '?ta ? ? 0')"),
                           QString::fromUtf8("remark: readers row 2 (gate.site): 1 of its 2 card "
                                             "names has characters the reader's code page lacks, "
                                             "which it shows as '?' (card 3000 'Łukasz' shows as "
                                             "'?ukasz')")}));

    // With a problem besides, the status is the problem's.
    site.Execute("UPDATE readers SET setclk = NULL WHERE rowid = 2");
    const ToolRun broken = site.Run({"check"}, OfflineLookups(kHosts));
    EXPECT_EQ(broken.exitCode, 1);
    // The problem and its count come first, ahead of the remarks.
    EXPECT_EQ(broken.OutLines().mid(0, 2),
              (QStringList{"readers row 2 (gate.site): setclk is NULL: both programs end the run "
                           "here (" +
                               kNull.arg("Boolean") + ")",
                           "1 problem"}));
    // Two lines for the problem and its count, then the two remarks from before, which a problem
    // does not suppress.
    EXPECT_EQ(broken.OutLines().size(), 4);
}

INSTANTIATE_TEST_SUITE_P(Engine, SitedbCheckNames, ::testing::ValuesIn(kEngines),
                         sitedb::testing::EngineParamName());

TEST(SitedbCheckLockFile, UnreadableForThisUserIsAProblem) {
    // Root passes over permission bits, so the open would succeed and there would be no problem to
    // report.
    if (::geteuid() == 0) GTEST_SKIP() << "root opens any file";
    SiteFixture site;
    MakeCleanSite(site);
    const QString lock = site.DbPath() + ".lock";
    {
        // The block closes the file before its permissions are taken away.
        QFile file(lock);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // An empty set of permissions denies access to the file's owner too, which is the user running
    // the test.
    ASSERT_TRUE(QFile::setPermissions(lock, QFileDevice::Permissions()));
    const ToolRun run = RunSitedb({"check"}, site.Dir(), OfflineLookups(kHosts));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.OutLines(),
              QStringList({"logs.mdb.lock: cannot be opened (Permission denied): both programs "
                           "stop before the first reader",
                           "1 problem"}));
}

// A site the programs could not write is a problem of its own; check itself only reads it,
// a site in write-ahead-log mode (as every run leaves one) included.
TEST(SitedbCheckReadOnly, ToldAsAProblem) {
    // Each case makes either the database file or its directory read-only, with or without the
    // write-ahead log.
    struct Case {
        const char* name;
        bool directory;  // the site's directory rather than its file
        bool writeAheadLog;
        QStringList out;  // %1: the system's reason
        QString err;
    };
    const QString problem = QStringLiteral(
        "logs.mdb: read-only (%1): both programs and readerwatch --store refuse the site");
    // Passing "its directory: %1" to arg puts a new %1 where the old one was, so "read-only (%1)"
    // becomes "read-only (its directory: %1)" and the system's reason can still be filled in
    // later.
    const Case cases[] = {
        {"file", false, true, {problem, "1 problem"}, {}},
        {"directory", true, false, {problem.arg("its directory: %1"), "1 problem"}, {}},
        // Read as the file holds it, without the log and shared memory it cannot make there.
        {"directory of a write-ahead-log site",
         true,
         true,
         {problem.arg("its directory: %1"), "1 problem"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SiteFixture site;
        MakeCleanSite(site);
        // The journal mode is stored in the database file, so it has to be set while the site can
        // still be written. SQLite then wants its -wal and -shm files beside the database, which a
        // read-only directory does not let it create.
        if (c.writeAheadLog) site.Execute(QStringLiteral("PRAGMA journal_mode=WAL"));
        // This comes after the last write to the site. Being declared after the fixture, it is
        // also destroyed before it at the end of each pass.
        const site::testing::ReadOnlyPath readOnly(c.directory ? site.Dir() : site.DbPath());
        // The skip returns from the whole test, so the cases after this one are not run either.
        if (!readOnly.Made()) GTEST_SKIP() << readOnly.Trouble();
        const ToolRun run = RunSitedb({"check"}, site.Dir(), OfflineLookups(kHosts));
        EXPECT_EQ(run.exitCode, 1);
        QStringList out;
        for (const QString& line : c.out) {
            // Only the problem line has a place for the reason. "1 problem" has none, and calling
            // arg on it would make Qt print a warning.
            out << (line.contains("%1") ? QString(line).arg(readOnly.Reason()) : line);
        }
        EXPECT_EQ(run.OutLines(), out);
        EXPECT_EQ(run.ErrLines(),
                  c.err.isEmpty() ? QStringList() : QStringList{c.err.arg(readOnly.Reason())});
    }
}

// What counts is whether the lock file can be opened, not that it exists: a program that has ended
// may leave it behind.
TEST(SitedbCheckLockFile, LeftOverLockFileIsNoProblem) {
    SiteFixture site;
    MakeCleanSite(site);
    {
        QFile file(site.DbPath() + ".lock");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The text names a program and a process, but nobody holds the file once the block has
        // closed it, so check must not conclude from the text that a run is going on.
        file.write("LogHarvest (pid 1, started 2024-05-01 02:00:00)\n");
    }
    const ToolRun run = RunSitedb({"check"}, site.Dir(), OfflineLookups(kHosts));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.OutLines(), QStringList{"site ok: 2 readers, 3 cards"});
}

// What stops no run comes after the problems, and leaves the status alone: a site made
// before the run history, a site that only harvests and so keeps no cards.
TEST(SitedbCheck, RemarksComeAfterTheProblemsAndLeaveTheStatusAlone) {
    const QString noHistory =
        "remark: no run history: the site has no tables runs and "
        "reader_visits (sitedb upgrade adds them)";
    const QString noCards =
        "remark: access holds no cards: a site that only harvests "
        "(CardLoader would empty every reader's card memory)";
    // The flags choose what the site has, lines is the complete output and status the exit code.
    struct Case {
        const char* name;
        bool history;
        bool cards;
        bool badPort;
        QStringList lines;
        int status;
    };
    // The third case fixes the order when everything occurs at once: the problem, the count, then
    // the remark on the history before the one on the cards. Its status of 1 comes from the bad
    // port; the first two cases have remarks alone and end with 0.
    const Case cases[] = {
        {"older site", false, true, false, {"site ok: 2 readers, 3 cards", noHistory}, 0},
        {"harvest only", true, false, false, {"site ok: 2 readers, 0 cards", noCards}, 0},
        {"problem and remarks",
         false,
         false,
         true,
         {"readers row 1 (10.0.0.5): ipport 'readerport' is neither a port number nor a service "
          "name: both programs end the run here",
          "1 problem", noHistory, noCards},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SiteFixture site;
        // The site is built step by step because MakeCleanSite would add the history tables and
        // the cards that some cases must lack.
        site.CreateDatabase();
        if (c.history) site.AddHistoryTables();
        site.AddReader({"10.0.0.5", c.badPort ? "readerport" : "4370"});
        site.AddReader({"gate.site", 80, 1, 1, 1, 1, 2.5});
        // Without this block access is empty for both readers. The output then has one remark for
        // the site and no "no cards in access" problem per reader, as it would if only one of them
        // lacked cards.
        if (c.cards) {
            site.AddAccess("10.0.0.5", 1001, "Anna");
            site.AddAccess("10.0.0.5", 1002, "Bo");
            site.AddAccess("gate.site", 1003, "Cy");
        }
        const ToolRun run = RunSitedb({"check"}, site.Dir(), OfflineLookups(kHosts));
        EXPECT_EQ(run.OutLines(), c.lines);
        EXPECT_EQ(run.exitCode, c.status);
    }
}

// When the site cannot be read as a database, check has no findings to list: the message goes to
// standard error and standard output stays empty, though the status is 1 as with problems.
TEST(SitedbCheck, UnusableFileFailsAsEveryCommandDoes) {
    SiteFixture site;
    {
        // Opening for writing creates the file with no bytes in it, and CreateDatabase is not
        // called. SQLite itself takes a file of zero bytes for a valid empty database, so the
        // refusal has to come from a test of the file's size.
        QFile file(site.DbPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const ToolRun run = RunSitedb({"check"}, site.Dir(), OfflineLookups(kHosts));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_EQ(run.ErrLines(),
              QStringList{"sitedb: site database logs.mdb: empty (0 bytes), not a site database"});
}

}  // namespace
