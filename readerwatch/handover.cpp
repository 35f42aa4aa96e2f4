/*
 * Two timers drive the sharing. A fast poll lends held readers to runs and takes them back; a
 * slower round renews the lease, asks PlanShare what to do and carries out its answer. Both work
 * on held_, where each reader this watch counts as its own is Watching or Lent, and the poll
 * leaves the claims it read in heldByRuns_ for the next round's plan. A link is released before
 * the book is told, and retaken only after the book has granted the reader. A database error ends
 * the current pass, and the next tick tries again.
 */
#include "handover.h"

#include <QHash>
#include <algorithm>

#include "shell/console.h"
#include "site/readerclaims.h"
#include "site/sitedatabase.h"

namespace readerwatch {

HandOver::HandOver(site::SiteDatabase& db, Watcher& watcher,
                   const std::vector<ReaderAddress>& readers, bool sharedByWatches,
                   const ShareTimes& times)
    : db_(db),
      watcher_(watcher),
      shared_(sharedByWatches),
      times_(times),
      book_(std::make_unique<site::WatchBook>(
          db, site::ReaderClaims::DescribeHolder(QStringLiteral("readerwatch")),
          times.leaseSeconds)) {
    for (const ReaderAddress& reader : readers) {
        const QString claimKey = site::ClaimKey(reader.host, reader.port);
        // A reader listed twice has one claim key: emplace keeps the first watch key and the
        // second goes nowhere, so order_ names each reader once.
        if (watchKeyOf_.emplace(claimKey, reader.Key()).second) order_.push_back(claimKey);
    }
    const std::size_t seed = qHash(book_->Watcher());
    // Hashes that collide under the seed leave their readers in the order given, since the sort is
    // stable.
    std::stable_sort(order_.begin(), order_.end(), [seed](const QString& a, const QString& b) {
        return qHash(a, seed) < qHash(b, seed);
    });
    poll_.setInterval(kPollMs);
    connect(&poll_, &QTimer::timeout, this, &HandOver::Poll);
    round_.setInterval(times_.roundMs);
    connect(&round_, &QTimer::timeout, this, &HandOver::Round);
}

HandOver::~HandOver() = default;

// The key must be one the constructor was given; at() throws std::out_of_range for another.
const QString& HandOver::WatchKey(const QString& claimKey) const {
    return watchKeyOf_.at(claimKey);
}

// LinkState::Retake connects only from Released, and a released link ignores Start, so this is
// what holds every link back until the book grants its reader.
void HandOver::TakeInitial() {
    // Quietly: a link that never started tells nothing.
    for (const auto& [claimKey, watchKey] : watchKeyOf_) watcher_.Release(watchKey, {});
}

void HandOver::Start() {
    // Counted from here although nothing is renewed yet: the first renewal falls due renewMs
    // later, and the fence in Round needs a running clock.
    renewed_.start();
    poll_.start();
    round_.start();
    // Alone on a file, the watch takes its readers at once; on a server it gives the watches
    // that start with it one round to join, so that each takes its share from the first.
    if (!shared_) Round();
}

void HandOver::Poll() {
    try {
        heldByRuns_ = book_->HeldByRuns();
        for (auto& [claimKey, held] : held_) {
            const bool claimed = heldByRuns_.count(claimKey) > 0;
            // Only a change is acted on: a claimed reader that is already Lent, or an unclaimed
            // one that is Watching, is left as it is.
            if (claimed && held == Held::Watching) {
                // The link goes first: the run connects as soon as the row says so.
                watcher_.Release(WatchKey(claimKey), kTakenReason);
                held = Held::Lent;
                book_->LetGo(claimKey);
            } else if (!claimed && held == Held::Lent && book_->Take(claimKey)) {
                // Reached only when Take granted the row; a refusal leaves the reader Lent, and
                // the next poll asks again.
                held = Held::Watching;
                watcher_.Retake(WatchKey(claimKey), kGivenBackReason);
            }
        }
        failing_ = false;
    } catch (const std::exception& error) {
        Failed(error);
    }
}

void HandOver::Round() {
    // A watch that could not renew its lease for most of it lets its readers go before
    // another watch may take them.
    if (shared_ && !held_.empty() && renewed_.elapsed() >= times_.fenceMs) {
        // Stands outside the try because it needs no database, which is what has stopped answering
        // here.
        LetAllGo(kFencedReason);
    }
    try {
        // Comes before the plan, so that readers whose lease is gone have already left held_. If
        // the renewal throws, nothing is planned or taken this round.
        RenewIfDue();
        ShareInput input;
        input.me = book_->Watcher();
        input.mine = order_;
        input.share = book_->Read();
        input.heldByRuns = heldByRuns_;
        for (const auto& [claimKey, held] : held_) {
            input.held[claimKey] = held == Held::Lent;
            // A lent reader's link is closed on purpose, so it counts neither as up nor as
            // failing.
            if (held != Held::Watching) continue;
            if (watcher_.IsUp(WatchKey(claimKey))) input.up.insert(claimKey);
            if (const std::optional<int> failing = watcher_.FailingMs(WatchKey(claimKey))) {
                input.failingMs[claimKey] = *failing;
            }
        }
        input.waitingRounds = waitingRounds_;
        input.firstRound = firstRound_;
        input.giveUpMs = times_.giveUpMs;
        const SharePlan plan = PlanShare(input);
        // The plan's own counts go back in as input next round; nothing else changes them.
        waitingRounds_ = plan.waitingRounds;

        for (const QString& claimKey : plan.giveUp) Offer(claimKey, site::WatchBook::kUnreachable);
        for (const QString& claimKey : plan.offer) Offer(claimKey, site::WatchBook::kOffered);
        for (const QString& claimKey : plan.mark) book_->MarkUnreachable(claimKey);
        for (const QString& claimKey : plan.reached) book_->Reached(claimKey);
        for (const ShareTake& take : plan.take) {
            // The plan rests on rows read a moment ago, so Take has the last word: when it
            // refuses, the link stays released and held_ unchanged.
            if (!book_->Take(take.reader)) continue;
            held_[take.reader] = Held::Watching;
            watcher_.Retake(WatchKey(take.reader), take.reason);
        }
        // Cleared only once the plan is carried out, so a first round cut short by an error counts
        // as the first again.
        firstRound_ = false;
        Warn(plan.unreachable);
        failing_ = false;
    } catch (const std::exception& error) {
        Failed(error);
    }
}

// The link goes before the row says so, so that the next watch finds the reader free.
void HandOver::Offer(const QString& claimKey, const QString& state) {
    watcher_.Release(WatchKey(claimKey), kOfferedReason);
    // Dropped before the write, so that a write that throws does not leave a closed link counted
    // as Watching. The key must not refer into held_, since the next line still uses it.
    held_.erase(claimKey);
    book_->Offer(claimKey, state, times_.offerSeconds);
}

void HandOver::RenewIfDue() {
    if (renewed_.elapsed() < times_.renewMs) return;
    const std::set<QString> still = book_->Renew();
    // Restarted only after Renew has returned; when it throws, the clock runs on towards the
    // fence.
    renewed_.restart();
    for (auto it = held_.begin(); it != held_.end();) {
        if (still.count(it->first) != 0) {
            ++it;
            continue;
        }
        watcher_.Release(WatchKey(it->first), kLostLeaseReason);
        it = held_.erase(it);
    }
}

void HandOver::LetAllGo(const QString& reason) {
    for (const auto& [claimKey, held] : held_) watcher_.Release(WatchKey(claimKey), reason);
    held_.clear();
}

void HandOver::Warn(const std::vector<QString>& unreachable) {
    if (unreachable.empty()) return;
    // The first warning goes out at once, as warned_ is not yet valid. After one at 0 s, a round
    // at 59 s is silent and one at 60 s tells again.
    if (warned_.isValid() && warned_.elapsed() < kWarnEveryMs) return;
    warned_.start();
    QStringList names;
    for (const QString& claimKey : unreachable) names << WatchKey(claimKey);
    shell::PrintConsoleLine("warning", QStringLiteral("no watch can reach %1 %2: %3")
                                           .arg(names.size())
                                           .arg(names.size() == 1 ? QStringLiteral("reader")
                                                                  : QStringLiteral("readers"),
                                                names.join(QStringLiteral(", "))));
}

// Told once until the site answers again: the links go on meanwhile.
void HandOver::Failed(const std::exception& error) {
    // Poll and Round share this flag, so a pass of either that goes through lets the next failure
    // be told.
    if (failing_) return;
    failing_ = true;
    shell::PrintConsoleLine("error", QStringLiteral("site database %1: cannot share the readers "
                                                    "with runs and watches: %2")
                                         .arg(db_.Path(), QString::fromUtf8(error.what())));
}

}  // namespace readerwatch
