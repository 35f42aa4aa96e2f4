#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "batch/readerjob.h"
#include "batch/startorder.h"
#include "shell/task.h"
#include "site/rowset.h"

namespace batch {

// What the scheduler reports, on the run's loop, for the windows or the console to show.
// `row` is the job's row of `readers`, counted from 0.
class RunView {
  public:
    virtual ~RunView() = default;
    virtual void JobStarted(int row, const QString& reader) = 0;
    virtual void JobStatus(int row, const QString& text) = 0;
    virtual void JobStatusShown(int row, bool shown) = 0;
    virtual void JobProgressBegin(int row, const QString& caption, int maximum) = 0;
    virtual void JobProgress(int row, int progress) = 0;
    virtual void JobProgressEnd(int row) = 0;
    // `confirmed` is called once the box has been confirmed; the job waits until then.
    virtual void JobErrorBox(int row, const QString& text, std::function<void()> confirmed) = 0;
    virtual void JobFinished(int row, const JobOutcome& outcome) = 0;
};

// Keeps a run off the readers that other runs serve, where several runs share a site. Each
// answer comes back when the site has given it; the loop goes on meanwhile.
class ReaderGate {
  public:
    virtual ~ReaderGate() = default;
    // Before a reader's job starts: nothing when this run may serve the reader, or why not
    // ("served by another run"). Raises when the site cannot be asked; that ends the run.
    virtual shell::Task<std::optional<QString>> Enter(QString reader) = 0;
    // After Enter let the run in: whether the job may connect now. A reader that another
    // program (a watch) holds a connection to waits until it has let go.
    virtual shell::Task<bool> Ready(QString reader) = 0;
    // When the job is over; `served` when it served the reader.
    virtual shell::Task<void> Leave(QString reader, bool served) = 0;
};

// The reader a row names, for keeping two jobs off one reader: the host in any case and the
// port's number, so that "80" and "http" are the same.
QString ReaderKey(const site::RowSet& row, int index);

// Hands the rows of `readers` to jobs, at most `jobs` at a time, and collects their outcomes.
// Rows are started in their order. A reader listed twice (the same host and port) is never
// served by two jobs at once: its second row waits until the first is done, and the rows
// after it wait with it, so that starts keep the rows' order. A job whose outcome carries an
// error that ends the run stops the run: no further row is started, and the jobs at work are
// asked to end after their current request; when the error is the row's own, they finish
// their readers instead, as the rows before it would one after the other. Every job is a
// coroutine on the loop of the scheduler's thread, each with its reader's link.
class RunScheduler : public QObject {
    Q_OBJECT

  public:
    using JobFactory = std::function<std::unique_ptr<ReaderJob>(site::RowSet row, JobListener&)>;

    RunScheduler(const site::RowSet& readers, int jobs, JobFactory factory, RunView& view,
                 LinkMaker& links, QObject* parent = nullptr);
    ~RunScheduler() override;

    // Asked before each row starts, when set; it must outlive the run.
    void SetReaderGate(ReaderGate* gate) { gate_ = gate; }

    void Start();
    // Starts no further row and asks the jobs at work to end after their current request.
    void Stop();
    // The same, for an error met outside the jobs, which ends the run as a job's would.
    void Abandon(const QString& error);
    bool Finished() const { return finished_; }
    int RowCount() const { return order_.Rows(); }
    int Done() const { return order_.Done(); }
    int AtWork() const { return order_.AtWork(); }
    // The first error that ended the run.
    const std::optional<QString>& RunError() const { return runError_; }

  signals:
    // Every job has ended and no further row will start.
    void finished();

  private:
    struct Visit;
    class Channel;

    // Starts no further row; the jobs at work go on.
    void StopStarting();
    void StartWhatFits();
    // A row from its claim to its outcome.
    shell::Task<void> VisitRow(Visit& visit);
    void VisitEnded(Visit* visit);
    void FinishIfDone();
    QString NameOf(int row) const;

    std::vector<site::RowSet> rows_;
    std::vector<QString> keys_;
    std::vector<bool> namedWithPort_;
    int jobs_;
    ReaderGate* gate_ = nullptr;
    StartOrder order_;
    JobFactory factory_;
    RunView& view_;
    LinkMaker& links_;
    bool finished_ = false;
    bool stopping_ = false;
    std::optional<QString> runError_;
    std::vector<std::unique_ptr<Visit>> visits_;
};

}  // namespace batch
