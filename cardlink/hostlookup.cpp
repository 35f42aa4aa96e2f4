/*
 * Resolves a host name on a detached thread that shares a locked callback slot with the handle, so
 * the handle can go while the look-up still runs.
 */
#include "hostlookup.h"

#include <thread>

#include "tcpclient.h"

namespace cardlink {

std::shared_ptr<HostLookup> HostLookup::Start(const std::string& host, Done done) {
    auto shared = std::make_shared<Shared>();
    shared->done = std::move(done);
    std::thread([shared, host] {
        in_addr address{};
        const bool found = LookUpHost(host, address);
        // Held through the callback, so Cancel waits for a running call to return.
        const std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->done) shared->done(found, address);
    }).detach();
    return std::shared_ptr<HostLookup>(new HostLookup(std::move(shared)));
}

HostLookup::~HostLookup() {
    Cancel();
}

void HostLookup::Cancel() {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->done = nullptr;
}

}  // namespace cardlink
