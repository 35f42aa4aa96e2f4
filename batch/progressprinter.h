#pragma once

#include <QString>
#include <cstdio>

namespace batch {

// How far a transfer of `maximum` items is at item `progress`, in whole percent: the progress is
// kept within 0 and the maximum, and a transfer of nothing is 0 % done.
int PercentDone(long long progress, long long maximum);

// Progress of a transfer as text, for runs without a screen. On a terminal one bar is redrawn
// in place; in a log file (cron, a systemd timer) a line is written each time the percentage
// reaches the next tenth, so a long transfer leaves eleven lines at most.
class ProgressPrinter {
  public:
    ProgressPrinter(std::FILE* out, bool terminal);
    ~ProgressPrinter();

    // Starts a new transfer: its caption and a percentage of 0.
    void Begin(const QString& caption);
    void Update(int percent);
    // Ends the bar's line on a terminal.
    void Finish();

  private:
    void DrawBar(int percent);

    std::FILE* out_;
    bool terminal_;
    QString caption_;
    int shown_ = -1;  // the last percentage written; -1 before the first
    bool barOpen_ = false;
};

}  // namespace batch
