#include "app.h"

#include <signal.h>
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "shell/console.h"
#include "site/programsite.h"
#include "site/runlock.h"
#include "site/sitedatabase.h"
#include "site/sitemove.h"
#include "shell/signals.h"
#include "cardlink/tcpclient.h"
#include "readerwatch/eventstore.h"
#include "readerwatch/handover.h"
#include "readerwatch/options.h"
#include "readerwatch/site.h"
#include "readerwatch/storeworker.h"
#include "readerwatch/watcher.h"
#include "shell/task.h"
#include "shell/workthread.h"

namespace readerwatch {

namespace {

constexpr int kExitUnusable = 1;
// Another watch holds the site file.
constexpr int kExitAnotherWatch = 2;
// How often the loop looks whether stdout still takes the lines.
constexpr int kCheckOutputEveryMs = 200;
// How long a stop waits for the events still queued to be stored: a service manager's stop
// should not wait much longer, and a database that takes nothing in this time is not likely to
// take it a little later.
constexpr int kStoreAtStopMs = 3000;
// For tests only: a smaller bound of the events waiting to be stored, so that a test fills it
// in moments.
constexpr char kQueueLimitVariable[] = "READERWATCH_STORE_QUEUE_LIMIT";
// For tests and benchmarks: a shorter lease of the watches on their readers, so that a watch
// killed is covered in seconds.
constexpr char kLeaseVariable[] = "READERWATCH_LEASE_SECONDS";

ShareTimes WatchShareTimes() {
    bool ok = false;
    const double lease = qEnvironmentVariable(kLeaseVariable).toDouble(&ok);
    return ShareTimes::ForLease(ok && lease >= 2 ? lease : ShareTimes::kDefaultLeaseSeconds);
}

std::size_t StoreQueueLimit() {
    bool ok = false;
    const qulonglong limit = qEnvironmentVariable(kQueueLimitVariable).toULongLong(&ok);
    return ok && limit > 0 ? static_cast<std::size_t>(limit) : StoreWorker::kDefaultLimit;
}

// Where the events go: a line on stdout each, flushed at once, and with --store a row each,
// which the store's own thread writes.
class EventOutput {
  public:
    explicit EventOutput(StoreWorker* store) : store_(store) {}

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

    // stdout could not take a line: whoever reads the watch has gone.
    bool PrintFailed() const { return failed_; }

