#pragma once

#include <QString>
#include <QWidget>
#include <memory>
#include <stdexcept>

#include "batch/console.h"

class QProgressBar;

namespace batch {

class ProgressPrinter;

// Raised by Reset for a maximum below 0.
class RangeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The progress window of a long transfer with one reader: a small tool window with one
// horizontal gauge showing the percentage done. The caller creates, shows, steps, hides and
// frees it. Without a screen the progress also goes to stderr.
class Tpbar : public QWidget {
    Q_OBJECT

  public:
    // `printProgress`: also write the progress to stderr (by default when there is no screen).
    Tpbar(QWidget* owner, const QString& caption, int maximum,
          bool printProgress = ReportsToConsole());
    ~Tpbar() override;

    static std::unique_ptr<Tpbar> Create(QWidget* owner, const QString& caption, int maximum,
                                         bool printProgress = ReportsToConsole()) {
        return std::make_unique<Tpbar>(owner, caption, maximum, printProgress);
    }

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

  protected:
    void hideEvent(QHideEvent* event) override;

  private:
    void ShowProgress();

    int minimum_ = 0;
    int maximum_ = 100;
    int progress_ = 0;
    std::unique_ptr<ProgressPrinter> console_;
};

}  // namespace batch
