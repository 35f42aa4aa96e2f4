#pragma once

#include <QString>
#include <QVariant>
#include <map>
#include <utility>
#include <vector>

namespace site {

class SiteDatabase;

// 'YYYY-MM-DD HH:MM:SS' of this computer's local time now, as the history keeps its times.
QString HistoryTimeNow();

// When runs of `program` ("LogHarvest") last served each reader, in seconds since 1970: keyed
// "IPADDR\nIPPORT" as the visits hold them. Raises DatabaseError.
std::map<QString, double> LastServed(const SiteDatabase& db, const QString& program);

// The column of runs that tells a run's process from a later one of its pid, as a query
// selects it: Null on a table made before the history kept it.
QString RunProcessColumn(const SiteDatabase& db);
// Whether a run that has not ended (`ended` Null) is over all the same: it ran on this host
// and its process is gone, killed or ended with the computer. A run of another host, or one
// whose row names no process, is never taken for ended.
bool RunEndedAbnormally(const QVariant& ended, const QVariant& host, const QVariant& pid,
                        const QVariant& processStart);

// How a visit to one reader ended, as the history keeps it.
struct VisitEnd {
    QString outcome;  // done, stopped, skipped, interrupted, not reached
    QString message;  // the summary line after "HOST: "
    // The program's counts by their reader_visits column ("stored", "cards"...); the
    // columns it does not name stay Null.
    std::vector<std::pair<QString, QVariant>> counts;
};

// The history of one run in the tables runs and reader_visits: its row is written when the
// run starts, each visit's when its reader starts, and both are completed as they end, so
// that a run that dies leaves what it had begun. Every write is a statement of its own,
// committed at once, never part of another transaction. Each call raises DatabaseError when
// the site refuses it.
class RunHistory {
  public:
    // Whether the site has the tables of the history (a site made before them has not).
    static bool KeptBy(const SiteDatabase& db);

    // Writes the run's row: `program` "LogHarvest" or "CardLoader", over `readers` rows.
    RunHistory(SiteDatabase& db, const QString& program, int readers);

    // The reader of `row` (counted from 0) starts; ipaddr and ipport as its readers row holds
    // them.
    void VisitStarted(int row, const QVariant& ipaddr, const QVariant& ipport);
    // The visit of `row` is over; a row that never started (skipped, not reached) gets its
    // whole row now.
    void VisitEnded(int row, const QVariant& ipaddr, const QVariant& ipport, const VisitEnd& end);
    // The run is over, with its exit status and totals.
    void RunEnded(int status, int done, int stopped, int skipped);

    qint64 RunId() const { return runId_; }

  private:
    SiteDatabase& db_;
    qint64 runId_ = 0;
    // The row order of each visit begun, by its readers row.
    std::map<int, QVariant> visits_;
};

}  // namespace site
