#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "site/feedbook.h"
#include "site/feedsources.h"
#include "site/sitedatabase.h"

namespace sitefeed {

// What work on the site's thread has at hand: its own connection, the feed's sources and
// book on it.
struct SiteSession {
    std::unique_ptr<site::SiteDatabase> db;
    std::unique_ptr<site::FeedSources> sources;
    std::unique_ptr<site::FeedBook> book;

    ~SiteSession() { Close(); }
    // What works on the connection goes before the connection.
    void Close() {
        book.reset();
        sources.reset();
        db.reset();
    }
};

// Runs the feed's statements on a thread of its own, on a connection of its own, one piece of
// work after the other, so that the event loop, which drives every destination, never waits
// for the site database. Each piece's result comes back to the event loop of the object that
// asked, queued. A session that fails is opened anew for the next piece on a server (its
// session may be gone); a file's connection outlives any refusal.
class SiteWorker {
  public:
    SiteWorker(QString site, QString feeder, double leaseSeconds);
    ~SiteWorker();
    SiteWorker(const SiteWorker&) = delete;
    SiteWorker& operator=(const SiteWorker&) = delete;

    void Start();
    // Runs what is queued, then ends the thread; waits at most `maxMs` for it. A piece still
    // inside the database's client library then is left to it: the worker's state outlives it.
    // False then.
    bool Finish(int maxMs);

    // `work` runs on the site's thread; then `done` on `context`'s thread with its result, or
    // `failed` with the error's text (a DatabaseError's, or why the site could not be opened).
    // Nothing comes back once `context` is gone.
    template <typename Result>
    void Run(QObject* context, std::function<Result(SiteSession&)> work,
             std::function<void(Result)> done, std::function<void(const QString&)> failed) {
        QPointer<QObject> guard(context);
        Post([guard, work = std::move(work), done = std::move(done),
              failed = std::move(failed)](SiteSession* session, const QString& why) {
            if (!session) {
                Deliver(guard, [failed, why] { failed(why); });
                return true;
            }
            try {
                auto result = std::make_shared<Result>(work(*session));
                Deliver(guard, [done, result] { done(std::move(*result)); });
                return true;
            } catch (const std::exception& error) {
                const QString text = QString::fromUtf8(error.what()).simplified();
                Deliver(guard, [failed, text] { failed(text); });
                return false;
            }
        });
    }

  private:
    // A piece of work: false when the session failed it.
    using Job = std::function<bool(SiteSession* session, const QString& why)>;
    struct State;

    void Post(Job job);
    static void Deliver(const QPointer<QObject>& context, std::function<void()> call);
    static void Loop(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace sitefeed
