#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "batch/scheduler.h"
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
// and their answers come back to the run's loop.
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
    // The same, on the database's thread.
    std::optional<QString> EnterHere(const QString& reader);
    bool ReadyHere(const QString& reader);
    void LeaveHere(const QString& reader, bool served);

    bool GiveUp();
    std::string SiteMessage(const QString& text) const;
    void Renew();

    site::SiteDatabase& db_;
    shell::WorkThread& site_;
    site::ReaderClaims claims_;
    std::function<void(const QString&)> abandon_;
    QTimer renew_;
    std::map<QString, qint64> waitingSince_;
    const bool bestEffort_;
    bool givenUp_ = false;
};

}  // namespace batch