  private:
    StoreWorker* store_;
    bool failed_ = false;
};

struct Site {
    std::unique_ptr<site::SiteDatabase> db;
    std::vector<ReaderAddress> readers;
    QString path;  // as site::OpenProgramSite takes it
    ::site::SitePurpose purpose = ::site::SitePurpose::Read;
    bool store = false;
};

// Looks every `everyMs` whether `sitedb copy --to` moved the site, on the site's own thread.
shell::Task<void> LookForMove(shell::Threaded<site::SiteDatabase>& site, int everyMs,
                              std::function<void(const QString&)> moved) {
    for (;;) {
        co_await shell::Sleep(everyMs);
        try {
            auto look = [](site::SiteDatabase& db) { return site::WhyMoved(db); };
            const std::optional<QString> why = co_await site.Run(std::move(look));
            if (why) {
                moved(*why);
                co_return;
            }
        } catch (const site::DatabaseError&) {
            // Looked at again next time; the hand-over tells of a site that does not answer.
        }
    }
}

Site OpenWatchedSite(const WatchOptions& options) {
    Site site;
    site.readers = options.readers;
    const QString path = options.site.isEmpty() ? site::DefaultSitePath() : options.site;
    site.path = path;
    if (!site.readers.empty() && !options.store) {
        // Readers named alone need no site; where the programs' site is at hand, the watch
        // still shares its readers with their runs.
        try {
            site.db = site::OpenProgramSite(path, site.purpose);
        } catch (const site::ProgramSiteError& error) {
            if (!options.site.isEmpty()) {
                shell::PrintConsoleLine(
                    "note", QString::fromUtf8(error.what()) +
                                QStringLiteral(": the readers are watched without handing them "
                                               "over to runs"));
            }
        }
        return site;
    }
    // SQLite reads a file it may not write without a word; the events would fail one by one.
    site.purpose = options.store ? ::site::SitePurpose::Write : ::site::SitePurpose::Read;
    site.db = site::OpenProgramSite(path, site.purpose);
    if (site.readers.empty()) {
        site.readers = ReadReaders(*site.db);
        if (site.readers.empty()) {
            throw site::ProgramSiteError(path, QStringLiteral("the table readers lists no reader"));
        }
    }
    if (options.store) {
        try {
            // Here, so that a site that cannot keep the events is refused at the start; the
            // store's thread writes on a connection of its own.
            const EventStore events(*site.db);
            site.store = true;
        } catch (const site::DatabaseError& error) {
            throw site::ProgramSiteError(path, QString::fromUtf8(error.what()));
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
        shell::PrintConsoleLine("error", QString::fromUtf8(error.what()));
        return kExitUnusable;
    }
    // One watch per site file: a second would fight the first for every reader, each of which
    // takes one connection. A server's site is shared by its watches' leases instead.
    site::SiteRunLock watchLock;
    if (site.db && site.db->Address().IsFile() &&
        watchLock.TryAcquire(site.db->Address().path,
                             site::SiteRunLock::DescribeThisRun(QStringLiteral("readerwatch")),
                             QStringLiteral(".watch.lock")) ==
            site::SiteRunLock::Outcome::HeldElsewhere) {
        shell::PrintConsoleLine("error", QStringLiteral("site database %1: watched already by %2")
                                             .arg(site.path, watchLock.HeldBy()));
        return kExitAnotherWatch;
    }

    const ShareTimes shareTimes = WatchShareTimes();
    // A site that `sitedb copy --to` moved is served by nobody: the watch looks as often as it
    // renews its lease on the site's readers.
    const int lookForMoveMs = shareTimes.renewMs;
    std::unique_ptr<StoreWorker> store;
    if (site.store) {
        store = std::make_unique<StoreWorker>(site.path, StoreQueueLimit(), lookForMoveMs);
        store->Start();
    }
    EventOutput output(store.get());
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
        if (store) {
            const StoreEnd end = store->Finish(kStoreAtStopMs);
            if (end.Unstored() > 0) {
                shell::PrintConsoleLine("error", end.Text());
                exitStatus = kExitUnusable;
            }
            if (!end.answered) {
                // The store's thread is inside the database's client library and cannot be
                // joined; the objects it uses must not be torn down under it.
                std::fflush(stdout);
                std::_Exit(kExitUnusable);
            }
        }
        status = exitStatus;
        QCoreApplication::exit(status);
    };
    const auto moved = [&](const QString& why) {
        if (stopping) return;
        shell::PrintConsoleLine("error",
                                QStringLiteral("site database %1: %2: the watch stops; start it "
                                               "on the new site")
                                    .arg(site.path, why));
        stop(kExitUnusable);
    };
    QTimer outputCheck;
    QObject::connect(&outputCheck, &QTimer::timeout, &app, [&] {
        if (output.PrintFailed()) {
            shell::PrintConsoleLine("error", QStringLiteral("stdout does not take the events"));
            stop(kExitUnusable);
            return;
        }
        // The store's thread looks; the loop only hears of it.
        if (store) {
            if (const std::optional<QString> why = store->Moved()) moved(*why);
        }
    });
    outputCheck.start(kCheckOutputEveryMs);
    shell::WatchStopSignals(&app, [&] { stop(0); });

    // The site as the loop reaches it once the links run: a connection of its own on a thread
    // of its own, so that a site that is slow, locked or out of reach holds up no link.
    std::unique_ptr<shell::Threaded<site::SiteDatabase>> sharing;
    // Made before the links start, so that a reader a run holds now is not connected.
    std::unique_ptr<HandOver> handOver;
    if (site.db) {
        try {
            sharing = std::make_unique<shell::Threaded<site::SiteDatabase>>(
                QStringLiteral("site database"), &app,
                [&site] { return site::OpenProgramSite(site.path, site.purpose); });
            handOver = std::make_unique<HandOver>(*sharing, watcher, site.readers,
                                                  !site.db->Address().IsFile(), shareTimes);
            handOver->TakeInitial();
        } catch (const std::exception& error) {
            // The watch goes on; only runs that start meanwhile may find a reader taken.
            shell::PrintConsoleLine(
                "note", QStringLiteral("site database %1: cannot share the readers with runs: %2")
                             .arg(site.db->Path(), QString::fromUtf8(error.what())));
            handOver.reset();
        }
    }
    // Without a thread of the store's, the sharing's thread looks: a watch of a moved site
    // would keep readers from the runs of the new one, which claim them there.
    shell::Task<void> moveCheck;
    if (!store && sharing) {
        moveCheck = LookForMove(*sharing, lookForMoveMs, moved);
        moveCheck.Start([] {});
    }
    watcher.Start();
    if (handOver) handOver->Start();
    QCoreApplication::exec();
    // The sharing's rows go on its thread, before its connection.
    handOver.reset();
    return status;
}

}  // namespace readerwatch
