/*
 * Runs the feed from the command line to the exit status: it reads the configuration, checks the
 * secrets, senders and site, then leaves the work to a Feed and the Qt event loop. The Feed gives
 * its database work to the SiteWorker as jobs that use only the session and copied values, and
 * takes the results in callbacks. Looks bring the site's heads and rows, rounds take or hand over
 * destinations, and renewals keep the leases. Rounds do nothing until a look has been answered. A
 * stop goes through the destinations first, then the site, then the event loop.
 */
#include "app.h"

#include <signal.h>
#include <sodium.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSysInfo>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "shell/console.h"
#include "shell/signals.h"
#include "site/feedbook.h"
#include "site/feedsources.h"
#include "site/programsite.h"
#include "site/runlock.h"
#include "site/sitedatabase.h"
#include "sitefeed/config.h"
#include "sitefeed/destination.h"
#include "sitefeed/filesink.h"
#include "sitefeed/metrics.h"
#include "sitefeed/mqtt.h"
#include "sitefeed/options.h"
#include "sitefeed/secrets.h"
#include "sitefeed/share.h"
#include "sitefeed/siteworker.h"
#include "sitefeed/webhook.h"

namespace sitefeed {

namespace {

using site::FeedKind;
using site::FeedPositions;

// The start was refused: the crypto library, the configuration, a secret, the site or the metrics
// address.
constexpr int kExitUnusable = 1;
// Another sitefeed holds the site file.
constexpr int kExitAnotherFeed = 2;
// How long a stop waits for the site's thread and for the destinations' rows to be released.
constexpr int kStopMs = 3000;
// For tests and benchmarks: a shorter lease, and a shorter first pause between tries, so that
// a sitefeed killed is covered in seconds and a receiver that is down is tried again soon.
constexpr char kLeaseVariable[] = "SITEFEED_LEASE_SECONDS";
constexpr char kPauseVariable[] = "SITEFEED_BACKOFF_SECONDS";
// The shortest pause between two looks, however short `poll` is.
constexpr int kBusiestLookMs = 20;

FeedTimes TimesFromEnvironment() {
    bool ok = false;
    double lease = qEnvironmentVariable(kLeaseVariable).toDouble(&ok);
    if (!ok || lease < 2) lease = FeedTimes::kDefaultLeaseSeconds;
    double pause = qEnvironmentVariable(kPauseVariable).toDouble(&ok);
    if (!ok || pause <= 0) pause = FeedTimes::kDefaultFirstPauseSeconds;
    return FeedTimes::For(lease, pause);
}

// The random part keeps two runs apart even where host name and pid are the same. It is padded to
// 16 hexadecimal digits, so 255 would end the name with 00000000000000ff. Made once per run,
// because the worker, the destinations and the sharing must all know this sitefeed by the same
// name.
QString Feeder() {
    return QStringLiteral("sitefeed on %1, pid %2, %3")
        .arg(QSysInfo::machineHostName())
        .arg(::getpid())
        .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
}

// What each destination needs beyond its configuration: its secret, its credentials.
struct Secrets {
    // Stays empty for a destination that names no secret-file.
    QByteArray secret;
    Credentials credentials;
};

// Reads only the files the configuration names; a key left out leaves its field empty and is no
// error here. The text in `where` starts the messages, so that they tell which destination and
// which key is meant.
Secrets ReadSecrets(const DestinationConfig& destination) {
    Secrets secrets;
    const QString where = QStringLiteral("destination %1: ").arg(destination.name);
    if (!destination.secretFile.isEmpty()) {
        secrets.secret = ReadSecretFile(destination.secretFile, where + QStringLiteral("secret-file"));
    }
    if (!destination.credentialsFile.isEmpty()) {
        secrets.credentials = ReadCredentialsFile(destination.credentialsFile,
                                                  where + QStringLiteral("credentials-file"));
    }
    return secrets;
}

std::unique_ptr<Sender> MakeSender(const DestinationConfig& destination, const Secrets& secrets,
                                   const FeedTimes& times) {
    // Without a default, a compiler can point out a new type that has no case here. File leaves
    // the switch and reaches the return below it, so every path returns a sender.
    switch (destination.type) {
        case DestinationType::Webhook:
            return std::make_unique<Webhook>(destination, secrets.secret);
        case DestinationType::Mqtt:
            return std::make_unique<Mqtt>(destination, secrets.credentials, times.firstPauseSeconds,
                                          times.longestPauseSeconds);
        case DestinationType::File:
            break;
    }
    return std::make_unique<FileSink>(destination.path);
}

// "a, b and c".
QString Listed(const QStringList& names) {
    // No name gives an empty text and one name gives itself. Two give "a and b": the part before
    // the last then holds a single name, and the join adds no comma.
    if (names.size() < 2) return names.join(QString());
    return names.mid(0, names.size() - 1).join(QLatin1String(", ")) + QStringLiteral(" and ") +
           names.last();
}

// Opens the site for the feed, which keeps its cursors there. Raises site::ProgramSiteError,
// for a site that lacks a table or a column of what the configuration takes (sitedb upgrade
// adds them) too.
std::unique_ptr<site::SiteDatabase> OpenFeedSite(const FeedConfig& config) {
    std::unique_ptr<site::SiteDatabase> db =
        site::OpenProgramSite(config.site, site::SitePurpose::Write);
    const site::FeedSources sources(*db);
    QStringList lacking;
    // Asks only about kinds that at least one destination takes, so a site that lacks the tables
    // of an untaken kind is still accepted.
    for (const FeedKind kind : site::kFeedKinds) {
        bool taken = false;
        for (const DestinationConfig& destination : config.destinations) {
            taken = taken || destination.Takes(kind);
        }
        if (taken) lacking << sources.Lacks(kind);
    }
    if (!lacking.isEmpty()) {
        throw site::ProgramSiteError(
            site::ShownSite(db->Address()),
            QStringLiteral("lacks %1 (sitedb upgrade adds %2)")
                .arg(Listed(lacking),
                     lacking.size() == 1 ? QStringLiteral("it") : QStringLiteral("them")));
    }
    return db;
}

// Gathers problems instead of stopping at the first: at most one for each destination, as its try
// block ends at its first error, and one for the site. Two destinations with unreadable secrets
// and a site that does not open give three lines and then "3 problems". It takes no run lock
// itself.
int Check(const FeedConfig& config) {
    QStringList problems;
    for (const DestinationConfig& destination : config.destinations) {
        try {
            const Secrets secrets = ReadSecrets(destination);
            // Building the sender is the test: what its constructor refuses with a ConfigError
            // becomes a problem, and the sender is dropped at once.
            MakeSender(destination, secrets, FeedTimes());
        } catch (const ConfigError& error) {
            problems << QString::fromUtf8(error.what());
        }
    }
    QString siteText = config.site;
    try {
        // The opened site lives only until the end of this statement; the path is kept for the
        // line that reports success.
        siteText = OpenFeedSite(config)->Path();
    } catch (const std::exception& error) {
        problems << QString::fromUtf8(error.what());
    }
    for (const QString& problem : problems) std::printf("%s\n", problem.toUtf8().constData());
    if (!problems.isEmpty()) {
        std::printf("%lld %s\n", static_cast<long long>(problems.size()),
                    problems.size() == 1 ? "problem" : "problems");
        return 1;
    }
    QStringList shown;
    for (const DestinationConfig& destination : config.destinations) {
        shown << QStringLiteral("%1 (%2 %3, %4)")
                     .arg(destination.name, QLatin1String(TypeName(destination.type)),
                          destination.Shown(), destination.ItemsText());
    }
    std::printf("feed ok: site %s, %lld %s: %s\n", siteText.toUtf8().constData(),
                static_cast<long long>(shown.size()),
                shown.size() == 1 ? "destination" : "destinations",
                shown.join(QLatin1String(", ")).toUtf8().constData());
    return 0;
}

// Where a new destination starts: at the site's newest item of each kind it takes (now), or
// before its first (all).
FeedPositions StartOf(const DestinationConfig& destination, const FeedPositions& heads) {
    FeedPositions start;
    for (const FeedKind kind : site::kFeedKinds) {
        const std::size_t k = site::Index(kind);
        // A kind without a head stays unset even with `from = all`, since this test comes before
        // the choice between start and head.
        if (!destination.Takes(kind) || !heads[k]) continue;
        start[k] = destination.fromAll ? site::FeedPosition::Start() : heads[k];
    }
    return start;
}

// A look at the site: its heads, what came since the last look, the destinations' rows.
struct Look {
    FeedPositions heads;
    // Stays 0 for a kind on the first look, for one without a head before or now, and for one
    // whose head did not move.
    std::array<qint64, site::kFeedKindCount> came{};
    // The site's clock in seconds since the epoch, which may differ from this machine's.
    double now = 0;
    std::map<QString, site::FeedDestination> rows;
    // Holds no entry for a destination with nothing to resend as far as Looked() is concerned: an
    // absent name counts as 0.
    std::map<QString, qint64> resend;
    std::set<QString> liveFeeders;
};

// The program once it runs: the destinations, the site's thread, the looks, the sharing.
class Feed : public QObject {
  public:
    Feed(const FeedConfig& config, std::map<QString, Secrets> secrets, const QString& feeder,
         bool wholeSite, const FeedTimes& times)
        : config_(config), feeder_(feeder), wholeSite_(wholeSite), times_(times),
          worker_(config.site, feeder, times.leaseSeconds) {
        // Each destination gets a reference point in this sitefeed's worker, times and name, and a
        // sender of its own. Indexing `secrets` with a name that has no entry would add empty
        // secrets, so the map must be filled from the same configuration.
        for (const DestinationConfig& destination : config.destinations) {
            destinations_.emplace(destination.name,
                                  std::make_unique<Destination>(
                                      destination,
                                      MakeSender(destination, secrets[destination.name], times),
                                      worker_, times, feeder));
        }
        // The timer runs once, and the callbacks of a look start it again. Two looks therefore
        // cannot overlap, however long the site takes to answer.
        look_.setSingleShot(true);
        connect(&look_, &QTimer::timeout, this, [this] { LookAtSite(); });
        round_.setInterval(times.roundMs);
        connect(&round_, &QTimer::timeout, this, [this] { Round(); });
        renew_.setInterval(times.renewMs);
        connect(&renew_, &QTimer::timeout, this, [this] { Renew(); });
    }

