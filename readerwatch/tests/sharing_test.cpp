// Several watches on one server site: each reader held by exactly one of them, a watch that
// dies covered by the others, a late watch given its share, a reader one watch cannot reach
// tried by another, and a harvest served whichever watch holds each reader.
#include <QDateTime>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <algorithm>
#include <cmath>

#include "readerwatch/tests/watch_fixture.h"
#include "site/testing/pg_database.h"

using namespace readerwatch::testing;

namespace {

// A short lease, so that a watch killed is covered in seconds.
constexpr int kLeaseSeconds = 6;
constexpr int kReaders = 30;

class SharedSiteTest : public WatchTest {
  protected:
    SharedSiteTest() : WatchTest(site::testing::SiteEngine::PostgreSQL) {}

    static QProcessEnvironment Environment() {
        QProcessEnvironment environment = site::testing::SiteFixture::OffscreenEnvironment();
        environment.insert(QStringLiteral("READERWATCH_LEASE_SECONDS"),
                           QString::number(kLeaseSeconds));
        return environment;
    }

    void StartSite(int readers, const QStringList& simArguments = {}) {
        StartSim(QStringList{"--readers", QString::number(readers)} + simArguments);
        QStringList listed;
        for (int k = 0; k < readers; ++k) listed << Reader(k);
        CreateSite(listed);
    }

    WatchProcess& StartWatch(const QStringList& arguments = {},
                             const QProcessEnvironment& environment = Environment()) {
        watches.push_back(std::make_unique<WatchProcess>(site));
        watches.back()->Start(arguments, environment);
        return *watches.back();
    }

    // The readers whose last link event in this watch's output is `connected`.
    static QSet<QString> Held(WatchProcess& watch) {
        QSet<QString> held;
        for (const QJsonObject& e : watch.Events()) {
            const QString kind = e.value("event").toString();
            if (kind == QLatin1String("connected")) held.insert(e.value("reader").toString());
            if (kind == QLatin1String("lost")) held.remove(e.value("reader").toString());
        }
        return held;
    }

    void KillAWatch(bool thisHost, const QProcessEnvironment& environment, int leaseSeconds);

    // True once the running watches hold every one of `readers` readers, each exactly once.
    bool HeldOnceEach(int readers) {
        int total = 0;
        QSet<QString> all;
        for (const auto& watch : watches) {
            if (watch->ExitCode() >= 0 || watch->CrashedOrKilled()) continue;
            const QSet<QString> held = Held(*watch);
            total += static_cast<int>(held.size());
            all.unite(held);
        }
        return total == readers && all.size() == readers;
    }

    // How many times the watches have told each of the first `readers` readers connected.
    std::vector<int> ConnectsSoFar(int readers) {
        std::vector<int> connects(static_cast<std::size_t>(readers));
        for (const auto& watch : watches) {
            for (const QJsonObject& e : watch->Events()) {
                if (e.value("event") != "connected") continue;
                for (int k = 0; k < readers; ++k) connects[k] += e.value("reader") == Reader(k);
            }
        }
        return connects;
    }

    // True once each reader is held once and each running watch holds its share.
    bool Balanced(int readers) {
        if (!HeldOnceEach(readers)) return false;
        int running = 0;
        for (const auto& watch : watches)
            running += watch->ExitCode() < 0 && !watch->CrashedOrKilled();
        for (const auto& watch : watches) {
            if (watch->ExitCode() >= 0 || watch->CrashedOrKilled()) continue;
            if (Held(*watch).size() != (readers + running - 1) / running) return false;
        }
        return true;
    }

    // Every event of the readers' own, across the watches: each printed by one watch only.
    void ExpectEachCardPrintedOnce(int readers) {
        std::map<QString, int> cards;
        for (const auto& watch : watches) {
            for (const QJsonObject& e : watch->Events()) {
                if (e.value("event") == "card") ++cards[e.value("reader").toString()];
            }
        }
        EXPECT_EQ(static_cast<int>(cards.size()), readers);
        for (const auto& [reader, count] : cards) EXPECT_EQ(count, 1) << reader.toStdString();
    }

