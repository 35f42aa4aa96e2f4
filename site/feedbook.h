#pragma once

#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "site/feedsources.h"

namespace site {

class SiteDatabase;

// One destination's row of feed_cursors.
struct FeedDestination {
    QString name;
    QString type;   // webhook, mqtt, file
    QString items;  // the kinds it takes, "record,event,reader,run"
    // The place of the last item of each kind it acknowledged (none: a kind it does not take),
    // and the end of the batch being sent, when one is.
    FeedPositions cursor;
    FeedPositions pending;
    QString lastItem;  // the id of the last item acknowledged, empty when none yet
    std::optional<double> waitingSince;  // server seconds; none when nothing waited
    QString lastError;
    QString holder;  // the sitefeed that serves it, empty when none
    bool live = false;  // the holder's lease runs
    qint64 generation = 0;  // changed by sitedb feed replay
};

// An item a destination refused, kept for sitedb feed resend.
struct FeedLetter {
    qint64 letter = 0;
    QString itemId;
    QString item;  // the item as it was sent, JSON
};

// How a refused item is kept: the answer that refused it (a status and up to 1 KiB of the
// answer's body, never anything of the request).
struct FeedRefusal {
    int status = 0;
    QString answer;
};

// The feed's tables on one connection: where each destination stands (feed_cursors), what it
// refused (feed_dead_letters), and which sitefeed processes share a server's site
// (live_feeds). A destination is served by one sitefeed at a time, under a lease timed by the
// database's clock: its holder moves the cursor only while it holds the row, in one short
// statement or transaction, and only if sitedb has not moved the cursor meanwhile (the
// generation). Every call raises DatabaseError.
class FeedBook {
  public:
    // As long as the leases of runs and watches on readers, for the same reasons.
    static constexpr double kLeaseSeconds = 40;

    // Makes the tables where they are missing when `feeder` (this sitefeed, unique among all)
    // is given; without one, only reads and sitedb's changes are made.
    explicit FeedBook(SiteDatabase& db, QString feeder = {}, double leaseSeconds = kLeaseSeconds);

    // Whether the site has the feed's tables.
    static bool KeptBy(const SiteDatabase& db);

    std::vector<FeedDestination> Destinations() const;
    std::optional<FeedDestination> Destination(const QString& name) const;
    // The letters of each destination, and how many of them are to be sent again.
    std::map<QString, qint64> LetterCounts(bool resendOnly = false) const;

    // --- sitefeed's side

    // Adds the destination unless it is there, its cursor at `start`. True when added.
    bool Add(const QString& name, const QString& type, const QString& items,
             const FeedPositions& start);
    // Keeps this sitefeed's row in live_feeds, and its lease on every destination it holds;
    // gives the destinations it still holds (another may have taken one whose lease ran out).
    std::set<QString> Renew();
    // The sitefeeds whose lease runs.
    std::set<QString> LiveFeeders() const;
    // Takes the destination when no live sitefeed holds it, or always with `wholeSite` (this
    // sitefeed holds a site file alone). True when taken.
    bool Take(const QString& name, bool wholeSite);
    void Release(const QString& name);
    // Gives up this sitefeed's row and its destinations.
    void Leave();

    // Changes the kinds a destination takes, with its cursor; only while held and unmoved.
    bool Reshape(const QString& name, qint64 generation, const QString& type, const QString& items,
                 const FeedPositions& cursor);
    // The end of the batch about to be sent, so that a sitefeed that takes over sends the same.
    bool SetPending(const QString& name, qint64 generation, const FeedPositions& pending);
    // The destination acknowledged the batch up to `cursor`; `next` the batch sent next (or
    // none). The letters (items it refused) are kept in the same transaction. False when this
    // sitefeed no longer holds the destination or sitedb moved its cursor: nothing is written.
    bool Acknowledge(const QString& name, qint64 generation, const FeedPositions& cursor,
                     const FeedPositions& next, const QString& lastItem,
                     std::optional<double> waitingSince,
                     const std::vector<std::pair<FeedLetter, FeedRefusal>>& letters = {});
    // What sitedb feed shows of a destination that delivers nothing now.
    void SetState(const QString& name, std::optional<double> waitingSince,
                  const QString& lastError);
    // The letters to send again, oldest first.
    std::vector<FeedLetter> LettersToResend(const QString& name, int limit) const;
    // Letters delivered again leave the list; those refused again stay, with the new answer.
    void Resent(const QString& name, const std::vector<qint64>& letters);
    void RefusedAgain(const QString& name, const std::vector<qint64>& letters,
                      const FeedRefusal& refusal);
    // The database's clock, in seconds.
    double Now() const;

    // --- sitedb's side

    // Moves the cursor of each kind given back to that place (never forward), and drops the
    // batch being sent; the holder takes it at its next look. False when there is no such
    // destination.
    bool MoveBack(const QString& name, const FeedPositions& to);
    // Marks the destination's letters to be sent again; gives how many.
    qint64 MarkForResend(const QString& name);

    const QString& Feeder() const { return feeder_; }

  private:
    void Join();

    SiteDatabase& db_;
    QString feeder_;
    double leaseSeconds_;
};

// What sitedb feed and the console show of each destination.
struct FeedStatus {
    QString destination;
    QString type;
    QString items;
    QString cursor;  // the id of the last item acknowledged; empty when none yet
    qint64 lagItems = 0;
    double lagSeconds = 0;
    QString lastError;
    qint64 deadLetters = 0;
    QString holder;  // empty when no live sitefeed serves it
};

// Every destination of the site by name, with the items waiting for it counted now. Empty
// when the site has no feed tables.
std::vector<FeedStatus> ReadFeedStatus(const SiteDatabase& db);

// The rows of feed_cursors by name, and the dead letters of each destination (those to be sent
// again alone, with `resendOnly`).
std::vector<FeedDestination> ReadDestinations(const SiteDatabase& db);
std::map<QString, qint64> CountLetters(const SiteDatabase& db, bool resendOnly = false);

}  // namespace site
