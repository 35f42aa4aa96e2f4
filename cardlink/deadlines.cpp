#include "deadlines.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>

namespace cardlink {

Deadlines::Deadlines(QObject* parent) : QObject(parent) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &Deadlines::OnTimer);
}

Deadlines::Deadline::Deadline(Deadlines& deadlines, std::function<void()> handler)
    : deadlines_(deadlines), handler_(std::move(handler)) {}

Deadlines::Deadline::~Deadline() {
    Clear();
    deadlines_.Forget(*this);
}

void Deadlines::Deadline::At(LinkTime at) {
    if (due_ && *due_ == at) return;
    Clear();
    deadlines_.Insert(*this, at);
}

void Deadlines::Deadline::NotLaterThan(LinkTime at) {
    if (due_ && *due_ <= at) return;
    At(at);
}

void Deadlines::Deadline::Clear() {
    if (!due_) return;
    deadlines_.Erase(*this);
}

void Deadlines::Insert(Deadline& deadline, LinkTime at) {
    thread_.Check("a loop's deadlines");
    deadline.entry_ = queue_.emplace(at, &deadline);
    deadline.due_ = at;
    if (!armedFor_ || at < *armedFor_) Rearm();
}

void Deadlines::Erase(Deadline& deadline) {
    thread_.Check("a loop's deadlines");
    queue_.erase(deadline.entry_);
    deadline.due_.reset();
    // The timer may stay set for a deadline that went: it finds nothing due and sets itself
    // for the next.
}

void Deadlines::Forget(Deadline& deadline) {
    std::replace(firing_.begin(), firing_.end(), &deadline, static_cast<Deadline*>(nullptr));
}

void Deadlines::Rearm() {
    if (queue_.empty()) {
        timer_.stop();
        armedFor_.reset();
        return;
    }
    const LinkTime next = queue_.begin()->first;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - LinkClock::now()).count();
    timer_.start(static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX)));
    armedFor_ = next;
}

void Deadlines::OnTimer() {
    armedFor_.reset();
    const LinkTime now = LinkClock::now();
    // Only what was due when the timer fired: a handler that sets a deadline for now again
    // waits for the next turn of the loop, so that sockets are served in between.
    firing_.clear();
    while (!queue_.empty() && queue_.begin()->first <= now) {
        Deadline* deadline = queue_.begin()->second;
        queue_.erase(queue_.begin());
        deadline->due_.reset();
        firing_.push_back(deadline);
    }
    // A handler may delete a deadline that is due in the same round (its link, say), which
    // then drops out of the round.
    for (std::size_t i = 0; i < firing_.size(); ++i) {
        Deadline* deadline = firing_[i];
        if (!deadline) continue;
        // A copy: the handler may delete its own deadline.
        const std::function<void()> handler = deadline->handler_;
        handler();
    }
    firing_.clear();
    Rearm();
}

}  // namespace cardlink
