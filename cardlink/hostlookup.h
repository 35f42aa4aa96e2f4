#pragma once

#include <netinet/in.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace cardlink {

// A host-name look-up off the caller's thread, for a thread that serves many links: a resolver
// that takes its time, or never answers, holds up no link's loop. The look-ups of the process
// share a few threads. Cancel, or dropping the last handle, makes sure the answer is never
// delivered (a look-up cancelled before its turn is not made at all); a look-up that hangs
// keeps its thread until the system gives up on it.
class HostLookup {
  public:
    // Called on a look-up thread with the outcome.
    using Done = std::function<void(bool found, in_addr address)>;

    // Starts looking `host` up. The caller keeps the handle while it wants the answer.
    static std::shared_ptr<HostLookup> Start(const std::string& host, Done done);

    ~HostLookup();
    void Cancel();

  private:
    struct Shared {
        std::mutex mutex;
        Done done;  // empty once cancelled
    };

    explicit HostLookup(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    std::shared_ptr<Shared> shared_;
};

}  // namespace cardlink
