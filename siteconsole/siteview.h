#pragma once

#include "site/feedbook.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "site/recordfilter.h"

namespace site {
class SiteDatabase;
}

namespace siteconsole {

// What the console reads from a site, as plain values: every statement it reads with is here
// (its changes are site/cards.h's, made on ForChanges()). The values a request brings (a host,
// a card, a date) are bound, never written into a statement. Every call raises
// site::DatabaseError.

// Records per day over a span of days, oldest first.
struct DayCounts {
    QDate first;
    std::vector<qlonglong> records;
};

// What a watch says of a reader: whether it holds a link now, and since when.
struct WatchState {
    // connected, lost, not_answering (it takes the connection but answers nothing), watching
    // (no link event stored), lent (to a run)
    QString state;
    QString since;  // when the last link event came in; empty when none was stored
    QString watcher;
};

struct ReaderOverview {
    QString host;
    QString port;
    std::optional<QString> lastServed;  // LogHarvest's last visit that went well
    bool visited = false;               // whether LogHarvest's visits say anything of it
    QString outcome;
    QString message;
    std::optional<QString> failingSince;
    qlonglong records7d = 0;   // records whose time lies in the last 7 days
    qlonglong records24h = 0;  // ... in the last 24 hours
    DayCounts days;            // the last 14 days, by the records' own time
    qlonglong cards = 0;
    // The cards added, renamed or removed since CardLoader last served the reader well (all of
    // its cards when it never did); none where the site cannot tell.
    std::optional<qlonglong> cardsPending;
    std::optional<WatchState> watch;

    QString Reader() const { return host + QLatin1Char(':') + port; }
    bool Failing() const { return failingSince.has_value(); }
};

struct Visit {
    QVariant runId;
    QString program;
    QString host;
    QString port;
    QString started;
    QString ended;
    QString outcome;  // empty for a visit that never ended
    QString message;
    QVariant stored, duplicates, invalid, cards;
};

// One event as the watch stored it, and the card's name where `access` has one.
struct StoredEvent {
    qlonglong id = 0;
    QString received;
    QString reader;
    QString event;
    QVariant port, card, stamp, mode, offline, state, reason;
    QString name;
    // The watch that heard it; Null in a table older than these columns.
    QVariant watchHost, watchPid;
};

struct ReaderDetail {
    QString host;
    QStringList ports;          // as readers lists it; empty for a host only records name
    QHash<QString, std::optional<qlonglong>> cardsPending;  // by port, as in ReaderOverview
    std::vector<Visit> visits;  // the newest first
    DayCounts days;             // the last 90 days
    std::vector<std::pair<qlonglong, QString>> cards;  // card number and name
    std::vector<StoredEvent> events;                   // the newest first
};

// A search of records, as the records page and the API take it.
struct RecordSearch {
    site::RecordFilter filter;
    int limit = 100;
    // Where the page begins: after the record with this RECTIME, CARDNO and row.
    struct After {
        QString rectime;
        qlonglong card = 0;
        qlonglong row = 0;
    };
    std::optional<After> after;
};

struct RecordRow {
    QString rectime;
    QVariant card;
    QVariant reader;
    QVariant mode;
    qlonglong row = 0;
};

struct RecordPage {
    std::vector<RecordRow> records;
    std::optional<RecordSearch::After> next;  // where the next page begins, when there is one
};

// A search of the cards, as the cards page and /api/cards take it.
struct CardSearch {
    std::optional<qint64> card;
    std::optional<QString> name;    // a part of the name, in any case
    std::optional<QString> reader;  // the host, as access holds it
    int limit = 100;
    // Where the page begins: after the card of this host, number and row.
    struct After {
        QString reader;
        qint64 card = 0;
        qlonglong row = 0;
    };
    std::optional<After> after;
};

struct ListedCard {
    QString reader;
    qint64 card = 0;
    QVariant name;
    qlonglong row = 0;
};

struct CardPage {
    std::vector<ListedCard> cards;
    std::optional<CardSearch::After> next;
};

// How an upload asked for from the console ended, as the run history tells it.
struct UploadOutcome {
    std::optional<qlonglong> runId;  // none when no run of it was recorded
    QString outcome;                 // of its visit to the reader; empty without one
    QString message;
};

// How many records a search matches, counted no further than a bound.
struct RecordCount {
    qlonglong records = 0;  // the bound itself when more match
    bool moreThanBound = false;
};

struct RunRow {
    QVariant runId, program, host, pid, started, ended, status, readers, done, stopped, skipped;
    // Not ended, yet over: it ran on this host and its process is gone.
    bool endedAbnormally = false;
    std::vector<Visit> visits;  // in the order the run began them
};

class SiteView {
  public:
    // `db` is opened for reading alone, and outlives the view.
    explicit SiteView(const site::SiteDatabase& db);
    // `db` is opened for writing too, and outlives the view: the site may be changed.
    struct Changing {};
    SiteView(site::SiteDatabase& db, Changing);
    // The view opens its site itself, and again when the connection was lost; for writing
    // too when `changing`.
    using Opener = std::function<std::unique_ptr<site::SiteDatabase>()>;
    explicit SiteView(Opener open, bool changing = false);
    ~SiteView();