    // The worker is started before the first job is given to it, and lastRenewed_ before a renewal
    // can fail, so the fence has a time to count from. The Round() at the end does nothing if the
    // first look is still under way; the taking then falls to the callback of AddDestinations() or
    // to the round timer.
    void Start() {
        worker_.Start();
        lastRenewed_.start();
        LookAtSite();
        round_.start();
        renew_.start();
        Round();
    }

    // Reports only held destinations, so sitefeeds that share a site each report their own part.
    QByteArray MetricsNow() const {
        std::vector<std::pair<QString, DestinationMetrics>> metrics;
        // Puts the local clock on the site's time. If the last look found the site at 1000.5 s and
        // this machine at 1000.0 s, the offset is 0.5, and a local 1010.0 s counts as 1010.5 s.
        const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0 +
                           serverOffset_;
        for (const auto& [name, destination] : destinations_) {
            if (destination->Held()) metrics.emplace_back(name, destination->Metrics(now));
        }
        return MetricsText(metrics);
    }

    void Reopen() {
        for (auto& [name, destination] : destinations_) destination->Reopen();
    }

    // Runs in stages: every destination stops, then the session leaves its rows, then Finish()
    // ends the worker and calls `stopped`. The rows are left last because a destination still
    // finishing its batch must not lose its row to another sitefeed. A second call returns at
    // once, and its callback is not called.
    void Stop(std::function<void()> stopped) {
        if (stopping_) return;
        stopping_ = true;
        look_.stop();
        round_.stop();
        renew_.stop();
        // Counts the destinations still to stop. It is shared because the callbacks run after
        // Stop() may have returned; with two destinations it goes from 2 to 1 to 0, and the last
        // one calls leave(). Each destination must therefore call back exactly once: a missing
        // call would keep the rows from being left, a double one would leave them too early.
        auto left = std::make_shared<std::size_t>(destinations_.size());
        const auto leave = [this, stopped] {
            worker_.Run<bool>(
                this,
                [](SiteSession& session) {
                    session.book->Leave();
                    return true;
                },
                [this, stopped](bool) { Finish(stopped); },
                [this, stopped](const QString&) { Finish(stopped); });
            // A site that does not answer leaves the rows to their leases.
            QTimer::singleShot(kStopMs, this, [this, stopped] { Finish(stopped); });
        };
        // Without destinations no callback would ever come to bring the count to zero.
        if (*left == 0) {
            leave();
            return;
        }
        for (auto& [name, destination] : destinations_) {
            destination->Stop([left, leave] {
                if (--*left == 0) leave();
            });
        }
        // A destination that does not answer in time gets its batch again next time.
        QTimer::singleShot(kStopMs, this, [this] {
            for (auto& [name, destination] : destinations_) destination->Abandon();
        });
    }

