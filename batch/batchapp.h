#pragma once

#include <QString>
#include <functional>
#include <memory>

namespace batch {

class TSweeper;

// When the session has no display at all (no DISPLAY, no WAYLAND_DISPLAY and no platform
// chosen in QT_QPA_PLATFORM), picks Qt's offscreen platform so that the program runs from cron
// or a systemd timer. Must run before the application object exists.
void ChooseHeadlessPlatform();

// The entry of both programs: sets up the application with its title, creates the status
// window with `makeWindow`, runs until the window closes and gives the exit status: 0 when the
// run completed, 1 when the site database could not be opened, 2 when an error escaped, 3 when
// another run held the site.
// Command-line arguments are handed to the toolkit only; the programs read none.
int RunBatchProgram(int argc, char** argv, const QString& appTitle,
                    const std::function<std::unique_ptr<TSweeper>()>& makeWindow);

}  // namespace batch