    // The site, for a change. Raises site::DatabaseError for a view that reads alone.
    site::SiteDatabase& ForChanges();
    // The site as the view reads it, for what site/ reads of it.
    const site::SiteDatabase& Site() const { return *db_; }

    // After a statement failed: opens the site again when the connection itself is gone (a
    // server that restarted), so that the next request finds it. Raises DatabaseError when
    // the site cannot be opened again; does nothing for a view given its database.
    void Recover();
    bool HistoryKept() const;
    bool EventsKept() const;
    // A site that LogHarvest alone uses may have no table access.
    bool CardsKept() const;

    // Every listed reader, those that need attention first: failing ones (the longest failing
    // first), then those never served, then the longest unserved. `now` is the host's time.
    std::vector<ReaderOverview> Readers(const QDateTime& now) const;
    // A host's readers, visits, cards and latest events; none when the host is neither listed
    // nor named by any record.
    std::optional<ReaderDetail> Reader(const QString& host, const QDateTime& now) const;

    RecordPage SearchRecords(const RecordSearch& search) const;
    // The cards of access by host, card number and row, those of a Null host or number left
    // out.
    CardPage SearchCards(const CardSearch& search) const;
    // The hosts listed in readers, in their order, each once.
    QStringList ListedHosts() const;
    // Whether readers lists HOST at PORT (the port as text).
    bool IsListed(const QString& host, const QString& port) const;
    // The CardLoader run of this host with process id `pid` that started at `since` or later,
    // and its visit to the reader at HOST and PORT.
    UploadOutcome UploadOutcomeOf(qint64 pid, const QString& since, const QString& host,
                                  const QString& port) const;
    // Reads at most `bound` + 1 of the matching records' keys, so that a search that matches
    // millions costs no more than one that matches `bound`.
    RecordCount CountRecords(const site::RecordFilter& filter, int bound) const;
    // The newest runs, newest first, with their visits; `before` a run_id to page back from.
    std::vector<RunRow> Runs(int limit, std::optional<qlonglong> before) const;

    // Events stored after `afterId`, oldest first, at most `limit`; with no `afterId`, the
    // latest `limit` events, oldest first.
    std::vector<StoredEvent> Events(std::optional<qlonglong> afterId, int limit) const;
    // The events of these ids that are stored, oldest first.
    std::vector<StoredEvent> EventsWithIds(const std::vector<qlonglong>& ids) const;
    // Each destination of the site's feed (sitefeed), its lag counted now; none when the site
    // has no feed.
    std::vector<site::FeedStatus> Feed() const;
    // The id of the last event stored, 0 when none is.
    qlonglong LastEventId() const;
    // When the newest event came in, in seconds since 1970.
    std::optional<qint64> NewestEventTime() const;

  private:
    // The cards pending of each listed reader, by "HOST\nPORT"; empty where the site keeps no
    // cards.
    QHash<QString, std::optional<qlonglong>> CardsPending(const std::optional<QString>& host) const;
    std::vector<StoredEvent> ReadEvents(const QString& where, const QVariantList& values,
                                        const QString& order, int limit) const;
    void FillCardNames(std::vector<StoredEvent>& events) const;
    // Whether events names the watch of each row, looked up once.
    bool EventsNameTheirWatch() const;
    DayCounts CountDays(const QString& host, const QDate& first, int days) const;
    // Records per reader host whose time lies from `from` to `to`.
    QHash<QString, qlonglong> CountByHost(const QString& from, const QString& to,
                                          bool toIncluded) const;
    // Records per reader host on each of the 13 days before `today`, oldest first.
    const QHash<QString, std::vector<qlonglong>>& PastDayCounts(const QDate& today) const;

    Opener open_;
    std::unique_ptr<site::SiteDatabase> owned_;
    const site::SiteDatabase* db_;
    site::SiteDatabase* changing_ = nullptr;  // the same database, where it may be changed
    // Card names already looked up: reader host and card number as the key.
    mutable QHash<QString, QString> cardNames_;
    mutable std::optional<bool> eventsNameTheirWatch_;
    mutable QDateTime cardNamesRead_;
    struct PastDays {
        QDate today;
        QDateTime read;
        QHash<QString, std::vector<qlonglong>> counts;
    };
    mutable PastDays pastDays_;
};

// A time as the site writes it, 'YYYY-MM-DD HH:MM:SS' in local time.
QString SiteTime(const QDateTime& time);

}  // namespace siteconsole
