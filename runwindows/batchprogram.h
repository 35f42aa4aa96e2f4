#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "batch/batchrun.h"
#include "batch/commandline.h"

namespace runwindows {

// When the session has no display at all (no DISPLAY, no WAYLAND_DISPLAY and no platform
// chosen in QT_QPA_PLATFORM), picks Qt's offscreen platform so that the program runs from cron
// or a systemd timer. Must run before the application object exists.
void ChooseHeadlessPlatform();

// A job holds its reader's socket, on the run's one loop; the rest of the process (the
// database, its log, Qt, stdio, the loop's own descriptors) needs a few dozen.
inline constexpr long kFilesPerJob = 1;
inline constexpr long kReservedFiles = 64;
// How many jobs fit into `openFiles` descriptors (-1: no limit), never fewer than one.
int JobsWithinOpenFileLimit(long openFiles);

// The entry of both batch programs: reads the command line (--help, --version and a wrong line
// end here), sets up the application with its title, makes the run with `makeRun`, shows it in
// the status window on a screen or as console lines without one, runs it to its end and gives
// the exit status: 0 when the run completed, 1 when the site database could not be opened, 2
// when an error escaped (or the command line is wrong), 3 when another run held the site, 4
// when a reader was not served, 5 when a signal stopped the run.
int RunBatchProgram(
    int argc, char** argv, const batch::ProgramInfo& program, const QString& appTitle,
    const std::function<std::unique_ptr<batch::BatchRun>(const batch::RunSettings&)>& makeRun);

}  // namespace runwindows
