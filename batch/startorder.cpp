/*
 * Moves rows from next_, which never goes back, into atWork_; Ended takes them out and counts
 * them, Dropped only takes them out.
 */
#include "startorder.h"

#include <algorithm>
#include <utility>

namespace batch {

// With a limit below 1 no row would ever start.
StartOrder::StartOrder(std::vector<QString> keys, int jobs)
    : keys_(std::move(keys)), jobs_(std::max(1, jobs)) {}

bool StartOrder::ReaderBusy(int row) const {
    const QString& key = keys_[static_cast<std::size_t>(row)];
    return std::any_of(atWork_.begin(), atWork_.end(),
                       [&](int other) { return keys_[static_cast<std::size_t>(other)] == key; });
}

std::vector<int> StartOrder::TakeStartable() {
    std::vector<int> rows;
    // With keys A, A, B and two jobs, the first call takes row 0 alone; after Ended(0) the next
    // takes 1 and 2.
    while (!stopped_ && next_ < Rows() && AtWork() < jobs_ && !ReaderBusy(next_)) {
        atWork_.push_back(next_);
        rows.push_back(next_++);
    }
    return rows;
}

void StartOrder::Ended(int row) {
    const auto it = std::find(atWork_.begin(), atWork_.end(), row);
    if (it == atWork_.end()) return;
    atWork_.erase(it);
    ++done_;
}

void StartOrder::Dropped(int row) {
    const auto it = std::find(atWork_.begin(), atWork_.end(), row);
    if (it != atWork_.end()) atWork_.erase(it);
}

}  // namespace batch
