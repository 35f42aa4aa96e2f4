// The command line: help for every command, and wrong command lines refused with status 2.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "site/testing/qt_printers.h"
#include "sitedb_run.h"

namespace {

using sitedb::testing::RunSitedb;
using sitedb::testing::ToolRun;

// Runs sitedb with help, version and faulty command lines, each test in a fresh temporary
// directory, and compares exit status, standard output and standard error. The help tests loop
// over the command list below, so a name added there is checked both in the general help and in
// its own. The faulty lines sit in a table that drives one parameterized test, which expects a
// row's message and hint and nothing else. The tests share only constant data, so they can run in
// any order.
const QStringList kCommands = {"init",         "upgrade",    "check",         "readers",
                               "add-reader",   "set-reader", "remove-reader", "cards",
                               "import-cards", "sync-cards", "remove-card",   "records",
                               "stats"};

// Help that was asked for is a success: status 0, text on standard output and nothing on standard
// error.
TEST(SitedbHelp, GeneralHelpListsEveryCommand) {
    QTemporaryDir dir;
    const ToolRun run = RunSitedb({"--help"}, dir.path());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.err.isEmpty());
    for (const QString& command : kCommands) {
        // The line break and two blanks before the name, and the blank after it, tie the match to
        // the command's own entry. Without them "cards" would be found inside "import-cards", and
        // "remove-card" inside a longer name.
        EXPECT_TRUE(run.out.contains("\n  " + command + ' ')) << command.toStdString();
    }
}

TEST(SitedbHelp, EveryCommandExplainsItselfWithoutTouchingTheDatabase) {
    QTemporaryDir dir;
    for (const QString& command : kCommands) {
        // Help must win on either side of the command, and before arguments are checked:
        // add-reader gets neither HOST nor PORT here and must still exit with 0.
        for (const QStringList& arguments :
             {QStringList{command, "--help"}, QStringList{"--help", command}}) {
            const ToolRun run = RunSitedb(arguments, dir.path());
            EXPECT_EQ(run.exitCode, 0) << command.toStdString();
            // The blank after the name makes the match cover the whole command name and requires
            // something to follow it on the usage line.
            EXPECT_TRUE(run.out.startsWith("Usage: sitedb " + command + ' '))
                << run.out.toStdString();
            // At least three lines, so a usage line alone does not pass as an explanation.
            EXPECT_GT(run.OutLines().size(), 2);
        }
    }
    // Not even init made a file.
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
}

// Compares the first line whole, so the order of arguments and options counts as well as their
// presence. Options that take a value show a placeholder, as in --since SINCE, while flags such as
// --csv stand bare.
TEST(SitedbHelp, UsageLineShowsArgumentsAndOptions) {
    QTemporaryDir dir;
    // value(0) yields an empty string when nothing was printed, so a silent run fails the
    // comparison instead of indexing past the end of the list.
    EXPECT_EQ(RunSitedb({"add-reader", "--help"}, dir.path()).OutLines().value(0),
              "Usage: sitedb add-reader HOST PORT [--setclk] [--no-download] [--clear] [--db "
              "SITE]");
    EXPECT_EQ(RunSitedb({"records", "--help"}, dir.path()).OutLines().value(0),
              "Usage: sitedb records [--csv] [--since SINCE] [--until UNTIL] [--reader READER] "
              "[--db SITE]");
}

TEST(SitedbVersion, PrintsTheSuiteVersionWithoutTouchingTheDatabase) {
    QTemporaryDir dir;
    // Alone, after a command and before one. The last line lacks the HOST and PORT that add-reader
    // needs, so the version must be answered before arguments are checked.
    for (const QStringList& arguments :
         {QStringList{"--version"}, QStringList{"readers", "--version"},
          QStringList{"--version", "add-reader"}}) {
        const ToolRun run = RunSitedb(arguments, dir.path());
        EXPECT_EQ(run.exitCode, 0);
        // The whole output is compared, line end included, so a new version number has to be
        // entered here too.
        EXPECT_EQ(run.out, "sitedb 1.0.0\n");
        EXPECT_TRUE(run.err.isEmpty());
    }
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
}

