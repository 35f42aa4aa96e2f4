#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "batch/scheduler.h"
#include "shell/gathered.h"
#include "shell/workthread.h"
#include "site/readerclaims.h"

namespace site {
class SiteDatabase;
}

namespace batch {

// A run's claims on its readers, as the scheduler asks for them: a reader is claimed before
// its job starts, waits while a watch still holds it, and is released when the job ends; the
// claims held are renewed while the run goes on. On a server the claims keep the runs of
// several hosts apart, and a run that cannot keep them ends (through `abandon`) well before
// their lease runs out, so that no other run talks to its readers meanwhile. On a site file
// the run holds the whole site and the claims only tell a watch to let go: a file that
// refuses them (held by another process, say) is served without them, as before claims.
// Lives on the database's thread; the scheduler's calls are carried out there through `site`,
// those that come together in one batch, and their answers come back to the run's loop.
class ClaimGate : public QObject, public ReaderGate {
  public:
    // A watch that holds a reader lets go within a poll of its own; one that does not within
    // this time is not waited for longer, and the run is served as it would be.
    static constexpr qint64 kWatchWaitLimitMs = 10000;

    // `holdsSite`: the run holds the whole site (a file's run lock). Raises DatabaseError when
    // the claim tables can be neither found nor made.
    ClaimGate(site::SiteDatabase& db, shell::WorkThread& site, const QString& program,
              bool holdsSite, std::function<void(const QString& error)> abandon);

    shell::Task<std::optional<QString>> Enter(QString reader) override;
    shell::Task<bool> Ready(QString reader) override;
    shell::Task<void> Leave(QString reader, bool served) override;

  private:
    // The most readers in one batch: enough to share a commit among many, few enough that the
    // first readers of a large run start while the others are claimed.
    static constexpr std::size_t kBatch = 50;

    // A reader's answer, or what its statements raised.
    template <typename T>
    struct Answered {
        T value{};
        std::exception_ptr error;
    };
    struct Leaving {
        QString reader;
        bool served = false;
    };

    // The same for the readers of one batch, on the database's thread: all that came while the
    // batch before was there.
    std::vector<Answered<std::optional<QString>>> EnterHere(const std::vector<QString>& readers);
    std::vector<Answered<bool>> ReadyHere(const std::vector<QString>& readers);
    std::vector<bool> LeaveHere(const std::vector<Leaving>& leaving);
    // One reader's.
    std::optional<QString> EnterOneHere(const QString& reader);
    bool ReadyOneHere(const QString& reader);
    // On a site file the claims and releases of a batch go in one transaction: a thousand
    // readers that start together make a few commits, not a thousand. Whether one was begun.
    bool BeginBatch(std::size_t readers);
    void EndBatch(bool begun);

    bool GiveUp();
    std::string SiteMessage(const QString& text) const;
    void Renew();

    site::SiteDatabase& db_;
    site::ReaderClaims claims_;
    std::function<void(const QString&)> abandon_;
    QTimer renew_;
    std::map<QString, qint64> waitingSince_;
    const bool bestEffort_;
    bool givenUp_ = false;
    shell::Gathered<QString, Answered<std::optional<QString>>> entering_;
    shell::Gathered<QString, Answered<bool>> readying_;
    shell::Gathered<Leaving, bool> leaving_;
};

}  // namespace batch
