// The console lines of a run without a screen, as the run's display writes them.
#include "batch/consoledisplay.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <string>

namespace {

using batch::ConsoleDisplay;
using batch::JobOutcome;

// The lines written to stderr while `write` runs, without the platform's notes.
template <typename F>
std::string LinesOf(F write) {
    ::testing::internal::CaptureStderr();
    write();
    std::string lines;
    for (const QString& line :
         QString::fromStdString(::testing::internal::GetCapturedStderr()).split('\n')) {
        if (!line.isEmpty() && !line.startsWith(QStringLiteral("QStandardPaths"))) {
            lines += line.toStdString() + "\n";
        }
    }
    return lines;
}

JobOutcome Outcome(const char* prefix, const char* text) {
    JobOutcome outcome;
    outcome.prefix = QString::fromLatin1(prefix);
    outcome.text = QString::fromLatin1(text);
    return outcome;
}

// One reader at a time: its progress in tenths whatever the steps (past the end included), and
// no reader's name in front of its lines.
TEST(ConsoleDisplay, OneReaderAtATimePrintsEachTenthOfItsProgress) {
    ConsoleDisplay display(true, false);
    const std::string lines = LinesOf([&] {
        display.JobStarted(0, QStringLiteral("10.0.0.1"));
        display.JobStatus(0, QStringLiteral("Locking"));
        display.JobProgressBegin(0, QStringLiteral("Downloading Logs (20 records)"), 20);
        for (int i = 1; i <= 25; ++i) display.JobProgress(0, i);
        display.JobProgressEnd(0);
        display.JobFinished(0, Outcome("done", "10.0.0.1: 20 records"));
        display.RunTotals(QStringLiteral("1 readers, 1 done, 0 stopped"));
    });
    std::string expected = "status: Locking\n";
    for (int percent = 0; percent <= 100; percent += 10) {
        expected +=
            "progress: Downloading Logs (20 records): " + std::to_string(percent) + "%\n";
    }
    expected += "done: 10.0.0.1: 20 records\nrun: 1 readers, 1 done, 0 stopped\n";
    EXPECT_EQ(lines, expected);
}

// Several at once: each status and progress line names its reader; a transfer of nothing is
// begun but never advanced.
TEST(ConsoleDisplay, SeveralReadersAtOnceNameTheirReader) {
    ConsoleDisplay display(false, false);
    const std::string lines = LinesOf([&] {
        display.JobStarted(3, QStringLiteral("10.0.0.4"));
        display.JobStarted(5, QStringLiteral("10.0.0.6"));
        display.JobStatus(5, QStringLiteral("Locking"));
        display.JobProgressBegin(3, QStringLiteral("Uploading Access Table"), 2);
        display.JobProgress(3, 1);
        display.JobProgressBegin(5, QStringLiteral("Downloading Logs (0 records)"), 0);
        display.JobProgress(5, 0);
        display.JobProgress(3, 2);
        display.JobProgressEnd(3);
        display.JobProgressEnd(5);
    });
    EXPECT_EQ(lines,
              "status: 10.0.0.6: Locking\n"
              "progress: 10.0.0.4: Uploading Access Table: 0%\n"
              "progress: 10.0.0.4: Uploading Access Table: 50%\n"
              "progress: 10.0.0.6: Downloading Logs (0 records): 0%\n"
              "progress: 10.0.0.4: Uploading Access Table: 100%\n");
}

// Quiet: what cron mail needs, the errors, the busy site, each reader's summary (with the
// database's words on the line after it) and the total.
TEST(ConsoleDisplay, QuietKeepsOnlyErrorsSummariesAndTotals) {
    for (const bool oneAtATime : {true, false}) {
        ConsoleDisplay display(oneAtATime, true);
        const std::string lines = LinesOf([&] {
            display.SiteBusy(QStringLiteral("/site/logs.mdb"), QStringLiteral("LogHarvest (pid 7)"));
            display.JobStarted(0, QStringLiteral("10.0.0.1"));
            display.JobStatus(0, QStringLiteral("Locking"));
            display.JobProgressBegin(0, QStringLiteral("Downloading Logs (10 records)"), 10);
            display.JobProgress(0, 10);
            display.JobProgressEnd(0);
            display.JobErrorBox(0, QStringLiteral("Could not connect to 10.0.0.1"));
            JobOutcome outcome = Outcome("stopped", "10.0.0.1: storing failed: card refused");
            outcome.detail = QStringLiteral("ERROR: no room (P0001)");
            outcome.runError = QStringLiteral("site database gone");
            display.JobFinished(0, outcome);
            display.SiteUnusable(QStringLiteral("/site/logs.mdb"), QStringLiteral("does not exist"));
            display.StartFailed(QStringLiteral("escaped"));
            display.RunTotals(QStringLiteral("1 readers, 0 done, 1 stopped"));
        });
        EXPECT_EQ(lines,
                  "busy: /site/logs.mdb is in use by LogHarvest (pid 7)\n"
                  "error: Could not connect to 10.0.0.1\n"
                  "stopped: 10.0.0.1: storing failed: card refused\n"
                  "detail: ERROR: no room (P0001)\n"
                  "error: site database gone\n"
                  "error: site database /site/logs.mdb: does not exist\n"
                  "error: escaped\n"
                  "run: 1 readers, 0 done, 1 stopped\n")
            << (oneAtATime ? "one at a time" : "several at once");
    }
}

}  // namespace
