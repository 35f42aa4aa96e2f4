#include "batchapp.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>

#include "batch/console.h"
#include "batch/sweeper.h"
#include "cardlink/errorbox.h"

namespace batch {

namespace {

// The reader link's connection-failure box. Without a screen nobody could confirm it, so it
// becomes a line on stderr and the run goes on as if it had been confirmed.
void InstallErrorBox(QWidget* window) {
    if (ReportsToConsole()) {
        cardlink::SetErrorBoxFunction([](const QString& text) { PrintConsoleLine("error", text); });
        return;
    }
    QPointer<QWidget> owner(window);
    cardlink::SetErrorBoxFunction([owner](const QString& text) {
        QMessageBox::critical(owner, QStringLiteral("Error"), text);
    });
}

}  // namespace

void ChooseHeadlessPlatform() {
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
}

int RunBatchProgram(int argc, char** argv, const QString& appTitle,
                    const std::function<std::unique_ptr<TSweeper>()>& makeWindow) {
    ChooseHeadlessPlatform();
    // Installed before the application exists, since some notes come while it starts.
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen") QuietenOffscreenNotes();
    QApplication app(argc, argv);
    QApplication::setApplicationName(appTitle);
    std::unique_ptr<TSweeper> window = makeWindow();
    InstallErrorBox(window.get());
    window->show();
    QApplication::exec();
    const int status = window->ExitStatus();
    cardlink::SetErrorBoxFunction({});
    window.reset();
    return status;
}

}  // namespace batch