    std::vector<std::unique_ptr<WatchProcess>> watches;
};

class WatchCount : public ::testing::WithParamInterface<int>, public SharedSiteTest {};

// Watches started together take a share each (one that starts late is given its share by the
// others). No two ever fight over a reader: each connection the simulator accepted is one
// watch's `connected`, none is closed by the reader, every card is printed by one watch, and
// each stored event names the watch that printed it.
TEST_P(WatchCount, WatchesStartedTogetherHearEveryReaderOnce) {
    const int count = GetParam();
    StartSite(kReaders, {"--message", "card11:4711@usr2"});
    for (int i = 0; i < count; ++i) StartWatch({"--store"});
    ASSERT_TRUE(RunUntil([&] { return Balanced(kReaders); }, 30000))
        << watches[0]->StdErr().toStdString();
    ASSERT_TRUE(sim.WaitForConnections(ConnectsSoFar(kReaders))) << sim.ErrorText().toStdString();
    ASSERT_TRUE(sim.SendSignalMessages());
    ASSERT_TRUE(RunUntil(
        [&] {
            int cards = 0;
            for (const auto& watch : watches) {
                for (const QJsonObject& e : watch->Events()) cards += e.value("event") == "card";
            }
            return cards >= kReaders;
        },
        10000));
    for (const auto& watch : watches) ASSERT_TRUE(watch->Terminate());
    ExpectEachCardPrintedOnce(kReaders);
    std::map<QString, int> connects;
    for (const auto& watch : watches) {
        for (const QJsonObject& e : watch->Events()) {
            if (e.value("event") == "connected") ++connects[e.value("reader").toString()];
            EXPECT_NE(e.value("reason"), "connection closed by the reader");
        }
    }
    ASSERT_TRUE(sim.Stop());
    for (int k = 0; k < kReaders; ++k) {
        EXPECT_EQ(sim.ReaderState(k)["connectionsAccepted"].toInt(), connects[Reader(k)])
            << Reader(k).toStdString();
    }
    // Every row stored once, by the watch that printed it.
    std::map<QString, int> rowsByPid;
    for (const QStringList& row : EventRows(true)) ++rowsByPid[row.last()];
    for (const auto& watch : watches) {
        EXPECT_EQ(rowsByPid[QString::number(watch->Pid())], watch->Lines().size());
    }
}

INSTANTIATE_TEST_SUITE_P(Watches, WatchCount, ::testing::Values(2, 3));

// Three watches hold 30 readers; the first is killed with -9, and the others take its readers,
// each telling whose lease ran out. `thisHost`: the victim runs on this host, whose processes
// the others see: its lease ends as soon as one of them renews its own. Otherwise it is made
// another host's, and its lease runs out by itself.
void SharedSiteTest::KillAWatch(bool thisHost, const QProcessEnvironment& environment,
                                int leaseSeconds) {
    StartSite(kReaders);
    for (int i = 0; i < 3; ++i) StartWatch({}, environment);
    ASSERT_TRUE(RunUntil([&] { return HeldOnceEach(kReaders); }, 20000));
    WatchProcess& victim = *watches[0];
    const QSet<QString> orphaned = Held(victim);
    ASSERT_FALSE(orphaned.isEmpty());
    const int from1 = static_cast<int>(watches[1]->Lines().size());
    const int from2 = static_cast<int>(watches[2]->Lines().size());
    if (!thisHost) {
        site.Server()->Execute(QStringLiteral("UPDATE live_watches SET host = 'gate9' WHERE pid "
                                              "= ?"),
                               {victim.Pid()});
    }
    // Read first: a survivor may end the lease as soon as the victim is gone. A renewal
    // between here and the kill only moves the end later.
    const double expires =
        site.Server()
            ->Select(QStringLiteral("SELECT expires FROM live_watches WHERE pid = ?"),
                     {victim.Pid()})
            .at(0)
            .at(0)
            .toDouble();
    ASSERT_TRUE(victim.Kill());
    // Generously: the lease, a round and the connects, on a loaded machine.
    ASSERT_TRUE(RunUntil([&] { return HeldOnceEach(kReaders); }, 3 * leaseSeconds * 1000))
        << watches[1]->Lines().join('\n').toStdString();
    const QString victimName = QStringLiteral("readerwatch on %1, pid %2")
                                   .arg(QSysInfo::machineHostName())
                                   .arg(victim.Pid());
    const QString takenOver =
        QStringLiteral("taken over from %1, whose lease ran out").arg(victimName);
    // Each of its readers is connected again by a survivor saying whose it was; the survivors
    // may hand some between them afterwards.
    QSet<QString> covered;
    int tookOver = 0;
    for (int w = 1; w <= 2; ++w) {
        const QStringList lines = watches[static_cast<std::size_t>(w)]->Lines();
        for (int i = w == 1 ? from1 : from2; i < lines.size(); ++i) {
            const QJsonObject e = ParseLine(lines[i]);
            if (e.value("event") != "connected") continue;
            const QString reason = e.value("reason").toString();
            if (!reason.contains(victimName)) continue;
            tookOver += reason == takenOver;
            covered.insert(e.value("reader").toString());
            const double at = static_cast<double>(
                QDateTime::fromString(e.value("received").toString(), Qt::ISODate)
                    .toSecsSinceEpoch());
            if (thisHost) {
                EXPECT_LT(at, expires) << "waited for the lease: " << lines[i].toStdString();
            } else {
                // The event's time has whole seconds.
                EXPECT_GE(at, std::floor(expires)) << lines[i].toStdString();
            }
        }
    }
    EXPECT_GT(tookOver, 0);
    const auto listed = [](const QSet<QString>& readers) {
        QStringList sorted(readers.begin(), readers.end());
        sorted.sort();
        return sorted.join(' ').toStdString();
    };
    EXPECT_EQ(listed(covered), listed(orphaned));
}

TEST_F(SharedSiteTest, AKilledWatchsReadersAreTakenOverWithinItsLease) {
    KillAWatch(false, Environment(), kLeaseSeconds);
}

// A lease long enough that a survivor's renewal comes well before it would run out.
TEST_F(SharedSiteTest, AWatchKilledOnThisHostIsTakenOverBeforeItsLeaseRunsOut) {
    constexpr int kLongLease = 20;
    QProcessEnvironment environment = Environment();
    environment.insert(QStringLiteral("READERWATCH_LEASE_SECONDS"), QString::number(kLongLease));
    KillAWatch(true, environment, kLongLease);
}

// A watch that joins later is given its share by the others, who hand readers over.
TEST_F(SharedSiteTest, AWatchJoiningLaterGetsItsShare) {
    StartSite(kReaders);
    StartWatch();
    StartWatch();
    ASSERT_TRUE(RunUntil([&] { return HeldOnceEach(kReaders); }, 20000));
    WatchProcess& late = StartWatch();
    ASSERT_TRUE(RunUntil(
        [&] { return HeldOnceEach(kReaders) && Held(late).size() == kReaders / 3; }, 30000))
        << late.StdErr().toStdString();
    int handedOver = 0;
    for (int w = 0; w < 2; ++w) {
        EXPECT_EQ(Held(*watches[static_cast<std::size_t>(w)]).size(), kReaders / 3);
        for (const QJsonObject& e : watches[static_cast<std::size_t>(w)]->Events()) {
            handedOver += e.value("reason") == "handed over to another watch";
        }
    }
    // Each watch hands over what it holds beyond its share; a reader handed over twice in
    // a round that came late is no fault.
    EXPECT_GE(handedOver, kReaders / 3);
    for (const QJsonObject& e : late.Events()) {
        if (e.value("event") != "connected") continue;
        EXPECT_TRUE(e.value("reason").toString().startsWith("handed over by readerwatch on "))
            << e.value("reason").toString().toStdString();
    }
}

// Readers named by host names. The first watch's resolver knows all but one of them; the
// second knows them all. The reader the first cannot reach ends up with the second, and a
// reader that neither can reach is told of by both.
TEST_F(SharedSiteTest, AReaderOnlyOneWatchCanReachIsHeldByThatWatch) {
    constexpr int kNamed = 4;
    StartSim({"--readers", QString::number(kNamed)});
    site.CreateDatabase();
    QStringList hosts;
    for (int k = 0; k < kNamed; ++k) {
        site.AddReader(
            {QStringLiteral("reader-%1.test").arg(k), QString::number(sim.Ports().at(k))});
        hosts << QStringLiteral("reader-%1.test=%2").arg(k).arg(sim.Host());
    }
    site.AddReader({QStringLiteral("nowhere.test"), QStringLiteral("4001")});
    const auto environment = [&](const QStringList& known) {
        QProcessEnvironment env = Environment();
        env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(OFFLINE_RESOLVER));
        env.insert(QStringLiteral("ROBUSTNESS_HOSTS"), known.join('\n'));
        return env;
    };
    const QString only = QStringLiteral("reader-0.test:%1").arg(sim.Ports().at(0));
    WatchProcess& partial = StartWatch({}, environment(hosts.mid(1)));
    WatchProcess& full = StartWatch({}, environment(hosts));
    ASSERT_TRUE(RunUntil([&] { return Held(full).contains(only); }, 4 * kLeaseSeconds * 1000))
        << partial.StdErr().toStdString() << full.StdErr().toStdString();
    EXPECT_FALSE(Held(partial).contains(only));
    // Every reachable reader is held by one of them.
    ASSERT_TRUE(RunUntil([&] { return (Held(partial) + Held(full)).size() == kNamed; }, 10000));
    EXPECT_TRUE((Held(partial) & Held(full)).isEmpty());
    const QString warning =
        QStringLiteral("warning: no watch can reach 1 reader: nowhere.test:4001");
    ASSERT_TRUE(RunUntil(
        [&] {
            partial.Lines();
            full.Lines();
            return partial.StdErr().contains(warning) && full.StdErr().contains(warning);
        },
        4 * kLeaseSeconds * 1000))
        << partial.StdErr().toStdString() << full.StdErr().toStdString();
    EXPECT_EQ(partial.StdErr().count(warning), 1);
}

