#include "scheduler.h"

#include <QThread>
#include <QTimer>
#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <utility>

#include "site/readerclaims.h"

namespace batch {

namespace {

// A job's thread does little but wait on its socket; it needs no large stack, and a site of a
// thousand readers should not reserve gigabytes of address space.
constexpr uint kJobStackSize = 1024 * 1024;

}  // namespace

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

// Passes a job's reports to the view, on the scheduler's thread and in the order they were
// made.
class RunScheduler::Channel : public JobListener {
  public:
    Channel(RunScheduler& scheduler, int row) : scheduler_(scheduler), row_(row) {}

    void Started(const QString& host) override {
        Post([host](RunView& view, int row) { view.JobStarted(row, host); });
    }
    void StatusText(const QString& text) override {
        Post([text](RunView& view, int row) { view.JobStatus(row, text); });
    }
    void StatusShown(bool shown) override {
        Post([shown](RunView& view, int row) { view.JobStatusShown(row, shown); });
    }
    void ProgressBegin(const QString& caption, int maximum) override {
        Post([caption, maximum](RunView& view, int row) {
            view.JobProgressBegin(row, caption, maximum);
        });
    }
    void ProgressAt(int progress) override {
        Post([progress](RunView& view, int row) { view.JobProgress(row, progress); });
    }
    void ProgressEnd() override {
        Post([](RunView& view, int row) { view.JobProgressEnd(row); });
    }
    void ErrorBox(const QString& text) override {
        RunView& view = scheduler_.view_;
        const int row = row_;
        if (QThread::currentThread() == scheduler_.thread()) return view.JobErrorBox(row, text);
        QMetaObject::invokeMethod(
            &scheduler_, [&view, row, text] { view.JobErrorBox(row, text); },
            Qt::BlockingQueuedConnection);
    }

  private:
    template <typename F>
    void Post(F report) {
        RunView& view = scheduler_.view_;
        const int row = row_;
        QMetaObject::invokeMethod(
            &scheduler_, [&view, row, report] { report(view, row); }, Qt::QueuedConnection);
    }

    RunScheduler& scheduler_;
    int row_;
};

struct RunScheduler::Running {
    int row = 0;
    std::unique_ptr<Channel> channel;
    std::unique_ptr<ReaderJob> job;
    JobOutcome outcome;
    std::unique_ptr<QThread> thread;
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
                           QObject* parent)
    : QObject(parent),
      rows_(RowsOf(readers)),
      keys_(KeysOf(rows_)),
      namedWithPort_(NamedWithPort(rows_, keys_)),
      jobs_(jobs),
      order_(keys_, jobs),
      factory_(std::move(factory)),
      view_(view) {}

RunScheduler::~RunScheduler() {
    // The run ends only once every job has; a job still at work here would block on a
    // report that nobody takes, so ask it to end and wait for it.
    Stop();
    for (const auto& job : running_) job->thread->wait();
}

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
    for (const auto& job : running_) job->job->Abort();
}

void RunScheduler::Abandon(const QString& error) {
    if (!runError_) runError_ = error;
    Stop();
}

void RunScheduler::StartWhatFits() {
    // A row that another run serves ends at once and frees its place for the next.
    for (std::vector<int> rows = order_.TakeStartable(); !rows.empty();
         rows = order_.TakeStartable()) {
        for (const int row : rows) {
            if (Admitted(row)) StartWhenReady(row);
        }
    }
}

// How often a row whose reader a watch still holds asks again.
constexpr int kWatchPollMs = 100;

