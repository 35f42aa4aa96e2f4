#pragma once

#include <QString>

namespace batch {

// True when the program runs without a screen (Qt's offscreen platform): status texts,
// progress and error reports then go to stderr, the only place anyone will see them.
bool ReportsToConsole();

// Writes one line "PREFIX: TEXT" to stderr at once.
void PrintConsoleLine(const char* prefix, const QString& text);

}  // namespace batch
