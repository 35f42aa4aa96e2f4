#pragma once

#include <QString>

namespace shell {

// Writes one line "PREFIX: TEXT" to stderr at once.
void PrintConsoleLine(const char* prefix, const QString& text);

}  // namespace shell
