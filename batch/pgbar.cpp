/*
 * Shows a transfer's progress in a small fixed-size window and, when a printer exists, repeats it
 * as text. Reset starts a transfer on both, StepIt advances both, and hiding the window ends the
 * printer's line. The members hold the true range and position; ShowProgress copies them to the
 * gauge, whose own range differs for an empty transfer.
 */
#include "pgbar.h"

#include <unistd.h>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QScreen>
#include <algorithm>
#include <limits>

#include "batch/console.h"
#include "batch/progressprinter.h"

namespace batch {

namespace {
constexpr int kClientWidth = 418;
constexpr int kClientHeight = 22;
}  // namespace

Tpbar::Tpbar(QWidget* owner, const QString& caption, int maximum)
    : QWidget(owner, Qt::Tool | Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName(QStringLiteral("pbar"));
    setFixedSize(kClientWidth, kClientHeight);
    bar = new QProgressBar(this);
    bar->setObjectName(QStringLiteral("bar"));
    bar->setOrientation(Qt::Horizontal);
    bar->setTextVisible(true);
    bar->setFormat(QStringLiteral("%p%"));
    bar->setAlignment(Qt::AlignCenter);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(bar);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
    if (ReportsToConsole()) console_ = std::make_unique<ProgressPrinter>(stderr, isatty(2) != 0);
    // The title must be set before Reset, which passes it to the printer as the caption.
    setWindowTitle(caption);
    Reset(maximum);
}

Tpbar::~Tpbar() = default;

void Tpbar::Reset(int maximum) {
    minimum_ = 0;
    // Checked before the maximum and progress change, so a refused value leaves the transfer shown
    // as it was.
    if (maximum < minimum_) {
        throw RangeError(QStringLiteral("Value must be between %1 and %2")
                             .arg(minimum_ + 1)
                             .arg(std::numeric_limits<int>::max())
                             .toStdString());
    }
    maximum_ = maximum;
    progress_ = 0;
    ShowProgress();
    if (console_) console_->Begin(windowTitle());
}

void Tpbar::StepIt() {
    progress_ = std::min(progress_ + 1, maximum_);
    ShowProgress();
    // Paints now, since a caller stepping in a loop may not return to the event loop.
    bar->repaint();
    if (console_) console_->Update(Percent());
}

int Tpbar::Percent() const {
    if (maximum_ == minimum_) return 0;
    // Widened before multiplying: at step 30,000,000 the product is 3,000,000,000, too large for a
    // 32-bit int.
    return static_cast<int>((static_cast<long long>(progress_) - minimum_) * 100 /
                            (static_cast<long long>(maximum_) - minimum_));
}

void Tpbar::ShowProgress() {
    // The bar reads an empty range as "busy" and animates; a transfer of nothing is 0 % done.
    if (maximum_ == minimum_) {
        bar->setRange(0, 1);
        bar->setValue(0);
        return;
    }
    bar->setRange(minimum_, maximum_);
    bar->setValue(progress_);
}

void Tpbar::hideEvent(QHideEvent* event) {
    if (console_) console_->Finish();
    QWidget::hideEvent(event);
}

}  // namespace batch
