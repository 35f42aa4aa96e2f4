#include "storeworker.h"

#include <QStringList>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "shell/console.h"
#include "site/programsite.h"
#include "site/sitedatabase.h"
#include "site/sitemove.h"
#include "readerwatch/eventstore.h"
#include "readerwatch/site.h"

namespace readerwatch {

namespace {

using Clock = std::chrono::steady_clock;

// A row follows its line closely, and a burst of events is still one transaction.
constexpr auto kStoreEvery = std::chrono::milliseconds(200);
// How long one write waits for another writer before it counts as failed. A batch run holds
// the site for the milliseconds of a commit; a hold this long is worth a warning, and a stop is
// never held up by a write for longer than this past its deadline.
constexpr int kWriteWaitMs = 2000;
constexpr auto kRetryAfter = std::chrono::milliseconds(1000);
// After a long outage the waiting events go in in steps, each holding the site for a moment
// only, rather than in one long write that the batch runs would have to wait for.
constexpr std::size_t kRowsPerCommit = 5000;
// How long Finish waits past its deadline for a write under way: the write's own wait, and
// some.
constexpr auto kGrace = std::chrono::milliseconds(kWriteWaitMs + 1000);

QString Events(std::size_t count) {
    return count == 1 ? QStringLiteral("1 event") : QStringLiteral("%1 events").arg(count);
}

// The connection's own wait for another writer (5 s on a file, without end on a server) would
// keep the warning back as long, and a stop with it; this connection waits kWriteWaitMs.
void LimitWaits(site::SiteDatabase& db) {
    db.Execute(db.Address().IsFile() ? QStringLiteral("PRAGMA busy_timeout = %1").arg(kWriteWaitMs)
                                     : QStringLiteral("SET lock_timeout = %1").arg(kWriteWaitMs));
}

}  // namespace

QString StoreEnd::Text() const {
    QStringList parts;
    if (waiting > 0) {
        QString part = QStringLiteral("%1 still waiting when the watch stopped").arg(waiting);
        if (!answered) {
            part += QStringLiteral(" (the site database did not answer in time)");
        } else if (!why.isEmpty()) {
            part += QStringLiteral(" (%1)").arg(why);
        }
        parts << part;
    }
    if (dropped > 0) {
        parts << QStringLiteral("%1 that came while %2 waited").arg(dropped).arg(limit);
    }
    return QStringLiteral("%1 printed %2 not stored in the site database: %3")
        .arg(Events(Unstored()), Unstored() == 1 ? QStringLiteral("was") : QStringLiteral("were"),
             parts.join(QStringLiteral(", ")));
}

struct StoreWorker::State {
    State(QString siteName, std::size_t queueLimit, int lookEveryMs)
        : site(std::move(siteName)), limit(queueLimit), lookEvery(lookEveryMs) {}

    const QString site;
    const std::size_t limit;
    const std::chrono::milliseconds lookEvery;

    std::mutex mutex;
    std::condition_variable wake;   // for the thread: events came, or the stop
    std::condition_variable ended;  // for Finish
    // The events being written stay at the front until their commit succeeded.
    std::deque<WatchEvent> queue;
    bool stopping = false;
    Clock::time_point deadline;
    bool done = false;
    std::size_t droppedSinceCaughtUp = 0;  // told by the next note; the first one warns
    std::size_t droppedTotal = 0;
    QString why;  // the database's last refusal
    std::optional<QString> moved;
};

StoreWorker::StoreWorker(QString site, std::size_t limit, int lookEveryMs)
    : state_(std::make_shared<State>(std::move(site), std::max<std::size_t>(limit, 1),
                                     std::max(lookEveryMs, 1))) {}

StoreWorker::~StoreWorker() {
    if (thread_.joinable()) Finish(0);
}

void StoreWorker::Start() {
    thread_ = std::thread(&StoreWorker::Run, state_);
}

void StoreWorker::Add(const WatchEvent& event) {
    State& s = *state_;
    bool tellFull = false;
    {
        const std::lock_guard lock(s.mutex);
        if (s.queue.size() < s.limit) {
            s.queue.push_back(event);
        } else {
            tellFull = s.droppedSinceCaughtUp++ == 0;
            ++s.droppedTotal;
        }
    }
    if (tellFull) {
        shell::PrintConsoleLine(
            "warning", QStringLiteral("%1 wait to be stored, as many as the watch keeps: events "
                                      "from now on are printed but not stored until the waiting "
                                      "ones are in the site database")
                           .arg(Events(s.limit)));
    } else {
        s.wake.notify_one();
    }
}

StoreEnd StoreWorker::Finish(int maxMs) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    StoreEnd end;
    if (thread_.joinable()) {
        s.stopping = true;
        s.deadline = Clock::now() + std::chrono::milliseconds(maxMs);
        s.wake.notify_all();
        end.answered = s.ended.wait_until(lock, s.deadline + kGrace, [&s] { return s.done; });
    }
    end.waiting = s.queue.size();
    end.dropped = s.droppedTotal;
    end.why = s.why;
    end.limit = s.limit;
    lock.unlock();
    if (thread_.joinable()) {
        if (end.answered) {
            thread_.join();
        } else {
            // Stuck in the database's client library; the state stays alive with the thread.
            thread_.detach();
        }
    }
    return end;
}

