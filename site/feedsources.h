#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <array>
#include <compare>
#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "site/siteschema.h"

namespace site {

class SiteDatabase;

// What the feed delivers, each kind from one table: a record from records, an event from
// events, a change of a reader's state from reader_visits, a run's end from runs.
enum class FeedKind { Record, Event, Reader, Run };
inline constexpr std::size_t kFeedKindCount = 4;
// In the order a look's items are delivered.
inline constexpr std::array<FeedKind, kFeedKindCount> kFeedKinds = {
    FeedKind::Record, FeedKind::Event, FeedKind::Reader, FeedKind::Run};

// "record", "event", "reader", "run": the items' `type`.
const char* FeedKindName(FeedKind kind);
std::optional<FeedKind> FeedKindNamed(const QString& name);
const FeedSourceSchema& FeedSource(FeedKind kind);
inline std::size_t Index(FeedKind kind) {
    return static_cast<std::size_t>(kind);
}

// A place in one kind's order: the row's stamp, then its number. Rows are read in this order,
// which is the order they committed in (docs/feed.md).
struct FeedPosition {
    qint64 stamp = 0;
    qint64 row = 0;

    friend auto operator<=>(const FeedPosition&, const FeedPosition&) = default;
    // Before every row.
    static constexpr FeedPosition Start() { return {std::numeric_limits<qint64>::min(), 0}; }
    // Just before the row at `key`.
    static constexpr FeedPosition Before(FeedPosition key) { return {key.stamp, key.row - 1}; }
};

// A position per kind; none for a kind a destination does not take, or a table the site lacks.
using FeedPositions = std::array<std::optional<FeedPosition>, kFeedKindCount>;

// One item's row, with its place. The values, by kind:
//   record: RECTIME (text), CARDNO, READER, MODE, the NAME access gives the card at that reader
//   event:  the row's number, RECEIVED, READER, EVENT, PORT, CARDNO, STAMP, MODE, OFFLINE, STATE,
//           REASON
//   reader: ipaddr, ipport, started, outcome, message, the run's program (a visit whose
//           outcome changed the reader's state: see ReaderChanges)
//   run:    run_id, program, host, started, ended, status, readers, done, stopped, skipped
struct FeedRow {
    FeedPosition key;
    QVariantList values;
};

// The rows read of one kind, and how far the table was looked at: rows that are no items (a
// run not ended, a visit that changed nothing) are passed over, and a batch ends there.
struct FeedRows {
    std::vector<FeedRow> rows;
    FeedPosition examined;
};

// What the feed reads of a site, on one connection: each kind's newest settled row, its
// items between two places, how many there are, and where an item's own time begins. A row is
// settled when no row that commits later can come before it in the order; on a server that is
// a row whose stamp is below the horizon (SiteEngine::FeedHorizonSql), on a file every
// committed row. The values of a place are bound, never written into a statement. Every call
// raises DatabaseError.
//
// A reader's change is a visit that tells of the reader (done, or not done: the visits that
// sitedb status passes over, skipped, not reached and interrupted, tell nothing) whose verdict
// differs from that of the reader's visit before it: failing at the first one not done after
// one done or when none was done before, ok at the first one done after failing.
class FeedSources {
  public:
    explicit FeedSources(const SiteDatabase& db);
    ~FeedSources();
    FeedSources(const FeedSources&) = delete;
    FeedSources& operator=(const FeedSources&) = delete;

    // Whether the site has the kind's table.
    bool Holds(FeedKind kind) const;
    // What the site lacks for the feed to follow `kind` ("the column records.feed_stamp", "the
    // index records_feed", "the trigger runs_feed_stamp"), which sitedb upgrade adds; empty when
    // nothing, or when the site has no such table (it holds no such items).
    QStringList Lacks(FeedKind kind) const;

    // The newest settled row of each kind the site has: Start for an empty table, none for a
    // table it lacks.
    FeedPositions Heads();
    // The items of `kind` after `after` up to `upTo` (both settled places), in order, at most
    // `limit`.
    FeedRows Read(FeedKind kind, FeedPosition after, FeedPosition upTo, int limit);
    // How many items of `kind` lie after `after` up to `upTo`.
    qint64 Count(FeedKind kind, FeedPosition after, FeedPosition upTo);
    // Just before the first settled item of `kind` whose own time is `time` or later
    // ('YYYY-MM-DD HH:MM:SS', local time): a record's RECTIME, an event's RECEIVED, a reader
    // change's start (`since`), a run's end. None when no item is that late.
    std::optional<FeedPosition> FirstAtOrAfter(FeedKind kind, const QString& time);

  private:
    struct Statements;
    Statements& StatementsOf(FeedKind kind);
    QString Table(FeedKind kind) const;
    // Whether the kind's table carries the stamp; the stamp's expression ("0" where not), the
    // order of the rows, and " AND stamp < HORIZON" where the engine has a horizon.
    bool Stamped(FeedKind kind) const;
    QString StampOf(FeedKind kind) const;
    QString OrderOf(FeedKind kind) const;
    QString HorizonOf(FeedKind kind) const;

    const SiteDatabase& db_;
    QString row_;  // the row order column
    std::map<FeedKind, std::unique_ptr<Statements>> statements_;
};

}  // namespace site
