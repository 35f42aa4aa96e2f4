// sitedb readers, add-reader and remove-reader, on real site databases.
#include <gtest/gtest.h>

#include "site/testing/qt_printers.h"
#include "sitedb_run.h"

namespace {

using sitedb::testing::EngineParamName;
using sitedb::testing::EngineTest;
using sitedb::testing::kEngines;
using sitedb::testing::ToolRun;

using SitedbAddReader = EngineTest;
using SitedbSetReader = EngineTest;
using SitedbReaders = EngineTest;
using SitedbRemoveReader = EngineTest;

// Ordering by rowid returns the rows as they were inserted, so the tests can compare them by
// position. TestSite rewrites the word rowid for PostgreSQL, which has no such column, and
// "offset" is quoted because it is a reserved word there.
const char* const kReaderRows =
    "SELECT ipaddr, ipport, setclk, download, clrafter, ahead, \"offset\" FROM readers "
    "ORDER BY rowid";

// With no options a new reader gets setclk 0, download 1 and clrafter 0, with ahead and offset at
// 0. --setclk and --clear turn their flags on and --no-download turns its flag off. A numeric port
// loses its leading zero, so 04371 is stored as 4371, while the service name http is stored as
// typed. The host keeps its letter case and its final dot.
TEST_P(SitedbAddReader, StoresTheFlagsAsTheProgramsReadThem) {
    const auto& site = site_;
    site.CreateDatabase();
    const QList<QStringList> commands = {
        {"add-reader", "10.0.0.5", "4370"},
        {"add-reader", "10.0.0.6", "04371", "--setclk", "--clear"},
        {"add-reader", "reader-7.site", "http", "--no-download"},
        {"add-reader", "7Gate.Site.", "4372"},  // a name's labels may begin with a digit
    };
    for (const QStringList& command : commands) {
        const ToolRun run = site.Run(command);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        // The comparison stops at the colon after the host, so the printed form of the port is
        // left open here; the rows read back below settle how it is stored.
        EXPECT_TRUE(run.out.startsWith("added reader " + command[1] + ':'));
    }
    EXPECT_EQ(site.Rows(kReaderRows),
              (QList<QStringList>{{"10.0.0.5", "4370", "0", "1", "0", "0", "0"},
                                  {"10.0.0.6", "4371", "1", "1", "1", "0", "0"},
                                  {"reader-7.site", "http", "0", "0", "0", "0", "0"},
                                  {"7Gate.Site.", "4372", "0", "1", "0", "0", "0"}}));
}

TEST_P(SitedbAddReader, RefusesAReaderAlreadyListedAtTheSamePort) {
    const auto& site = site_;
    site.CreateDatabase();
    site.AddReader({"10.0.0.5", 4370});  // a port stored as a number matches its text
    const ToolRun again = site.Run({"add-reader", "10.0.0.5", "4370"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.ErrLines(), QStringList{"sitedb: reader 10.0.0.5:4370 is already listed"});
    const ToolRun otherPort = site.Run({"add-reader", "10.0.0.5", "4371"});
    EXPECT_EQ(otherPort.exitCode, 0);
    EXPECT_EQ(otherPort.OutLines(), QStringList{"added reader 10.0.0.5:4371"});
    // The two rows are the one stored by AddReader and the one at 4371; the refused run must not
    // have added a third.
    EXPECT_EQ(site.Rows("SELECT count(*) FROM readers"), QList<QStringList>{{"2"}});
}

TEST_P(SitedbAddReader, SiteWithoutCardLoaderColumnsGetsTheOthers) {
    const auto& site = site_;
    // The table is made by hand in place of CreateDatabase, so that ahead and offset do not exist.
    // An insert that named either column would fail here, so the command has to fit its column
    // list to the table it finds.
    site.Execute(
        "CREATE TABLE readers (ipaddr TEXT, ipport INTEGER, setclk INTEGER, "
        "download INTEGER, clrafter INTEGER)");
    EXPECT_EQ(site.Run({"add-reader", "10.0.0.5", "4370", "--clear"}).exitCode, 0);
    // SELECT * also shows that the table still has its five columns: a column added by the command
    // would lengthen the row and break the comparison.
    EXPECT_EQ(site.Rows("SELECT * FROM readers"),
              (QList<QStringList>{{"10.0.0.5", "4370", "0", "1", "1"}}));
}

TEST_P(SitedbSetReader, ChangesTheNamedFlagsInPlace) {
    const auto& site = site_;
    site.CreateDatabase();
    site.AddReader({"10.0.0.5", "4370"});
    // This row starts with flags unlike the defaults and a port stored as a number. That way the
    // test can tell a value left alone from one reset to its default: download stays 0, ahead
    // stays 1 and offset stays 2.5.
    site.AddReader({"reader-7.site", 80, 1, 0, 1, 1, 2.5});
    site.AddReader({"10.0.0.6", "4371"});
    // Pairs one set-reader command with the single output line it should print.
    struct Change {
        QStringList arguments;
        QString line;
    };
    const Change changes[] = {
        {{"set-reader", "reader-7.site", "80", "--no-setclk", "--keep"},
         "changed reader reader-7.site:80: setclk=0, clrafter=0"},
        {{"set-reader", "10.0.0.5", "4370", "--setclk", "--no-download", "--clear"},
         "changed reader 10.0.0.5:4370: setclk=1, download=0, clrafter=1"},
        {{"set-reader", "10.0.0.5", "04370", "--download"},
         "changed reader 10.0.0.5:4370: download=1"},
    };
    for (const Change& change : changes) {
        const ToolRun run = site.Run(change.arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(run.OutLines(), QStringList{change.line});
    }
    // Rows stay in visit order; ahead, offset and the unnamed flags are as they were.
    EXPECT_EQ(site.Rows(kReaderRows),
              (QList<QStringList>{{"10.0.0.5", "4370", "1", "1", "1", "0", "0"},
                                  {"reader-7.site", "80", "0", "0", "0", "1", "2.5"},
                                  {"10.0.0.6", "4371", "0", "1", "0", "0", "0"}}));
}

// The first command has a listed host with the wrong port, the second a listed port with the wrong
// host, so a lookup that matched on just one of the two would be caught.
TEST_P(SitedbSetReader, ReaderNotListedAtThatPortFailsAndChangesNothing) {
    const auto& site = site_;
    site.CreateDatabase();
    site.AddReader({"10.0.0.5", "4370"});
    const QList<QStringList> commands = {
        {"set-reader", "10.0.0.5", "4371", "--clear"},
        {"set-reader", "10.0.0.9", "4370", "--clear"},
    };
    for (const QStringList& command : commands) {
        const ToolRun run = site.Run(command);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.ErrLines(),
                  QStringList{"sitedb: no reader " + command[1] + ':' + command[2] + " is listed"});
    }
    // A host no run could reach is no reader's: refused before the site is opened.
    const ToolRun quoted = site.Run({"set-reader", "x'OR'1'='1", "4370", "--clear"});
    // Exit code 2 marks an argument refused for its form, as opposed to 1 for a well-formed reader
    // that is not in the table.
    EXPECT_EQ(quoted.exitCode, 2);
    // value(0) yields an empty string when there are no error lines, so a silent run fails the
    // comparison instead of indexing past the end of the list.
    EXPECT_EQ(quoted.ErrLines().value(0),
              "sitedb: HOST 'x'OR'1'='1' is neither an IPv4 address nor a host name (letters, "
              "digits and hyphens between dots)");
    EXPECT_EQ(site.Rows(kReaderRows),
              (QList<QStringList>{{"10.0.0.5", "4370", "0", "1", "0", "0", "0"}}));
}

// The listing pads each column to its longest cell or heading, with two spaces between columns.
// ipaddr and ipport are aligned to the left and the other columns to the right. For example,
// reader-7.site has 13 characters, so the ipaddr heading is padded to 13 as well.
TEST_P(SitedbReaders, ListsEveryColumnAsStoredInVisitOrder) {
    const auto& site = site_;
    site.CreateDatabase();
    site.AddReader({"10.0.0.5", "4370"});
    site.AddReader({"reader-7.site", 80, 1, 0, 1, 1, 2.5});
    // The third value is setclk. A null there must be printed as NULL and not as 0, so that an
    // unset flag can be told from one that is off.
    site.AddReader({"10.0.0.6", "4371", QVariant()});
    const ToolRun run = site.Run({"readers"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.OutLines(),
              QStringList({"ipaddr         ipport  setclk  download  clrafter  ahead  offset",
                           "10.0.0.5       4370         0         1         0      0       0",
                           "reader-7.site  80           1         0         1      1     2.5",
                           "10.0.0.6       4371      NULL         1         0      0       0"}));
}

// With no rows to measure, the column widths fall back to those of the headings, and an empty
// table still counts as success.
TEST_P(SitedbReaders, EmptyTableShowsTheHeadingOnly) {
    const auto& site = site_;
    site.CreateDatabase();
    const ToolRun run = site.Run({"readers"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.OutLines(),
              QStringList{"ipaddr  ipport  setclk  download  clrafter  ahead  offset"});
}

TEST_P(SitedbRemoveReader, HostAloneRemovesEveryPortHostAndPortOnlyThatOne) {
    const auto& site = site_;
    site.CreateDatabase();
    // Spelling out std::pair in the first element fixes the type of the list; the bare braces
    // after it could not be deduced on their own.
    for (const auto& [host, port] : {std::pair{"10.0.0.5", "4370"},
                                     {"10.0.0.5", "4371"},
                                     {"10.0.0.6", "4370"},
                                     {"10.0.0.7", "4370"}}) {
        site.AddReader({host, port});
    }
    // The card belongs to a host listed at one port, so removing that port leaves the card without
    // a listed reader. This is the case in which the command reports cards left behind.
    site.AddAccess("10.0.0.6", 1, "Anna");

    ToolRun run = site.Run({"remove-reader", "10.0.0.6", "4370"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.OutLines(),
              QStringList({"removed 1 reader row of 10.0.0.6:4370",
                           "left 1 card of 10.0.0.6 in access (remove-reader --with-cards "
                           "removes them)"}));
    // Without a port the command matches on the host, so the rows at 4370 and 4371 both go. This
    // host has no cards, hence no second line of output.
    run = site.Run({"remove-reader", "10.0.0.5"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.OutLines(), QStringList{"removed 2 reader rows of 10.0.0.5"});

    EXPECT_EQ(site.Rows("SELECT ipaddr, ipport FROM readers"),
              (QList<QStringList>{{"10.0.0.7", "4370"}}));
    // The reader's cards stay.
    EXPECT_EQ(site.Rows("SELECT count(*) FROM access"), QList<QStringList>{{"1"}});
}

// Cards 1 and 3 belong to the removed host and card 2 to the other one, so a delete that was not
// limited by host would show up in both access and the audit rows.
TEST_P(SitedbRemoveReader, WithCardsRemovesTheReadersCardsOnly) {
    const auto& site = site_;
    site.CreateDatabase();
    site.AddReader({"10.0.0.5", "4370"});
    site.AddReader({"10.0.0.6", "4370"});
    site.AddAccess("10.0.0.5", 1, "Anna");
    site.AddAccess("10.0.0.6", 2, "Bo");
    site.AddAccess("10.0.0.5", 3, "Cy");
    // The later query reads the audit table, so a failed upgrade ends the test here instead of
    // causing confusing failures further down.
    ASSERT_EQ(site.Run({"upgrade"}).exitCode, 0);  // the audit trail
    const ToolRun run = site.Run({"remove-reader", "10.0.0.5", "--with-cards"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.OutLines(),
              QStringList({"removed 1 reader row of 10.0.0.5", "removed 2 cards of 10.0.0.5"}));
    EXPECT_EQ(site.Rows("SELECT ipaddr FROM readers"), QList<QStringList>{{"10.0.0.6"}});
    EXPECT_EQ(site.Rows("SELECT ipaddr, CARDNO FROM access"),
              (QList<QStringList>{{"10.0.0.6", "2"}}));
    // The trail holds one row for each removed card, with the name as the before value and NULL as
    // the after value. Removing the reader row itself adds nothing to it.
    EXPECT_EQ(site.Rows("SELECT action, reader, card, before, after FROM audit ORDER BY rowid"),
              (QList<QStringList>{{"remove", "10.0.0.5", "1", "Anna", "NULL"},
                                  {"remove", "10.0.0.5", "3", "Cy", "NULL"}}));
}

TEST_P(SitedbRemoveReader, WithCardsRefusesWhileTheHostIsListedAtAnotherPort) {
    const auto& site = site_;
    site.CreateDatabase();
    site.AddReader({"10.0.0.5", "4370"});
    site.AddReader({"10.0.0.5", "4371"});
    site.AddAccess("10.0.0.5", 1, "Anna");
    ToolRun run = site.Run({"remove-reader", "10.0.0.5", "4370", "--with-cards"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_EQ(run.ErrLines(),
              QStringList{"sitedb: 10.0.0.5 is still listed at another port, which uses the "
                          "same cards; nothing was removed"});
    // The refusal covers the reader row as well as the cards: both tables must be as they were
    // before the run.
    EXPECT_EQ(site.Rows("SELECT count(*) FROM readers"), QList<QStringList>{{"2"}});
    EXPECT_EQ(site.Rows("SELECT count(*) FROM access"), QList<QStringList>{{"1"}});

    // Without --with-cards the cards stay for the other port, and nothing is said of them.
    run = site.Run({"remove-reader", "10.0.0.5", "4370"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.OutLines(), QStringList{"removed 1 reader row of 10.0.0.5:4370"});
    EXPECT_EQ(site.Rows("SELECT count(*) FROM access"), QList<QStringList>{{"1"}});
}

TEST_P(SitedbRemoveReader, NoMatchingRowFailsAndRemovesNothing) {
    const auto& site = site_;
    site.CreateDatabase();
    site.AddReader({"10.0.0.5", "4370"});
    const QList<QStringList> commands = {
        {"remove-reader", "10.0.0.5", "4371"},
        {"remove-reader", "10.0.0.9"},
        // Bound as a value, the text matches no row instead of every row.
        {"remove-reader", "x'OR'1'='1"},
    };
    for (const QStringList& command : commands) {
        const ToolRun run = site.Run(command);
        // The quoted text ends in 1 like the other misses, because remove-reader looks it up as a
        // host; set-reader turns down the same text with 2.
        EXPECT_EQ(run.exitCode, 1);
        // The message repeats what was asked for: host and port when the command has three parts,
        // otherwise the host alone.
        const QString name = command.size() == 3 ? command[1] + ':' + command[2] : command[1];
        EXPECT_EQ(run.ErrLines(), QStringList{"sitedb: no reader " + name + " is listed"});
    }
    EXPECT_EQ(site.Rows("SELECT count(*) FROM readers"), QList<QStringList>{{"1"}});
}

// The four suite names are aliases of one fixture, but GoogleTest registers parameters by suite
// name. Each suite therefore needs its own line here, or its tests have no engine to run on.
INSTANTIATE_TEST_SUITE_P(Engine, SitedbAddReader, ::testing::ValuesIn(kEngines), EngineParamName());
INSTANTIATE_TEST_SUITE_P(Engine, SitedbSetReader, ::testing::ValuesIn(kEngines), EngineParamName());
INSTANTIATE_TEST_SUITE_P(Engine, SitedbReaders, ::testing::ValuesIn(kEngines), EngineParamName());
INSTANTIATE_TEST_SUITE_P(Engine, SitedbRemoveReader, ::testing::ValuesIn(kEngines),
                         EngineParamName());

}  // namespace
