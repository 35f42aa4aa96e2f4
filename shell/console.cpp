/*
 * Converts the text to the locale's encoding and flushes after each line.
 */
#include "console.h"

#include <cstdio>

namespace shell {

void PrintConsoleLine(const char* prefix, const QString& text) {
    std::fprintf(stderr, "%s: %s\n", prefix, text.toLocal8Bit().constData());
    std::fflush(stderr);
}

}  // namespace shell