void RunScheduler::StartWhenReady(int row) {
    if (!gate_) {
        StartRow(row);
        return;
    }
    try {
        if (gate_->Ready(keys_[static_cast<std::size_t>(row)])) {
            StartRow(row);
            return;
        }
    } catch (const std::exception& error) {
        Abandon(QString::fromUtf8(error.what()));
        JobOutcome outcome;
        outcome.runError = QString::fromUtf8(error.what());
        gate_->Leave(keys_[static_cast<std::size_t>(row)], false);
        order_.Ended(row);
        view_.JobFinished(row, outcome);
        return;
    }
    waiting_.push_back(row);
    if (!waitTimer_) {
        waitTimer_ = new QTimer(this);
        waitTimer_->setInterval(kWatchPollMs);
        connect(waitTimer_, &QTimer::timeout, this, &RunScheduler::StartReadyRows);
    }
    waitTimer_->start();
}

void RunScheduler::StartReadyRows() {
    std::vector<int> rows;
    rows.swap(waiting_);
    waitTimer_->stop();
    for (const int row : rows) {
        // Stopped meanwhile: the row ends unstarted, like a row never reached.
        if (runError_ || stopping_) {
            gate_->Leave(keys_[static_cast<std::size_t>(row)], false);
            order_.Dropped(row);
            continue;
        }
        StartWhenReady(row);
    }
    FinishIfDone();
}

bool RunScheduler::Admitted(int row) {
    if (!gate_) return true;
    JobOutcome outcome;
    try {
        const std::optional<QString> why = gate_->Enter(keys_[static_cast<std::size_t>(row)]);
        if (!why) return true;
        QString name = keys_[static_cast<std::size_t>(row)];
        try {
            const site::RowSet& fields = rows_[static_cast<std::size_t>(row)];
            name = ReaderNameOf(fields.Field(QStringLiteral("ipaddr")).toString(),
                                fields.Field(QStringLiteral("ipport")).toString(),
                                namedWithPort_[static_cast<std::size_t>(row)]);
        } catch (const std::exception&) {
            // The key names it well enough.
        }
        outcome.prefix = QStringLiteral("skipped");
        outcome.text = name + QStringLiteral(": ") + *why;
    } catch (const std::exception& error) {
        Abandon(QString::fromUtf8(error.what()));
        outcome.runError = QString::fromUtf8(error.what());
    }
    order_.Ended(row);
    view_.JobFinished(row, outcome);
    return false;
}

void RunScheduler::StartRow(int row) {
    auto running = std::make_unique<Running>();
    running->row = row;
    running->channel = std::make_unique<Channel>(*this, row);
    running->job = factory_(rows_[static_cast<std::size_t>(row)], *running->channel);
    running->job->SetRowNumber(row + 1);
    running->job->SetCoarseProgress(jobs_ > 1);
    running->job->SetNamedWithPort(namedWithPort_[static_cast<std::size_t>(row)]);
    Running* job = running.get();
    running->thread.reset(QThread::create([job] { job->outcome = job->job->Run(); }));
    running->thread->setStackSize(kJobStackSize);
    connect(
        running->thread.get(), &QThread::finished, this, [this, job] { OnJobEnded(job); },
        Qt::QueuedConnection);
    running_.push_back(std::move(running));
    job->thread->start();
}

void RunScheduler::OnJobEnded(Running* job) {
    job->thread->wait();
    const auto it = std::find_if(running_.begin(), running_.end(),
                                 [job](const auto& r) { return r.get() == job; });
    std::unique_ptr<Running> ended = std::move(*it);
    running_.erase(it);
    order_.Ended(ended->row);
    if (gate_) {
        gate_->Leave(keys_[static_cast<std::size_t>(ended->row)], ended->outcome.Served());
    }
    if (ended->outcome.runError) {
        if (!runError_) runError_ = ended->outcome.runError;
        // A row that does not convert is no reason to break off the visits of healthy readers;
        // an error met at work (the site database failing) may meet them too.
        if (ended->outcome.rowFault) {
            StopStarting();
        } else {
            Stop();
        }
    }
    view_.JobFinished(ended->row, ended->outcome);
    StartWhatFits();
    FinishIfDone();
}

void RunScheduler::FinishIfDone() {
    if (finished_ || !order_.Finished()) return;
    finished_ = true;
    emit finished();
}

}  // namespace batch
