#pragma once

#include <QString>
#include <vector>

namespace batch {

// Which rows of `readers` may start, and when: rows start in their order, at most `jobs` at a
// time, and never while another row naming the same reader (`keys`, one per row) is at work;
// a row that must wait holds up the rows after it, so that starts keep the rows' order. After
// Stop no further row starts. Pure bookkeeping: the scheduler starts and ends the jobs.
class StartOrder {
  public:
    StartOrder(std::vector<QString> keys, int jobs);

    // The rows that may start now, in order; they count as at work from here on.
    std::vector<int> TakeStartable();
    void Ended(int row);
    // A row taken but never started after all (the run stopped while it waited): it counts
    // as not reached.
    void Dropped(int row);
    void Stop() { stopped_ = true; }

    int Rows() const { return static_cast<int>(keys_.size()); }
    int Done() const { return done_; }
    int AtWork() const { return static_cast<int>(atWork_.size()); }
    // Every row that will ever start has ended.
    bool Finished() const { return atWork_.empty() && (stopped_ || next_ >= Rows()); }

  private:
    bool ReaderBusy(int row) const;

    std::vector<QString> keys_;
    int jobs_;
    int next_ = 0;
    int done_ = 0;
    bool stopped_ = false;
    std::vector<int> atWork_;
};

}  // namespace batch
