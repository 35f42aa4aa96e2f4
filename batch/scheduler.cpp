#include "scheduler.h"

#include <QMetaObject>
#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <utility>

#include "site/readerclaims.h"

namespace batch {

// A value that does not read is left to the job, which raises on it.
QString ReaderKey(const site::RowSet& row, int index) {
    QVariant host;
    QVariant port;
    try {
        host = row.Field(QStringLiteral("ipaddr"));
        port = row.Field(QStringLiteral("ipport"));
    } catch (const std::exception&) {
        return QStringLiteral("#row %1").arg(index);
    }
    if (host.isNull() || port.isNull()) return QStringLiteral("#row %1").arg(index);
    return site::ClaimKey(host.toString(), port.toString());
}

// Passes a job's reports to the view, as they happen.
class RunScheduler::Channel : public JobListener {
  public:
    Channel(RunView& view, int row) : view_(view), row_(row) {}

    void Started(const QString& reader) override { view_.JobStarted(row_, reader); }
    void StatusText(const QString& text) override { view_.JobStatus(row_, text); }
    void StatusShown(bool shown) override { view_.JobStatusShown(row_, shown); }
    void ProgressBegin(const QString& caption, int maximum) override {
        view_.JobProgressBegin(row_, caption, maximum);
    }
    void ProgressAt(int progress) override { view_.JobProgress(row_, progress); }
    void ProgressEnd() override { view_.JobProgressEnd(row_); }
    void ErrorBox(const QString& text, std::function<void()> confirmed) override {
        view_.JobErrorBox(row_, text, std::move(confirmed));
    }

  private:
    RunView& view_;
    int row_;
};

struct RunScheduler::Visit {
    int row = 0;
    std::unique_ptr<Channel> channel;
    std::unique_ptr<ReaderJob> job;
    shell::Task<void> task;
};

namespace {

std::vector<site::RowSet> RowsOf(const site::RowSet& readers) {
    std::vector<site::RowSet> rows;
    for (int i = 0; i < readers.Count(); ++i) rows.push_back(readers.RowAt(i));
    return rows;
}

std::vector<QString> KeysOf(const std::vector<site::RowSet>& rows) {
    std::vector<QString> keys;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        keys.push_back(ReaderKey(rows[i], static_cast<int>(i)));
    }
    return keys;
}

// The host a row names, as ReaderKey compares it; empty when it does not read.
QString HostOf(const site::RowSet& row) {
    try {
        const QVariant host = row.Field(QStringLiteral("ipaddr"));
        return host.isNull() ? QString() : host.toString().toLower();
    } catch (const std::exception&) {
        return {};
    }
}

// Readers at several ports of one address cannot be told apart by their host: each row whose
// host other rows list at another port is named with its port too. A host listed once, or
// twice at the same port (the same reader), keeps its plain name.
std::vector<bool> NamedWithPort(const std::vector<site::RowSet>& rows,
                                const std::vector<QString>& keys) {
    std::map<QString, std::set<QString>> portsOfHost;
    std::vector<QString> hosts;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        hosts.push_back(HostOf(rows[i]));
        if (!hosts.back().isEmpty()) portsOfHost[hosts.back()].insert(keys[i]);
    }
    std::vector<bool> named;
    for (const QString& host : hosts) {
        named.push_back(!host.isEmpty() && portsOfHost[host].size() > 1);
    }
    return named;
}

}  // namespace

RunScheduler::RunScheduler(const site::RowSet& readers, int jobs, JobFactory factory, RunView& view,
                           LinkMaker& links, QObject* parent)
    : QObject(parent),
      rows_(RowsOf(readers)),
      keys_(KeysOf(rows_)),
      namedWithPort_(NamedWithPort(rows_, keys_)),
      jobs_(jobs),
      order_(keys_, jobs),
      factory_(std::move(factory)),
      view_(view),
      links_(links) {}

// A run ends only once every job has; the visits still here belong to a run torn down early,
// and go with their links.
RunScheduler::~RunScheduler() = default;

void RunScheduler::Start() {
    StartWhatFits();
    FinishIfDone();
}

void RunScheduler::StopStarting() {
    stopping_ = true;
    order_.Stop();
}