std::optional<QString> StoreWorker::Moved() const {
    const std::lock_guard lock(state_->mutex);
    return state_->moved;
}

void StoreWorker::Run(const std::shared_ptr<State>& state) {
    State& s = *state;
    // Made, used and closed on this thread only: a connection belongs to the thread that
    // opened it.
    std::unique_ptr<site::SiteDatabase> db;
    std::unique_ptr<EventStore> store;
    std::vector<WatchEvent> batch;
    bool failing = false;                // warned, and the waiting events not all stored yet
    std::size_t storedSinceTrouble = 0;  // for the note that ends the warnings
    for (;;) {
        // Nothing came for a while: only a look whether the site was moved.
        bool look = false;
        {
            std::unique_lock lock(s.mutex);
            look = !s.wake.wait_for(lock, s.lookEvery,
                                    [&s] { return s.stopping || !s.queue.empty(); });
            if (!look) {
                if (s.queue.empty() || (s.stopping && Clock::now() >= s.deadline)) break;
                const std::size_t count = std::min(s.queue.size(), kRowsPerCommit);
                batch.assign(s.queue.begin(), s.queue.begin() + static_cast<std::ptrdiff_t>(count));
            }
        }

        QString why;
        std::optional<QString> moved;
        try {
            if (!store) {
                db = site::OpenProgramSite(s.site, site::SitePurpose::Write);
                LimitWaits(*db);
                store = std::make_unique<EventStore>(*db);
            }
            moved = look ? site::WhyMoved(*db) : store->Write(batch);
        } catch (const site::ProgramSiteError& error) {
            // Raised by the opening alone: there is no connection to keep.
            if (error.Trouble() == site::SiteTrouble::Moved) {
                moved = error.Why();
            } else {
                why = error.Why();  // the warning names the site itself
                db.reset();
            }
        } catch (const std::exception& error) {
            why = QString::fromUtf8(error.what());
            // A server's session may be gone (a restart, an administrator ended it), and
            // asking it would only add noise: the next try opens a new one. A file's
            // connection outlives any refusal.
            if (!store || !db->Address().IsFile()) {
                store.reset();
                db.reset();
            }
        }

        std::unique_lock lock(s.mutex);
        if (moved) {
            s.moved = moved;
            s.why = *moved;
            break;
        }
        // A look that failed is no news: the next write tries the site again and tells.
        if (look) continue;
        if (why.isEmpty()) {
            s.queue.erase(s.queue.begin(),
                          s.queue.begin() + static_cast<std::ptrdiff_t>(batch.size()));
            const bool trouble = failing || s.droppedSinceCaughtUp > 0;
            if (trouble) storedSinceTrouble += batch.size();
            if (trouble && s.queue.empty()) {
                QString note = (failing ? QStringLiteral("the site database takes events again: ")
                                        : QStringLiteral("storing has caught up: ")) +
                               QStringLiteral("the %1 that waited %2 stored")
                                   .arg(Events(storedSinceTrouble), storedSinceTrouble == 1
                                                                        ? QStringLiteral("is")
                                                                        : QStringLiteral("are"));
                if (s.droppedSinceCaughtUp > 0) {
                    note += QStringLiteral("; %1 that came while %2 waited %3 not stored")
                                .arg(Events(s.droppedSinceCaughtUp), Events(s.limit),
                                     s.droppedSinceCaughtUp == 1 ? QStringLiteral("was")
                                                                 : QStringLiteral("were"));
                }
                failing = false;
                storedSinceTrouble = 0;
                s.droppedSinceCaughtUp = 0;
                lock.unlock();
                shell::PrintConsoleLine("note", note);
                lock.lock();
            }
            if (!s.stopping) s.wake.wait_for(lock, kStoreEvery, [&s] { return s.stopping; });
        } else {
            s.why = why;
            if (!failing) {
                failing = true;
                const std::size_t waiting = s.queue.size();
                lock.unlock();
                shell::PrintConsoleLine(
                    "warning",
                    QStringLiteral("site database %1: events are not being stored (%2): %3 %4 "
                                   "in memory, printed as usual, and are stored as soon as the "
                                   "site database takes them again (up to %5 are kept)")
                        .arg(s.site, why, Events(waiting),
                             waiting == 1 ? QStringLiteral("waits") : QStringLiteral("wait"))
                        .arg(s.limit));
                lock.lock();
            }
            if (s.stopping) {
                // The next try after the pause, unless the deadline comes first; nothing but
                // the clock wakes the thread now.
                const Clock::time_point until = std::min(Clock::now() + kRetryAfter, s.deadline);
                s.wake.wait_until(lock, until, [&until] { return Clock::now() >= until; });
            } else {
                s.wake.wait_for(lock, kRetryAfter, [&s] { return s.stopping; });
            }
        }
    }
    store.reset();
    db.reset();
    const std::lock_guard lock(s.mutex);
    s.done = true;
    s.ended.notify_all();
}

}  // namespace readerwatch
