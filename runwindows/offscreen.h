#pragma once

#include <QString>

namespace runwindows {

// True when the program runs without a screen (Qt's offscreen platform): status texts,
// progress and error reports then go to stderr, the only place anyone will see them.
bool ReportsToConsole();

// Drops the offscreen platform's notes that a window operation (raise, activation...) has no
// effect without a screen, and the note that cron and system services set no runtime
// directory (these programs keep no runtime files): they would fill the log of every
// unattended run. Everything else goes on to the handler that was installed before.
void QuietenOffscreenNotes();

}  // namespace runwindows