// A harvest while three watches hold the readers: each reader is lent by its watch and given
// back to it.
TEST_F(SharedSiteTest, AHarvestIsServedWhileThreeWatchesRun) {
    constexpr int kHarvested = 6;
    StartSite(kHarvested, {"--records", "20"});
    for (int i = 0; i < 3; ++i) StartWatch();
    ASSERT_TRUE(RunUntil([&] { return Balanced(kHarvested); }, 20000));
    site::testing::SiteFixture harvester(QStringLiteral("logharvest"));
    const site::testing::RunResult run = harvester.Run({"--db", site.DbPath()});
    EXPECT_EQ(run.exitCode, 0) << run.stderrLines.join('\n').toStdString();
    EXPECT_EQ(run.Lines("done").size(), static_cast<qsizetype>(kHarvested));
    EXPECT_EQ(site.Records().size(), static_cast<std::size_t>(kHarvested * 20));
    ASSERT_TRUE(RunUntil([&] { return HeldOnceEach(kHarvested); }, 15000));
    int lentInAll = 0;
    for (const auto& watch : watches) {
        int lent = 0;
        int back = 0;
        for (const QJsonObject& e : watch->Events()) {
            lent += e.value("reason") == "taken over by a run";
            back += e.value("reason") == "given back by a run";
        }
        EXPECT_EQ(lent, back);
        lentInAll += lent;
    }
    EXPECT_EQ(lentInAll, kHarvested);
}

