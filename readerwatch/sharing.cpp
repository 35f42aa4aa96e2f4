#include "sharing.h"

#include <algorithm>

namespace readerwatch {

namespace {

bool Holds(const site::WatchedReader& row) {
    return row.live &&
           (row.state == site::WatchBook::kWatching || row.state == site::WatchBook::kLent);
}

}  // namespace

ShareTimes ShareTimes::ForLease(double leaseSeconds) {
    ShareTimes times;
    const int leaseMs = static_cast<int>(leaseSeconds * 1000);
    times.leaseSeconds = leaseSeconds;
    times.renewMs = leaseMs / 4;
    times.roundMs = std::min(1000, leaseMs / 6);
    times.giveUpMs = leaseMs * 3 / 4;
    times.offerSeconds = 3.0 * times.roundMs / 1000;
    times.fenceMs = leaseMs * 3 / 4;
    return times;
}

SharePlan PlanShare(const ShareInput& input) {
    SharePlan plan;
    const site::WatchShare& share = input.share;
    std::set<QString> live = share.liveWatches;
    live.insert(input.me);
    const int watches = static_cast<int>(live.size());
    const int readers = static_cast<int>(input.mine.size());
    plan.share = (readers + watches - 1) / watches;

    std::map<QString, const site::WatchedReader*> rowOf;
    std::map<QString, int> holding;  // by the other watches
    for (const site::WatchedReader& row : share.rows) {
        rowOf[row.reader] = &row;
        if (row.watcher != input.me && Holds(row) && live.count(row.watcher) != 0)
            ++holding[row.watcher];
    }
    // The live watches that failed to reach a reader, this one counted once it has failed
    // long enough.
    const auto failedBy = [&](const QString& reader) {
        std::set<QString> failed;
        const auto marks = share.unreachable.find(reader);
        if (marks != share.unreachable.end()) {
            for (const QString& watch : marks->second) {
                if (live.count(watch) != 0) failed.insert(watch);
            }
        }
        // This watch's own mark is out of date once its link to the reader is up.
        if (input.up.count(reader) != 0) failed.erase(input.me);
        const auto failing = input.failingMs.find(reader);
        if (failing != input.failingMs.end() && failing->second >= input.giveUpMs) {
            failed.insert(input.me);
        }
        return failed;
    };
    const auto reachableByNone = [&](const QString& reader) {
        return failedBy(reader).size() >= live.size();
    };

    std::vector<QString> held;
    for (const QString& reader : input.mine) {
        if (input.held.count(reader) != 0) held.push_back(reader);
    }
    const auto lent = [&](const QString& reader) {
        const auto found = input.held.find(reader);
        return found != input.held.end() && found->second;
    };
    int count = static_cast<int>(held.size());

    // Readers this watch cannot reach go to a watch that has not tried yet.
    std::set<QString> leaving;
    for (const QString& reader : held) {
        const auto marks = share.unreachable.find(reader);
        const bool marked = marks != share.unreachable.end() && marks->second.count(input.me) != 0;
        if (input.up.count(reader) != 0) {
            if (marked) plan.reached.push_back(reader);
            continue;
        }
        const auto failing = input.failingMs.find(reader);
        if (failing == input.failingMs.end()) continue;
        if (failing->second < input.giveUpMs || lent(reader)) continue;
        if (reachableByNone(reader)) {
            if (!marked) plan.mark.push_back(reader);
            continue;
        }
        plan.giveUp.push_back(reader);
        leaving.insert(reader);
        --count;
    }

    // Beyond the share, and only as many as the watches below theirs can take; those whose
    // link is down go first, then the last in this watch's order.
    int below = 0;
    int above = 0;
    for (const QString& watch : live) {
        if (watch == input.me) continue;
        below += std::max(0, plan.share - holding[watch]);
        if (holding[watch] > plan.share) ++above;
    }
    if (count > plan.share && below > 0) {
        // Several watches above their share split what the others lack.
        const int offers = std::min(count - plan.share, (below + above) / (above + 1));
        // Only what a watch below its share may take: not one it could not reach.
        const auto takerFor = [&](const QString& reader) {
            const auto marks = share.unreachable.find(reader);
            for (const QString& watch : live) {
                if (watch == input.me || holding[watch] >= plan.share) continue;
                if (marks == share.unreachable.end() || marks->second.count(watch) == 0)
                    return true;
            }
            return false;
        };
        std::vector<QString> candidates;
        for (const QString& reader : held) {
            if (leaving.count(reader) == 0 && !lent(reader) && takerFor(reader))
                candidates.push_back(reader);
        }
        std::stable_partition(candidates.begin(), candidates.end(), [&](const QString& reader) {
            return input.failingMs.count(reader) != 0;
        });
        const auto firstUp =
            std::find_if(candidates.begin(), candidates.end(),
                         [&](const QString& reader) { return input.failingMs.count(reader) == 0; });
        std::reverse(firstUp, candidates.end());
        for (int i = 0; i < offers && i < static_cast<int>(candidates.size()); ++i) {
            plan.offer.push_back(candidates[static_cast<std::size_t>(i)]);
            --count;
        }
    }

    for (const QString& reader : input.mine) {
        if (reachableByNone(reader)) plan.unreachable.push_back(reader);
        const auto found = rowOf.find(reader);
        const site::WatchedReader* row = found == rowOf.end() ? nullptr : found->second;
        const bool heldByOther = row != nullptr && row->watcher != input.me && Holds(*row) &&
                                 live.count(row->watcher) != 0;
        if (input.held.count(reader) != 0 || heldByOther) continue;
        // Held by no live watch: not there, its lease run out, or offered.
        const int waited = [&] {
            const auto rounds = input.waitingRounds.find(reader);
            return rounds == input.waitingRounds.end() ? 0 : rounds->second;
        }();
        plan.waitingRounds[reader] = waited + 1;
        if (input.heldByRuns.count(reader) != 0) continue;
        // This watch's own offer stands until it runs out.
        const bool offeredHere =
            row != nullptr && row->watcher == input.me && row->live && !Holds(*row);
        if (offeredHere) continue;
        const std::set<QString> failed = failedBy(reader);
        if (failed.count(input.me) != 0 && failed.size() < live.size()) continue;
        // An offer that stands is for the watches below their share; once it runs out, or
        // for a reader no live watch held, any watch takes it after two rounds.
        const bool standingOffer = row != nullptr && row->watcher != input.me && row->live &&
                                   live.count(row->watcher) != 0;
        if (count >= plan.share && (waited < 2 || standingOffer)) continue;

        QString reason;
        if (row == nullptr || row->watcher == input.me) {
            reason = input.firstRound ? QStringLiteral("watch started")
                                      : QStringLiteral("held by no watch");
        } else if (Holds(*row) || (row->state != site::WatchBook::kOffered &&
                                   row->state != site::WatchBook::kUnreachable)) {
            reason = QStringLiteral("taken over from %1, whose lease ran out")
                         .arg(site::WatchBook::Describe(row->watcher));
        } else if (row->state == site::WatchBook::kUnreachable) {
            reason =
                QStringLiteral("%1 cannot reach it").arg(site::WatchBook::Describe(row->watcher));
        } else {
            reason =
                QStringLiteral("handed over by %1").arg(site::WatchBook::Describe(row->watcher));
        }
        plan.take.push_back({reader, reason});
        ++count;
    }
    return plan;
}

}  // namespace readerwatch