  private:
    // Reached from the success, the failure and the timer of leave(); the first one wins and the
    // others find finished_ set.
    void Finish(const std::function<void()>& stopped) {
        if (finished_) return;
        finished_ = true;
        if (!worker_.Finish(kStopMs)) {
            // The site's thread is inside the database's client library; the objects it uses
            // must not be torn down under it.
            std::fflush(stdout);
            // Ends the process without running destructors, so buffered output has to be flushed
            // by hand before it.
            std::_Exit(0);
        }
        stopped();
    }

    void LookAtSite() {
        // A look under way when Stop() comes still starts the timer again from its callback. This
        // test ends the chain at the next timeout.
        if (stopping_) return;
        // Copies for the job, which must not read the Feed's members while the callbacks may
        // change them.
        const FeedPositions before = lastHeads_;
        const bool first = !looked_;
        worker_.Run<Look>(
            this,
            [before, first](SiteSession& session) {
                Look look;
                look.heads = session.sources->Heads();
                look.now = session.book->Now();
                for (site::FeedDestination& row : session.book->Destinations()) {
                    look.rows.emplace(row.name, std::move(row));
                }
                look.resend = session.book->LetterCounts(true);
                look.liveFeeders = session.book->LiveFeeders();
                for (const FeedKind kind : site::kFeedKinds) {
                    const std::size_t k = site::Index(kind);
                    // A count needs two different positions to count between. On the first look
                    // there is no earlier one, so nothing counts as having come.
                    if (first || !before[k] || !look.heads[k] || look.heads[k] == before[k]) continue;
                    look.came[k] = session.sources->Count(kind, *before[k], *look.heads[k]);
                }
                return look;
            },
            [this](Look look) {
                // While rows come, the feed looks ten times as often: an item waits a tenth
                // of `poll` for its look, and a quiet site costs one look a `poll`.
                const bool came = look.heads != lastHeads_ && looked_;
                // Comes after `came` is worked out, because Looked() overwrites both lastHeads_
                // and looked_.
                Looked(std::move(look));
                // A `poll` of 1000 ms gives a next look after 100 ms while items come, and after
                // 1000 ms otherwise. With a `poll` of 100 ms the tenth would be 10 ms, which is
                // raised to 20 ms.
                look_.start(came ? std::max(kBusiestLookMs, config_.pollMs / 10) : config_.pollMs);
            },
            [this](const QString& why) {
                SiteTrouble(why);
                // A failed look is followed by another after the full `poll`, so the feed comes
                // back by itself once the site answers.
                look_.start(config_.pollMs);
            });
    }

