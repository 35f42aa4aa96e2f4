#pragma once

// The one thread an object may be used on, asserted where it is used. A site database's
// connection, a loop's links and timers, a job's coroutine: each belongs to the thread that
// made it, and a call from any other is a fault that shows, if at all, as a rare corruption.
// In the builds with the checks (every build but a release: CARDLINK_THREAD_CHECKS) such a call
// stops the process at once, naming the object.

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace shell {

#ifdef CARDLINK_THREAD_CHECKS
inline constexpr bool kThreadChecks = true;
#else
inline constexpr bool kThreadChecks = false;
#endif

class ThreadBound {
  public:
    // Bound to the thread that makes it.
    ThreadBound() noexcept : owner_(std::this_thread::get_id()) {}

    // `what` names the object in the message: "site database", "reader link".
    void Check(const char* what) const noexcept {
        if constexpr (kThreadChecks) {
            if (std::this_thread::get_id() != owner_) Misused(what);
        }
    }
    bool OnThread() const noexcept { return std::this_thread::get_id() == owner_; }

  private:
    [[noreturn]] static void Misused(const char* what) noexcept {
        std::fprintf(stderr, "fault: %s used on a thread other than its own\n", what);
        std::fflush(stderr);
        std::abort();
    }

    std::thread::id owner_;
};

}  // namespace shell
