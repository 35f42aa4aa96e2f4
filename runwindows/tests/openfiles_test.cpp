// How many readers a run serves at once within the process's open-file limit.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QProcess>
#include <QRegularExpression>

#include "readersim/testing/sim_process.h"
#include "runwindows/batchprogram.h"
#include "site/testing/qt_printers.h"
#include "site/testing/site_fixture.h"

namespace {

using readersim::testing::SimProcess;
using site::testing::SiteFixture;

TEST(OpenFileLimit, CapsTheJobsToWhatTheDescriptorsAllow) {
    struct Case {
        long openFiles;
        int jobs;
    };
    const Case cases[] = {
        {-1, 5000},                // no limit at all
        {1048576, 5000},           // a usual hard limit: the most --jobs takes
        {1024, 960},               // a usual soft limit: 64 kept back, 1 a job
        {200, 136},      {64, 1},  // never fewer than one
        {0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runwindows::JobsWithinOpenFileLimit(c.openFiles), c.jobs) << c.openFiles;
    }
}

// A run whose hard open-file limit is too low for the --jobs asked serves fewer readers at once
// and says so, --quiet or not: the note is what explains a night longer than usual.
TEST(OpenFileLimit, LoweredJobsAreNotedEvenWhenQuiet) {
    constexpr rlim_t kLimit = 100;  // (100 - 64) / 1: 36 at once
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--readers", "2"})) << sim.ErrorText().toStdString();
    SiteFixture site(QStringLiteral("batchprobe"));
    site.CreateDatabase();
    for (const auto port : sim.Ports()) site.AddReader({sim.Host(), QString::number(port)});

    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "--quiet" : "chatty");
        QProcess run;
        run.setProgram(site.ProgramPath());
        run.setArguments(quiet ? QStringList{"--jobs", "50", "--quiet"}
                               : QStringList{"--jobs", "50"});
        run.setWorkingDirectory(site.Dir());
        run.setProcessEnvironment(SiteFixture::OffscreenEnvironment());
        run.setStandardInputFile(QProcess::nullDevice());
        // Soft and hard: the program raises its soft limit to the hard one.
        run.setChildProcessModifier([] {
            const rlimit limit{kLimit, kLimit};
            setrlimit(RLIMIT_NOFILE, &limit);
        });
        run.start();
        ASSERT_TRUE(run.waitForFinished(60000));
        const QStringList lines = QString::fromLocal8Bit(run.readAllStandardError())
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(run.exitCode(), 0) << lines.join(QLatin1Char('\n')).toStdString();
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines.first(),
                  QString("note: the open-file limit (100) allows 36 readers at once, not 50; "
                          "serving 36 at a time"));
        EXPECT_EQ(lines.filter(QRegularExpression("^status: ")).isEmpty(), quiet);
        EXPECT_EQ(lines.last(),
                  QString("run: 2 readers, 2 done, 0 stopped, 0 stored, 0 duplicates, 0 invalid"));
    }
    ASSERT_TRUE(sim.Stop());
}

}  // namespace
