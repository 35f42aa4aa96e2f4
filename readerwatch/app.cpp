#include "app.h"

#include <signal.h>
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "batch/console.h"
#include "batch/sitedatabase.h"
#include "batch/stopsignals.h"
#include "cardlink/tcpclient.h"
#include "readerwatch/eventstore.h"
#include "readerwatch/handover.h"
#include "readerwatch/options.h"
#include "readerwatch/site.h"
#include "readerwatch/watcher.h"

namespace readerwatch {

namespace {

constexpr int kExitUnusable = 1;
// How often stored events are committed: often enough that a row follows its line closely,
// seldom enough that a burst of events is one transaction.
constexpr int kStoreEveryMs = 200;

// Where the events go: a line on stdout each, flushed at once, and with --store a row each.
class EventOutput {
  public:
    explicit EventOutput(EventStore* store) : store_(store) {}

    void Put(const WatchEvent& event) {
        QByteArray line = EventLine(event);
        line += '\n';
        if (std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout) !=
                static_cast<std::size_t>(line.size()) ||
            std::fflush(stdout) != 0) {
            failed_ = true;
        }
        if (store_) store_->Add(event);
    }

    // Commits the stored events. A refusal (the site held by another writer too long) keeps
    // them for the next try and is told once until a commit succeeds again.
    bool Store() {
        if (!store_) return true;
        try {
            store_->Flush();
            storeFailing_ = false;
            return true;
        } catch (const batch::DatabaseError& error) {
            if (!storeFailing_) {
                batch::PrintConsoleLine("error",
                                        QStringLiteral("events not stored yet (%1 waiting): %2")
                                            .arg(store_->Pending())
                                            .arg(QString::fromUtf8(error.what())));
            }
            storeFailing_ = true;
            return false;
        }
    }

    // stdout could not take a line: whoever reads the watch has gone.
    bool PrintFailed() const { return failed_; }

  private:
    EventStore* store_;
    bool failed_ = false;
    bool storeFailing_ = false;
};

struct Site {
    std::unique_ptr<batch::SiteDatabase> db;
    std::vector<ReaderAddress> readers;
    std::unique_ptr<EventStore> store;
};

Site OpenWatchedSite(const WatchOptions& options) {
    Site site;
    site.readers = options.readers;
    const QString path = options.site.isEmpty() ? DefaultSite() : options.site;
    if (!site.readers.empty() && !options.store) {
        // Readers named alone need no site; where the programs' site is at hand, the watch
        // still shares its readers with their runs.
        try {
            site.db = OpenSite(path);
        } catch (const UnusableSite& error) {
            if (!options.site.isEmpty()) {
                batch::PrintConsoleLine(
                    "note", QString::fromUtf8(error.what()) +
                                QStringLiteral(": the readers are watched without handing them "
                                               "over to runs"));
            }
        }
        return site;
    }
    site.db = OpenSite(path);
    if (site.readers.empty()) {
        site.readers = ReadReaders(*site.db);
        if (site.readers.empty()) {
            throw UnusableSite(QStringLiteral("site database %1: the table readers lists no reader")
                                   .arg(path)
                                   .toStdString());
        }
    }
    if (options.store) {
        try {
            site.store = std::make_unique<EventStore>(*site.db);
        } catch (const batch::DatabaseError& error) {
            throw UnusableSite(QStringLiteral("site database %1: %2")
                                   .arg(path, QString::fromUtf8(error.what()))
                                   .toStdString());
        }
    }
    return site;
}

}  // namespace

int RunReaderWatch(int argc, char** argv) {
    const WatchCommandLine commandLine = ParseWatchCommandLine(argc, argv);
    if (!commandLine.options) return commandLine.exitStatus;
    const WatchOptions& options = *commandLine.options;

    // A link holds a descriptor; a thousand of them pass the usual soft limit.
    cardlink::RaiseOpenFileLimit();
    // Nothing here needs GLib's event loop, and Qt's own costs less per watched socket.
    if (qEnvironmentVariableIsEmpty("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
    // A reader or a consumer of stdout that goes away shows as a failed write, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    int toolkitArgc = 1;
    QCoreApplication app(toolkitArgc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("readerwatch"));

    Site site;
    try {
        site = OpenWatchedSite(options);
    } catch (const std::exception& error) {
        batch::PrintConsoleLine("error", QString::fromUtf8(error.what()));
        return kExitUnusable;
    }

    EventOutput output(site.store.get());
    WatchSettings settings;
    settings.heartbeatMs = options.heartbeatSeconds * 1000;
    settings.connectTimeoutMs = options.connectTimeoutSeconds * 1000;
    Watcher watcher(site.readers, settings,
                    [&output](const WatchEvent& event) { output.Put(event); });

    int status = 0;
    bool stopping = false;
    const auto stop = [&](int exitStatus) {
        if (stopping) return;
        stopping = true;
        watcher.Stop(QStringLiteral("watch stopped"));
        if (!output.Store()) exitStatus = kExitUnusable;
        status = exitStatus;
        QCoreApplication::exit(status);
    };
    QTimer storeTimer;
    QObject::connect(&storeTimer, &QTimer::timeout, &app, [&] {
        output.Store();
        if (output.PrintFailed()) {
            batch::PrintConsoleLine("error", QStringLiteral("stdout does not take the events"));
            stop(kExitUnusable);
        }
    });
    storeTimer.start(kStoreEveryMs);
    batch::WatchStopSignals(&app, [&] { stop(0); });

    // Made before the links start, so that a reader a run holds now is not connected.
    std::unique_ptr<HandOver> handOver;
    if (site.db) {
        try {
            handOver = std::make_unique<HandOver>(*site.db, watcher, site.readers);
            handOver->TakeInitial();
        } catch (const std::exception& error) {
            // The watch goes on; only runs that start meanwhile may find a reader taken.
            batch::PrintConsoleLine(
                "note", QStringLiteral("site database %1: cannot share the readers with runs: %2")
                             .arg(site.db->Path(), QString::fromUtf8(error.what())));
            handOver.reset();
        }
    }
    watcher.Start();
    if (handOver) handOver->Start();
    QCoreApplication::exec();
    return status;
}

}  // namespace readerwatch
