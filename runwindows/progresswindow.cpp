#include "progresswindow.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <QStaticText>
#include <algorithm>
#include <limits>

#include "batch/progressprinter.h"

namespace runwindows {

namespace {
constexpr int kClientWidth = 418;
constexpr int kClientHeight = 22;

// The gauge: a black bar on white inside a single border, the percentage in the middle, black
// on the white part and white on the bar. StepIt repaints it for every log slot, so it paints
// with two rectangle fills and a label laid out once per percentage; the style's shaded bar
// and a fresh text layout took hundreds of microseconds a step, more than the download's
// database work.
class Gauge : public QProgressBar {
  public:
    explicit Gauge(QWidget* parent) : QProgressBar(parent) {
        // Every pixel is painted here; the background need not be first.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

  protected:
    void paintEvent(QPaintEvent* /*event*/) override {
        QPainter painter(this);
        const QRect inside = rect().adjusted(1, 1, -1, -1);
        const int filled = FilledWidth(inside.width());
        const QRect done(inside.topLeft(), QSize(filled, inside.height()));
        const QRect left(inside.adjusted(filled, 0, 0, 0));
        // The border and the bar are both black.
        painter.fillRect(rect(), Qt::black);
        painter.fillRect(left, Qt::white);
        if (!isTextVisible()) return;
        const QString label = text();
        if (label != label_.text()) {
            label_.setText(label);
            label_.prepare(QTransform(), font());
        }
        const QSizeF size = label_.size();
        const QPointF at(inside.left() + (inside.width() - size.width()) / 2,
                         inside.top() + (inside.height() - size.height()) / 2);
        painter.setPen(Qt::black);
        painter.setClipRect(left);
        painter.drawStaticText(at, label_);
        painter.setPen(Qt::white);
        painter.setClipRect(done);
        painter.drawStaticText(at, label_);
    }

  private:
    int FilledWidth(int width) const {
        const long long span = static_cast<long long>(maximum()) - minimum();
        if (span <= 0) return 0;
        return static_cast<int>(width * (static_cast<long long>(value()) - minimum()) / span);
    }

    QStaticText label_;
};

}  // namespace

ProgressWindow::ProgressWindow(QWidget* owner, const QString& caption, int maximum)
    : QWidget(owner, Qt::Tool | Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName(QStringLiteral("progressWindow"));
    setFixedSize(kClientWidth, kClientHeight);
    bar = new Gauge(this);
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
    setWindowTitle(caption);
    Reset(maximum);
}

ProgressWindow::~ProgressWindow() = default;

void ProgressWindow::Reset(int maximum) {
    minimum_ = 0;
    if (maximum < minimum_) {
        throw RangeError(QStringLiteral("Value must be between %1 and %2")
                             .arg(minimum_ + 1)
                             .arg(std::numeric_limits<int>::max())
                             .toStdString());
    }
    maximum_ = maximum;
    progress_ = 0;
    ShowProgress();
}

void ProgressWindow::StepIt() {
    progress_ = std::min(progress_ + 1, maximum_);
    ShowProgress();
    bar->repaint();
}

void ProgressWindow::StepTo(int progress) {
    progress_ = std::clamp(progress, minimum_, maximum_);
    ShowProgress();
    bar->repaint();
}

int ProgressWindow::Percent() const {
    return batch::PercentDone(static_cast<long long>(progress_) - minimum_,
                              static_cast<long long>(maximum_) - minimum_);
}

void ProgressWindow::ShowProgress() {
    // The bar reads an empty range as "busy" and animates; a transfer of nothing is 0 % done.
    if (maximum_ == minimum_) {
        bar->setRange(0, 1);
        bar->setValue(0);
        return;
    }
    bar->setRange(minimum_, maximum_);
    bar->setValue(progress_);
}

}  // namespace runwindows