    void Looked(Look look) {
        if (stopping_) return;
        // Only an answered look ends the trouble; a renewal that succeeds does not clear it.
        if (trouble_) {
            shell::PrintConsoleLine("note", QStringLiteral("site database %1: answers again").arg(config_.site));
            trouble_ = false;
        }
        looked_ = true;
        lastHeads_ = look.heads;
        lastLook_ = std::move(look);
        serverOffset_ = lastLook_.now - static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        for (auto& [name, destination] : destinations_) {
            const auto row = lastLook_.rows.find(name);
            // A destination that is not held here gets no look: its cursors are another sitefeed's
            // business, or nobody's yet.
            if (!destination->Held() || row == lastLook_.rows.end()) continue;
            const auto resend = lastLook_.resend.find(name);
            destination->OnLook(lastLook_.heads, lastLook_.came, row->second,
                                resend == lastLook_.resend.end() ? 0 : resend->second, lastLook_.now);
        }
        // Destinations new to the site get their rows at the first look.
        if (!added_) AddDestinations();
    }

    // Gives a row to each configured destination the site does not know.
    void AddDestinations() {
        // Set before the job is given out, so that a look answered meanwhile does not add the same
        // rows again. It means begun, not done; a failure clears it and the next look tries once
        // more.
        added_ = true;
        std::vector<std::tuple<QString, QString, QString, FeedPositions>> rows;
        for (const DestinationConfig& destination : config_.destinations) {
            // A known destination keeps the row it has, so the start worked out from `from`
            // applies only to a name new to the site.
            if (lastLook_.rows.count(destination.name) > 0) continue;
            rows.emplace_back(destination.name, QLatin1String(TypeName(destination.type)),
                              destination.ItemsText(), StartOf(destination, lastLook_.heads));
        }
        if (rows.empty()) return;
        worker_.Run<bool>(
            this,
            [rows](SiteSession& session) {
                for (const auto& [name, type, items, start] : rows) session.book->Add(name, type, items, start);
                return true;
            },
            [this](bool) { Round(); }, [this](const QString& why) {
                added_ = false;
                SiteTrouble(why);
            });
    }