void RunScheduler::Stop() {
    StopStarting();
    for (const auto& visit : visits_) {
        if (visit->job) visit->job->Abort();
    }
}

void RunScheduler::Abandon(const QString& error) {
    if (!runError_) runError_ = error;
    Stop();
}

void RunScheduler::StartWhatFits() {
    for (const int row : order_.TakeStartable()) {
        auto visit = std::make_unique<Visit>();
        visit->row = row;
        Visit* started = visit.get();
        visits_.push_back(std::move(visit));
        started->task = VisitRow(*started);
        // Ended from the loop, after the coroutine has let go of its frame.
        started->task.Start([this, started] {
            QMetaObject::invokeMethod(
                this, [this, started] { VisitEnded(started); }, Qt::QueuedConnection);
        });
    }
}

// How often a row whose reader a watch still holds asks again.
constexpr int kWatchPollMs = 100;

QString RunScheduler::NameOf(int row) const {
    const std::size_t index = static_cast<std::size_t>(row);
    try {
        const site::RowSet& fields = rows_[index];
        return ReaderNameOf({fields.Field(QStringLiteral("ipaddr")).toString(),
                             fields.Field(QStringLiteral("ipport")).toString()},
                            namedWithPort_[index]);
    } catch (const std::exception&) {
        // The key names it well enough.
        return keys_[index];
    }
}

shell::Task<void> RunScheduler::VisitRow(Visit& visit) {
    const int row = visit.row;
    const QString key = keys_[static_cast<std::size_t>(row)];
    JobOutcome outcome;
    if (gate_) {
        std::optional<QString> failure;
        std::optional<QString> why;
        try {
            why = co_await gate_->Enter(key);
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        if (failure || why) {
            if (failure) {
                Abandon(*failure);
                outcome.runError = failure;
            } else {
                outcome.end = VisitEnd::Skipped;
                outcome.reader = NameOf(row);
            }
            order_.Ended(row);
            view_.JobFinished(row, outcome);
            co_return;
        }
        // Stopped while the site answered: the row ends unstarted, like a row never reached.
        const auto stopped = [this] { return runError_.has_value() || stopping_; };
        for (;;) {
            if (stopped()) {
                co_await gate_->Leave(key, false);
                order_.Dropped(row);
                co_return;
            }
            bool ready = false;
            try {
                ready = co_await gate_->Ready(key);
            } catch (const std::exception& error) {
                failure = QString::fromUtf8(error.what());
            }
            if (failure) {
                Abandon(*failure);
                outcome.runError = failure;
                co_await gate_->Leave(key, false);
                order_.Ended(row);
                view_.JobFinished(row, outcome);
                co_return;
            }
            if (ready && !stopped()) break;
            if (!ready) co_await shell::Sleep(kWatchPollMs);
        }
    }
    visit.channel = std::make_unique<Channel>(view_, row);
    visit.job = factory_(rows_[static_cast<std::size_t>(row)], *visit.channel);
    visit.job->SetRowNumber(row + 1);
    visit.job->SetCoarseProgress(jobs_ > 1);
    visit.job->SetNamedWithPort(namedWithPort_[static_cast<std::size_t>(row)]);
    outcome = co_await visit.job->Run(links_);
    if (gate_) co_await gate_->Leave(key, outcome.Served());
    order_.Ended(row);
    if (outcome.runError) {
        if (!runError_) runError_ = outcome.runError;
        // A row that does not convert is no reason to break off the visits of healthy readers;
        // an error met at work (the site database failing) may meet them too.
        if (outcome.rowFault) {
            StopStarting();
        } else {
            Stop();
        }
    }
    view_.JobFinished(row, outcome);
}

void RunScheduler::VisitEnded(Visit* visit) {
    const auto it = std::find_if(visits_.begin(), visits_.end(),
                                 [visit](const auto& v) { return v.get() == visit; });
    if (it != visits_.end()) visits_.erase(it);
    StartWhatFits();
    FinishIfDone();
}

void RunScheduler::FinishIfDone() {
    if (finished_ || !order_.Finished()) return;
    finished_ = true;
    emit finished();
}

}  // namespace batch
