#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <optional>
#include <vector>

#include "siteconsole/siteview.h"

namespace siteconsole {

// The console's answers as data: JSON for the API, CSV for downloads, the Prometheus text
// format for /metrics. Pure functions of what SiteView read.

// {"error": TEXT}: the one line of a refused request.
QByteArray ErrorJson(const QString& text);

// /api/readers: an array of objects with reader, last_served, outcome, message, failing_since,
// records_7d, watch, and cards and the records of the last 14 days.
QByteArray ReadersJson(const std::vector<ReaderOverview>& readers);
// /api/records: {"records": [{rectime, cardno, reader, mode}], "next": CURSOR or null}.
QByteArray RecordsJson(const RecordPage& page);
// /api/runs: {"history": true, "runs": [...]}, or with no history {"history": false,
// "runs": [], "message": "..."}.
QByteArray RunsJson(const std::vector<RunRow>& runs, bool historyKept);
// /api/feed: an array of objects with destination, type, items, cursor, lag_items,
// lag_seconds, last_error, dead_letters and served_by (as sitedb feed, with the last three).
QByteArray FeedJson(const std::vector<site::FeedStatus>& destinations);
// /api/events: {"events": [EVENT...], "last": ID}.
QByteArray EventsJson(const std::vector<StoredEvent>& events, qlonglong last);
// One event as the watch prints it (fields in the watch's order), with its id and, for a
// card read, the card's name ("" where access has none).
QByteArray EventJson(const StoredEvent& event);

// The heading and the lines of a records download, in the columns and form of
// `sitedb records --csv`.
QByteArray CsvHeading();
QByteArray CsvLines(const std::vector<RecordRow>& records);

// The site as Prometheus reads it, every name beginning siteconsole_.
QByteArray MetricsText(const std::vector<ReaderOverview>& readers, bool historyKept,
                       std::optional<qint64> newestEvent);

}  // namespace siteconsole
