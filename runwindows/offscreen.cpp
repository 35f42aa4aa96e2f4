/*
 * Reads Qt's platform name to detect a missing screen, and chains a message filter in front of the
 * handler already installed.
 */
#include "offscreen.h"

#include <QGuiApplication>
#include <cstdio>

namespace runwindows {

// The platform name is empty until the application object exists, so an earlier call gives false.
bool ReportsToConsole() {
    return QGuiApplication::platformName() == QLatin1String("offscreen");
}

namespace {
QtMessageHandler previousHandler = nullptr;

void DropOffscreenNotes(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtWarningMsg &&
        (text.startsWith(QLatin1String("This plugin does not support")) ||
         text.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR")))) {
        return;
    }
    if (previousHandler) {
        previousHandler(type, context, text);
    } else {
        std::fprintf(stderr, "%s\n",
                     qFormatLogMessage(type, context, text).toLocal8Bit().constData());
    }
}
}  // namespace

// Call this once: a second call would store DropOffscreenNotes as its own predecessor, and it
// would then call itself without end.
void QuietenOffscreenNotes() {
    previousHandler = qInstallMessageHandler(DropOffscreenNotes);
}


}  // namespace runwindows
