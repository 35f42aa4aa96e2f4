/*
 * Turns the tables of a site's database into plain structs, with one or a few SELECTs per call.
 * Tables a site may lack are checked through HistoryKept(), CardsKept() and EventsKept(), and a
 * missing one leaves its part of the result empty. Record and card searches page by the sort key
 * of the last row shown; event reads share ReadEvents(), which also adds card names. A view made
 * with an opener owns its database, and Recover() repoints db_ and changing_ after a lost
 * connection. Some const reads fill caches that have no lock, so calls on one view must not
 * overlap.
 */
#include "siteview.h"

#include <QSysInfo>
#include <algorithm>

#include "cardlink/datetime.h"
#include "site/audit.h"
#include "site/readerclaims.h"
#include "site/readerstatus.h"
#include "site/runhistory.h"
#include "site/sitedatabase.h"
#include "site/siteengine.h"
#include "site/siteschema.h"

namespace siteconsole {

namespace {

// Today is one of these days: the span begins 13 days back, and PastDayCounts() covers those 13.
constexpr int kOverviewDays = 14;
constexpr int kReaderDays = 90;
constexpr int kReaderVisits = 100;
constexpr int kReaderEvents = 50;
// How long a card's name, once looked up, is shown without asking again.
constexpr int kCardNameSeconds = 60;
// Tested only before a batch of events is named, so the cache may pass this size until the next
// call clears it.
constexpr int kCardNamesKept = 100000;
// How long the counts of the days before today are shown without reading them again: a day
// that has ended gains records only when a harvest brings them in.
constexpr int kPastDaysSeconds = 60;

// A bare day works as a bound on RECTIME: it stands at the start of that day, so `>= day` and `<
// next day` take in the whole day.
const QString kDay = QStringLiteral("yyyy-MM-dd");

// Gives Null as an empty string, so the string fields of the structs don't tell Null from empty;
// fields where that matters stay QVariant.
QString Text(const QVariant& value) {
    return value.isNull() ? QString() : value.toString();
}

// Cuts at the last colon, so a host that has colons itself keeps them: "gate:4370" gives "gate",
// and text without a colon comes back whole.
QString HostOf(const QString& reader) {
    const qsizetype colon = reader.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? reader : reader.left(colon);
}

// Counts per day, as the statement's rows give them, into `days`.
void AddDay(DayCounts& days, const QString& day, qlonglong count) {
    // The slot is the distance from the first day: with `first` 2024-05-01, "2024-05-03" goes to
    // slot 2.
    const qint64 index = days.first.daysTo(QDate::fromString(day, kDay));
    // A day outside the span is dropped; without this check it would write past the vector.
    if (index >= 0 && index < static_cast<qint64>(days.records.size())) {
        days.records[static_cast<std::size_t>(index)] += count;
    }
}

// Reads by position, so the SELECT must list kVisitColumns first and in that order; a column added
// there needs its index here.
Visit VisitOf(const QVariantList& row) {
    // run_id, program, ipaddr, ipport, started, ended, outcome, message, stored, duplicates,
    // invalid, cards
    Visit visit;
    visit.runId = row[0];
    visit.program = Text(row[1]);
    visit.host = Text(row[2]);
    visit.port = Text(row[3]);
    visit.started = Text(row[4]);
    visit.ended = Text(row[5]);
    visit.outcome = Text(row[6]);
    visit.message = Text(row[7]);
    visit.stored = row[8];
    visit.duplicates = row[9];
    visit.invalid = row[10];
    visit.cards = row[11];
    return visit;
}

// The first column of the first row, Null when there is none.
QVariant FirstValue(const site::SiteDatabase& db, const QString& sql,
                    const QVariantList& values = {}) {
    QVariant value;
    // A flag rather than a test for Null, since the first row's value may itself be Null and must
    // not be replaced by a later row's. Later rows are still walked, so callers use LIMIT 1 or an
    // aggregate.
    bool first = true;
    db.SelectEach(sql, values, [&](const QVariantList& row) {
        if (first) value = row[0];
        first = false;
    });
    return value;
}

// Expects the aliases v for reader_visits and r for runs, which both statements that use it
// declare. The order is the one VisitOf() reads.
const QString kVisitColumns = QStringLiteral(
    "v.run_id, r.program, v.ipaddr, v.ipport, v.started, v.ended, v.outcome, v.message, "
    "v.stored, v.duplicates, v.invalid, v.cards");

}  // namespace

// Writes the clock time that `time` holds and converts no zone, so callers pass a local time to
// match what the site stores.
QString SiteTime(const QDateTime& time) {
    return time.toString(cardlink::kRecTimeFormat);
}

SiteView::SiteView(const site::SiteDatabase& db) : db_(&db) {}

SiteView::SiteView(site::SiteDatabase& db, Changing) : db_(&db), changing_(&db) {}

// The initialisers lean on the order in which the header declares the members: open_ must exist
// before it is called, and owned_ before db_ takes its pointer. Reordering those declarations
// would break this.
SiteView::SiteView(Opener open, bool changing)
    : open_(std::move(open)), owned_(open_()), db_(owned_.get()) {
    // A null changing_ is what marks a view that reads alone; ForChanges() tests nothing else.
    if (changing) changing_ = owned_.get();
}

// Defined here and not in the header, where SiteDatabase is only forward declared: the unique_ptr
// needs the full type to delete it.
SiteView::~SiteView() = default;

site::SiteDatabase& SiteView::ForChanges() {
    if (!changing_) throw site::DatabaseError("the site is open for reading alone");
    return *changing_;
}

// Replaces the database object, so references taken earlier from Site() or ForChanges() are dead
// once it has reopened. The card names and past day counts are kept and run out by their own age.
void SiteView::Recover() {
    if (!open_) return;
    try {
        // A connection that answers means the statement failed for another reason, and the
        // database in use is kept.
        db_->CheckConnection();
    } catch (const site::DatabaseError&) {
        // Opened into a local first: if the opener throws, owned_, db_ and changing_ are untouched
        // and still point to an existing object, and a later call can try again.
        std::unique_ptr<site::SiteDatabase> again = open_();
        owned_ = std::move(again);
        // The assignment above destroyed the old database, so both raw pointers must be moved to
        // the new one before anything reads through them.
        db_ = owned_.get();
        if (changing_) changing_ = owned_.get();
        // An upgrade may have come with the restart.
        eventsNameTheirWatch_.reset();
    }
}

bool SiteView::HistoryKept() const {
    return site::RunHistory::KeptBy(*db_);
}

bool SiteView::CardsKept() const {
    return db_->HasTable(QLatin1String(site::kAccessTable.name));
}

bool SiteView::EventsKept() const {
    return db_->HasTable(QLatin1String(site::kEventsTable.name));
}

// Builds the list in the order ReadStatus() gives, then lays counts, cards and watch states over
// it from separate statements. Nothing is sorted here, so the order promised in the header rests
// on ReadStatus().
std::vector<ReaderOverview> SiteView::Readers(const QDateTime& now) const {
    std::vector<ReaderOverview> readers;
    QHash<QString, std::vector<std::size_t>> byHost;
    for (const site::ReaderStatus& status : site::ReadStatus(*db_, QStringLiteral("LogHarvest"))) {
        ReaderOverview reader;
        reader.host = status.host;
        reader.port = status.port;
        reader.lastServed = status.lastServed;
        reader.visited = status.visited;
        reader.outcome = status.outcome;
        reader.message = status.message;
        reader.failingSince = status.failingSince;
        // With today 15 May, the first day is 2 May and the last of the 14 slots is today.
        reader.days.first = now.date().addDays(1 - kOverviewDays);
        reader.days.records.assign(kOverviewDays, 0);
        // Taken before the push, so size() is the index this reader is about to get. Indexes are
        // kept and not pointers, because the vector may move its elements as it grows.
        byHost[reader.host].push_back(readers.size());
        readers.push_back(std::move(reader));
    }
    if (readers.empty()) return readers;

    // Records name their reader by its host alone. Each count is read per reader along the
    // index of records by reader and time, a day at a time: a single pass grouped by reader
    // and day would sort every record of the span.
    const auto addCounts = [&](const QHash<QString, qlonglong>& counts, auto add) {
        for (auto count = counts.constBegin(); count != counts.constEnd(); ++count) {
            // Hosts that have records but are not listed are skipped. Where one host is listed at
            // several ports, each of its readers gets the host's full count, as records don't tell
            // the ports apart.
            const auto found = byHost.constFind(count.key());
            if (found == byHost.constEnd()) continue;
            for (const std::size_t index : *found) add(readers[index], *count);
        }
    };
    const QDate today = now.date();
    // A reference into the view's own cache, valid until the next PastDayCounts() call; nothing in
    // the loop below makes one.
    const QHash<QString, std::vector<qlonglong>>& past = PastDayCounts(today);
    for (auto host = past.constBegin(); host != past.constEnd(); ++host) {
        const auto found = byHost.constFind(host.key());
        if (found == byHost.constEnd()) continue;
        for (const std::size_t index : *found) {
            // These vectors have 13 entries, one fewer than days.records, and both start at the
            // same day. The last slot is left for today's count.
            for (std::size_t day = 0; day < host->size(); ++day) {
                readers[index].days.records[day] += (*host)[day];
            }
        }
    }
    // Today still gains records, so it is counted afresh on each call and goes into the last slot.
    // The upper bound is tomorrow, left out, so a record stamped later today than `now` counts
    // here though not in the two spans below.
    addCounts(CountByHost(today.toString(kDay), today.addDays(1).toString(kDay), false),
              [](ReaderOverview& reader, qlonglong count) { reader.days.records.back() += count; });
    // These two spans roll back from `now` and don't follow calendar days, so they can't be summed
    // from the daily counts.
    addCounts(CountByHost(SiteTime(now.addDays(-7)), SiteTime(now), true),
              [](ReaderOverview& reader, qlonglong count) { reader.records7d += count; });
    // Counted in seconds, so it spans 24 real hours even when the clocks change, whereas addDays()
    // above keeps the time of day.
    addCounts(CountByHost(SiteTime(now.addSecs(-24 * 3600)), SiteTime(now), true),
              [](ReaderOverview& reader, qlonglong count) { reader.records24h += count; });

    if (CardsKept()) {
        // access names a reader by its host alone too, so readers that share a host show the same
        // number of cards.
        db_->SelectEach(QStringLiteral("SELECT ipaddr, count(*) FROM access GROUP BY ipaddr"), {},
                        [&](const QVariantList& row) {
                            const auto found = byHost.constFind(row[0].toString());
                            if (found == byHost.constEnd()) return;
                            for (const std::size_t index : *found) {
                                readers[index].cards = row[1].toLongLong();
                            }
                        });
        // Without a host, one statement covers all listed readers, which spares a query per
        // reader.
        const QHash<QString, std::optional<qlonglong>> pending = CardsPending(std::nullopt);
        for (ReaderOverview& reader : readers) {
            // A key that isn't found gives an empty optional, the same as "cannot tell".
            reader.cardsPending = pending.value(reader.host + QLatin1Char('\n') + reader.port);
        }
    }

    // A watch that runs holds an unexpired row per reader; its link events say whether the
    // link is up. A reader one watch offers to the others is held by none until one takes it.
    if (!db_->HasTable(QLatin1String(site::kReaderWatchTable))) return readers;
    QHash<QString, WatchState> watched;
    // Rows that have expired are left out, so a watch that died without clearing its rows stops
    // counting once they run out.
    db_->SelectEach(QStringLiteral("SELECT reader, watcher, state FROM %1 WHERE expires > %2 AND "
                                   "state IN ('watching', 'released')")
                        .arg(QLatin1String(site::kReaderWatchTable), db_->Engine().NowSeconds()),
                    {}, [&](const QVariantList& row) {
                        const bool lent = row[2].toString() == QLatin1String("released");
                        watched.insert(row[0].toString(),
                                       {lent ? QStringLiteral("lent") : QStringLiteral("watching"),
                                        {},
                                        row[1].toString()});
                    });
    // With no watch holding a reader, `watch` stays empty for all of them and the search through
    // events is spared.
    if (watched.isEmpty()) return readers;
    QHash<QString, std::pair<QString, QString>> lastLinkEvent;
    if (EventsKept()) {
        const QString order = db_->RowOrder();
        // The inner SELECT picks the highest row among the link events of each reader. If a reader
        // has 'connected' in row 5, 'lost' in row 9 and 'card' in row 12, row 9 is taken.
        db_->SelectEach(
            QStringLiteral("SELECT READER, EVENT, RECEIVED, REASON FROM events WHERE %1 IN "
                           "(SELECT max(%1) FROM events WHERE EVENT IN ('connected', 'lost') "
                           "GROUP BY READER)")
                .arg(order),
            {}, [&](const QVariantList& row) {
                // The watch goes on trying such a reader without a word until it speaks.
                const bool notAnswering =
                    row[1].toString() == QLatin1String("lost") &&
                    row[3].toString().startsWith(QLatin1String(site::kNotAnsweringReason));
                lastLinkEvent.insert(
                    row[0].toString(),
                    {notAnswering ? QStringLiteral("not_answering") : row[1].toString(),
                     row[2].toString()});
            });
    }
    for (ReaderOverview& reader : readers) {
        // The two maps have different keys: claims go by ClaimKey(), events by "HOST:PORT" as
        // Reader() writes it.
        const auto found = watched.constFind(site::ClaimKey(reader.host, reader.port));
        if (found == watched.constEnd()) continue;
        WatchState state = *found;
        const auto event = lastLinkEvent.constFind(reader.Reader());
        if (event != lastLinkEvent.constEnd()) {
            // Only a plain "watching" gives way to the last link event. A reader that is "lent"
            // keeps that state even if its last event is 'lost', and takes just the event's time.
            if (state.state == QLatin1String("watching")) state.state = event->first;
            state.since = event->second;
        }
        reader.watch = state;
    }
    return readers;
}

// Both bounds are text, either a day or a full time. `toIncluded` picks `<=` or `<`: spans that
// end at `now` include it, while day spans leave out the next day's first moment so that no record
// counts twice.
QHash<QString, qlonglong> SiteView::CountByHost(const QString& from, const QString& to,
                                                bool toIncluded) const {
    QHash<QString, qlonglong> counts;
    db_->SelectEach(QStringLiteral("SELECT READER, count(*) FROM records WHERE RECTIME >= ? AND "
                                   "RECTIME %1 ? GROUP BY READER")
                        .arg(toIncluded ? QStringLiteral("<=") : QStringLiteral("<")),
                    {from, to}, [&](const QVariantList& row) {
                        counts.insert(Text(row[0]), row[1].toLongLong());
                    });
    return counts;
}

// Runs one count per day for the 13 days before `today` and keeps the result in pastDays_. The
// reference it returns is overwritten by the next refresh, so don't hold on to it.
const QHash<QString, std::vector<qlonglong>>& SiteView::PastDayCounts(const QDate& today) const {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Both must match: a new date shifts every slot by one, so counts read just before midnight
    // can't serve the day after, however fresh they are.
    if (pastDays_.today == today && pastDays_.read.isValid() &&
        pastDays_.read.secsTo(now) < kPastDaysSeconds) {
        return pastDays_.counts;
    }
    pastDays_ = {today, now, {}};
    const QDate first = today.addDays(1 - kOverviewDays);
    // With today 15 May, day 0 is 2 May and day 12 is 14 May.
    for (int day = 0; day < kOverviewDays - 1; ++day) {
        const QHash<QString, qlonglong> counts = CountByHost(
            first.addDays(day).toString(kDay), first.addDays(day + 1).toString(kDay), false);
        for (auto count = counts.constBegin(); count != counts.constEnd(); ++count) {
            std::vector<qlonglong>& days = pastDays_.counts[count.key()];
            // A host gets its vector on the first day it has records; resize() fills the other
            // days with zeros and changes nothing on later passes. Hosts with no record in the
            // span have no entry.
            days.resize(kOverviewDays - 1);
            days[static_cast<std::size_t>(day)] = *count;
        }
    }
    return pastDays_.counts;
}

// For a single host one grouped statement will do. The vector starts as zeros because days without
// records bring no row.
DayCounts SiteView::CountDays(const QString& host, const QDate& first, int days) const {
    DayCounts counts{first, std::vector<qlonglong>(static_cast<std::size_t>(days), 0)};
    db_->SelectEach(
        QStringLiteral("SELECT substr(CAST(RECTIME AS TEXT), 1, 10) AS day, count(*) "
                       "FROM records WHERE READER = ? AND RECTIME >= ? AND RECTIME < ? "
                       "GROUP BY day"),
        {host, first.toString(kDay), first.addDays(days).toString(kDay)},
        [&](const QVariantList& row) { AddDay(counts, row[0].toString(), row[1].toLongLong()); });
    return counts;
}

// Gives one of three answers per reader: all cards of its host when no good visit is known, the
// changed cards since that visit when there is an audit trail, and none when there was a visit but
// no trail to count from.
QHash<QString, std::optional<qlonglong>> SiteView::CardsPending(
    const std::optional<QString>& host) const {
    QHash<QString, std::optional<qlonglong>> pending;
    if (!CardsKept()) return pending;
    // Since the start of the reader's last CardLoader visit that went well, as the audit trail
    // tells: an upload reads the list when it begins, so a change in its run is pending after
    // it. A change in the very second the visit began is counted too (the times tell seconds).
    // Never served, every card the reader has is.
    const bool history = HistoryKept();
    const bool audit = site::AuditKept(*db_);
    // Failed or unfinished visits don't move this time forward, so changes made since the last
    // good one stay pending. Without run history it is NULL for each reader, which leads to the
    // count of all its cards.
    const QString served =
        history ? QStringLiteral(
                      "(SELECT max(v.started) FROM reader_visits v JOIN runs u ON "
                      "u.run_id = v.run_id WHERE v.ipaddr = r.ipaddr AND v.ipport = "
                      "r.ipport AND v.outcome = 'done' AND u.program = 'CardLoader')")
                : QStringLiteral("NULL");
    // Counts cards, not changes: if card 7 was added at 10:00 and renamed at 10:05 after a visit
    // that began at 09:00, it counts once. Audit rows that name no card are left out.
    const QString changed =
        audit ? QStringLiteral(
                    "(SELECT count(DISTINCT d.%1) FROM %2 d WHERE d.%3 = s.ipaddr AND "
                    "d.%1 IS NOT NULL AND d.%4 >= s.served)")
                    .arg(site::QuotedName("card"), site::QuotedName(site::kAuditTable.name),
                         site::QuotedName("reader"), site::QuotedName("at"))
              : QStringLiteral("NULL");
    const QString sql =
        QStringLiteral(
            "SELECT s.ipaddr, s.ipport, CASE WHEN s.served IS NULL THEN (SELECT "
            "count(*) FROM access a WHERE a.ipaddr = s.ipaddr) ELSE %1 END FROM "
            "(SELECT r.ipaddr, r.ipport, %2 AS served FROM readers r WHERE r.ipaddr "
            "IS NOT NULL%3) s")
            .arg(changed, served, host ? QStringLiteral(" AND r.ipaddr = ?") : QString());
    // The key joins host and port with a newline; Readers() and Reader() build the same key to
    // look it up, so all three must change together.
    db_->SelectEach(sql, host ? QVariantList{*host} : QVariantList{}, [&](const QVariantList& row) {
        pending.insert(Text(row[0]) + QLatin1Char('\n') + Text(row[1]),
                       row[2].isNull() ? std::nullopt : std::optional(row[2].toLongLong()));
    });
    return pending;
}

std::optional<ReaderDetail> SiteView::Reader(const QString& host, const QDateTime& now) const {
    ReaderDetail detail;
    detail.host = host;
    db_->SelectEach(
        QStringLiteral("SELECT ipport FROM readers WHERE ipaddr = ? ORDER BY ") + db_->RowOrder(),
        {host}, [&](const QVariantList& row) {
            const QString port = Text(row[0]);
            // The same port may be listed twice for a host; it is kept once, at its first place.
            if (!detail.ports.contains(port)) detail.ports << port;
        });
    // A host that is no longer listed can still have records to show, so it is unknown only when
    // both are missing. LIMIT 1 stops the search at the first record.
    if (detail.ports.isEmpty() &&
        FirstValue(*db_, QStringLiteral("SELECT 1 FROM records WHERE READER = ? LIMIT 1"), {host})
            .isNull()) {
        return std::nullopt;
    }
    if (HistoryKept()) {
        // Visits that began in the same second are ordered by their row, the later one first.
        db_->SelectEach(QStringLiteral("SELECT %1 FROM reader_visits v JOIN runs r ON r.run_id = "
                                       "v.run_id WHERE v.ipaddr = ? ORDER BY v.started DESC, v.%2 "
                                       "DESC LIMIT %3")
                            .arg(kVisitColumns, db_->RowOrder())
                            .arg(kReaderVisits),
                        {host},
                        [&](const QVariantList& row) { detail.visits.push_back(VisitOf(row)); });
    }
    detail.days = CountDays(host, now.date().addDays(1 - kReaderDays), kReaderDays);
    if (CardsKept()) {
        db_->SelectEach(QStringLiteral("SELECT CARDNO, NAME FROM access WHERE ipaddr = ? ORDER BY "
                                       "CARDNO"),
                        {host}, [&](const QVariantList& row) {
                            detail.cards.emplace_back(row[0].toLongLong(), Text(row[1]));
                        });
        const QHash<QString, std::optional<qlonglong>> pending = CardsPending(host);
        for (const QString& port : std::as_const(detail.ports)) {
            detail.cardsPending.insert(port, pending.value(host + QLatin1Char('\n') + port));
        }
    }
    // A host known only from its records has no ports; without this check the statement would be
    // built with an empty IN list.
    if (EventsKept() && !detail.ports.isEmpty()) {
        QStringList marks;
        QVariantList readers;
        for (const QString& port : std::as_const(detail.ports)) {
            marks << QStringLiteral("?");
            // Events name a reader as "HOST:PORT", unlike records and access, so one value is
            // bound per port.
            readers << host + QLatin1Char(':') + port;
        }
        detail.events =
            ReadEvents(QStringLiteral("READER IN (%1)").arg(marks.join(QLatin1Char(','))), readers,
                       QStringLiteral("DESC"), kReaderEvents);
    }
    return detail;
}

// Pages by key and not by offset: each page starts after the last record shown, so records added
// before that point neither shift the page nor repeat rows.
RecordPage SiteView::SearchRecords(const RecordSearch& search) const {
    QVariantList values;
    QStringList conditions;
    // Fills `values` along with the conditions. The filter's values must go in before those of
    // `after`, as the placeholders are bound in the order they stand in the statement.
    if (const QString filter = search.filter.Conditions(values); !filter.isEmpty()) {
        conditions << filter;
    }
    const QString order = db_->RowOrder();
    if (search.after) {
        // The page goes on from the last record of the one before, in the listing's order.
        conditions << QStringLiteral("(RECTIME, CARDNO, %1) > (?, ?, ?)").arg(order);
        // The row settles ties: after a page ending at 10:00:00, card 7, row 41, a second record
        // of the same time and card in row 42 still comes next. The ORDER BY below must name the
        // same three columns in the same order.
        values << search.after->rectime << search.after->card << search.after->row;
    }
    const QString sql =
        QStringLiteral("SELECT CAST(RECTIME AS TEXT), CARDNO, READER, MODE, %1 FROM records")
            .arg(order) +
        (conditions.isEmpty()
             ? QString()
             : QStringLiteral(" WHERE ") + conditions.join(QLatin1String(" AND "))) +
        QStringLiteral(" ORDER BY RECTIME, CARDNO, %1 LIMIT %2").arg(order).arg(search.limit + 1);
    RecordPage page;
    db_->SelectEach(sql, values, [&](const QVariantList& row) {
        page.records.push_back({Text(row[0]), row[1], row[2], row[3], row[4].toLongLong()});
    });
    // One row more than the limit was asked for. With a limit of 100, 101 rows mean there is a
    // next page, and 100 or fewer mean this is the last. The limit must be at least 1, or back()
    // would find no record once the extra one is dropped.
    if (static_cast<int>(page.records.size()) > search.limit) {
        page.records.pop_back();
        const RecordRow& last = page.records.back();
        page.next = RecordSearch::After{last.rectime, last.card.toLongLong(), last.row};
    }
    return page;
}

CardPage SiteView::SearchCards(const CardSearch& search) const {
    CardPage page;
    if (!CardsKept()) return page;
    const QString order = db_->RowOrder();
    // Comparing with Null is never true in SQL, so such rows could not be placed by the paging
    // condition below.
    QStringList conditions{QStringLiteral("ipaddr IS NOT NULL"),
                           QStringLiteral("CARDNO IS NOT NULL")};
    QVariantList values;
    if (search.card) {
        conditions << QStringLiteral("CARDNO = ?");
        values << *search.card;
    }
    if (search.reader) {
        conditions << QStringLiteral("ipaddr = ?");
        values << *search.reader;
    }
    if (search.name) {
        // A part of the name: the pattern's own wildcards are taken as the characters they are.
        QString pattern = search.name->toLower();
        // The backslash goes first, or the ones put before % and _ would be doubled. "50%_a"
        // becomes "50\%\_a" and matches just those characters.
        pattern.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
            .replace(QLatin1Char('%'), QLatin1String("\\%"))
            .replace(QLatin1Char('_'), QLatin1String("\\_"));
        conditions << QStringLiteral("lower(NAME) LIKE ? ESCAPE '\\'");
        values << QLatin1Char('%') + pattern + QLatin1Char('%');
    }
    if (search.after) {
        // The same paging as in SearchRecords(): these columns and the ORDER BY must agree, with
        // the row as the tie-break for a card listed twice at one host.
        conditions << QStringLiteral("(ipaddr, CARDNO, %1) > (?, ?, ?)").arg(order);
        values << search.after->reader << search.after->card << search.after->row;
    }
    db_->SelectEach(
        QStringLiteral("SELECT ipaddr, CARDNO, NAME, %1 FROM access WHERE %2 ORDER BY "
                       "ipaddr, CARDNO, %1 LIMIT %3")
            .arg(order, conditions.join(QLatin1String(" AND ")))
            .arg(search.limit + 1),
        values, [&](const QVariantList& row) {
            page.cards.push_back({Text(row[0]), row[1].toLongLong(), row[2], row[3].toLongLong()});
        });
    // The extra row only shows that more follow; it is dropped, and the next page begins after the
    // last card kept.
    if (static_cast<int>(page.cards.size()) > search.limit) {
        page.cards.pop_back();
        const ListedCard& last = page.cards.back();
        page.next = CardSearch::After{last.reader, last.card, last.row};
    }
    return page;
}

QStringList SiteView::ListedHosts() const {
    QStringList hosts;
    db_->SelectEach(
        QStringLiteral("SELECT ipaddr FROM readers WHERE ipaddr IS NOT NULL ORDER BY ") +
            db_->RowOrder(),
        {}, [&](const QVariantList& row) {
            const QString host = Text(row[0]);
            // Hosts listed at several ports appear once, where they first occur. DISTINCT would
            // not promise that order.
            if (!hosts.contains(host)) hosts << host;
        });
    return hosts;
}

bool SiteView::IsListed(const QString& host, const QString& port) const {
    // The port is cast to text so that the comparison with the bound text holds whatever type the
    // column has.
    return !FirstValue(*db_,
                       QStringLiteral("SELECT 1 FROM readers WHERE ipaddr = ? AND CAST(ipport AS "
                                      "TEXT) = ? LIMIT 1"),
                       {host, port})
                .isNull();
}

// A process id can be used again, so the run must also have started on this machine at `since` or
// later, and the highest run_id wins if several fit.
UploadOutcome SiteView::UploadOutcomeOf(qint64 pid, const QString& since, const QString& host,
                                        const QString& port) const {
    UploadOutcome outcome;
    if (!HistoryKept()) return outcome;
    // The visit's conditions stand in the LEFT JOIN and not in the WHERE, so a run that has not
    // reached this reader is still found: runId is set while outcome and message stay empty.
    db_->SelectEach(
        QStringLiteral("SELECT r.run_id, v.outcome, v.message FROM runs r LEFT JOIN reader_visits "
                       "v ON v.run_id = r.run_id AND v.ipaddr = ? AND CAST(v.ipport AS TEXT) = ? "
                       "WHERE r.program = 'CardLoader' AND r.pid = ? AND r.host = ? AND "
                       "r.started >= ? ORDER BY r.run_id DESC LIMIT 1"),
        {host, port, pid, QSysInfo::machineHostName(), since}, [&](const QVariantList& row) {
            outcome.runId = row[0].toLongLong();
            outcome.outcome = Text(row[1]);
            outcome.message = Text(row[2]);
        });
    return outcome;
}

RecordCount SiteView::CountRecords(const site::RecordFilter& filter, int bound) const {
    QVariantList values;
    const QString where = filter.WhereClause(values);
    // The inner SELECT stops at `bound` + 1 rows. With a bound of 1000, 1000 matches give {1000,
    // false}, while 1001 or more give {1000, true}.
    const qlonglong counted =
        FirstValue(
            *db_,
            QStringLiteral("SELECT count(*) FROM (SELECT 1 FROM records%1 LIMIT %2) AS found")
                .arg(where)
                .arg(bound + 1),
            values)
            .toLongLong();
    return counted > bound ? RecordCount{bound, true} : RecordCount{counted, false};
}

std::vector<RunRow> SiteView::Runs(int limit, std::optional<qlonglong> before) const {
    std::vector<RunRow> runs;
    if (!HistoryKept()) return runs;
    // `before` itself is left out, so passing the run_id of the last run shown gives the next
    // older page.
    db_->SelectEach(QStringLiteral("SELECT run_id, program, host, pid, started, ended, status, "
                                   "readers, done, stopped, skipped, %1 FROM runs")
                            .arg(site::RunProcessColumn(*db_)) +
                        (before ? QStringLiteral(" WHERE run_id < ?") : QString()) +
                        QStringLiteral(" ORDER BY run_id DESC LIMIT %1").arg(limit),
                    before ? QVariantList{*before} : QVariantList{}, [&](const QVariantList& row) {
                        runs.push_back({row[0],
                                        row[1],
                                        row[2],
                                        row[3],
                                        row[4],
                                        row[5],
                                        row[6],
                                        row[7],
                                        row[8],
                                        row[9],
                                        row[10],
                                        site::RunEndedAbnormally(row[5], row[2], row[3], row[11]),
                                        {}});
                    });
    // The range below takes front() and back(), which need at least one run.
    if (runs.empty()) return runs;
    QHash<qlonglong, std::size_t> index;
    for (std::size_t i = 0; i < runs.size(); ++i) index.insert(runs[i].runId.toLongLong(), i);
    // Reads the visits of the whole page at once. The runs are newest first, so back() holds the
    // lowest run_id and front() the highest.
    db_->SelectEach(QStringLiteral("SELECT %1 FROM reader_visits v JOIN runs r ON r.run_id = "
                                   "v.run_id WHERE v.run_id >= ? AND v.run_id <= ? ORDER BY "
                                   "v.run_id, v.%2")
                        .arg(kVisitColumns, db_->RowOrder()),
                    {runs.back().runId, runs.front().runId}, [&](const QVariantList& row) {
                        const auto found = index.constFind(row[0].toLongLong());
                        // The range can take in a run that is not on the page, such as one
                        // recorded between the two statements; its visits are dropped.
                        if (found != index.constEnd()) runs[*found].visits.push_back(VisitOf(row));
                    });
    return runs;
}

bool SiteView::EventsNameTheirWatch() const {
    // Looked up on first use and then kept, as the columns don't change under a running view;
    // Recover() clears it.
    if (!eventsNameTheirWatch_) {
        const QStringList have = db_->Columns(QLatin1String(site::kEventsTable.name));
        eventsNameTheirWatch_ = have.contains(QLatin1String("WATCH_HOST"), Qt::CaseInsensitive) &&
                                have.contains(QLatin1String("WATCH_PID"), Qt::CaseInsensitive);
    }
    return *eventsNameTheirWatch_;
}

// `where` and `order` go into the statement as they are, so they must be built by this class
// alone; anything from a request belongs in `values`, in placeholder order.
std::vector<StoredEvent> SiteView::ReadEvents(const QString& where, const QVariantList& values,
                                              const QString& order, int limit) const {
    const QString rowOrder = db_->RowOrder();
    std::vector<StoredEvent> events;
    // Where the watch columns are missing, NULL, NULL takes their place, so the positions read
    // below stay the same for both kinds of table.
    db_->SelectEach(
        QStringLiteral("SELECT %1, RECEIVED, READER, EVENT, PORT, CARDNO, STAMP, MODE, OFFLINE, "
                       "STATE, REASON, %2 FROM events")
                .arg(rowOrder, EventsNameTheirWatch() ? QStringLiteral("WATCH_HOST, WATCH_PID")
                                                      : QStringLiteral("NULL, NULL")) +
            (where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where) +
            QStringLiteral(" ORDER BY %1 %2 LIMIT %3").arg(rowOrder, order).arg(limit),
        values, [&](const QVariantList& row) {
            StoredEvent event;
            event.id = row[0].toLongLong();
            event.received = Text(row[1]);
            event.reader = Text(row[2]);
            event.event = Text(row[3]);
            event.port = row[4];
            event.card = row[5];
            event.stamp = row[6];
            event.mode = row[7];
            event.offline = row[8];
            event.state = row[9];
            event.reason = row[10];
            event.watchHost = row[11];
            event.watchPid = row[12];
            events.push_back(std::move(event));
        });
    // Done after the rows are read, since each name not yet cached takes a statement of its own.
    FillCardNames(events);
    return events;
}

void SiteView::FillCardNames(std::vector<StoredEvent>& events) const {
    if (events.empty() || !CardsKept()) return;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The whole cache is dropped at once and carries one time, so a renamed card may show its old
    // name for up to about a minute.
    if (!cardNamesRead_.isValid() || cardNamesRead_.secsTo(now) > kCardNameSeconds ||
        cardNames_.size() > kCardNamesKept) {
        cardNames_.clear();
        cardNamesRead_ = now;
    }
    for (StoredEvent& event : events) {
        // Events of other kinds, and card events without a number, keep an empty name.
        if (event.event != QLatin1String("card") || event.card.isNull()) continue;
        const QString host = HostOf(event.reader);
        const QString key = host + QLatin1Char('\n') + event.card.toString();
        auto found = cardNames_.constFind(key);
        if (found == cardNames_.constEnd()) {
            // A card that access does not list is stored with an empty name, so it isn't asked for
            // again with each event until the cache is cleared.
            found = cardNames_.insert(
                key, Text(FirstValue(*db_,
                                     QStringLiteral("SELECT NAME FROM access WHERE ipaddr = ? AND "
                                                    "CARDNO = ? LIMIT 1"),
                                     {host, event.card})));
        }
        event.name = *found;
    }
}

std::vector<StoredEvent> SiteView::Events(std::optional<qlonglong> afterId, int limit) const {
    if (!EventsKept()) return {};
    if (afterId) {
        return ReadEvents(db_->RowOrder() + QStringLiteral(" > ?"), {*afterId},
                          QStringLiteral("ASC"), limit);
    }
    // Ascending order with a limit would give the oldest events, so the latest are read descending
    // and then turned round.
    std::vector<StoredEvent> events = ReadEvents({}, {}, QStringLiteral("DESC"), limit);
    std::reverse(events.begin(), events.end());
    return events;
}

std::vector<StoredEvent> SiteView::EventsWithIds(const std::vector<qlonglong>& ids) const {
    if (!EventsKept() || ids.empty()) return {};
    QStringList marks;
    QVariantList values;
    for (const qlonglong id : ids) {
        marks << QStringLiteral("?");
        values << id;
    }
    // Ids that are not stored bring no row and repeated ones bring a single row, so the result may
    // be shorter than `ids` and the limit never cuts it.
    return ReadEvents(QStringLiteral("%1 IN (%2)").arg(db_->RowOrder(), marks.join(QLatin1Char(','))),
                      values, QStringLiteral("ASC"), static_cast<int>(ids.size()));
}

std::vector<site::FeedStatus> SiteView::Feed() const {
    return site::ReadFeedStatus(*db_);
}

qlonglong SiteView::LastEventId() const {
    if (!EventsKept()) return 0;
    // The max() of an empty table is Null, which toLongLong() turns into 0.
    return FirstValue(*db_, QStringLiteral("SELECT max(%1) FROM events").arg(db_->RowOrder()))
        .toLongLong();
}

std::optional<qint64> SiteView::NewestEventTime() const {
    if (!EventsKept()) return std::nullopt;
    // Newest by row and not by RECEIVED, so it agrees with LastEventId() even if the clock was set
    // back.
    const std::vector<StoredEvent> newest = ReadEvents({}, {}, QStringLiteral("DESC"), 1);
    if (newest.empty()) return std::nullopt;
    // Text without a zone is read as local time. Text that doesn't parse gives none, not a false
    // time.
    const QDateTime received = QDateTime::fromString(newest.front().received, Qt::ISODate);
    if (!received.isValid()) return std::nullopt;
    return received.toSecsSinceEpoch();
}

}  // namespace siteconsole