// Rows of the table fill these fields by position, so a change in their order must be made in
// every row.
struct WrongCommandLine {
    // Becomes the end of the test's name, so GoogleTest needs it to be unique in the table and
    // free of blanks and hyphens.
    const char* name;
    QStringList arguments;
    // Without the "sitedb: " that the test puts in front.
    QString message;
    // Only the command to try; the test adds "Try '" before it and "'." after it.
    QString hint;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. A failing case then shows its name instead of a dump of the object's bytes.
void PrintTo(const WrongCommandLine& c, std::ostream* out) {
    *out << c.name;
}

const WrongCommandLine kWrongCommandLines[] = {
    {"NoCommand", {}, "no command given", "sitedb --help"},
    {"UnknownCommand", {"harvest"}, "unknown command 'harvest'", "sitedb --help"},
    {"UnknownOption",
     {"readers", "--all"},
     "unknown option --all for readers",
     "sitedb readers --help"},
    {"CommandOptionBeforeCommand",
     {"--csv", "records"},
     "unknown option --csv",
     "sitedb records --help"},
    {"MissingArguments",
     {"add-reader", "10.0.0.5"},
     "add-reader needs PORT",
     "sitedb add-reader --help"},
    {"MissingFile", {"import-cards"}, "import-cards needs FILE.csv", "sitedb import-cards --help"},
    {"ExtraArgument",
     {"remove-reader", "10.0.0.5", "4370", "9"},
     "remove-reader takes no argument '9'",
     "sitedb remove-reader --help"},
    {"ArgumentToACommandWithout",
     {"stats", "today"},
     "stats takes no argument 'today'",
     "sitedb stats --help"},
    {"FlagWithValue", {"records", "--csv=yes"}, "--csv takes no value", "sitedb records --help"},
    {"OptionWithoutValue",
     {"records", "--since"},
     "--since needs a value",
     "sitedb records --help"},
    {"DbWithoutValue", {"readers", "--db"}, "--db needs a value", "sitedb readers --help"},
    {"CopyWithoutTheOtherSite",
     {"copy", "--append"},
     "copy needs either --to SITE or --from SITE",
     "sitedb copy --help"},
    {"CopyBothWays",
     {"copy", "--to", "a.mdb", "--from", "b.mdb"},
     "copy needs either --to SITE or --from SITE",
     "sitedb copy --help"},
    {"DbWithEmptyValue", {"readers", "--db="}, "--db needs a value", "sitedb readers --help"},
    {"DateThatIsNoDate",
     {"records", "--since", "yesterday"},
     "--since 'yesterday' is not a date (YYYY-MM-DD or 'YYYY-MM-DD HH:MM:SS')",
     "sitedb records --help"},
    {"DateThatDoesNotExist",
     {"records", "--until=2024-02-30"},
     "--until '2024-02-30' is not a date (YYYY-MM-DD or 'YYYY-MM-DD HH:MM:SS')",
     "sitedb records --help"},
    {"TimeThatDoesNotExist",
     {"records", "--since", "2024-02-01 25:00:00"},
     "--since '2024-02-01 25:00:00' is not a date (YYYY-MM-DD or 'YYYY-MM-DD HH:MM:SS')",
     "sitedb records --help"},
    {"PortOutOfRange",
     {"add-reader", "10.0.0.5", "65536"},
     "PORT 65536 is outside 1..65535",
     "sitedb add-reader --help"},
    {"PortZero",
     {"add-reader", "10.0.0.5", "0"},
     "PORT 0 is outside 1..65535",
     "sitedb add-reader --help"},
    {"PortThatIsNoService",
     {"add-reader", "10.0.0.5", "no-such-service"},
     "PORT 'no-such-service' is neither a number nor a known TCP service",
     "sitedb add-reader --help"},
    {"HostWithBlank",
     {"add-reader", "10.0.0.5 4370", "4370"},
     "HOST '10.0.0.5 4370' contains blanks",
     "sitedb add-reader --help"},
    {"EmptyHost", {"add-reader", "", "4370"}, "HOST is empty", "sitedb add-reader --help"},
    {"DottedHostOutOfRange",
     {"add-reader", "10.0.0.256", "4370"},
     "HOST '10.0.0.256' is not an IPv4 address (four numbers from 0 to 255)",
     "sitedb add-reader --help"},
    {"DottedHostTooShort",
     {"add-reader", "10.0.1", "4370"},
     "HOST '10.0.1' is not an IPv4 address (four numbers from 0 to 255)",
     "sitedb add-reader --help"},
    {"DottedHostWithLeadingZero",
     {"add-reader", "010.0.0.1", "4370"},
     "HOST '010.0.0.1' is not an IPv4 address (four numbers from 0 to 255)",
     "sitedb add-reader --help"},
    {"HostWithQuote",
     {"add-reader", "bad'host", "7000"},
     "HOST 'bad'host' is neither an IPv4 address nor a host name (letters, digits and hyphens "
     "between dots)",
     "sitedb add-reader --help"},
    {"HostThatIsADash",
     {"add-reader", "-", "7000"},
     "HOST '-' is neither an IPv4 address nor a host name (letters, digits and hyphens between "
     "dots)",
     "sitedb add-reader --help"},
    {"HostWithUnderscore",
     {"add-reader", "reader_7", "7000"},
     "HOST 'reader_7' is neither an IPv4 address nor a host name (letters, digits and hyphens "
     "between dots)",
     "sitedb add-reader --help"},
    {"HostLabelEndingInAHyphen",
     {"add-reader", "reader-.site", "7000"},
     "HOST 'reader-.site' is neither an IPv4 address nor a host name (letters, digits and "
     "hyphens between dots)",
     "sitedb add-reader --help"},
    {"HostWithAnEmptyLabel",
     {"add-reader", "reader..site", "7000"},
     "HOST 'reader..site' is neither an IPv4 address nor a host name (letters, digits and "
     "hyphens between dots)",
     "sitedb add-reader --help"},
    {"HostLabelOf64Characters",
     {"add-reader", QString(64, 'a') + ".site", "7000"},
     "HOST '" + QString(64, 'a') +
         ".site' is neither an IPv4 address nor a host name (letters, digits and hyphens "
         "between dots)",
     "sitedb add-reader --help"},
    {"PortAboveTheLast",
     {"add-reader", "127.0.0.1", "70000"},
     "PORT 70000 is outside 1..65535",
     "sitedb add-reader --help"},
    {"SetReaderBadHost",
     {"set-reader", "bad'host", "7000", "--clear"},
     "HOST 'bad'host' is neither an IPv4 address nor a host name (letters, digits and hyphens "
     "between dots)",
     "sitedb set-reader --help"},
    {"SetReaderWithoutASetting",
     {"set-reader", "10.0.0.5", "4370"},
     "set-reader needs a setting to change (--setclk, --no-setclk, --download, "
     "--no-download, --clear, --keep)",
     "sitedb set-reader --help"},
    {"SetReaderBothWays",
     {"set-reader", "10.0.0.5", "4370", "--clear", "--keep"},
     "--clear and --keep contradict each other",
     "sitedb set-reader --help"},
    {"SetReaderBadPort",
     {"set-reader", "10.0.0.5", "0", "--clear"},
     "PORT 0 is outside 1..65535",
     "sitedb set-reader --help"},
    {"RemoveCardThatIsNoNumber",
     {"remove-card", "10.0.0.5", "12ab"},
     "CARDNO '12ab' is not a whole number",
     "sitedb remove-card --help"},
    {"SinceAfterUntil",
     {"records", "--since", "2024-05-03 00:00:01", "--until", "2024-05-02"},
     "--since 2024-05-03 00:00:01 is after --until 2024-05-02: no record can be in that range",
     "sitedb records --help"},
    {"SinceDayAfterUntilTime",
     {"records", "--since", "2024-05-02", "--until", "2024-05-01 23:59:59"},
     "--since 2024-05-02 is after --until 2024-05-01 23:59:59: no record can be in that range",
     "sitedb records --help"},
};

// Needs no state of its own; it only carries the table row that GetParam() returns.
class SitedbCommandLine : public ::testing::TestWithParam<WrongCommandLine> {};

TEST_P(SitedbCommandLine, IsRefusedWithStatusTwoBeforeTheDatabaseIsOpened) {
    QTemporaryDir dir;
    const ToolRun run = RunSitedb(GetParam().arguments, dir.path());
    // Status 2 sets a wrong command line apart from a command that fails at its work, such as a
    // refused copy, which ends with 1.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.out.isEmpty());
    // Exactly two lines, so a further complaint, say about a missing site database, fails the
    // test. For stats today they are "sitedb: stats takes no argument 'today'" and "Try 'sitedb
    // stats --help'."
    EXPECT_EQ(run.ErrLines(),
              QStringList({"sitedb: " + GetParam().message, "Try '" + GetParam().hint + "'."}));
}

// Makes one test per row, so a new row needs no other change. The lambda names each after its row
// instead of its index, which keeps names steady when rows are inserted: Case/SitedbCommandLine
// ends in /PortZero, for example.
INSTANTIATE_TEST_SUITE_P(Case, SitedbCommandLine, ::testing::ValuesIn(kWrongCommandLines),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
