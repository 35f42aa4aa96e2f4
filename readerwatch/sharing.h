#pragma once

#include <QString>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "site/readerclaims.h"

namespace readerwatch {

// How the watches of one site pace their sharing, all from the lease (ForLease): a watch
// renews its lease four times within it, so that a late renewal or two cost nothing; one that
// cannot renew lets its readers go before the lease runs out, so that no two watches ever hold
// one reader.
struct ShareTimes {
    static constexpr int kDefaultLeaseSeconds = site::ReaderClaims::kLeaseSeconds;

    double leaseSeconds = 0;
    int renewMs = 0;
    // How often a watch looks at what the others hold.
    int roundMs = 0;
    // A reader a watch has failed to reach this long is offered to another watch.
    int giveUpMs = 0;
    // An offer stands this long for the watches below their share; then any watch takes it.
    double offerSeconds = 0;
    // A watch that could not renew for this long lets its readers go.
    int fenceMs = 0;

    static ShareTimes ForLease(double leaseSeconds);
};

// What a watch knows at the start of a round of sharing.
struct ShareInput {
    QString me;
    // The readers (keys: host and port number) this watch serves, in the order it takes them.
    std::vector<QString> mine;
    site::WatchShare share;
    // The readers this watch holds now, each true when it is lent to a run.
    std::map<QString, bool> held;
    std::set<QString> heldByRuns;
    // How long each reader this watch holds has failed to connect, since its first failed try.
    std::map<QString, int> failingMs;
    // The readers this watch holds whose link is up.
    std::set<QString> up;
    // How many rounds in a row each reader of this watch has been held by no live watch.
    std::map<QString, int> waitingRounds;
    // The first round: no reader of this watch has been taken yet.
    bool firstRound = false;
    int giveUpMs = 30000;
};

struct ShareTake {
    QString reader;
    QString reason;  // the connected event's
};

// The steps of one round: first the readers given up, then those offered, then the takes.
struct SharePlan {
    // This watch's share: its readers divided among the live watches, rounded up.
    int share = 0;
    // Held, but not reached for giveUpMs while another watch may reach it: marked and offered.
    std::vector<QString> giveUp;
    // Held beyond the share while another watch holds fewer than its own: offered.
    std::vector<QString> offer;
    std::vector<ShareTake> take;
    // Held, not reached for giveUpMs, and no other watch can reach it either: kept and
    // tried on, and marked so that the others know.
    std::vector<QString> mark;
    // Held and reached again after this watch marked it.
    std::vector<QString> reached;
    // The waiting rounds to pass to the next round.
    std::map<QString, int> waitingRounds;
    // This watch's readers that no live watch can reach, for the warning.
    std::vector<QString> unreachable;
};

// Decides a round: which readers a watch gives up, offers and takes. A reader held by no live
// watch goes to a watch below its share at once, and to any watch after two rounds, so that
// watches with different lists of readers leave none unheard. A watch takes a reader it could
// not reach only when every live watch has failed to reach it.
SharePlan PlanShare(const ShareInput& input);

}  // namespace readerwatch
