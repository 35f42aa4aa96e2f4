/*
 * Prints a connection error to stderr in the local 8-bit encoding.
 */
#include "errorbox.h"

#include <cstdio>

namespace cardlink {

void PrintErrorBox(const QString& text) {
    std::fprintf(stderr, "error: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

}  // namespace cardlink