    // Takes what is this sitefeed's to serve: on a site file every destination, on a server
    // its share.
    void Round() {
        // Nothing is taken before a look has shown the rows, nor while the feed is fenced, when it
        // can no longer prove that its leases hold.
        if (stopping_ || !looked_ || !added_ || fenced_) return;
        ShareInput input;
        input.me = feeder_;
        for (const auto& [name, destination] : destinations_) {
            input.mine.push_back(name);
            if (destination->Held()) input.held.insert(name);
        }
        input.liveFeeders = lastLook_.liveFeeders;
        input.waitingRounds = waitingRounds_;
        for (const auto& [name, row] : lastLook_.rows) input.rows[name] = {row.holder, row.live};
        std::vector<QString> take;
        // On a site file the run lock already keeps other sitefeeds out, so there is nothing to
        // share and whatever is not held is taken.
        if (wholeSite_) {
            for (const QString& name : input.mine) {
                if (input.held.count(name) == 0) take.push_back(name);
            }
        } else {
            const SharePlan plan = PlanFeedShare(input);
            // The plan's counts go into the next round's input, so waiting carries over from round
            // to round.
            waitingRounds_ = plan.waitingRounds;
            take = plan.take;
            for (const QString& name : plan.handOver) {
                // A hand-over can last longer than a round, and the plan may name the same
                // destination again meanwhile.
                if (handing_.count(name) > 0) continue;
                // Entered before the call, so that a HandOver() that calls back at once finds the
                // name to erase.
                handing_.insert(name);
                destinations_.at(name)->HandOver([this, name] { handing_.erase(name); });
            }
        }
        for (const QString& name : take) Take(name);
    }

    // Takes one destination's row and, if that works, begins delivering from what the row says. A
    // name in taking_ has a job under way, and a round that comes in between does not start a
    // second.
    void Take(const QString& name) {
        if (taking_.count(name) > 0) return;
        taking_.insert(name);
        const bool whole = wholeSite_;
        using Taken = std::optional<std::tuple<site::FeedDestination, FeedPositions, double, qint64>>;
        worker_.Run<Taken>(
            this,
            [name, whole](SiteSession& session) -> Taken {
                if (!session.book->Take(name, whole)) return std::nullopt;
                // The row is read after it is taken, so that the cursors are those left by its
                // last holder and not those of an older look.
                std::optional<site::FeedDestination> row = session.book->Destination(name);
                if (!row) return std::nullopt;
                const auto letters = session.book->LetterCounts();
                const auto found = letters.find(name);
                return std::make_tuple(*row, session.sources->Heads(), session.book->Now(),
                                       found == letters.end() ? 0 : found->second);
            },
            [this, name](Taken taken) {
                taking_.erase(name);
                // An empty answer means that the row was not obtained; a later round may try
                // again. A stop or a fence may also have come while the job ran, and beginning
                // then would deliver after everything was told to stop.
                if (!taken || stopping_ || fenced_) return;
                const auto& [row, heads, now, letters] = *taken;
                destinations_.at(name)->Begin(row, heads, now, letters);
            },
            [this, name](const QString& why) {
                taking_.erase(name);
                SiteTrouble(why);
            });
    }

