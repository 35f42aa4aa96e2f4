#pragma once

#include <QString>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>

#include "readerwatch/watchevent.h"

namespace readerwatch {

// What stayed unstored when the watch ended.
struct StoreEnd {
    std::size_t waiting = 0;  // queued, but the database did not take them in time
    std::size_t dropped = 0;  // never queued: they came while the queue was full
    QString why;              // the database's last refusal, when it refused
    std::size_t limit = 0;    // the bound of the queue
    // False when a write was still under way when the time was up: the thread is left to it,
    // and the program must end without waiting for it.
    bool answered = true;

    std::size_t Unstored() const { return waiting + dropped; }
    // What the end line tells: "12 events printed were not stored in the site database: ..."
    QString Text() const;
};

// Stores the watch's events in the table `events` from a thread of its own, on a connection to
// the site of its own, so that a slow, locked or unreachable site database never holds up the
// event loop and with it every reader's link. The loop hands each event over and goes on; the
// thread commits what has come every fraction of a second.
//
// While the database does not take the events they wait in memory, in order, and are stored
// when it takes them again: one warning says so when the writes start failing, one note when
// the waiting events are stored. The wait is bounded by `limit` events; events that come while
// it is full are printed but not stored, which one warning says at once and the note and the
// end tell again with their count.
//
// A site that `sitedb copy --to` marked as moved is read by nobody any more: the thread stores
// nothing in it from the moment it finds the mark, and tells the loop (Moved).
class StoreWorker {
  public:
    // Enough for a busy site's quarter of an hour without its database (a hundred events a
    // second), or a quiet site's day, in some ten to twenty megabytes; a database down longer
    // than that is a matter for its administrator, and the watch must not grow without end
    // meanwhile.
    static constexpr std::size_t kDefaultLimit = 100000;

    // `site` as site::OpenProgramSite takes it; the table `events` must be there (EventStore
    // made it). While no event comes, the thread looks every `lookEveryMs` whether the site was
    // marked as moved; every write looks as well.
    StoreWorker(QString site, std::size_t limit, int lookEveryMs);
    ~StoreWorker();
    StoreWorker(const StoreWorker&) = delete;
    StoreWorker& operator=(const StoreWorker&) = delete;

    void Start();
    // Queues the event for the thread; never waits for the database.
    void Add(const WatchEvent& event);
    // Stores what is queued, trying for up to `maxMs`, and ends the thread. Waits a little
    // longer for a write under way at the deadline; one that still does not return is left.
    StoreEnd Finish(int maxMs);
    // What the mark says (site::WhyMoved) once the thread found the site marked as moved by
    // `sitedb copy --to`: it then stores nothing more, and the events not stored wait for the
    // end to be counted. Nothing before that.
    std::optional<QString> Moved() const;

  private:
    struct State;
    static void Run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace readerwatch
