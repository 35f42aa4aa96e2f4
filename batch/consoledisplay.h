#pragma once

#include <map>
#include <memory>

#include "batch/rundisplay.h"

namespace batch {

class ProgressPrinter;

// A run without a screen: what it does goes to stderr, one line at a time ("status:",
// "progress:", "done:", "stopped:", "detail:", "error:", "busy:", "run:"). With `quiet`, only
// the error, busy, summary (with its detail) and total lines. With several readers at once every status and
// progress line names its reader.
class ConsoleDisplay : public RunDisplay {
  public:
    ConsoleDisplay(bool oneAtATime, bool quiet);
    ~ConsoleDisplay() override;

    void SiteUnusable(const QString& site, const QString& why) override;
    void SiteBusy(const QString& site, const QString& holder) override;
    void StartFailed(const QString& message) override;
    void RunBegins(int /*readers*/) override {}
    void RunAdvanced(int /*done*/, int /*readers*/, int /*atWork*/) override {}
    // Shown with --quiet too: nothing else tells of it.
    void RunRemark(const char* kind, const QString& text) override;
    void RunTotals(const QString& totals) override;
    void RunEnded(const QString* /*error*/) override {}

    void JobStarted(int row, const QString& host) override;
    void JobStatus(int row, const QString& text) override;
    void JobStatusShown(int /*row*/, bool /*shown*/) override {}
    void JobProgressBegin(int row, const QString& caption, int maximum) override;
    void JobProgress(int row, int progress) override;
    void JobProgressEnd(int row) override;
    // Nobody could confirm a box: it becomes a line, and the job goes on as if it had been
    // confirmed.
    void JobErrorBox(int row, const QString& text) override;
    void JobFinished(int row, const JobOutcome& outcome) override;

  private:
    struct Job {
        QString host;
        std::unique_ptr<ProgressPrinter> printer;
        int maximum = 0;
    };

    bool Chatty() const { return !quiet_; }

    bool oneAtATime_;
    bool quiet_;
    std::map<int, Job> jobs_;
};

}  // namespace batch
