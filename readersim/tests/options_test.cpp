/*
 * Checks how command-line arguments become a simulator configuration with one entry per reader.
 * Values may be meant for every reader or, with a leading index and colon, for a single one.
 * Mistakes have to come back as an empty result with an error text, while a request for help
 * counts as a successful parse.
 */
#include "readersim/options.h"

#include <gtest/gtest.h>

using namespace readersim;

namespace {

// A failed parse is recorded without ending the test, because the fatal assertions need a function
// returning void. The caller then goes on with a default configuration.
SimConfig Parse(const QStringList& args) {
    QString error;
    const auto parsed = ParseOptions(args, &error);
    EXPECT_TRUE(parsed) << error.toStdString();
    return parsed ? parsed->config : SimConfig{};
}

}  // namespace

TEST(Options, DefaultsAreOneEmptyReaderOnLoopbackAndFreePorts) {
    const SimConfig config = Parse({});
    ASSERT_EQ(config.readers.size(), 1u);
    EXPECT_EQ(config.bind, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(config.basePort, 0);
    // Here -1 stands for no idle exit. It cannot be typed in, as a negative value is refused.
    EXPECT_EQ(config.idleExitMs, -1);
    EXPECT_EQ(config.readers[0].log.count, 0u);
}

TEST(Options, ReaderAddressedValuesOverrideValuesForAll) {
    const SimConfig config = Parse(
        {"--records", "1:40", "--readers=3", "--records", "500", "--fault", "2:silent", "--fault",
         "delay=50", "--log-csv", "0:/tmp/x.csv", "--base-port", "7000", "--idle-exit", "1.5",
         "--message", "1:card11:5:3@0.25", "--message", "2:status:R@usr2"});
    ASSERT_EQ(config.readers.size(), 3u);
    EXPECT_EQ(config.readers[0].csvPath, QStringLiteral("/tmp/x.csv"));
    EXPECT_EQ(config.readers[1].log.count, 40u);
    EXPECT_EQ(config.readers[2].log.count, 500u);
    EXPECT_TRUE(config.readers[2].faults.silent);
    EXPECT_FALSE(config.readers[1].faults.silent);
    for (const auto& reader : config.readers) EXPECT_EQ(reader.faults.delayMs, 50);
    EXPECT_EQ(config.basePort, 7000);
    EXPECT_EQ(config.idleExitMs, 1500);
    ASSERT_EQ(config.readers[1].messages.size(), 1u);
    EXPECT_EQ(config.readers[1].messages[0].periodMs, 250);
    EXPECT_EQ(config.readers[1].messages[0].spec.cardMode, 3);
    EXPECT_FALSE(config.readers[1].messages[0].onSignal);
    ASSERT_EQ(config.readers[2].messages.size(), 1u);
    EXPECT_TRUE(config.readers[2].messages[0].onSignal);
    EXPECT_EQ(config.readers[2].messages[0].periodMs, 0);
    EXPECT_EQ(config.readers[2].messages[0].spec.status, 'R');
    EXPECT_NE(config.readers[0].log.seed, config.readers[1].log.seed) << "each reader its own log";
}

// Repeated --fault switches add up in one set instead of replacing each other. With no index they
// reach the single default reader. byte-by-byte takes no value and gives a gap of 1 ms, while
// restart-after takes a request count and a down time.
TEST(Options, FaultSwitchesParse) {
    const SimConfig config =
        Parse({"--fault", "stop-after=5",         "--fault", "stop-at-page=2",
               "--fault", "stop-at-block=1",      "--fault", "drop-every=3",
               "--fault", "byte-by-byte",         "--fault", "noise=4",
               "--fault", "bad-checksum=2",       "--fault", "close-mid-reply=7",
               "--fault", "capacity-change=mark", "--fault", "stream",
               "--fault", "refuse=800",           "--fault", "restart-after=6,1500"});
    const FaultSet& f = config.readers[0].faults;
    EXPECT_EQ(f.stopAfter, 5);
    EXPECT_EQ(f.stopAtPage, 2);
    EXPECT_EQ(f.stopAtBlock, 1);
    EXPECT_EQ(f.dropEvery, 3);
    EXPECT_EQ(f.byteGapMs, 1);
    EXPECT_EQ(f.noiseBytes, 4);
    EXPECT_EQ(f.badChecksumEvery, 2);
    EXPECT_EQ(f.closeMidReply, 7);
    EXPECT_EQ(f.capacityChange, FaultSet::CapacityChange::Mark);
    EXPECT_TRUE(f.stream);
    EXPECT_EQ(f.refuseMs, 800);
    EXPECT_EQ(f.restartAfter, 6);
    EXPECT_EQ(f.restartDownMs, 1500);
}

// Some of these are wrong only in combination: base port 65535 with two readers would need port
// 65536, and "1:silent" names a second reader when there is just reader 0. Of the signal names,
// usr1 is refused although usr2 is accepted.
TEST(Options, MistakesAreReported) {
    const QStringList bad[] = {
        {"--readers", "0"},
        {"--readers"},
        {"--records", "-1"},
        {"--base-port", "65535", "--readers", "2"},
        {"--fault", "sometimes"},
        {"--fault", "delay"},
        {"--fault", "drop-every=0"},
        {"--fault", "restart-after=2,x"},
        {"--fault", "restart-every=0"},
        {"--fault", "restart-every=x,100"},
        {"--fault", "1:silent"},
        {"--message", "card6:1@never"},
        {"--message", "card6:1@usr1"},
        {"--invalid-share", "1.5"},
        {"--idle-exit", "-1"},
        {"--log-end", "someday"},
        {"--verbose"},
    };
    for (const QStringList& args : bad) {
        QString error;
        EXPECT_FALSE(ParseOptions(args, &error)) << args.join(' ').toStdString();
        EXPECT_FALSE(error.isEmpty()) << args.join(' ').toStdString();
    }
}

TEST(Options, HelpShowsAThreeReaderExample) {
    QString error;
    const auto parsed = ParseOptions({"--records", "5", "--help"}, &error);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->help);
    EXPECT_TRUE(HelpText().contains(QStringLiteral("readersim --readers 3 --records 500")));
}
