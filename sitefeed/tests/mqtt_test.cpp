// An MQTT destination against Debian's mosquitto, started by the test on a free port, on each
// engine: every kind of item on its topic, a reader's state retained, the feed's own state
// online and, by its will, offline; a broker restarted keeps the readers' states and takes
// the items that came meanwhile.
#include <gtest/gtest.h>

#include "sitefeed/tests/feed_fixture.h"

namespace {

using namespace sitefeed::testing;

class Mqtt : public FeedOnEngines {
  protected:
    Mqtt() { EXPECT_TRUE(broker.Start()); }

    QString Config() {
        return site.WriteConfig(QStringLiteral("[destination broker]\ntype = mqtt\nurl = %1\n"
                                               "topic = cardsite/north\nfrom = all\nbatch = 10\n")
                                    .arg(broker.Url()));
    }

    static std::vector<QJsonObject> Payloads(const std::vector<Message>& messages) {
        std::vector<QJsonObject> items;
        for (const Message& message : messages) items.push_back(ParseJson(message.payload));
        return items;
    }

    Broker broker;
    FeedProcess feed;
};

TEST_P(Mqtt, EachItemGoesToItsTopicAndAReadersStateIsRetained) {
    Subscriber live(broker.Port(), QStringLiteral("cardsite/north"));
    site.AddRecords(2, 1, QStringLiteral("gate/a"));
    site.Execute("INSERT INTO events (received, reader, event, reason) VALUES "
                 "('2026-12-16T02:00:00+01:00', '10.0.0.5:7000', 'connected', 'watch started')");
    site.AddRun({{"10.0.0.5:4370", "stopped"}});
    site.AddRun({{"10.0.0.5:4370", "done"}});
    feed.Start(Config());
    ASSERT_TRUE(RunUntil([&] { return live.On("cardsite/north/runs").size() == 2; }, 20000))
        << feed.StdErr().toStdString();

    const std::vector<Message> records = live.On("cardsite/north/records/gate_a");
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(Ids(Payloads(records)),
              (QStringList{"record:2024-05-06 00:00:01:1", "record:2024-05-06 00:00:02:2"}));
    EXPECT_FALSE(records[0].retained);
    const std::vector<Message> events = live.On("cardsite/north/events/10.0.0.5:7000");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(Payloads(events)[0].value("reason").toString(), "watch started");
    const std::vector<QJsonObject> states = Payloads(live.On("cardsite/north/readers/10.0.0.5:4370"));
    ASSERT_EQ(states.size(), 2U);
    EXPECT_EQ(states[0].value("state").toString(), "failing");
    EXPECT_EQ(states[1].value("state").toString(), "ok");
    EXPECT_FALSE(live.On("cardsite/north/feed").empty());
    EXPECT_EQ(live.On("cardsite/north/feed").back().payload, "online");

    // A subscriber that comes later sees each reader's state, and the feed's, at once.
    Subscriber later(broker.Port(), QStringLiteral("cardsite/north"));
    ASSERT_TRUE(RunUntil([&] { return later.On("cardsite/north/readers/10.0.0.5:4370").size() == 1; }, 5000));
    EXPECT_TRUE(later.On("cardsite/north/readers/10.0.0.5:4370")[0].retained);
    EXPECT_EQ(Payloads(later.On("cardsite/north/readers/10.0.0.5:4370"))[0].value("state").toString(), "ok");
    EXPECT_EQ(later.On("cardsite/north/feed").at(0).payload, "online");
    EXPECT_TRUE(later.On("cardsite/north/records/gate_a").empty());

    // Stopped, it says so; killed, its will does.
    ASSERT_TRUE(feed.Terminate());
    EXPECT_EQ(feed.ExitCode(), 0) << feed.StdErr().toStdString();
    ASSERT_TRUE(RunUntil([&] { return live.On("cardsite/north/feed").back().payload == "offline"; }, 5000));
    feed.Start(Config());
    ASSERT_TRUE(RunUntil([&] { return live.On("cardsite/north/feed").back().payload == "online"; }, 10000));
    feed.Kill();
    ASSERT_TRUE(RunUntil([&] { return live.On("cardsite/north/feed").back().payload == "offline"; }, 10000));
}

TEST_P(Mqtt, ABrokerRestartedKeepsTheReadersStatesAndGetsWhatCameMeanwhile) {
    site.AddRun({{"10.0.0.5:4370", "stopped"}, {"10.0.0.6:4370", "stopped"}});
    feed.Start(Config());
    {
        Subscriber live(broker.Port(), QStringLiteral("cardsite/north"));
        ASSERT_TRUE(RunUntil([&] { return live.On("cardsite/north/runs").size() == 1; }, 20000))
            << feed.StdErr().toStdString();
    }
    ASSERT_TRUE(broker.Stop());
    site.AddRun({{"10.0.0.6:4370", "done"}});
    site.AddRecords(3);
    RunFor(1000);
    ASSERT_TRUE(broker.Start());

    Subscriber after(broker.Port(), QStringLiteral("cardsite/north"));
    ASSERT_TRUE(RunUntil([&] { return after.On("cardsite/north/runs").size() == 1; }, 20000))
        << feed.StdErr().toStdString();
    // The first reader's state from before the restart, kept by the broker; the second's, which
    // came meanwhile, delivered since.
    ASSERT_TRUE(RunUntil([&] { return after.On("cardsite/north/readers/10.0.0.6:4370").size() >= 1; }, 5000));
    const std::vector<Message> first = after.On("cardsite/north/readers/10.0.0.5:4370");
    ASSERT_EQ(first.size(), 1U);
    EXPECT_TRUE(first[0].retained);
    EXPECT_EQ(ParseJson(first[0].payload).value("state").toString(), "failing");
    EXPECT_EQ(ParseJson(after.On("cardsite/north/readers/10.0.0.6:4370").back().payload).value("state").toString(), "ok");
    EXPECT_EQ(after.On("cardsite/north/records/10.0.0.5").size(), 3U);
    EXPECT_TRUE(feed.StdErr().contains(QStringLiteral("warning: destination broker: "))) << feed.StdErr().toStdString();
    ASSERT_TRUE(feed.Terminate());
}

// mqtts://: the broker's certificate verified against ca-file; one the system's CAs do not
// know gets nothing.
TEST_P(Mqtt, ABrokerOverTlsIsVerifiedAgainstTheCaFile) {
    ASSERT_TRUE(broker.Stop());
    const TestCertificate certificate = MakeCertificate(site.Dir());
    ASSERT_TRUE(broker.Start(&certificate));
    Subscriber live(broker.Port(), QStringLiteral("cardsite/north"));
    site.AddRecords(3);
    const QString destination = QStringLiteral("[destination broker]\ntype = mqtt\nurl = %1\n"
                                               "topic = cardsite/north\nfrom = all\nitems = record\n")
                                    .arg(broker.TlsUrl());
    feed.Start(site.WriteConfig(destination));
    ASSERT_TRUE(RunUntil([&] { return feed.StdErr().contains("warning: destination broker: "); }, 20000));
    ASSERT_TRUE(feed.Terminate());
    EXPECT_TRUE(live.On("cardsite/north/records/10.0.0.5").empty());

    feed.Start(site.WriteConfig(destination + QStringLiteral("ca-file = %1\n").arg(certificate.cert)));
    ASSERT_TRUE(RunUntil([&] { return live.On("cardsite/north/records/10.0.0.5").size() == 3; }, 20000))
        << feed.StdErr().toStdString();
    ASSERT_TRUE(feed.Terminate());
    EXPECT_EQ(feed.ExitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, Mqtt, ::testing::ValuesIn(site::testing::kEngines),
                         site::testing::EngineParamName());

}  // namespace
