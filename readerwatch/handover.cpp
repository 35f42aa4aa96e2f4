/*
 * Keeps this watch's links in step with the rows it holds in the site database. One coroutine,
 * Follow, awaits Poll for the runs' claims and Round for the other watches in turn, so the two
 * never overlap. Both send functions to the site's thread, where book_ is used, and apply the
 * results on the loop to the watcher and to held_. A reader's link is closed before its row is
 * given up, and opened only after its row is taken. Between two awaits the fence timer can still
 * empty held_, so what was read before an await may be out of date after it.
 */
#include "handover.h"

#include <QHash>
#include <algorithm>

#include "shell/console.h"
#include "site/readerclaims.h"
#include "site/sitedatabase.h"

namespace readerwatch {

HandOver::HandOver(shell::Threaded<site::SiteDatabase>& site, Watcher& watcher,
                   const std::vector<ReaderAddress>& readers, bool sharedByWatches,
                   const ShareTimes& times)
    : site_(site), watcher_(watcher), shared_(sharedByWatches), times_(times) {
    const QString holder = site::ReaderClaims::DescribeHolder(QStringLiteral("readerwatch"));
    // The call has to be complete before the code below goes on, since the shuffle needs
    // watcherName_. Both texts are copied out so that the loop never has to touch book_ for them.
    site_.Call([&](site::SiteDatabase& db) {
        book_ = std::make_unique<site::WatchBook>(db, holder, times.leaseSeconds);
        watcherName_ = book_->Watcher();
        sitePath_ = db.Path();
    });
    for (const ReaderAddress& reader : readers) {
        const QString claimKey = site::ClaimKey(reader.host, reader.port);
        // Two readers with the same claim key give one entry, under the first one's name, so
        // order_ holds no key twice.
        if (watchKeyOf_.emplace(claimKey, reader.Key()).second) order_.push_back(claimKey);
    }
    const std::size_t seed = qHash(watcherName_);
    // Seeding the hash with the watch's name gives each name its own fixed order; keys whose
    // hashes are equal stay in the order listed.
    std::stable_sort(order_.begin(), order_.end(), [seed](const QString& a, const QString& b) {
        return qHash(a, seed) < qHash(b, seed);
    });
    fence_.setInterval(kPollMs);
    // A timer apart from Follow, which may be suspended in a statement just when the lease is
    // running out.
    connect(&fence_, &QTimer::timeout, this, &HandOver::FenceIfDue);
}

HandOver::~HandOver() {
    // Its rows are given up on the site's thread, after the statements still on their way.
    site_.Call([this](site::SiteDatabase&) { book_.reset(); });
}

const QString& HandOver::WatchKey(const QString& claimKey) const {
    // Throws for a key that is not among the watched readers, so pass only keys from order_, held_
    // or a plan made from them.
    return watchKeyOf_.at(claimKey);
}

// held_ stays empty here: a reader counts as held only once a round has taken its row.
void HandOver::TakeInitial() {
    // Quietly: a link that never started tells nothing.
    for (const auto& [claimKey, watchKey] : watchKeyOf_) watcher_.Release(watchKey, {});
}

void HandOver::Start() {
    // Started before the fence and Follow, as both read its elapsed time. The first renewal is
    // thus due renewMs from here.
    renewed_.start();
    fence_.start();
    follow_ = Follow();
    follow_.Start([] {});
}

shell::Task<void> HandOver::Follow() {
    // Alone on a file, the watch takes its readers at once; on a server it gives the watches
    // that start with it one round to join, so that each takes its share from the first.
    if (!shared_) co_await Round();
    QElapsedTimer sinceRound;
    sinceRound.start();
    for (;;) {
        co_await shell::Sleep(kPollMs);
        co_await Poll();
        if (sinceRound.elapsed() < times_.roundMs) continue;
        // Restarted before the round, so the time the round takes counts towards the next
        // interval.
        sinceRound.restart();
        co_await Round();
    }
}

shell::Task<void> HandOver::Poll() {
    try {
        auto held = [this](site::SiteDatabase&) { return book_->HeldByRuns(); };
        heldByRuns_ = co_await site_.Run(std::move(held));
        std::vector<QString> letGo;
        std::vector<QString> back;
        // A claim turns Watching into Lent at once. When the claim goes, the reader stays Lent
        // until Take succeeds; if Take gives false, the next poll tries again.
        for (auto& [claimKey, held] : held_) {
            const bool claimed = heldByRuns_.count(claimKey) > 0;
            if (claimed && held == Held::Watching) {
                // The link goes first: the run connects as soon as the row says so.
                watcher_.Release(WatchKey(claimKey), kTakenReason);
                held = Held::Lent;
                letGo.push_back(claimKey);
            } else if (!claimed && held == Held::Lent) {
                back.push_back(claimKey);
            }
        }
        if (!letGo.empty() || !back.empty()) {
            auto hand = [this, letGo, back](site::SiteDatabase&) {
                for (const QString& claimKey : letGo) book_->LetGo(claimKey);
                std::vector<QString> taken;
                for (const QString& claimKey : back) {
                    if (book_->Take(claimKey)) taken.push_back(claimKey);
                }
                return taken;
            };
            const std::vector<QString> taken = co_await site_.Run(std::move(hand));
            for (const QString& claimKey : taken) {
                const auto held = held_.find(claimKey);
                // Let go meanwhile, all of them, for a site that did not answer in time.
                if (held == held_.end() || held->second != Held::Lent) continue;
                held->second = Held::Watching;
                watcher_.Retake(WatchKey(claimKey), kGivenBackReason);
            }
        }
        failing_ = false;
    } catch (const std::exception& error) {
        Failed(error);
    }
}

shell::Task<void> HandOver::Round() {
    FenceIfDue();
    try {
        const bool renew = renewed_.elapsed() >= times_.renewMs;
        struct Seen {
            // No value means that no renewal was due; an empty set means that a renewal kept no
            // row, and KeepOnly then releases every reader.
            std::optional<std::set<QString>> still;
            site::WatchShare share;
        };
        auto look = [this, renew](site::SiteDatabase&) {
            Seen seen;
            if (renew) seen.still = book_->Renew();
            seen.share = book_->Read();
            return seen;
        };
        const Seen seen = co_await site_.Run(std::move(look));
        if (seen.still) {
            renewed_.restart();
            KeepOnly(*seen.still);
        }
        ShareInput input;
        input.me = watcherName_;
        input.mine = order_;
        input.share = seen.share;
        input.heldByRuns = heldByRuns_;
        for (const auto& [claimKey, held] : held_) {
            // True marks a reader lent to a run. It counts as held, but has no link to judge, so
            // it goes into neither up nor failingMs.
            input.held[claimKey] = held == Held::Lent;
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
        waitingRounds_ = plan.waitingRounds;

        // The links go before the rows say so, so that the next watch finds the readers free.
        std::vector<std::pair<QString, QString>> offers;
        // Readers given up and readers offered leave the same way; only the state written in the
        // row tells them apart.
        for (const QString& claimKey : plan.giveUp) {
            offers.emplace_back(claimKey, site::WatchBook::kUnreachable);
        }
        for (const QString& claimKey : plan.offer) {
            offers.emplace_back(claimKey, site::WatchBook::kOffered);
        }
        for (const auto& [claimKey, state] : offers) {
            watcher_.Release(WatchKey(claimKey), kOfferedReason);
            held_.erase(claimKey);
        }
        auto carryOut = [this, offers, plan, offerSeconds = times_.offerSeconds](
                            site::SiteDatabase&) {
            for (const auto& [claimKey, state] : offers) {
                book_->Offer(claimKey, state, offerSeconds);
            }
            for (const QString& claimKey : plan.mark) book_->MarkUnreachable(claimKey);
            for (const QString& claimKey : plan.reached) book_->Reached(claimKey);
            std::vector<ShareTake> taken;
            for (const ShareTake& take : plan.take) {
                // Take may refuse a planned reader. If two of three succeed, those two are watched
                // and the third stays out of held_, open to a later plan.
                if (book_->Take(take.reader)) taken.push_back(take);
            }
            return taken;
        };
        const std::vector<ShareTake> taken = co_await site_.Run(std::move(carryOut));
        for (const ShareTake& take : taken) {
            held_[take.reader] = Held::Watching;
            watcher_.Retake(WatchKey(take.reader), take.reason);
        }
        // Reached only when the whole round went through, so a first round that failed is planned
        // as a first round again.
        firstRound_ = false;
        Warn(plan.unreachable);
        failing_ = false;
    } catch (const std::exception& error) {
        Failed(error);
    }
}

void HandOver::KeepOnly(const std::set<QString>& still) {
    // With a, b and c held and only a and c in the set, b is released and erased; erase gives the
    // next entry, so the loop must not advance as well.
    for (auto it = held_.begin(); it != held_.end();) {
        if (still.count(it->first) != 0) {
            ++it;
            continue;
        }
        watcher_.Release(WatchKey(it->first), kLostLeaseReason);
        it = held_.erase(it);
    }
}

void HandOver::FenceIfDue() {
    // Only links and held_ change here, with no statement to wait for. On a file no other watch
    // can take the readers, so nothing is fenced.
    if (shared_ && !held_.empty() && renewed_.elapsed() >= times_.fenceMs) {
        LetAllGo(kFencedReason);
    }
}

void HandOver::LetAllGo(const QString& reason) {
    for (const auto& [claimKey, held] : held_) watcher_.Release(WatchKey(claimKey), reason);
    held_.clear();
}

void HandOver::Warn(const std::vector<QString>& unreachable) {
    if (unreachable.empty()) return;
    // Not valid before the first warning, which is therefore printed at once. Warnings within the
    // interval are dropped, not kept for later.
    if (warned_.isValid() && warned_.elapsed() < kWarnEveryMs) return;
    warned_.start();
    QStringList names;
    for (const QString& claimKey : unreachable) names << WatchKey(claimKey);
    // The word and the names are filled in by one arg call, so a percent sign in a name is not
    // taken for a placeholder.
    shell::PrintConsoleLine("warning", QStringLiteral("no watch can reach %1 %2: %3")
                                           .arg(names.size())
                                           .arg(names.size() == 1 ? QStringLiteral("reader")
                                                                  : QStringLiteral("readers"),
                                                names.join(QStringLiteral(", "))));
}

// Told once until the site answers again: the links go on meanwhile.
void HandOver::Failed(const std::exception& error) {
    // Poll and Round share this flag, and either clears it by going through. Without it, an
    // unreachable site could print a line at every poll.
    if (failing_) return;
    failing_ = true;
    shell::PrintConsoleLine("error", QStringLiteral("site database %1: cannot share the readers "
                                                    "with runs and watches: %2")
                                         .arg(sitePath_, QString::fromUtf8(error.what())));
}

}  // namespace readerwatch
