#include "batchprogram.h"

#include <QApplication>
#include <algorithm>

#include "batch/consoledisplay.h"
#include "cardlink/tcpclient.h"
#include "runwindows/offscreen.h"
#include "runwindows/statuswindow.h"
#include "shell/console.h"
#include "shell/signals.h"

namespace runwindows {

void ChooseHeadlessPlatform() {
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
}

int JobsWithinOpenFileLimit(long openFiles) {
    if (openFiles < 0) return batch::kMaxJobs;
    return static_cast<int>(
        std::clamp<long>((openFiles - kReservedFiles) / kFilesPerJob, 1, batch::kMaxJobs));
}

int RunBatchProgram(
    int argc, char** argv, const batch::ProgramInfo& program, const QString& appTitle,
    const std::function<std::unique_ptr<batch::BatchRun>(const batch::RunSettings&)>& makeRun) {
    const batch::CommandLine commandLine = batch::ParseCommandLine(program, argc, argv);
    if (!commandLine.settings) return commandLine.exitStatus;
    batch::RunSettings settings = *commandLine.settings;
    const long openFiles = cardlink::RaiseOpenFileLimit();
    const int fits = JobsWithinOpenFileLimit(openFiles);
    if (settings.jobs > fits) {
        // Past the limit a job's socket could not be made, and the
        // run would end in the middle; fewer at once finish the same work. Said even with
        // --quiet: it is what explains a night that took longer than --jobs promised.
        shell::PrintConsoleLine("note",
                                QStringLiteral("the open-file limit (%1) allows %2 readers at "
                                               "once, not %3; serving %2 at a time")
                                    .arg(openFiles)
                                    .arg(fits)
                                    .arg(settings.jobs));
        settings.jobs = fits;
    }
    ChooseHeadlessPlatform();
    // Every job's thread has an event loop of its own: Qt's own costs less to make and to run
    // than GLib's, and nothing here needs GLib's.
    if (qEnvironmentVariableIsEmpty("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
    // Installed before the application exists, since some notes come while it starts.
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen") QuietenOffscreenNotes();
    // The toolkit gets no arguments of the user's: every argument was the program's.
    int toolkitArgc = 1;
    QApplication app(toolkitArgc, argv);
    QApplication::setApplicationName(appTitle);
    std::unique_ptr<batch::BatchRun> run = makeRun(settings);
    // On a screen the window shows the run and the program ends when it closes; without one
    // the run's lines go to stderr and the program ends with the run.
    std::unique_ptr<batch::RunDisplay> display;
    if (ReportsToConsole()) {
        display = std::make_unique<batch::ConsoleDisplay>(settings.jobs == 1, settings.quiet);
        QObject::connect(run.get(), &batch::BatchRun::ended, &app, &QCoreApplication::quit,
                         Qt::QueuedConnection);
    } else {
        auto window =
            std::make_unique<StatusWindow>(run->Caption(), run->Verb(), settings.jobs == 1);
        window->show();
        display = std::move(window);
    }
    run->SetDisplay(display.get());
    // SIGTERM and SIGINT stop the run as its Interrupt does.
    shell::WatchStopSignals(run.get(), [&run] { run->Interrupt(); });
    run->Start();
    QApplication::exec();
    const int status = run->ExitStatus();
    run.reset();
    return status;
}

}  // namespace runwindows
