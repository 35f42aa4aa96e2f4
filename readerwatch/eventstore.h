#pragma once

#include <QString>
#include <QVariantList>
#include <optional>
#include <vector>

#include "readerwatch/watchevent.h"

namespace site {
class SiteDatabase;
}

namespace readerwatch {

// The values of an event's row of `events`, in the order of the columns every such table has.
QVariantList EventRow(const WatchEvent& event);

// The table `events` on one connection to the site. The connection stays with the thread that
// made it, and so does this.
class EventStore {
  public:
    // Creates the table when the site has none; raises DatabaseError when it cannot, when the
    // table there lacks a column, or when the site's file cannot be written at all. Each row
    // names this process as the watch that heard it (host and pid), unless the table is older
    // than those columns.
    explicit EventStore(site::SiteDatabase& db);

    // Writes a row for each event in one transaction. Raises DatabaseError when the database
    // refuses it; nothing of it is written then, so the same events can be written again.
    // A site that `sitedb copy --to` has marked as moved takes nothing: what the mark says
    // (site::WhyMoved) is given back instead, and no event after the mark is written.
    std::optional<QString> Write(const std::vector<WatchEvent>& events);

  private:
    site::SiteDatabase& db_;
    QString insertSql_;
    // This watch's values of the later columns the table has.
    QVariantList watchValues_;
};

}  // namespace readerwatch
