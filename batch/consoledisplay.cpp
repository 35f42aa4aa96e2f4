/*
 * Turns the events of a run and its jobs into lines on stderr, keeping under each job's row the
 * host and the printer of the transfer under way. JobStarted names the entry, the progress calls
 * open, move and close its printer, and JobFinished drops it. With `quiet` no printer is made, so
 * the later progress calls find none and write nothing.
 */
#include "consoledisplay.h"

#include <unistd.h>

#include <cstdio>

#include "batch/progressprinter.h"
#include "shell/console.h"

namespace batch {

ConsoleDisplay::ConsoleDisplay(bool oneAtATime, bool quiet)
    : oneAtATime_(oneAtATime), quiet_(quiet) {}

// Defaulted here because the header only declares ProgressPrinter, and destroying the jobs'
// unique_ptr needs the full type.
ConsoleDisplay::~ConsoleDisplay() = default;

void ConsoleDisplay::SiteUnusable(const QString& site, const QString& why) {
    shell::PrintConsoleLine("error", QStringLiteral("site database %1: %2").arg(site, why));
}

void ConsoleDisplay::SiteBusy(const QString& site, const QString& holder) {
    shell::PrintConsoleLine("busy", QStringLiteral("%1 is in use by %2").arg(site, holder));
}

void ConsoleDisplay::StartFailed(const QString& message) {
    // No job met this one, so no line has told it yet.
    shell::PrintConsoleLine("error", message);
}

void ConsoleDisplay::RunRemark(const char* kind, const QString& text) {
    shell::PrintConsoleLine(kind, text);
}

void ConsoleDisplay::RunTotals(const QString& totals) {
    shell::PrintConsoleLine("run", totals);
}

void ConsoleDisplay::JobStarted(int row, const QString& host) {
    jobs_[row].host = host;
}

void ConsoleDisplay::JobStatus(int row, const QString& text) {
    if (!Chatty()) return;
    if (oneAtATime_) {
        shell::PrintConsoleLine("status", text);
        return;
    }
    shell::PrintConsoleLine("status", jobs_[row].host + QStringLiteral(": ") + text);
}

void ConsoleDisplay::JobProgressBegin(int row, const QString& caption, int maximum) {
    if (!Chatty()) return;
    // JobStarted must have come first for this row: operator[] would make a missing entry with an
    // empty host, and the lines would name no reader.
    Job& job = jobs_[row];
    job.maximum = maximum;
    if (oneAtATime_) {
        // One bar, redrawn in place on a terminal.
        job.printer = std::make_unique<ProgressPrinter>(stderr, isatty(2) != 0);
        job.printer->Begin(caption);
        return;
    }
    // Lines rather than a bar redrawn in place: several readers share the terminal.
    job.printer = std::make_unique<ProgressPrinter>(stderr, false);
    job.printer->Begin(job.host + QStringLiteral(": ") + caption);
}

void ConsoleDisplay::JobProgress(int row, int progress) {
    Job& job = jobs_[row];
    if (!job.printer) return;
    // With several readers at once a transfer of nothing has its first line only.
    if (oneAtATime_ || job.maximum > 0) job.printer->Update(PercentDone(progress, job.maximum));
}

void ConsoleDisplay::JobProgressEnd(int row) {
    Job& job = jobs_[row];
    if (job.printer) job.printer->Finish();
    job.printer.reset();
}

void ConsoleDisplay::JobErrorBox(int /*row*/, const QString& text) {
    shell::PrintConsoleLine("error", text);
}

void ConsoleDisplay::JobFinished(int row, const JobOutcome& outcome) {
    jobs_.erase(row);
    // An empty prefix leaves out summary and detail together. The run's error does not depend on
    // it, so a job that failed before it had a summary still tells why, with --quiet too.
    if (!outcome.prefix.isEmpty()) {
        shell::PrintConsoleLine(outcome.prefix.toLatin1().constData(), outcome.text);
        if (!outcome.detail.isEmpty()) shell::PrintConsoleLine("detail", outcome.detail);
    }
    if (outcome.runError) shell::PrintConsoleLine("error", *outcome.runError);
}

}  // namespace batch
