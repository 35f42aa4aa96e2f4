#include <QCoreApplication>
#include <csignal>
#include <cstdio>

#include "shell/options.h"
#include "cardlink/tcpclient.h"
#include "options.h"
#include "shell/signals.h"
#include "simulator.h"

using namespace readersim;

namespace {

void Print(const QString& text, std::FILE* stream = stdout) {
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

// Descriptors the process holds besides its readers' sockets: Qt, its event loop, stdio.
constexpr long kProcessFiles = 32;

// The sockets the readers hold from the start: a listening socket each, and one that holds the
// port of each reader that refuses at times.
long SetUpFiles(const SimConfig& config) {
    long files = 0;
    for (const ReaderConfig& reader : config.readers) files += reader.faults.Refuses() ? 2 : 1;
    return files;
}

// The files that the readers hold at most: those and a connection each, and a few of the
// process's own.
long FilesNeeded(const SimConfig& config) {
    return SetUpFiles(config) + static_cast<long>(config.readers.size()) + kProcessFiles;
}

QString OpenFileLimitNote(long limit, const SimConfig& config) {
    return QStringLiteral(
               "the open-file limit of %1 is too low for %2 readers, which need about "
               "%3; raise the hard limit (ulimit -Hn)")
        .arg(limit)
        .arg(config.readers.size())
        .arg(FilesNeeded(config));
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
    // One event loop serves every reader, up to a thousand listening sockets and as many
    // connections. Qt's own loop is the cheaper one here: under the GLib loop every reply's
    // write switches a socket notifier on and off, and each switch walks the whole list of
    // polled descriptors (about 15 % of the CPU time with 1000 readers at work).
    qputenv("QT_NO_GLIB", "1");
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
    if (options->version) {
        Print(shell::VersionLine(QStringLiteral("readersim")));
        return 0;
    }

    // A site of many readers holds a listening socket for each, and a connection to each
    // while a program is at work.
    const long fileLimit = cardlink::RaiseOpenFileLimit();
    const bool tooFewFiles = fileLimit >= 0 && fileLimit < FilesNeeded(options->config);
    // Below their listening sockets, and a few for the process, the readers cannot even
    // be set up: say so before trying (a listen that fails for want of descriptors leaves Qt's
    // server half made).
    if (fileLimit >= 0 && fileLimit < SetUpFiles(options->config) + kProcessFiles) {
        Print(QStringLiteral("readersim: %1\n").arg(OpenFileLimitNote(fileLimit, options->config)),
              stderr);
        return 1;
    }
    shell::SignalWatch signalWatch;
    Simulator sim(options->config);
    const QString statePath = options->config.stateOut;
    int status = 0;
    const auto finish = [&] {
        if (!SaveState(sim, statePath)) status = 1;
        Print(sim.Summary());
        app.exit(status);
    };
    // Before the first listening line: whoever reads it may signal at once.
    signalWatch.On(SIGINT, finish);
    signalWatch.On(SIGTERM, finish);
    QObject::connect(&sim, &Simulator::idleTimeout, &app, finish);
    signalWatch.On(SIGUSR1, [&] {
        if (statePath.isEmpty()) {
            Print(QStringLiteral("readersim: no --state-out file to save the state to\n"), stderr);
        } else if (SaveState(sim, statePath)) {
            Print(QStringLiteral("state saved\n"));
        }
    });
    signalWatch.On(SIGUSR2, [&] {
        const int readers = sim.SendSignalMessages();
        Print(QStringLiteral("signal messages sent by %1 %2\n")
                  .arg(readers)
                  .arg(readers == 1 ? QStringLiteral("reader") : QStringLiteral("readers")));
    });
    if (!sim.Start(&error)) {
        if (tooFewFiles) {
            error += QStringLiteral(" (%1)").arg(OpenFileLimitNote(fileLimit, options->config));
        }
        Print(QStringLiteral("readersim: %1\n").arg(error), stderr);
        return 1;
    }
    // Every reader listens, but not every one could take a connection as well.
    if (tooFewFiles) {
        Print(QStringLiteral("readersim: warning: %1\n")
                  .arg(OpenFileLimitNote(fileLimit, options->config)),
              stderr);
    }
    for (int k = 0; k < sim.ReaderCount(); ++k) {
        Print(QStringLiteral("listening %1:%2\n")
                  .arg(sim.Reader(k).Address().toString())
                  .arg(sim.Reader(k).Port()));
    }

    app.exec();
    return status;
}
