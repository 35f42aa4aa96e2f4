#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "readerwatch/watcher.h"

namespace site {
class SiteDatabase;
class WatchBook;
}  // namespace site

namespace readerwatch {

// Shares the readers with the batch programs. Many readers take one connection at a time, so a
// LogHarvest or CardLoader run that wants a reader must find it free. A run claims each reader
// in the site database before it connects (site/readerclaims.h); the watch looks at the
// claims a few times a second, lets go of a claimed reader (its link closed, `lost` "taken over
// by a run") and says so in the table reader_watch, which the run waits for before it
// connects; once the claim is gone the watch takes the reader back (`connected` "given back by
// a run"). The watch's rows carry a lease like the claims, so a watch that died holds up no
// run. This works alike on a site file and on a server site.
class HandOver : public QObject {
    Q_OBJECT

  public:
    static constexpr int kPollMs = 250;
    static inline const QString kTakenReason = QStringLiteral("taken over by a run");
    static inline const QString kGivenBackReason = QStringLiteral("given back by a run");

    // Raises site::DatabaseError when the site cannot keep the watch's rows.
    HandOver(site::SiteDatabase& db, Watcher& watcher, const std::vector<ReaderAddress>& readers);
    ~HandOver() override;

    // Before the watcher starts: a reader that a run holds now is not connected until the
    // run is done with it.
    void TakeInitial();
    // Follows the claims from now on.
    void Start();

  private:
    void Poll();
    void Renew();
    void Failed(const std::exception& error);

    site::SiteDatabase& db_;
    Watcher& watcher_;
    std::unique_ptr<site::WatchBook> book_;
    // The claim key of each watched reader, and its name in the events.
    std::map<QString, QString> watchKeyOf_;
    std::set<QString> released_;
    QTimer poll_;
    QTimer renew_;
    bool failing_ = false;
};

}  // namespace readerwatch
