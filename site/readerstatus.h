#pragma once

#include <QString>
#include <optional>
#include <vector>

namespace site {

class SiteDatabase;

// The days over which a reader's status adds up the records its visits stored.
inline constexpr int kStoredDays = 7;

// What the run history says of one listed reader: when it was last served, what its last
// visit said, and since when it has failed.
struct ReaderStatus {
    QString host;
    QString port;
    std::optional<QString> lastServed;
    QString program;  // of the last visit
    QString outcome;
    QString message;
    std::optional<QString> failingSince;
    qlonglong stored = 0;  // by the visits of the last kStoredDays days, whatever their end
    bool visited = false;

    QString Reader() const { return host + QLatin1Char(':') + port; }
    bool Failing() const { return failingSince.has_value(); }
    // Failing readers first, the longest failing first; then those never served; then the
    // rest, the longest unserved first.
    static bool NeedsAttentionBefore(const ReaderStatus& a, const ReaderStatus& b) {
        if (a.Failing() != b.Failing()) return a.Failing();
        if (a.Failing()) return *a.failingSince < *b.failingSince;
        if (a.lastServed.has_value() != b.lastServed.has_value()) return !a.lastServed;
        if (a.lastServed) return *a.lastServed < *b.lastServed;
        return false;
    }
};

// Every listed reader (readers, in the order rows were added, each host and port once), with
// what the visits of one program ("LogHarvest") say of it, or those of both when `program` is
// empty; the readers that need attention first. Visits that say nothing of the reader itself
// (skipped, not reached, interrupted) are passed over. On a site that keeps no run history
// every reader is unvisited. Raises DatabaseError.
std::vector<ReaderStatus> ReadStatus(const SiteDatabase& db, const QString& program);

}  // namespace site
