#pragma once

#include <QString>
#include <QWidget>
#include <map>
#include <memory>
#include <set>

#include "batch/rundisplay.h"

class QCloseEvent;
class QFrame;
class QLineEdit;

namespace runwindows {

class ProgressWindow;

// The status window that both batch programs show on a screen: with one reader at a time, the
// reader's steps in the status line and a progress window per long transfer; with several,
// how far the run is, in the status line and one progress window for the whole run. A box
// asks for each failed connection, and one tells an error that ended the run. The window
// closes itself when the run is over; closing it earlier does not end the run.
class StatusWindow : public QWidget, public batch::RunDisplay {
    Q_OBJECT

  public:
    // `caption` is the window's title ("LogHarvest"), `verb` names the run in the status line
    // when several readers are at work ("Harvesting").
    StatusWindow(const QString& caption, const QString& verb, bool oneAtATime,
                 QWidget* parent = nullptr);
    ~StatusWindow() override;

    // The window's panel and its one line of status text.
    QFrame* statusPanel = nullptr;
    QLineEdit* statusLine = nullptr;

    // --- RunDisplay
    // Without a screen these are the console's lines; on a screen the exit status tells them.
    void SiteUnusable(const QString& /*site*/, const QString& /*why*/) override {}
    void SiteBusy(const QString& /*site*/, const QString& /*holder*/) override {}
    void StartFailed(const QString& /*message*/) override {}
    void RunRemark(const char* /*kind*/, const QString& /*text*/) override {}
    void RunTotals(const QString& /*totals*/) override {}
    void RunBegins(int readers) override;
    void RunAdvanced(int done, int readers, int atWork) override;
    void RunEnded(const QString* error) override;

    void JobStarted(int row, const QString& host) override;
    void JobStatus(int row, const QString& text) override;
    void JobStatusShown(int row, bool shown) override;
    void JobProgressBegin(int row, const QString& caption, int maximum) override;
    void JobProgress(int row, int progress) override;
    void JobProgressEnd(int row) override;
    // Returns once the box has been confirmed.
    // A box of its own for the job, the run going on meanwhile; the job goes on once it has
    // been confirmed.
    void JobErrorBox(int row, const QString& text, std::function<void()> confirmed) override;
    void JobFinished(int row, const batch::JobOutcome& outcome) override;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void SetStatus(const QString& text);
    // Widens the window so that the status line shows the run's longest text whole.
    void FitStatusToRun(int readers);
    void CenterOnScreen();
    void RestoreCursor();

    QString verb_;
    bool oneAtATime_;
    // The progress window of each job at work (one reader at a time).
    std::map<int, std::unique_ptr<ProgressWindow>> progress_;
    // The jobs that started and have not finished, each with a busy cursor.
    std::set<int> atWork_;
    std::unique_ptr<ProgressWindow> runProgress_;
    int busyCursors_ = 0;
    bool runOver_ = false;
    bool closeWanted_ = false;
};

}  // namespace runwindows
