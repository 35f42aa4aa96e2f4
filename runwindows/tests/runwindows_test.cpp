// The windows of a run that serves several readers at once, on the offscreen platform: one
// status window that tells how far the run is and one progress window for the whole run,
// never a window per reader.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "batch/batchrun.h"
#include "batch/readerjob.h"
#include "cardlink/commands.h"
#include "readersim/testing/sim_process.h"
#include "runwindows/progresswindow.h"
#include "runwindows/statuswindow.h"
#include "site/testing/site_fixture.h"

namespace {

using readersim::testing::SimProcess;
using site::testing::SiteFixture;

// Lock, a request, unlock, with a progress window of its own: what each program's job does.
class VisitJob : public batch::ReaderJob {
  public:
    using ReaderJob::ReaderJob;

  protected:
    shell::Task<batch::JobOutcome> ProcessConnectedReader() override {
        batch::JobOutcome outcome;
        outcome.reader = ReaderName();
        outcome.StopAt(FailedAt(batch::Step::Lock));
        const auto progress = StartProgress(QStringLiteral("Visiting"), 2);
        const bool locked = co_await LockReader();
        if (locked) {
            progress->StepIt();
            const batch::Answer answer = co_await Exchange(cardlink::GetCapacityPayload());
            bool unlocked = false;
            if (answer.Replied()) unlocked = co_await UnlockReader();
            if (unlocked) {
                progress->StepIt();
                outcome.Finish(batch::LogFate::Kept);
            }
        }
        co_return outcome;
    }
    batch::JobOutcome ReaderNotConnected(const batch::ReaderAddress&) override { return {}; }
};

// A run whose work on each reader is a VisitJob.
class VisitRun : public batch::BatchRun {
  public:
    VisitRun(const batch::RunSettings& settings, const QString& verb)
        : BatchRun(QStringLiteral("Visitor"), verb, settings) {}

  protected:
    batch::Work ProgramWork() const override { return batch::Work::Download; }
    std::unique_ptr<batch::ReaderJob> MakeJob(site::RowSet row,
                                              batch::JobListener& listener) override {
        return std::make_unique<VisitJob>(std::move(row), listener);
    }
};

// The status window, counting the windows on screen each time a job reports.
class WatchedWindow : public runwindows::StatusWindow {
  public:
    explicit WatchedWindow(const QString& verb, bool oneAtATime)
        : StatusWindow(QStringLiteral("Visitor"), verb, oneAtATime) {}

    int mostWindows = 0;
    int mostProgressWindows = 0;
    int finishedJobs = 0;
    QStringList statusTexts;
    // Status texts that the status line showed only in part.
    QStringList cutTexts;

    void JobStatus(int row, const QString& text) override {
        StatusWindow::JobStatus(row, text);
        Look();
    }
    void JobProgress(int row, int progress) override {
        StatusWindow::JobProgress(row, progress);
        Look();
    }
    void JobFinished(int row, const batch::JobOutcome& outcome) override {
        StatusWindow::JobFinished(row, outcome);
        if (outcome.Served()) ++finishedJobs;
    }
    void RunAdvanced(int done, int readers, int atWork) override {
        StatusWindow::RunAdvanced(done, readers, atWork);
        Look();
    }

  private:
    void Look() {
        int windows = 0;
        int progressWindows = 0;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (!widget->isVisible()) continue;
            ++windows;
            if (qobject_cast<runwindows::ProgressWindow*>(widget)) ++progressWindows;
        }
        mostWindows = std::max(mostWindows, windows);
        mostProgressWindows = std::max(mostProgressWindows, progressWindows);
        statusTexts << statusLine->text();
        if (!ShowsWholeText(*statusLine)) cutTexts << statusLine->text();
    }

    // A line edit scrolls a text longer than its box to keep the cursor, which setText puts at
    // the end, in view; it works out the scroll as it paints. Shown whole, the text's first
    // character sits at the box's left edge and its end lies within the right one.
    static bool ShowsWholeText(QLineEdit& edit) {
        edit.grab();
        const int middle = edit.height() / 2;
        return edit.cursorPositionAt(QPoint(0, middle)) == 0 &&
               edit.cursorPositionAt(QPoint(edit.width() - 1, middle)) == edit.text().size();
    }
};

// Runs the run in its window to its end, at most a minute.
void RunToItsEnd(batch::BatchRun& run, QWidget& window) {
    window.show();
    run.Start();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!window.isVisible()) loop.quit();
    });
    poll.start(20);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
}

TEST(RunWindows, SeveralReadersAtOnceShowOneStatusAndOneProgressWindow) {
    constexpr int kReaders = 6;
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--readers", QString::number(kReaders), "--records", "5"}))
        << sim.ErrorText().toStdString();
    SiteFixture site;
    site.CreateDatabase();
    for (const auto port : sim.Ports()) site.AddReader({sim.Host(), QString::number(port)});

    batch::RunSettings settings;
    settings.jobs = 3;
    settings.database = site.DbPath();
    VisitRun run(settings, QStringLiteral("Visiting"));
    WatchedWindow window(QStringLiteral("Visiting"), false);
    run.SetDisplay(&window);
    RunToItsEnd(run, window);
    ASSERT_TRUE(sim.Stop());

    EXPECT_FALSE(window.isVisible()) << "the run did not end";
    EXPECT_EQ(run.ExitStatus(), batch::kExitCompleted);
    EXPECT_EQ(window.finishedJobs, kReaders);
    EXPECT_EQ(window.mostWindows, 2);
    EXPECT_EQ(window.mostProgressWindows, 1);
    EXPECT_TRUE(window.statusTexts.contains("Visiting: 0 of 6 readers done, 3 at work"))
        << window.statusTexts.join(" | ").toStdString();
    EXPECT_EQ(window.statusTexts.last(), "Visiting: 6 of 6 readers done, 0 at work");
}

// A site of hundreds of readers makes the run's status line longer than the window was made
// for; the window grows so that every text it shows can be read whole.
TEST(RunWindows, StatusLineOfALargeSiteIsShownWhole) {
    constexpr int kReaders = 200;
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--readers", QString::number(kReaders), "--records", "0"}))
        << sim.ErrorText().toStdString();
    SiteFixture site;
    site.CreateDatabase();
    for (const auto port : sim.Ports()) site.AddReader({sim.Host(), QString::number(port)});

    batch::RunSettings settings;
    settings.jobs = 50;
    settings.database = site.DbPath();
    VisitRun run(settings, QStringLiteral("Harvesting"));
    WatchedWindow window(QStringLiteral("Harvesting"), false);
    run.SetDisplay(&window);
    RunToItsEnd(run, window);
    ASSERT_TRUE(sim.Stop());

    EXPECT_FALSE(window.isVisible()) << "the run did not end";
    EXPECT_EQ(window.finishedJobs, kReaders);
    EXPECT_EQ(window.statusTexts.last(), "Harvesting: 200 of 200 readers done, 0 at work");
    EXPECT_TRUE(window.statusTexts.contains("Harvesting: 0 of 200 readers done, 50 at work"))
        << window.statusTexts.join(" | ").toStdString();
    EXPECT_TRUE(window.cutTexts.isEmpty())
        << window.cutTexts.size()
        << " texts cut, the first: " << window.cutTexts.value(0).toStdString();
    // The panel grew with the line, and the window with the panel.
    EXPECT_LE(window.statusLine->geometry().right(), window.statusPanel->width());
    EXPECT_EQ(window.statusPanel->width(), window.width());
}

}  // namespace
