/*
 * Runs database jobs one at a time, in the order posted, on a thread of its own. Post queues a
 * job, Loop opens the session when a job needs one and hands it over, and Deliver carries a call
 * to the thread of a QObject. The worker and its thread share State through a shared_ptr, so a
 * thread left behind by Finish still has it.
 */
#include "siteworker.h"

#include <QMetaObject>
#include <chrono>

#include "site/programsite.h"

namespace sitefeed {

// The const fields are read without the lock; `jobs`, `stopping` and `done` are touched only under
// `mutex`.
struct SiteWorker::State {
    State(QString siteText, QString feederName, double lease)
        : site(std::move(siteText)), feeder(std::move(feederName)), leaseSeconds(lease) {}

    const QString site;
    const QString feeder;
    const double leaseSeconds;

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    std::deque<Job> jobs;
    bool stopping = false;
    bool done = false;
};

SiteWorker::SiteWorker(QString site, QString feeder, double leaseSeconds)
    : state_(std::make_shared<State>(std::move(site), std::move(feeder), leaseSeconds)) {}

// Waits for no job: a thread still busy is detached.
SiteWorker::~SiteWorker() {
    if (thread_.joinable()) Finish(0);
}

void SiteWorker::Start() {
    thread_ = std::thread(&SiteWorker::Loop, state_);
}

bool SiteWorker::Finish(int maxMs) {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
    // Jobs queued before the stop still run, so the wait covers them too, up to `maxMs`.
    const bool answered = state_->ended.wait_for(lock, std::chrono::milliseconds(maxMs),
                                                 [this] { return state_->done; });
    lock.unlock();
    if (!thread_.joinable()) return answered;
    if (answered) {
        thread_.join();
    } else {
        thread_.detach();
    }
    return answered;
}

void SiteWorker::Post(Job job) {
    const std::lock_guard lock(state_->mutex);
    // A job posted after Finish is dropped and never called, not even with an error.
    if (state_->stopping) return;
    state_->jobs.push_back(std::move(job));
    state_->wake.notify_one();
}

void SiteWorker::Deliver(const QPointer<QObject>& context, std::function<void()> call) {
    if (!context) return;
    QMetaObject::invokeMethod(
        context.data(),
        [context, call = std::move(call)] {
            if (context) call();
        },
        Qt::QueuedConnection);
}

void SiteWorker::Loop(const std::shared_ptr<State>& state) {
    State& s = *state;
    // Made, used and closed on this thread only: a connection belongs to the thread that opened
    // it.
    SiteSession session;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(s.mutex);
            s.wake.wait(lock, [&s] { return s.stopping || !s.jobs.empty(); });
            // Empty here only when stopping, so the loop ends once the queue has drained.
            if (s.jobs.empty()) break;
            job = std::move(s.jobs.front());
            s.jobs.pop_front();
        }
        QString why;
        if (!session.db) {
            try {
                session.db = site::OpenProgramSite(s.site, site::SitePurpose::Write);
                session.sources = std::make_unique<site::FeedSources>(*session.db);
                session.book = std::make_unique<site::FeedBook>(*session.db, s.feeder, s.leaseSeconds);
            } catch (const std::exception& error) {
                why = QString::fromUtf8(error.what()).simplified();
                // Drops a half-opened session, so that the next job tries again. This job still
                // runs, with a null session and `why`.
                session.Close();
            }
        }
        const bool fine = job(session.db ? &session : nullptr, why);
        if (!fine && session.db && !session.db->Address().IsFile()) {
            // A server's session may be gone; a new one for the next piece.
            session.Close();
        }
    }
    // Closed before `done` is set, so Finish returns true only after the session was closed.
    session.Close();
    const std::lock_guard lock(s.mutex);
    s.done = true;
    s.ended.notify_all();
}

}  // namespace sitefeed
