#include "batchapp.h"

#include <sys/resource.h>
#include <QApplication>

#include "batch/console.h"
#include "batch/sweeper.h"

namespace batch {

void ChooseHeadlessPlatform() {
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
}

long RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

int RunBatchProgram(
    int argc, char** argv, const ProgramInfo& program, const QString& appTitle,
    const std::function<std::unique_ptr<TSweeper>(const RunSettings&)>& makeWindow) {
    const CommandLine commandLine = ParseCommandLine(program, argc, argv);
    if (!commandLine.settings) return commandLine.exitStatus;
    RaiseOpenFileLimit();
    ChooseHeadlessPlatform();
    // Installed before the application exists, since some notes come while it starts.
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen") QuietenOffscreenNotes();
    // The toolkit gets no arguments of the user's: every argument was the program's.
    int toolkitArgc = 1;
    QApplication app(toolkitArgc, argv);
    QApplication::setApplicationName(appTitle);
    std::unique_ptr<TSweeper> window = makeWindow(*commandLine.settings);
    window->show();
    QApplication::exec();
    const int status = window->ExitStatus();
    window.reset();
    return status;
}

}  // namespace batch
