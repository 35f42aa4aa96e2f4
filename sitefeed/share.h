#pragma once

#include <QString>
#include <map>
#include <set>
#include <vector>

namespace sitefeed {

// A destination's row as the sitefeeds of a site see it at one moment.
struct HeldBy {
    QString holder;     // empty: none
    bool live = false;  // the holder's lease runs
};

// What a sitefeed knows at the start of a round of sharing.
struct ShareInput {
    QString me;
    std::vector<QString> mine;  // the destinations of its configuration, by name
    std::map<QString, HeldBy> rows;  // every destination the site has
    std::set<QString> liveFeeders;   // the sitefeeds whose lease runs, this one too
    std::set<QString> held;          // what this one serves now
    // How many rounds in a row each of its destinations has been served by none.
    std::map<QString, int> waitingRounds;
};

struct SharePlan {
    // This sitefeed's share: its destinations divided among the live sitefeeds, rounded up.
    std::size_t share = 0;
    std::vector<QString> take;
    // Served beyond the share while another sitefeed serves fewer than its own.
    std::vector<QString> handOver;
    std::map<QString, int> waitingRounds;
};

// Decides a round: a destination served by none goes to a sitefeed below its share at once,
// and to any after two rounds, so that sitefeeds whose configurations differ leave none
// unserved; one above its share hands over what the others lack, the last by name first.
SharePlan PlanFeedShare(const ShareInput& input);

}  // namespace sitefeed
