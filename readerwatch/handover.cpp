#include "handover.h"

#include <QSysInfo>
#include <unistd.h>

#include "shell/console.h"
#include "site/readerclaims.h"
#include "site/sitedatabase.h"

namespace readerwatch {

HandOver::HandOver(site::SiteDatabase& db, Watcher& watcher,
                   const std::vector<ReaderAddress>& readers)
    : db_(db),
      watcher_(watcher),
      book_(std::make_unique<site::WatchBook>(
          db, site::ReaderClaims::DescribeHolder(QStringLiteral("readerwatch")))) {
    for (const ReaderAddress& reader : readers) {
        watchKeyOf_.emplace(site::ClaimKey(reader.host, reader.port), reader.Key());
    }
    poll_.setInterval(kPollMs);
    connect(&poll_, &QTimer::timeout, this, &HandOver::Poll);
    renew_.setInterval(site::ReaderClaims::kRenewIntervalMs);
    connect(&renew_, &QTimer::timeout, this, &HandOver::Renew);
}

HandOver::~HandOver() = default;

void HandOver::TakeInitial() {
    for (const auto& [claimKey, watchKey] : watchKeyOf_) {
        try {
            if (book_->Take(claimKey)) continue;
        } catch (const std::exception& error) {
            // Without the site the watch cannot know of runs; it watches all the same.
            Failed(error);
            continue;
        }
        watcher_.Release(watchKey, kTakenReason);
        released_.insert(claimKey);
    }
}

void HandOver::Start() {
    poll_.start();
    renew_.start();
}

void HandOver::Poll() {
    std::set<QString> held;
    try {
        held = book_->HeldByRuns();
        for (const auto& [claimKey, watchKey] : watchKeyOf_) {
            const bool claimed = held.count(claimKey) > 0;
            const bool released = released_.count(claimKey) > 0;
            if (claimed && !released) {
                // The link goes first: the run connects as soon as the row says so.
                watcher_.Release(watchKey, kTakenReason);
                released_.insert(claimKey);
                book_->LetGo(claimKey);
            } else if (!claimed && released && book_->Take(claimKey)) {
                released_.erase(claimKey);
                watcher_.Retake(watchKey, kGivenBackReason);
            }
        }
        failing_ = false;
    } catch (const std::exception& error) {
        Failed(error);
    }
}

void HandOver::Renew() {
    try {
        book_->Renew();
    } catch (const std::exception& error) {
        Failed(error);
    }
}

// Told once until the site answers again: the links go on meanwhile.
void HandOver::Failed(const std::exception& error) {
    if (failing_) return;
    failing_ = true;
    shell::PrintConsoleLine("error", QStringLiteral("site database %1: cannot follow the runs' "
                                                    "claims on readers: %2")
                                         .arg(db_.Path(), QString::fromUtf8(error.what())));
}

}  // namespace readerwatch
