// The programs' command line, run as processes on a site with one simulated reader: --help and
// --version answer on stdout, a wrong line gets one usage line on stderr and exit status 2, and
// neither opens the site or contacts the reader.
#include <gtest/gtest.h>

#include <QDir>
#include <ostream>

#include "readersim/testing/sim_process.h"
#include "site/testing/qt_printers.h"
#include "site/testing/site_fixture.h"

namespace {

using readersim::testing::SimProcess;
using site::testing::RunResult;
using site::testing::SiteFixture;

// Selects the block of checks in the test below. The first three must leave the site and the
// reader untouched; the two that run share one block and differ in the prefix of their status
// lines.
enum class Ends {
    Help,     // exit 0, the help text on stdout
    Version,  // exit 0, "PROGRAM 1.0.0" on stdout
    Usage,    // exit 2, one usage line on stderr
    // The run goes ahead and serves the reader, its lines as ever with one job, naming the
    // reader with more.
    RunsOneAtATime,
    RunsSideBySide,
};

struct CommandCase {
    const char* name;
    const char* program;
    QStringList arguments;
    // Which of the outcomes above the command line must lead to; the usual expectations follow
    // from it, so a new case is normally one more line in the table.
    Ends ends;
    // Usage: what the line must name, besides the usage itself.
    QString names;
};

void PrintTo(const CommandCase& c, std::ostream* out) {
    *out << c.name;
}

// The limits of --jobs are tried from both sides: 1 and 5000 run, 0 and 5001 are refused. Order
// matters as well: "--jobs 4 --help" gives the help, while "--jobs 0 --help" is refused, and a bad
// first value is not excused by a good second one, as in "--jobs 0x --jobs 3". The quotes in an
// expected text belong to it, so an empty value has to show up as ''.
const CommandCase kCases[] = {
    {"Help", "batchprobe", {"--help"}, Ends::Help, {}},
    {"HelpShort", "batchprobe", {"-h"}, Ends::Help, {}},
    {"HelpAfterJobs", "batchprobe", {"--jobs", "4", "--help"}, Ends::Help, {}},
    {"Version", "batchprobe", {"--version"}, Ends::Version, {}},
    {"UnknownArgument", "batchprobe", {"--verbose"}, Ends::Usage, "'--verbose'"},
    {"LoneValue", "batchprobe", {"5"}, Ends::Usage, "'5'"},
    {"JobsWithoutValue", "batchprobe", {"--jobs"}, Ends::Usage, "--jobs"},
    {"JobsZero", "batchprobe", {"--jobs", "0"}, Ends::Usage, "'0'"},
    {"JobsAboveLimit", "batchprobe", {"--jobs", "5001"}, Ends::Usage, "'5001'"},
    {"JobsNotANumber", "batchprobe", {"--jobs", "x"}, Ends::Usage, "'x'"},
    {"JobsNegative", "batchprobe", {"--jobs", "-3"}, Ends::Usage, "'-3'"},
    {"JobsTrailingLetter", "batchprobe", {"--jobs", "5x"}, Ends::Usage, "'5x'"},
    {"JobsEmpty", "batchprobe", {"--jobs="}, Ends::Usage, "''"},
    {"JobsZeroJoined", "batchprobe", {"--jobs=0"}, Ends::Usage, "'0'"},
    {"BadJobsBeforeHelp", "batchprobe", {"--jobs", "0", "--help"}, Ends::Usage, "'0'"},
    {"JobsOne", "batchprobe", {"--jobs", "1"}, Ends::RunsOneAtATime, {}},
    {"JobsLimitJoined", "batchprobe", {"--jobs=5000"}, Ends::RunsSideBySide, {}},
    {"JobsTwiceFirstBad", "batchprobe", {"--jobs", "0x", "--jobs", "3"}, Ends::Usage, "'0x'"},
    {"MetricsFileWithoutPath", "batchprobe", {"--metrics-file"}, Ends::Usage, "--metrics-file"},
    {"ReaderWithoutValue", "batchprobe", {"--reader"}, Ends::Usage, "(--reader takes HOST"},
    {"ReaderWithoutPort", "batchprobe", {"--reader", "10.0.0.5:"}, Ends::Usage, "'10.0.0.5:'"},
    {"MetricsFileEmpty", "batchprobe", {"--metrics-file="}, Ends::Usage, "--metrics-file"},
    {"LogHarvestHelp", "logharvest", {"--help"}, Ends::Help, {}},
    {"LogHarvestVersion", "logharvest", {"--version"}, Ends::Version, {}},
    {"LogHarvestBadJobs", "logharvest", {"--jobs", "5001"}, Ends::Usage, "'5001'"},
    {"CardLoaderHelp", "cardloader", {"--help"}, Ends::Help, {}},
    {"CardLoaderVersion", "cardloader", {"--version"}, Ends::Version, {}},
    {"CardLoaderBadJobs", "cardloader", {"--jobs", "x"}, Ends::Usage, "'x'"},
};

class CommandLineRun : public ::testing::TestWithParam<CommandCase> {};

// Each case gets a site that would work and a reader that would answer, so a refused line that
// went on to run by mistake would show in the connection count or in the files.
TEST_P(CommandLineRun, AnswersOrRefusesBeforeTouchingTheSite) {
    const CommandCase& c = GetParam();
    const QString program = QString::fromLatin1(c.program);
    SimProcess sim;
    ASSERT_TRUE(sim.Start({})) << sim.ErrorText().toStdString();
    SiteFixture site(program);
    site.CreateDatabase();
    site.AddReader({sim.Host(), QString::number(sim.Ports()[0])});
    // Listed after the database has been created, so that the database file is part of both
    // listings and a difference comes from the run.
    const QStringList filesBefore = QDir(site.Dir()).entryList(QDir::Files);

    const RunResult run = site.Run(c.arguments);
    // The simulator is stopped before its state is read, so the connection count is final.
    ASSERT_TRUE(sim.Stop()) << sim.ErrorText().toStdString();
    ASSERT_TRUE(run.finished);

    const QString synopsis =
        program +
        " [--db SITE] [--jobs N] [--reader HOST[:PORT]]... [--quiet] [--metrics-file PATH] "
        "[--help] [--version]";
    // The refusal begins with a small "usage:", the help with "Usage:"; both share the synopsis,
    // which has to change here together with the options of the programs.
    const QString usage = "usage: " + synopsis;
    const int contacts = sim.ReaderState(0)["connectionsAccepted"].toInt();
    switch (c.ends) {
        case Ends::Help:
            EXPECT_EQ(run.exitCode, 0);
            ASSERT_FALSE(run.stdoutLines.isEmpty());
            EXPECT_EQ(run.stdoutLines.first(), "Usage: " + synopsis);
            EXPECT_TRUE(run.stdoutLines.contains(
                "  --jobs N    serve up to N readers at the same time (1 to 5000, default 1)"));
            EXPECT_TRUE(run.stderrLines.isEmpty())
                << run.stderrLines.join(QLatin1Char('\n')).toStdString();
            break;
        case Ends::Version:
            EXPECT_EQ(run.exitCode, 0);
            EXPECT_EQ(run.stdoutLines, QStringList{program + " 1.0.0"});
            EXPECT_TRUE(run.stderrLines.isEmpty())
                << run.stderrLines.join(QLatin1Char('\n')).toStdString();
            break;
        case Ends::Usage:
            EXPECT_EQ(run.exitCode, 2);
            EXPECT_TRUE(run.stdoutLines.isEmpty());
            // An ASSERT, because the checks below index the first line and must not run on an
            // empty list.
            ASSERT_EQ(run.stderrLines.size(), 1)
                << run.stderrLines.join(QLatin1Char('\n')).toStdString();
            // The space after the synopsis makes sure that something follows it: the reason for
            // the refusal.
            EXPECT_TRUE(run.stderrLines[0].startsWith(usage + " "))
                << run.stderrLines[0].toStdString();
            EXPECT_TRUE(run.stderrLines[0].contains(c.names)) << run.stderrLines[0].toStdString();
            break;
        case Ends::RunsOneAtATime:
        case Ends::RunsSideBySide: {
            EXPECT_EQ(run.exitCode, 0);
            // The prefix depends on the number of jobs allowed and not on the number of readers:
            // with --jobs=5000 and this single reader at host H, the lines are still "H: H", "H:
            // Locking" and so on.
            const QString named = c.ends == Ends::RunsSideBySide ? sim.Host() + ": " : QString();
            QStringList status;
            for (const QString& step :
                 {sim.Host(), QStringLiteral("Locking"), QStringLiteral("Get Capacity"),
                  QStringLiteral("UnLocking")})
                status << named + step;
            EXPECT_EQ(run.Lines("status"), status);
            // The summary names the reader in both modes, so it takes no extra prefix. The counts
            // are zero because the probe downloads nothing, and "log kept" comes from its
            // LogFate::Kept.
            EXPECT_EQ(run.Lines("done"),
                      QStringList{sim.Host() + ": 0 stored, 0 duplicates, 0 invalid, log kept"});
            EXPECT_EQ(contacts, 1);
            // The trace that the refusals must not leave.
            EXPECT_NE(QDir(site.Dir()).entryList(QDir::Files), filesBefore);
            // Returns instead of breaking out, since the two checks after the switch demand no
            // contact and no new file, the opposite of what a real run leaves.
            return;
        }
    }
    // Reached by the help, version and usage cases alone.
    EXPECT_EQ(contacts, 0);
    // An opened site leaves its lock file beside the database.
    EXPECT_EQ(QDir(site.Dir()).entryList(QDir::Files), filesBefore);
}

INSTANTIATE_TEST_SUITE_P(Programs, CommandLineRun, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CommandCase>& info) {
                             return info.param.name;
                         });

}  // namespace
