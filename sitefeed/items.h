#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

#include "site/feedsources.h"

namespace sitefeed {

// One item as every destination sends it: a JSON object with its `type` and `id` first, then
// its fields (docs/feed.md). The id names the item within the site, however often it is sent.
struct Item {
    site::FeedKind kind = site::FeedKind::Record;
    site::FeedPosition key;  // its place in its kind's order
    QString id;
    QString reader;  // the reader's text, for a broker's topic; empty for a run
    QByteArray json;
};

// The item of a row as FeedSources reads it:
//   record: {"type","id":"record:TIME:CARD","reader","time","card","mode","name"}
//   event:  {"type","id":"event:ROWID", then what readerwatch prints: "event","reader",
//            "received", and the event's own fields}
//   reader: {"type","id":"reader:HOST:PORT:SINCE:STATE","reader","state","since","program",
//            "message"}
//   run:    {"type","id":"run:RUN_ID","run_id","program","host","started","ended","status",
//            "readers","done","stopped","skipped"}
Item MakeItem(site::FeedKind kind, const site::FeedRow& row);
// An item kept as a dead letter, sent again as it was.
Item ItemFromLetter(const QString& id, const QString& json);

// The items as one JSON array, as a webhook's body.
QByteArray BatchBody(const std::vector<Item>& items);
// The same whenever the same items are sent together: the first 32 hex digits of the SHA-256
// of their ids.
QString DeliveryId(const std::vector<Item>& items);
// Where a broker takes the item: PREFIX/records/READER, PREFIX/events/READER,
// PREFIX/readers/READER, PREFIX/runs, with '/', '+' and '#' in READER as '_'.
QString TopicOf(const Item& item, const QString& prefix);

}  // namespace sitefeed
