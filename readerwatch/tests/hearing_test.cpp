// readerwatch as a process hearing many readers at once: a site whose power comes back, and a
// reader whose name the resolver never answers for. No reader's trouble holds up another's
// events.

#include <QJsonArray>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <set>

#include "readerwatch/tests/watch_fixture.h"

using namespace readerwatch::testing;

namespace {

constexpr int kPoweredUp = 100;
constexpr int kPoweredUpCard = 4242;
constexpr int kOtherCard = 7;

int CountLines(WatchProcess& watch, const std::function<bool(const QJsonObject&)>& match) {
    int count = 0;
    for (const QString& line : watch.Lines()) count += match(ParseLine(line)) ? 1 : 0;
    return count;
}

std::function<bool(const QJsonObject&)> HasCard(int card) {
    return [card](const QJsonObject& e) {
        return e.value("event") == "card" && e.value("card").toInt() == card;
    };
}

// How many of the simulator's readers have had their clock set: lock, set-clock and unlock.
// `unset` takes the requests of each reader that has not, for the failure's message.
int ClocksSet(readersim::testing::SimProcess& sim, int readers, QStringList* unset = nullptr) {
    if (!sim.Snapshot()) return -1;
    int set = 0;
    if (unset) unset->clear();
    for (int k = 0; k < readers; ++k) {
        QStringList commands;
        for (const QJsonValue& r : sim.ReaderState(k).value("requests").toArray())
            commands << r.toObject().value("command").toString();
        const qsizetype at = commands.indexOf(QStringLiteral("set-clock"));
        const bool done =
            at > 0 && commands.value(at - 1) == "lock" && commands.value(at + 1) == "unlock";
        set += done;
        if (!done && unset)
            *unset << QStringLiteral("reader %1: %2").arg(k).arg(commands.join(' '));
    }
    return set;
}

// A site's power comes back: a hundred readers report a power-up at the same moment, each
// followed by a card read in the same breath, while other readers go on sending cards. Every
// card is printed, every clock is set, and the other readers are heard all along.
TEST_F(WatchTest, AHundredPowerUpsAtOnceLoseNoCardAndHoldUpNoReader) {
    readersim::testing::SimProcess others;
    ASSERT_TRUE(others.Start({"--readers", "3", "--message",
                              QStringLiteral("card11:%1@0.2").arg(kOtherCard)}))
        << others.ErrorText().toStdString();
    StartSim({"--readers", QString::number(kPoweredUp), "--message", "status:R@usr2", "--message",
              QStringLiteral("card11:%1@usr2").arg(kPoweredUpCard)});
    QStringList arguments;
    for (int k = 0; k < kPoweredUp; ++k) arguments << "--reader" << Reader(k);
    for (const std::uint16_t port : others.Ports())
        arguments << "--reader" << QStringLiteral("%1:%2").arg(others.Host()).arg(port);
    watch.Start(arguments);
    ASSERT_TRUE(RunUntil([&] { return CountLines(watch, Is("connected")) == kPoweredUp + 3; },
                         20000))
        << watch.StdErr().toStdString();
    ASSERT_TRUE(RunUntil([&] { return CountLines(watch, HasCard(kOtherCard)) >= 3; }, 5000));
    ASSERT_TRUE(sim.WaitForConnections(std::vector<int>(kPoweredUp, 1)))
        << sim.ErrorText().toStdString();
    ASSERT_TRUE(sim.SendSignalMessages());
    const int otherCardsBefore = CountLines(watch, HasCard(kOtherCard));

    ASSERT_TRUE(RunUntil(
        [&] { return CountLines(watch, HasCard(kPoweredUpCard)) == kPoweredUp; }, 15000))
        << CountLines(watch, HasCard(kPoweredUpCard)) << " of " << kPoweredUp << " cards";
    EXPECT_EQ(CountLines(watch, Is("powerup")), kPoweredUp);
    int set = 0;
    QStringList unset;
    ASSERT_TRUE(RunUntil(
        [&] {
            set = ClocksSet(sim, kPoweredUp, &unset);
            return set == kPoweredUp;
        },
        20000))
        << set << " of " << kPoweredUp << " clocks set\n"
        << unset.join('\n').toStdString() << "\n"
        << watch.Lines().filter(QStringLiteral("\"lost\"")).join('\n').toStdString();
    // The other readers were heard while a hundred clock settings were under way.
    EXPECT_GT(CountLines(watch, HasCard(kOtherCard)), otherCardsBefore);
    std::set<QString> readers;
    for (const QString& line : watch.Lines()) {
        const QJsonObject e = ParseLine(line);
        if (HasCard(kPoweredUpCard)(e)) readers.insert(e.value("reader").toString());
    }
    EXPECT_EQ(static_cast<int>(readers.size()), kPoweredUp) << "one card from each reader";
    ASSERT_TRUE(watch.Terminate());
    EXPECT_EQ(watch.ExitCode(), 0) << watch.StdErr().toStdString();
}

// A reader named by a host whose look-up never returns: the other readers' events keep coming,
// and the hung reader is told lost once its connect time has run out.
TEST_F(WatchTest, AHungNameLookUpHoldsUpNoOtherReader) {
    StartSim({"--message", QStringLiteral("card11:%1@0.2").arg(kOtherCard)});
    QProcessEnvironment environment = site::testing::SiteFixture::OffscreenEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(OFFLINE_RESOLVER));
    environment.insert(QStringLiteral("ROBUSTNESS_HOSTS"), QStringLiteral("stuck.example=hang"));
    const QString stuck = QStringLiteral("stuck.example:4000");
    watch.Start({"--reader", stuck, "--reader", Reader(0), "--connect-timeout", "2"}, environment);

    ASSERT_GE(watch.WaitForLine(Is("connected", Reader(0))), 0) << watch.StdErr().toStdString();
    ASSERT_TRUE(RunUntil([&] { return CountLines(watch, HasCard(kOtherCard)) >= 5; }, 5000))
        << "cards stopped while the look-up hung";
    const int lost = watch.WaitForLine(Is("lost", stuck), 5000);
    ASSERT_GE(lost, 0);
    EXPECT_EQ(ParseLine(watch.Lines().at(lost)).value("reason").toString(), "no answer in 2 s");
    // Still heard after the hung reader's tries go on.
    const int cards = CountLines(watch, HasCard(kOtherCard));
    ASSERT_TRUE(RunUntil([&] { return CountLines(watch, HasCard(kOtherCard)) >= cards + 5; }, 5000));
    ASSERT_TRUE(watch.Terminate());
    EXPECT_EQ(watch.ExitCode(), 0) << watch.StdErr().toStdString();
}

}  // namespace
