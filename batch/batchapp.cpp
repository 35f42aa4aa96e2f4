#include "batchapp.h"

#include <QApplication>
#include <algorithm>

#include "batch/console.h"
#include "shell/signals.h"
#include "batch/sweeper.h"
#include "cardlink/tcpclient.h"

namespace batch {

void ChooseHeadlessPlatform() {
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
}

int JobsWithinOpenFileLimit(long openFiles) {
    if (openFiles < 0) return kMaxJobs;
    return static_cast<int>(
        std::clamp<long>((openFiles - kReservedFiles) / kFilesPerJob, 1, kMaxJobs));
}

int RunBatchProgram(
    int argc, char** argv, const ProgramInfo& program, const QString& appTitle,
    const std::function<std::unique_ptr<TSweeper>(const RunSettings&)>& makeWindow) {
    const CommandLine commandLine = ParseCommandLine(program, argc, argv);
    if (!commandLine.settings) return commandLine.exitStatus;
    RunSettings settings = *commandLine.settings;
    const long openFiles = cardlink::RaiseOpenFileLimit();
    const int fits = JobsWithinOpenFileLimit(openFiles);
    if (settings.jobs > fits) {
        // Past the limit a job's socket or its thread's event loop could not be made, and the
        // run would end in the middle; fewer at once finish the same work. Said even with
        // --quiet: it is what explains a night that took longer than --jobs promised.
        PrintConsoleLine("note", QStringLiteral("the open-file limit (%1) allows %2 readers at "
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
    std::unique_ptr<TSweeper> window = makeWindow(settings);
    // SIGTERM and SIGINT stop the run as the window's Interrupt does.
    shell::WatchStopSignals(window.get(), [&window] { window->Interrupt(); });
    window->show();
    QApplication::exec();
    const int status = window->ExitStatus();
    window.reset();
    return status;
}

}  // namespace batch
