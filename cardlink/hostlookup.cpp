#include "hostlookup.h"

#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>

#include "tcpclient.h"

namespace cardlink {

namespace {

// A few threads for every look-up of the process: a site's names are looked up as its links
// connect, and a thread apiece for a thousand of them would be a thousand threads. A resolver
// that never answers holds one of them until the system gives up, and the look-ups behind it
// wait, as the connects that wait for them time out by themselves.
class LookupPool {
  public:
    static constexpr int kThreads = 8;

    static LookupPool& Instance() {
        // Never destroyed: a thread may still be in the resolver when the process ends.
        static LookupPool* pool = new LookupPool;
        return *pool;
    }

    void Add(std::function<void()> work) {
        {
            const std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
            if (started_ < kThreads && idle_ == 0) {
                ++started_;
                std::thread([this] { Serve(); }).detach();
            }
        }
        ready_.notify_one();
    }

  private:
    void Serve() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                ++idle_;
                ready_.wait(lock, [this] { return !queue_.empty(); });
                --idle_;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    int started_ = 0;
    int idle_ = 0;
};

}  // namespace

std::shared_ptr<HostLookup> HostLookup::Start(const std::string& host, Done done) {
    auto shared = std::make_shared<Shared>();
    shared->done = std::move(done);
    LookupPool::Instance().Add([shared, host] {
        {
            // Cancelled while it waited: not looked up at all.
            const std::lock_guard<std::mutex> lock(shared->mutex);
            if (!shared->done) return;
        }
        in_addr address{};
        const bool found = LookUpHost(host, address);
        const std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->done) shared->done(found, address);
    });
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
