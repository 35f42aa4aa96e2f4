/*
 * Decides what a reader's link does next without touching a socket: an input moves state_ and
 * returns the Steps for the caller to carry out. An input that does not fit the current state
 * changes nothing and returns empty Steps. Stop is the exception and asks for a close from any
 * state. toldDown_ and answersNothing_ outlive single tries and keep repeated failures from being
 * announced again.
 */
#include "linkstate.h"

#include <algorithm>

namespace readerwatch {

int ReconnectPause::Take() {
    const int due = dueMs_;
    // Only the next pause is doubled. From 1000, successive calls give 1000, 2000 and so on to
    // 32000, then 60000, since 64000 is cut to the longest.
    dueMs_ = std::min(dueMs_ * 2, kLongestMs);
    return due;
}

LinkState::Steps LinkState::Connect() {
    state_ = State::Connecting;
    Steps steps;
    steps.connect = true;
    return steps;
}

LinkState::Steps LinkState::WaitAfterFailure() {
    state_ = State::Waiting;
    Steps steps;
    steps.waitMs = pause_.Take();
    return steps;
}

LinkState::Steps LinkState::Up() {
    state_ = State::Up;
    pause_.Reset();
    toldDown_ = false;
    Steps steps;
    steps.announce = EventKind::Connected;
    steps.reason = connectReason_;
    return steps;
}

LinkState::Steps LinkState::Start() {
    if (state_ != State::Idle) return {};
    connectReason_ = QStringLiteral("watch started");
    return Connect();
}

LinkState::Steps LinkState::ConnectSucceeded() {
    if (state_ != State::Connecting) return {};
    if (answersNothing_) {
        // answersNothing_ stays set here; only Heard clears it, so a silent try leads to Hearing
        // again next time.
        state_ = State::Hearing;
        Steps steps;
        steps.probe = true;
        return steps;
    }
    return Up();
}

LinkState::Steps LinkState::ConnectFailed(const QString& why) {
    if (state_ != State::Connecting) return {};
    Steps steps = WaitAfterFailure();
    steps.close = true;
    if (!toldDown_) {
        toldDown_ = true;
        steps.announce = EventKind::Lost;
        steps.reason = why;
    }
    connectReason_ = QStringLiteral("reconnected");
    return steps;
}

LinkState::Steps LinkState::Heard() {
    if (state_ != State::Hearing) return {};
    answersNothing_ = false;
    return Up();
}

LinkState::Steps LinkState::Lost(const QString& why) {
    // This try was never announced as connected, so its end announces nothing.
    if (state_ == State::Hearing) {
        Steps steps = WaitAfterFailure();
        steps.close = true;
        return steps;
    }
    if (state_ != State::Up) return {};
    Steps steps = WaitAfterFailure();
    steps.close = true;
    steps.announce = EventKind::Lost;
    steps.reason = why;
    toldDown_ = true;
    connectReason_ = QStringLiteral("reconnected");
    return steps;
}

LinkState::Steps LinkState::Unanswered(const QString& why) {
    // Set before Lost, which moves state_ away from Up. In Hearing the flag is still set from the
    // earlier loss.
    if (state_ == State::Up) answersNothing_ = true;
    return Lost(why);
}

LinkState::Steps LinkState::PauseOver() {
    if (state_ != State::Waiting) return {};
    return Connect();
}

LinkState::Steps LinkState::Release(const QString& why) {
    if (state_ == State::Released) return {};
    const bool wasUp = state_ == State::Up;
    state_ = State::Released;
    Steps steps;
    steps.close = true;
    // Being let go is no reason for the link to be down: a first failure after the retake is
    // still told. One already told stays told.
    if (wasUp) {
        steps.announce = EventKind::Lost;
        steps.reason = why;
    }
    return steps;
}

LinkState::Steps LinkState::Retake(const QString& why) {
    if (state_ != State::Released) return {};
    pause_.Reset();
    connectReason_ = why;
    return Connect();
}

LinkState::Steps LinkState::Stop(const QString& why) {
    // Read before state_ is overwritten: only a link that was up is announced lost.
    const bool wasUp = state_ == State::Up;
    state_ = State::Idle;
    Steps steps;
    steps.close = true;
    if (wasUp) {
        steps.announce = EventKind::Lost;
        steps.reason = why;
    }
    return steps;
}

}  // namespace readerwatch