// A statement the server holds up holds up no link: while another session keeps every table of
// the watches' leases locked, the statements of the sharing wait on the watch's site thread and
// the readers' cards go on coming.
TEST_F(SharedSiteTest, ReadersAreHeardWhileTheServerHoldsAStatementUp) {
    constexpr int kHeard = 4;
    constexpr int kHeldSeconds = 4;
    StartSite(kHeard, {"--message", "card11:123456@0.25"});
    // The whole lease, which a stall this short leaves alone.
    WatchProcess& watch = StartWatch({}, site::testing::SiteFixture::OffscreenEnvironment());
    ASSERT_TRUE(RunUntil([&] { return HeldOnceEach(kHeard); }, 20000))
        << watch.StdErr().toStdString();
    QProcess locker;
    locker.start(QStringLiteral("psql"),
                 {"-X", "-q", "-v", "ON_ERROR_STOP=1", site.DbPath(), "-c",
                  QStringLiteral("BEGIN; LOCK TABLE reader_claims, reader_watch, live_watches, "
                                 "watch_unreachable IN ACCESS EXCLUSIVE MODE; "
                                 "SELECT pg_sleep(%1); COMMIT;")
                      .arg(kHeldSeconds)});
    ASSERT_TRUE(locker.waitForStarted(5000));
    // The lines that come in the middle of the lock, a second after it was taken.
    RunFor(1000);
    const qsizetype from = watch.Lines().size();
    RunFor(1500);
    const QStringList during = watch.Lines().mid(from);
    ASSERT_TRUE(RunUntil([&] { return locker.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(locker.exitCode(), 0) << locker.readAllStandardError().toStdString();
    const auto cards = std::count_if(during.begin(), during.end(), [](const QString& line) {
        return line.contains(QLatin1String("\"event\":\"card\""));
    });
    // Four readers, a card each a quarter of a second: some 24 in those 1.5 s. A watch whose
    // loop waited for the server would print none until the lock went.
    EXPECT_GE(cards, 8) << watch.StdErr().toStdString();
    EXPECT_TRUE(HeldOnceEach(kHeard));
}

}  // namespace
