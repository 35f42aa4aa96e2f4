#pragma once

#include <QString>
#include <QWidget>
#include <memory>
#include <stdexcept>

class QProgressBar;

namespace runwindows {

// Raised by Reset for a maximum below 0.
class RangeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The progress window of a long transfer with one reader: a small tool window with one
// horizontal gauge showing the percentage done. The caller creates, shows, steps, hides and
// frees it.
class ProgressWindow : public QWidget {
    Q_OBJECT

  public:
    ProgressWindow(QWidget* owner, const QString& caption, int maximum);
    ~ProgressWindow() override;

    // Minimum 0, the given maximum, progress 0. Raises RangeError for a maximum below 0.
    void Reset(int maximum);
    // One step further, never past the maximum; the gauge is repainted at once.
    void StepIt();
    // Moves the progress to `progress` at once (clamped to the range) and repaints, for a
    // transfer whose steps are told in bunches.
    void StepTo(int progress);

    int Minimum() const { return minimum_; }
    int Maximum() const { return maximum_; }
    int Progress() const { return progress_; }
    // (progress - minimum) * 100 / (maximum - minimum), truncated; 0 for an empty range.
    int Percent() const;

    QProgressBar* bar = nullptr;

  private:
    void ShowProgress();

    int minimum_ = 0;
    int maximum_ = 100;
    int progress_ = 0;
};

}  // namespace runwindows
