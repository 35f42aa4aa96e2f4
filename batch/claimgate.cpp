/*
 * Puts a run's claims on its readers between the run's coroutines and the site database. Enter,
 * Ready and Leave each queue a request and wait; the matching Here method answers a batch of them
 * on the site database's thread, one answer per request in the same order. A timer renews the
 * claims meanwhile. When claims are only best effort, the first failure to claim, ask, commit or
 * renew ends claiming for the rest of the run, and readers are then let through unclaimed;
 * otherwise such an error reaches the caller or abandons the run.
 */
#include "claimgate.h"

#include <QDateTime>
#include <stdexcept>
#include <utility>

#include "site/sitedatabase.h"

namespace batch {

// `holdsSite` also decides what a failure means: a run that holds the whole site can go on without
// claims, one that shares it cannot.
ClaimGate::ClaimGate(site::SiteDatabase& db, shell::WorkThread& site, const QString& program,
                     bool holdsSite, std::function<void(const QString& error)> abandon)
    : db_(db),
      claims_(db, program, site::ReaderClaims::DescribeHolder(program), holdsSite),
      abandon_(std::move(abandon)),
      bestEffort_(holdsSite),
      entering_(
          site, [this](const std::vector<QString>& readers) { return EnterHere(readers); },
          kBatch),
      readying_(
          site, [this](const std::vector<QString>& readers) { return ReadyHere(readers); },
          kBatch),
      leaving_(
          site, [this](const std::vector<Leaving>& leaving) { return LeaveHere(leaving); },
          kBatch) {
    // The timer belongs to the thread that builds the gate. BatchRun builds it on the site
    // database's thread, so Renew runs there and GiveUp can stop the timer from the Here methods.
    renew_.setInterval(site::ReaderClaims::kRenewIntervalMs);
    connect(&renew_, &QTimer::timeout, this, &ClaimGate::Renew);
    renew_.start();
}

shell::Task<std::optional<QString>> ClaimGate::Enter(QString reader) {
    const Answered<std::optional<QString>> answer = co_await entering_.Ask(reader);
    // The error was caught for this reader alone and is raised again in its own coroutine, so the
    // others in the batch keep their answers.
    if (answer.error) std::rethrow_exception(answer.error);
    co_return answer.value;
}

shell::Task<bool> ClaimGate::Ready(QString reader) {
    const Answered<bool> answer = co_await readying_.Ask(reader);
    if (answer.error) std::rethrow_exception(answer.error);
    co_return answer.value;
}

shell::Task<void> ClaimGate::Leave(QString reader, bool served) {
    // Named first: see shell/task.h.
    Leaving leaving{std::move(reader), served};
    co_await leaving_.Ask(std::move(leaving));
}

std::vector<ClaimGate::Answered<std::optional<QString>>> ClaimGate::EnterHere(
    const std::vector<QString>& readers) {
    const bool batch = BeginBatch(readers.size());
    std::vector<Answered<std::optional<QString>>> answers(readers.size());
    for (std::size_t i = 0; i < readers.size(); ++i) {
        try {
            answers[i].value = EnterOneHere(readers[i]);
        } catch (const std::exception&) {
            answers[i].error = std::current_exception();
        }
    }
    EndBatch(batch);
    return answers;
}

std::vector<ClaimGate::Answered<bool>> ClaimGate::ReadyHere(const std::vector<QString>& readers) {
    std::vector<Answered<bool>> answers(readers.size());
    for (std::size_t i = 0; i < readers.size(); ++i) {
        try {
            answers[i].value = ReadyOneHere(readers[i]);
        } catch (const std::exception&) {
            answers[i].error = std::current_exception();
        }
    }
    return answers;
}

std::vector<bool> ClaimGate::LeaveHere(const std::vector<Leaving>& leaving) {
    const bool batch = BeginBatch(leaving.size());
    // A release that fails is tried again as the run ends (ReaderClaims::Release).
    if (!givenUp_) {
        for (const Leaving& one : leaving) claims_.Release(one.reader, one.served);
    }
    EndBatch(batch);
    return std::vector<bool>(leaving.size(), true);
}

// True means a transaction is open and EndBatch must close it; a single reader gets none.
bool ClaimGate::BeginBatch(std::size_t readers) {
    // On a server each claim is a statement of its own: a transaction would hold the rows of
    // every reader in it while the other runs wait for one of them.
    if (!bestEffort_ || givenUp_ || readers < 2) return false;
    try {
        db_.BeginWrite();
        return true;
    } catch (const std::exception&) {
        // Each claim then tells for itself whether the file takes it.
        return false;
    }
}

void ClaimGate::EndBatch(bool begun) {
    if (!begun) return;
    try {
        // Giving up midway undoes the whole batch but not its answers: if the second of three
        // claims fails, the first is rolled back, the third is not tried, and all three readers
        // may still be served.
        if (givenUp_) {
            db_.Rollback();
        } else {
            db_.Commit();
        }
    } catch (const std::exception&) {
        try {
            db_.Rollback();
        } catch (const std::exception&) {
            // Nothing is left to take back.
        }
        // A file that refuses the claims is served without them.
        GiveUp();
    }
}

// No value lets the reader be served; a text says why it is not.
std::optional<QString> ClaimGate::EnterOneHere(const QString& reader) {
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

bool ClaimGate::ReadyOneHere(const QString& reader) {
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
    // An existing entry is left as it is, so the wait counts from the first refusal. Refused first
    // at 1000 ms, a reader is let through by the first call at or after 1000 + kWatchWaitLimitMs,
    // even if the watch still holds it.
    const auto [it, first] = waitingSince_.emplace(reader, QDateTime::currentMSecsSinceEpoch());
    if (first) return false;
    if (QDateTime::currentMSecsSinceEpoch() - it->second < kWatchWaitLimitMs) return false;
    waitingSince_.erase(it);
    return true;
}

// False tells the caller that claims are required and the error must be reported.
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
        // Stopped first, so that later ticks do not abandon the run again.
        renew_.stop();
        abandon_(QString::fromStdString(SiteMessage(
            QStringLiteral("cannot renew the claims on the readers at work: ") + error.what())));
    }
}

}  // namespace batch