    // Renews the leases and compares the answer with what is held here: the site has the last word
    // on who serves a destination.
    void Renew() {
        if (stopping_) return;
        worker_.Run<std::set<QString>>(
            this, [](SiteSession& session) { return session.book->Renew(); },
            [this](std::set<QString> held) {
                lastRenewed_.restart();
                if (fenced_) {
                    shell::PrintConsoleLine("note", QStringLiteral("site database %1: the lease is "
                                                                   "renewed again: delivering")
                                                        .arg(config_.site));
                    // The fence made every destination stop, so lifting it resumes nothing by
                    // itself; the next rounds take the destinations again.
                    fenced_ = false;
                }
                for (auto& [name, destination] : destinations_) {
                    // The site no longer counts this one as ours, so it must stop before it
                    // delivers beside the new holder. One with a take under way is left to that
                    // take's answer.
                    if (destination->Held() && held.count(name) == 0 && taking_.count(name) == 0) {
                        destination->Lost();
                    }
                }
            },
            [this](const QString& why) {
                SiteTrouble(why);
                // A failed renewal alone stops nothing while the last good one is recent. If
                // fenceMs were 20000, a failure 12 s after it would be borne, and one at 21 s
                // would raise the fence.
                if (fenced_ || lastRenewed_.elapsed() < times_.fenceMs) return;
                // Before the lease runs out and another sitefeed may take the destinations.
                fenced_ = true;
                shell::PrintConsoleLine(
                    "warning", QStringLiteral("site database %1: out of reach for %2 s: every "
                                              "destination stops until the lease is renewed")
                                   .arg(config_.site)
                                   .arg(times_.fenceMs / 1000));
                for (auto& [name, destination] : destinations_) destination->Lost();
            });
    }

    // Warns once per outage, whichever of the looks, takes and renewals fails first. The flag
    // keeps the rest quiet until a look is answered.
    void SiteTrouble(const QString& why) {
        if (trouble_) return;
        trouble_ = true;
        shell::PrintConsoleLine("warning", why + QStringLiteral(": tried again"));
    }

