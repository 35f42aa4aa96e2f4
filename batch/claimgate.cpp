#include "claimgate.h"

#include <QDateTime>
#include <stdexcept>
#include <utility>

#include "site/sitedatabase.h"

namespace batch {

ClaimGate::ClaimGate(site::SiteDatabase& db, shell::WorkThread& site, const QString& program,
                     bool holdsSite, std::function<void(const QString& error)> abandon)
    : db_(db),
      site_(site),
      claims_(db, program, site::ReaderClaims::DescribeHolder(program), holdsSite),
      abandon_(std::move(abandon)),
      bestEffort_(holdsSite) {
    renew_.setInterval(site::ReaderClaims::kRenewIntervalMs);
    connect(&renew_, &QTimer::timeout, this, &ClaimGate::Renew);
    renew_.start();
}

shell::Task<std::optional<QString>> ClaimGate::Enter(QString reader) {
    auto enter = [this, reader] { return EnterHere(reader); };
    co_return co_await site_.Run(std::move(enter));
}

shell::Task<bool> ClaimGate::Ready(QString reader) {
    auto ready = [this, reader] { return ReadyHere(reader); };
    co_return co_await site_.Run(std::move(ready));
}

shell::Task<void> ClaimGate::Leave(QString reader, bool served) {
    auto leave = [this, reader, served] { LeaveHere(reader, served); };
    co_await site_.Run(std::move(leave));
}

std::optional<QString> ClaimGate::EnterHere(const QString& reader) {
    if (givenUp_) return std::nullopt;
    try {
        if (claims_.Claim(reader) == site::ReaderClaims::Outcome::Taken) return std::nullopt;
    } catch (const std::exception& error) {
        if (GiveUp()) return std::nullopt;
        throw std::runtime_error(
            SiteMessage(QStringLiteral("cannot claim a reader: ") + error.what()));
    }
    return QStringLiteral("served by another run");
}

bool ClaimGate::ReadyHere(const QString& reader) {
    if (givenUp_) return true;
    try {
        if (claims_.WatchLetGo(reader)) {
            waitingSince_.erase(reader);
            return true;
        }
    } catch (const std::exception& error) {
        if (GiveUp()) return true;
        throw std::runtime_error(
            SiteMessage(QStringLiteral("cannot ask who holds a reader: ") + error.what()));
    }
    const auto [it, first] = waitingSince_.emplace(reader, QDateTime::currentMSecsSinceEpoch());
    if (first) return false;
    if (QDateTime::currentMSecsSinceEpoch() - it->second < kWatchWaitLimitMs) return false;
    waitingSince_.erase(it);
    return true;
}

void ClaimGate::LeaveHere(const QString& reader, bool served) {
    if (!givenUp_) claims_.Release(reader, served);
}

bool ClaimGate::GiveUp() {
    if (!bestEffort_) return false;
    givenUp_ = true;
    renew_.stop();
    return true;
}

std::string ClaimGate::SiteMessage(const QString& text) const {
    return QStringLiteral("site database %1: %2").arg(db_.Path(), text).toStdString();
}

void ClaimGate::Renew() {
    try {
        claims_.Renew();
    } catch (const std::exception& error) {
        if (GiveUp()) return;
        renew_.stop();
        abandon_(QString::fromStdString(SiteMessage(
            QStringLiteral("cannot renew the claims on the readers at work: ") + error.what())));
    }
}

}  // namespace batch
