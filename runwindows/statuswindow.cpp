#include "statuswindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionFrame>
#include <algorithm>

#include "runwindows/appicon.h"
#include "runwindows/progresswindow.h"

namespace runwindows {

namespace {

constexpr int kClientWidth = 257;
constexpr int kClientHeight = 37;
// The status line's place in the panel.
constexpr int kStatusMargin = 8;
constexpr int kStatusHeight = 21;
// The room a line edit keeps on each side of its text, inside its frame, and its cursor's.
constexpr int kLineEditTextPadding = 2;
constexpr int kLineEditCursorWidth = 1;

// How wide a line edit must be to show `text` whole, without scrolling it.
int LineEditWidthFor(const QLineEdit& edit, const QString& text) {
    QStyleOptionFrame option;
    option.initFrom(&edit);
    option.rect = edit.rect();
    option.lineWidth =
        edit.hasFrame() ? edit.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &edit)
                        : 0;
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    const QFontMetrics metrics(edit.font());
    const QMargins margins = edit.textMargins();
    // Glyphs that reach past their advance (an italic, a wide last digit) need their overhang.
    const int contents = metrics.horizontalAdvance(text) + 2 * kLineEditTextPadding +
                         kLineEditCursorWidth + margins.left() + margins.right() +
                         std::max(0, -metrics.minLeftBearing()) +
                         std::max(0, -metrics.minRightBearing());
    return edit.style()
        ->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(contents, edit.height()), &edit)
        .width();
}

}  // namespace

StatusWindow::StatusWindow(const QString& caption, const QString& verb, bool oneAtATime,
                           QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      verb_(verb),
      oneAtATime_(oneAtATime) {
    setObjectName(QStringLiteral("statusWindow"));
    setWindowTitle(caption);
    setWindowIcon(ReaderIcon());
    QFont font(QStringLiteral("Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(8);
    setFont(font);
    setFixedSize(kClientWidth, kClientHeight);

    statusPanel = new QFrame(this);
    statusPanel->setObjectName(QStringLiteral("statusPanel"));
    statusPanel->setFrameShape(QFrame::Panel);
    statusPanel->setFrameShadow(QFrame::Raised);
    statusPanel->setGeometry(0, 0, kClientWidth, kClientHeight);

    statusLine = new QLineEdit(statusPanel);
    statusLine->setObjectName(QStringLiteral("statusLine"));
    statusLine->setGeometry(kStatusMargin, kStatusMargin, kClientWidth - 2 * kStatusMargin,
                            kStatusHeight);
    statusLine->setReadOnly(true);
    statusLine->setEnabled(false);

    CenterOnScreen();
}

StatusWindow::~StatusWindow() {
    while (busyCursors_ > 0) RestoreCursor();
}

void StatusWindow::CenterOnScreen() {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
}

void StatusWindow::RestoreCursor() {
    --busyCursors_;
    QApplication::restoreOverrideCursor();
}

void StatusWindow::closeEvent(QCloseEvent* event) {
    // Closing the window does not interrupt the run: the program ends when the run is over.
    if (!runOver_) {
        closeWanted_ = true;
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

void StatusWindow::SetStatus(const QString& text) {
    statusLine->setText(text);
}

void StatusWindow::RunBegins(int readers) {
    FitStatusToRun(readers);
    if (readers == 0) return;
    runProgress_ = std::make_unique<ProgressWindow>(
        this, QStringLiteral("%1 %2 readers").arg(verb_).arg(readers), readers);
    runProgress_->show();
}

void StatusWindow::RunAdvanced(int done, int readers, int atWork) {
    if (runProgress_) runProgress_->StepTo(done);
    SetStatus(batch::RunStatusText(verb_, QString::number(done), QString::number(readers),
                                   QString::number(atWork)));
}

void StatusWindow::RunEnded(const QString* error) {
    runOver_ = true;
    runProgress_.reset();
    if (error) {
        QMessageBox::critical(this, QCoreApplication::applicationName(), *error);
        // The window stays open and idle afterwards until the user closes it, unless they
        // asked to while the run went on.
        if (!closeWanted_) return;
    }
    close();
}

void StatusWindow::FitStatusToRun(int readers) {
    // The widest status line this run can show: every count as long as the reader count,
    // written in the font's widest digit.
    const QFontMetrics metrics(statusLine->font());
    QChar widestDigit = u'0';
    for (char16_t digit = u'1'; digit <= u'9'; ++digit) {
        if (metrics.horizontalAdvance(QChar(digit)) > metrics.horizontalAdvance(widestDigit)) {
            widestDigit = QChar(digit);
        }
    }
    const QString count(QString::number(readers).size(), widestDigit);
    const QString widest = batch::RunStatusText(verb_, count, count, count);
    const int statusWidth =
        std::max(kClientWidth - 2 * kStatusMargin, LineEditWidthFor(*statusLine, widest));
    const int width = statusWidth + 2 * kStatusMargin;
    if (width == this->width()) return;
    setFixedSize(width, kClientHeight);
    statusPanel->setGeometry(0, 0, width, kClientHeight);
    statusLine->setGeometry(kStatusMargin, kStatusMargin, statusWidth, kStatusHeight);
    CenterOnScreen();
}

// --- what the jobs report

void StatusWindow::JobStarted(int row, const QString& /*host*/) {
    atWork_.insert(row);
    ++busyCursors_;
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

void StatusWindow::JobStatus(int /*row*/, const QString& text) {
    // With several readers at once the status line tells how far the run is.
    if (oneAtATime_) SetStatus(text);
}

void StatusWindow::JobStatusShown(int /*row*/, bool shown) {
    if (oneAtATime_) statusLine->setVisible(shown);
}

void StatusWindow::JobProgressBegin(int row, const QString& caption, int maximum) {
    // With several readers at once the run's progress window stands for them all.
    if (!oneAtATime_) return;
    auto& window = progress_[row];
    window = std::make_unique<ProgressWindow>(this, caption, maximum);
    window->show();
}

void StatusWindow::JobProgress(int row, int progress) {
    if (const auto it = progress_.find(row); it != progress_.end()) {
        it->second->StepTo(progress);
    }
}

void StatusWindow::JobProgressEnd(int row) {
    if (const auto it = progress_.find(row); it != progress_.end()) {
        it->second->hide();
    }
}

void StatusWindow::JobErrorBox(int /*row*/, const QString& text,
                               std::function<void()> confirmed) {
    auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Error"), text,
                                QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this,
            [confirmed = std::move(confirmed)](int) { confirmed(); });
    box->open();
}

void StatusWindow::JobFinished(int row, const batch::JobOutcome& /*outcome*/) {
    // A reader that another run serves ends before its job started.
    progress_.erase(row);
    if (atWork_.erase(row) > 0 && busyCursors_ > 0) RestoreCursor();
}

}  // namespace runwindows
