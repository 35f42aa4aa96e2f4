// How a run ends early, with both programs against the reader simulator: a readers row that
// does not convert while other readers are at work (--jobs), and SIGTERM while a reader keeps
// a request waiting.
#include <gtest/gtest.h>
#include <signal.h>

#include <ostream>
#include <string>

#include "robustness_site.h"

namespace robustness {
namespace {

using site::testing::LoopbackSpelling;
using site::testing::RunResult;
using site::testing::SiteFixture;

// Lines as one text, compared as such so that a failure shows them readably.
std::string Text(QStringList lines, bool sorted = false) {
    if (sorted) lines.sort();
    return lines.join(QLatin1Char('\n')).toStdString();
}

// The summary lines ("done: ...", "stopped: ..."), sorted: with several readers at once they
// come in the order the readers finish.
std::string SortedSummaries(const RunResult& run) {
    QStringList lines;
    for (const QString& line : run.stderrLines) {
        if (line.startsWith(QLatin1String("done: ")) || line.startsWith(QLatin1String("stopped: ")))
            lines << line;
    }
    return Text(lines, true);
}

class RunEndings : public ::testing::TestWithParam<const char*> {
  protected:
    QString Program() const { return QString::fromLatin1(GetParam()); }
    bool Harvest() const { return Program() == QLatin1String("logharvest"); }
    // What a reader with no records and no cards is told it got.
    QString DoneLine(const QString& host) const {
        return "done: " + host +
               (Harvest() ? QStringLiteral(": 0 stored, 0 duplicates, 0 invalid, log kept")
                          : QStringLiteral(": 0 cards in 1 block, card list emptied"));
    }
};

// A row that does not convert ends the run, but the readers already at work finish their
// visits, as the rows before it do one after the other; the row waiting for a free job is
// never started.
TEST_P(RunEndings, BadRowLetsTheReadersAtWorkFinish) {
    constexpr int kRows = 6;
    constexpr int kBadRow = 2;  // rows 0 to 4 start at once, row 5 waits
    readersim::testing::SimProcess sim;
    ASSERT_TRUE(sim.Start({"--readers", QString::number(kRows), "--records", "0"}))
        << sim.ErrorText().toStdString();
    SiteFixture site(Program());
    site.CreateDatabase();
    for (int k = 0; k < kRows; ++k) {
        const QString port = k == kBadRow
                                 ? QStringLiteral("nosuchsvc")
                                 : QString::number(sim.Ports()[static_cast<std::size_t>(k)]);
        site.AddReader({LoopbackSpelling(k), port});
    }

    const RunResult run = site.Run({"--jobs", "5"});
    ASSERT_TRUE(sim.Stop()) << sim.ErrorText().toStdString();
    const std::string output = Text(run.stderrLines);

    ASSERT_TRUE(run.finished) << output;
    EXPECT_EQ(run.exitCode, 2) << output;
    EXPECT_EQ(Text(run.Lines(QStringLiteral("error"))),
              Text({"readers row 3 (" + LoopbackSpelling(kBadRow) +
                    "): ipport 'nosuchsvc' is neither a port number nor a service name"}));
    QStringList done;
    for (const int k : {0, 1, 3, 4}) {
        SCOPED_TRACE(k);
        done << DoneLine(LoopbackSpelling(k));
        const ReaderReport reader(sim.ReaderState(k));
        EXPECT_EQ(reader.Commands().value(reader.Commands().size() - 1).toStdString(), "unlock");
        EXPECT_FALSE(reader.Locked());
    }
    EXPECT_EQ(SortedSummaries(run), Text(done, true)) << output;
    EXPECT_EQ(sim.ReaderState(kRows - 1)[QStringLiteral("connectionsAccepted")].toInt(), 0);
    ASSERT_EQ(run.Lines(QStringLiteral("run")).size(), 1) << output;
    EXPECT_TRUE(run.Lines(QStringLiteral("run"))[0].startsWith(
        QLatin1String("6 readers, 4 done, 1 stopped, 1 not reached, ")))
        << output;
}

// SIGTERM while readers keep a request waiting: each reader at work is told interrupted, not
// as one that failed to answer. A lock that never answered is followed by nothing; a reader
// that took the lock is sent one unlock.
struct StopCase {
    const char* name;
    const char* program;
    int jobs;
    QString fault;      // every reader's
    QString waitingAt;  // the status the run is in when the signal goes out
    QString summary;    // after "stopped: HOST: "
    QStringList requests;
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

class StopWhileWaiting : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopWhileWaiting, ReadersAtWorkAreToldInterrupted) {
    const StopCase& c = GetParam();
    readersim::testing::SimProcess sim;
    ASSERT_TRUE(sim.Start({"--readers", QString::number(c.jobs), "--fault", c.fault}))
        << sim.ErrorText().toStdString();
    SiteFixture site(QString::fromLatin1(c.program));
    site.CreateDatabase();
    for (int k = 0; k < c.jobs; ++k) {
        site.AddReader(
            {LoopbackSpelling(k), QString::number(sim.Ports()[static_cast<std::size_t>(k)])});
    }
    // With several at once each status line names its reader: the signal goes out once the
    // last one is waiting.
    const QString trigger = c.jobs == 1
                                ? "status: " + c.waitingAt
                                : "status: " + LoopbackSpelling(c.jobs - 1) + ": " + c.waitingAt;

    const RunResult run = site.RunAndSignal({"--jobs", QString::number(c.jobs)}, trigger, SIGTERM);
    ASSERT_TRUE(sim.Stop()) << sim.ErrorText().toStdString();
    const std::string output = Text(run.stderrLines);

    ASSERT_TRUE(run.finished) << output;
    EXPECT_EQ(run.exitCode, 5) << output;
    QStringList expected;
    for (int k = 0; k < c.jobs; ++k) {
        expected << "stopped: " + LoopbackSpelling(k) + ": " + c.summary;
        EXPECT_EQ(Text(ReaderReport(sim.ReaderState(k)).Commands()), Text(c.requests)) << k;
    }
    EXPECT_EQ(SortedSummaries(run), Text(expected, true)) << output;
    EXPECT_TRUE(run.Lines(QStringLiteral("error")).isEmpty()) << output;
    ASSERT_EQ(run.Lines(QStringLiteral("run")).size(), 1) << output;
    EXPECT_TRUE(run.Lines(QStringLiteral("run"))[0].startsWith(
        QStringLiteral("%1 readers, 0 done, %1 stopped, ").arg(c.jobs)))
        << output;
}

const StopCase kStopCases[] = {
    {"HarvestAtTheLock", "logharvest", 1, "silent", "Locking", "interrupted, log kept", {"lock"}},
    {"HarvestAtTheLockSideBySide",
     "logharvest",
     2,
     "silent",
     "Locking",
     "interrupted, log kept",
     {"lock"}},
    {"UploadAtTheLock",
     "cardloader",
     1,
     "silent",
     "Locking",
     "interrupted before block 0",
     {"lock"}},
    {"UploadAtTheOptions",
     "cardloader",
     1,
     "stop-after=1",
     "Set Options",
     "interrupted before block 0, no reply to unlock, reader left locked",
     {"lock", "set-options", "unlock"}},
};

INSTANTIATE_TEST_SUITE_P(Programs, RunEndings, ::testing::Values("logharvest", "cardloader"),
                         [](const auto& info) { return std::string(info.param); });
INSTANTIATE_TEST_SUITE_P(Cases, StopWhileWaiting, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace robustness
