#pragma once

#include <QVariantList>
#include <cstddef>
#include <vector>

#include "readerwatch/watchevent.h"

namespace batch {
class SiteDatabase;
}

namespace readerwatch {

// The values of an event's row of `events`, in the table's column order.
QVariantList EventRow(const WatchEvent& event);

// The table `events`, written as the events come: each is queued at once and the queue goes to
// the database in one transaction at every Flush, which the watch calls a few times a second
// and once more at its end.
class EventStore {
  public:
    // Creates the table when the site has none; raises DatabaseError when it cannot, or when
    // the table there lacks a column.
    explicit EventStore(batch::SiteDatabase& db);

    void Add(const WatchEvent& event) { queue_.push_back(EventRow(event)); }
    // Writes the queue. Raises DatabaseError when the database refuses it; the queue is then
    // kept whole for the next Flush.
    void Flush();
    std::size_t Pending() const { return queue_.size(); }

  private:
    batch::SiteDatabase& db_;
    std::vector<QVariantList> queue_;
};

}  // namespace readerwatch