    FeedConfig config_;
    QString feeder_;
    bool wholeSite_;
    FeedTimes times_;
    // Declared before destinations_ and so destroyed after them: the destinations are given this
    // worker and must not outlive it.
    SiteWorker worker_;
    std::map<QString, std::unique_ptr<Destination>> destinations_;
    QTimer look_;
    QTimer round_;
    QTimer renew_;
    QElapsedTimer lastRenewed_;
    FeedPositions lastHeads_;
    // What the last answered look found. Rounds plan from it without asking the site, so it can be
    // up to a `poll` old or older during trouble.
    Look lastLook_;
    bool looked_ = false;
    bool added_ = false;
    bool stopping_ = false;
    bool finished_ = false;
    bool trouble_ = false;
    bool fenced_ = false;
    // The site's clock minus this machine's, in seconds, set anew by every answered look.
    double serverOffset_ = 0;
    std::map<QString, int> waitingRounds_;
    // Names with a take under way, from the job's start to either callback.
    std::set<QString> taking_;
    std::set<QString> handing_;
};

}  // namespace

int RunSiteFeed(int argc, char** argv) {
    const FeedCommandLine commandLine = ParseFeedCommandLine(argc, argv);
    if (!commandLine.options) return commandLine.exitStatus;
    const FeedOptions& options = *commandLine.options;
    // Must come before other use of libsodium. A negative result is a failure; 1 only means that
    // it was started already.
    if (sodium_init() < 0) {
        shell::PrintConsoleLine("sitefeed", QStringLiteral("the crypto library cannot start"));
        return kExitUnusable;
    }
    // Qt sees the program's name alone, so it does not pick options out of sitefeed's command
    // line. QCoreApplication keeps a reference to this count, which therefore has to live as long
    // as `app`.
    int toolkitArgc = 1;
    QCoreApplication app(toolkitArgc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("sitefeed"));

    FeedConfig config;
    try {
        config = ReadConfig(options.config);
    } catch (const ConfigError& error) {
        // A check reports on standard output, in the same form as Check() does for later problems.
        if (options.check) {
            std::printf("%s\n1 problem\n", error.what());
            return kExitUnusable;
        }
        shell::PrintConsoleLine("sitefeed", QString::fromUtf8(error.what()));
        return kExitUnusable;
    }
    if (options.check) return Check(config);

    std::map<QString, Secrets> secrets;
    try {
        for (const DestinationConfig& destination : config.destinations) {
            secrets[destination.name] = ReadSecrets(destination);
            // A trial build, dropped at once. The Feed builds the real senders outside any try
            // block, so a configuration they refuse has to be caught here.
            MakeSender(destination, secrets[destination.name], FeedTimes());
        }
    } catch (const ConfigError& error) {
        shell::PrintConsoleLine("sitefeed", QStringLiteral("%1: %2").arg(config.file, QString::fromUtf8(error.what())));
        return kExitUnusable;
    }

    // The site is checked before anything is sent: a site the feed cannot follow is refused at
    // the start.
    std::unique_ptr<site::SiteDatabase> db;
    try {
        db = OpenFeedSite(config);
    } catch (const std::exception& error) {
        shell::PrintConsoleLine("sitefeed", QString::fromUtf8(error.what()));
        return kExitUnusable;
    }
    // One sitefeed per site file: it holds every destination. A server's site is shared by
    // the sitefeeds' leases instead.
    const bool wholeSite = db->Address().IsFile();
    // Declared before the Feed and so released after it is gone: no other sitefeed can get the
    // site file while this one still works on it.
    site::SiteRunLock lock;
    if (wholeSite &&
        lock.TryAcquire(db->Address().path, site::SiteRunLock::DescribeThisRun(QStringLiteral("sitefeed")),
                        QStringLiteral(".feed.lock")) == site::SiteRunLock::Outcome::HeldElsewhere) {
        shell::PrintConsoleLine("sitefeed", QStringLiteral("site database %1: fed already by %2")
                                                .arg(db->Path(), lock.HeldBy()));
        return kExitAnotherFeed;
    }
    // This connection served the checks only; the Feed's worker is given the site's address and
    // not this object.
    db.reset();

    // A receiver or a broker that goes away shows as a failed write, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    const QString feeder = Feeder();
    Feed feed(config, std::move(secrets), feeder, wholeSite, TimesFromEnvironment());

    std::unique_ptr<MetricsServer> metrics;
    if (options.metricsAddress) {
        // Declared after the Feed and destroyed before it, so the server cannot ask a Feed that no
        // longer exists.
        metrics = std::make_unique<MetricsServer>([&feed] { return feed.MetricsNow(); });
        QString why;
        if (!metrics->Listen(*options.metricsAddress, options.metricsPort, why)) {
            shell::PrintConsoleLine("sitefeed", QStringLiteral("cannot listen on %1 (%2)")
                                                    .arg(options.metricsText, why));
            return kExitUnusable;
        }
    }
    // One watch of signals per process: the stops, and SIGHUP for logrotate. A second stop
    // signal ends the process at once.
    shell::SignalWatch stopAndHangUp;
    // The exit status 0 set here is what exec() returns below, once the Feed has finished its
    // stages.
    const auto stop = [&feed] { feed.Stop([] { QCoreApplication::exit(0); }); };
    stopAndHangUp.On(SIGTERM, stop, true);
    stopAndHangUp.On(SIGINT, stop, true);
    stopAndHangUp.On(SIGHUP, [&feed] { feed.Reopen(); });
    // Comes last, when the metrics port is bound and the signals are watched, so a refused metrics
    // address ends the program before the worker has started.
    feed.Start();
    return QCoreApplication::exec();
}

}  // namespace sitefeed
