#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "readerwatch/sharing.h"
#include "readerwatch/watcher.h"
#include "shell/task.h"
#include "shell/workthread.h"

namespace site {
class SiteDatabase;
class WatchBook;
}  // namespace site

namespace readerwatch {

// Shares the readers with the batch programs and with the other watches of the site, through
// the leases of site/readerclaims.h.
//
// Runs: many readers take one connection at a time, so a LogHarvest or CardLoader run that
// wants a reader must find it free. A run claims each reader in the site database before it
// connects; the watch looks at the claims a few times a second, lets go of a claimed reader
// (its link closed, `lost` "taken over by a run") and says so in the table reader_watch, which
// the run waits for before it connects; once the claim is gone the watch takes the reader back
// (`connected` "given back by a run").
//
// Watches: a watch connects only to the readers it holds a row for. Once a round it reads what
// every watch holds and carries out PlanShare's steps: it takes its share of the readers no
// live watch holds, offers what it holds beyond its share, and offers a reader it cannot reach
// to a watch that has not tried it. A watch that cannot renew its lease lets its readers go
// before the lease runs out, and takes its share again once the site answers.
class HandOver : public QObject {
    Q_OBJECT

  public:
    static constexpr int kPollMs = 250;
    // Readers that no watch can reach are told at most this often.
    static constexpr int kWarnEveryMs = 60000;
    static inline const QString kTakenReason = QStringLiteral("taken over by a run");
    static inline const QString kGivenBackReason = QStringLiteral("given back by a run");
    static inline const QString kOfferedReason = QStringLiteral("handed over to another watch");
    static inline const QString kLostLeaseReason =
        QStringLiteral("taken over by another watch: this watch's lease ran out");
    static inline const QString kFencedReason =
        QStringLiteral("site database out of reach: the watch's lease would run out");

    // `site` is the watch's connection to the site on a thread of its own: every statement of
    // the sharing runs there, and the loop that serves the links never waits for one.
    // `sharedByWatches`: other watches may run on the site (a server's); on a file the watch
    // is alone, and takes its readers at once. Raises site::DatabaseError when the site cannot
    // keep the watch's rows.
    HandOver(shell::Threaded<site::SiteDatabase>& site, Watcher& watcher,
             const std::vector<ReaderAddress>& readers, bool sharedByWatches,
             const ShareTimes& times);
    ~HandOver() override;

    // Before the watcher starts: every link waits until its reader is taken.
    void TakeInitial();
    // Takes the first share and follows the claims and the other watches from now on.
    void Start();

  private:
    enum class Held { Watching, Lent };

    // Polls the runs' claims and, once a round, shares with the other watches, one step
    // after the other, for as long as the watch runs.
    shell::Task<void> Follow();
    shell::Task<void> Poll();
    shell::Task<void> Round();
    // Lets go of the links of the rows the renewal found lost.
    void KeepOnly(const std::set<QString>& still);
    // A watch that could not renew its lease for most of it lets its readers go before another
    // watch may take them: looked at by the loop, so a site that does not answer cannot hold it.
    void FenceIfDue();
    void LetAllGo(const QString& reason);
    void Warn(const std::vector<QString>& unreachable);
    void Failed(const std::exception& error);
    const QString& WatchKey(const QString& claimKey) const;

    shell::Threaded<site::SiteDatabase>& site_;
    Watcher& watcher_;
    bool shared_ = false;
    ShareTimes times_;
    // Made, used and given up on the site's thread alone.
    std::unique_ptr<site::WatchBook> book_;
    QString watcherName_;
    QString sitePath_;
    // The claim key of each watched reader, and its name in the events.
    std::map<QString, QString> watchKeyOf_;
    // The claim keys in the order this watch takes them: its own shuffle, so that watches
    // starting together go after different readers first.
    std::vector<QString> order_;
    std::map<QString, Held> held_;
    std::set<QString> heldByRuns_;
    std::map<QString, int> waitingRounds_;
    bool firstRound_ = true;
    shell::Task<void> follow_;
    QTimer fence_;
    // Since the last renewal that went through: one that failed is tried again next round.
    QElapsedTimer renewed_;
    QElapsedTimer warned_;
    bool failing_ = false;
};

}  // namespace readerwatch
