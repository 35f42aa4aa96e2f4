#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "batch/readerjob.h"
#include "site/rowset.h"
#include "batch/startorder.h"

class QThread;
class QTimer;

namespace batch {

// What the scheduler reports, on its own thread, for the windows or the console to show.
// `row` is the job's row of `readers`, counted from 0.
class RunView {
  public:
    virtual ~RunView() = default;
    // `reader` names the reader as its lines do (ReaderJob::ReaderName).
    virtual void JobStarted(int row, const QString& reader) = 0;
    virtual void JobStatus(int row, const QString& text) = 0;
    virtual void JobStatusShown(int row, bool shown) = 0;
    virtual void JobProgressBegin(int row, const QString& caption, int maximum) = 0;
    virtual void JobProgress(int row, int progress) = 0;
    virtual void JobProgressEnd(int row) = 0;
    // Returns once the box has been confirmed; the job waits until then.
    virtual void JobErrorBox(int row, const QString& text) = 0;
    virtual void JobFinished(int row, const JobOutcome& outcome) = 0;
};

// Keeps a run off the readers that other runs serve, where several runs share a site.
class ReaderGate {
  public:
    virtual ~ReaderGate() = default;
    // Before a reader's job starts: nothing when this run may serve the reader, or why not
    // ("served by another run"). Raises when the site cannot be asked; that ends the run.
    virtual std::optional<QString> Enter(const QString& reader) = 0;
    // After Enter let the run in: whether the job may connect now. A reader that another
    // program (a watch) holds a connection to waits until it has let go.
    virtual bool Ready(const QString& /*reader*/) { return true; }
    // When the job is over; `served` when it served the reader.
    virtual void Leave(const QString& reader, bool served) = 0;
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
// their readers instead, as the rows before it would one after the other. Each job runs on a
// thread of its own.
class RunScheduler : public QObject {
    Q_OBJECT

  public:
    using JobFactory = std::function<std::unique_ptr<ReaderJob>(site::RowSet row, JobListener&)>;

    RunScheduler(const site::RowSet& readers, int jobs, JobFactory factory, RunView& view,
                 QObject* parent = nullptr);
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
    struct Running;
    class Channel;

    // Starts no further row; the jobs at work go on.
    void StopStarting();
    void StartWhatFits();
    bool Admitted(int row);
    void StartWhenReady(int row);
    void StartReadyRows();
    void StartRow(int row);
    void OnJobEnded(Running* job);
    void FinishIfDone();

    std::vector<site::RowSet> rows_;
    std::vector<QString> keys_;
    // By row: whether other rows list its host at other ports, so that its lines name it
    // HOST:PORT.
    std::vector<bool> namedWithPort_;
    int jobs_;
    ReaderGate* gate_ = nullptr;
    StartOrder order_;
    JobFactory factory_;
    RunView& view_;
    bool finished_ = false;
    bool stopping_ = false;
    std::optional<QString> runError_;
    std::vector<std::unique_ptr<Running>> running_;
    // Rows let in but waiting for a watch to let go of their reader.
    std::vector<int> waiting_;
    QTimer* waitTimer_ = nullptr;
};

}  // namespace batch
