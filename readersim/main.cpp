#include <QCoreApplication>
#include <cstdio>

#include "options.h"
#include "signalwatch.h"
#include "simulator.h"

using namespace readersim;

namespace {

void Print(const QString& text, std::FILE* stream = stdout) {
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

bool SaveState(const Simulator& sim, const QString& path) {
    if (path.isEmpty()) return true;
    QString error;
    if (sim.WriteState(path, &error)) return true;
    Print(QStringLiteral("readersim: cannot write %1: %2\n").arg(path, error), stderr);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString error;
    const auto options = ParseOptions(app.arguments().mid(1), &error);
    if (!options) {
        Print(QStringLiteral("readersim: %1\nTry 'readersim --help'.\n").arg(error), stderr);
        return 2;
    }
    if (options->help) {
        Print(HelpText());
        return 0;
    }

    SignalWatch signalWatch;
    Simulator sim(options->config);
    if (!sim.Start(&error)) {
        Print(QStringLiteral("readersim: %1\n").arg(error), stderr);
        return 1;
    }
    for (int k = 0; k < sim.ReaderCount(); ++k) {
        Print(QStringLiteral("listening %1:%2\n")
                  .arg(sim.Reader(k).Address().toString())
                  .arg(sim.Reader(k).Port()));
    }

    const QString statePath = options->config.stateOut;
    int status = 0;
    const auto finish = [&] {
        if (!SaveState(sim, statePath)) status = 1;
        Print(sim.Summary());
        app.exit(status);
    };
    QObject::connect(&signalWatch, &SignalWatch::stopRequested, &app, finish);
    QObject::connect(&sim, &Simulator::idleTimeout, &app, finish);
    QObject::connect(&signalWatch, &SignalWatch::snapshotRequested, &app, [&] {
        if (statePath.isEmpty()) {
            Print(QStringLiteral("readersim: no --state-out file to save the state to\n"), stderr);
        } else if (SaveState(sim, statePath)) {
            Print(QStringLiteral("state saved\n"));
        }
    });
    app.exec();
    return status;
}
