/*
 * Computes one round from a snapshot, with no database or clock: it takes free destinations first,
 * then hands over a surplus. Rounds are linked only by `waitingRounds`, built anew each time, so a
 * destination that no longer waits loses its count.
 */
#include "share.h"

#include <algorithm>

namespace sitefeed {

SharePlan PlanFeedShare(const ShareInput& input) {
    SharePlan plan;
    std::set<QString> live = input.liveFeeders;
    live.insert(input.me);
    const std::size_t feeders = live.size();
    // Rounds up: 7 destinations among 3 sitefeeds give (7 + 2) / 3 = 3. Inserting `me` above keeps
    // the divisor from being 0.
    plan.share = (input.mine.size() + feeders - 1) / feeders;

    std::map<QString, std::size_t> counts;
    for (const auto& [name, row] : input.rows) {
        if (row.live && live.count(row.holder) > 0) ++counts[row.holder];
    }
    const auto freeNow = [&](const QString& name) {
        const auto row = input.rows.find(name);
        if (row == input.rows.end()) return true;
        return row->second.holder.isEmpty() || !row->second.live ||
               live.count(row->second.holder) == 0;
    };
    std::size_t held = input.held.size();
    for (const QString& name : input.mine) {
        if (input.held.count(name) > 0 || !freeNow(name)) continue;
        const int waited = [&] {
            const auto found = input.waitingRounds.find(name);
            return found == input.waitingRounds.end() ? 0 : found->second;
        }();
        // Above the share, a free destination is passed over at counts 0 and 1 and taken at 2, in
        // the third round.
        if (held < plan.share || waited >= 2) {
            plan.take.push_back(name);
            ++held;
        } else {
            plan.waitingRounds[name] = waited + 1;
        }
    }
    if (held > plan.share) {
        std::size_t lacking = 0;
        for (const QString& feeder : live) {
            if (feeder == input.me) continue;
            const std::size_t has = counts[feeder];
            if (has < plan.share) lacking += plan.share - has;
        }
        std::vector<QString> mine(input.held.begin(), input.held.end());
        std::sort(mine.begin(), mine.end());
        // With 5 held, a share of 3 and one other sitefeed serving 2, only 1 goes, though the
        // surplus is 2.
        const std::size_t give = std::min(held - plan.share, lacking);
        for (std::size_t i = 0; i < give && i < mine.size(); ++i) {
            plan.handOver.push_back(mine[mine.size() - 1 - i]);
        }
    }
    return plan;
}

}  // namespace sitefeed
