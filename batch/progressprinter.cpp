/*
 * Writes percentages as a bar redrawn in place or as sparse lines. Begin closes an earlier bar and
 * clears the last percentage, so its own Update(0) gets written; later updates that would show
 * nothing new are dropped.
 */
#include "progressprinter.h"

#include <algorithm>

namespace batch {

int PercentDone(long long progress, long long maximum) {
    if (maximum <= 0) return 0;
    // Truncates: 2 of 3 gives 66, and 100 appears only at the maximum.
    return static_cast<int>(std::clamp(progress, 0LL, maximum) * 100 / maximum);
}

namespace {
constexpr int kBarWidth = 30;
}  // namespace

ProgressPrinter::ProgressPrinter(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

ProgressPrinter::~ProgressPrinter() {
    Finish();
}

void ProgressPrinter::Begin(const QString& caption) {
    Finish();
    caption_ = caption;
    shown_ = -1;
    Update(0);
}

void ProgressPrinter::Update(int percent) {
    if (terminal_) {
        if (percent != shown_) DrawBar(percent);
        return;
    }
    // After 9 is written, 10 gets a line and 19 does not; a falling percentage is skipped too.
    if (shown_ >= 0 && percent / 10 <= shown_ / 10) return;
    std::fprintf(out_, "progress: %s: %d%%\n", caption_.toLocal8Bit().constData(), percent);
    std::fflush(out_);
    shown_ = percent;
}

void ProgressPrinter::DrawBar(int percent) {
    // At 45 percent, 13 marks and 17 spaces; the fixed width lets each redraw cover the last.
    const int filled = percent * kBarWidth / 100;
    const QString bar =
        QString(filled, QLatin1Char('#')) + QString(kBarWidth - filled, QLatin1Char(' '));
    std::fprintf(out_, "\rprogress: %s [%s] %3d%%", caption_.toLocal8Bit().constData(),
                 bar.toLatin1().constData(), percent);
    std::fflush(out_);
    shown_ = percent;
    barOpen_ = true;
}

void ProgressPrinter::Finish() {
    if (!barOpen_) return;
    std::fputc('\n', out_);
    std::fflush(out_);
    barOpen_ = false;
}

}  // namespace batch
