// One step of the progress window, as a download takes it for every log slot: the gauge moves
// on and is repainted at once. Runs on the offscreen platform, as unattended runs do.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QWindow>

#include "runwindows/progresswindow.h"

namespace {

void BM_ProgressStep(benchmark::State& state) {
    QWidget owner;
    runwindows::ProgressWindow progress(&owner, QStringLiteral("Downloading Logs (67584 records)"), 67'584);
    progress.show();
    // Only an exposed window paints, as it is in a run that processes its events.
    for (int i = 0; i < 100 && !(progress.windowHandle() && progress.windowHandle()->isExposed());
         ++i) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    for (auto _ : state) {
        progress.StepIt();
        if (progress.Progress() == progress.Maximum()) progress.Reset(progress.Maximum());
    }
}
BENCHMARK(BM_ProgressStep);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
