#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <optional>
#include <vector>

#include "site/audit.h"
#include "site/cards.h"
#include "siteconsole/siteview.h"
#include "siteconsole/uploads.h"

namespace siteconsole {

// The console's answers as data: JSON for the API, CSV for downloads, the Prometheus text
// format for /metrics. Pure functions of what SiteView read.

// {"error": TEXT}: the one line of a refused request.
QByteArray ErrorJson(const QString& text);

// /api/readers: an array of objects with reader, last_served, outcome, message, failing_since,
// records_7d, watch, and cards and the records of the last 14 days.
QByteArray ReadersJson(const std::vector<ReaderOverview>& readers);
// /api/records: {"records": [{rectime, cardno, reader, mode}], "next": CURSOR or null,
// "matching_bounded": COUNT, "matching_more_than_bound": BOOL}.
QByteArray RecordsJson(const RecordPage& page, const RecordCount& matching);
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

// /api/cards: {"cards": [{reader, card, name}], "next": CURSOR or null}.
QByteArray CardsJson(const CardPage& page);
// The answer to a change of the cards: the lists of `keys` ("add": [{reader, card, name}],
// "rename": [{reader, card, before, after}], "remove": [{reader, card, name}], "refused":
// [{line, why}]), "warnings": [{line, why}] (line only for a file's), "applied" when given, and
// "error" when not empty.
QByteArray CardChangesJson(const site::CardPlan& plan, const QStringList& keys,
                           std::optional<bool> applied = std::nullopt, const QString& error = {});
// /api/audit: {"audit": [{at, user, address, action, reader, card, before, after}], "next"}.
QByteArray AuditJson(const std::vector<site::AuditRow>& rows, const std::optional<QString>& next);
// /api/uploads/ID: {"upload", "reader", "state", "message", "run_id"}.
QByteArray UploadJson(const UploadState& upload);

// The heading and the lines of a records download, in the columns and form of
// `sitedb records --csv`.
QByteArray CsvHeading();
QByteArray CsvLines(const std::vector<RecordRow>& records);

// The site as Prometheus reads it, every name beginning siteconsole_.
QByteArray MetricsText(const std::vector<ReaderOverview>& readers, bool historyKept,
                       std::optional<qint64> newestEvent);

}  // namespace siteconsole
