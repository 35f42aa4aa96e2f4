/*
 * Tells whether Qt runs on its offscreen platform, and writes prefixed lines to stderr, flushed
 * one by one.
 */
#include "console.h"

#include <QGuiApplication>
#include <cstdio>

namespace batch {

bool ReportsToConsole() {
    return QGuiApplication::platformName() == QLatin1String("offscreen");
}

void PrintConsoleLine(const char* prefix, const QString& text) {
    std::fprintf(stderr, "%s: %s\n", prefix, text.toLocal8Bit().constData());
    std::fflush(stderr);
}

}  // namespace batch
