// The plain parts of sitefeed, without a site or a socket: the configuration as it is read and
// refused, the items as every destination sends them, what an answer means, how the
// destinations are shared, the metrics' text.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "site/testing/qt_printers.h"
#include "sitefeed/answers.h"
#include "sitefeed/config.h"
#include "sitefeed/items.h"
#include "sitefeed/metrics.h"
#include "sitefeed/secrets.h"
#include "sitefeed/share.h"
#include "sitefeed/webhook.h"

namespace {

using sitefeed::ConfigError;
using sitefeed::DestinationType;
using sitefeed::FeedConfig;
using site::FeedKind;

class ConfigFiles : public ::testing::Test {
  protected:
    QString Write(const QString& name, const QByteArray& text, QFile::Permissions mode =
                                                                  QFile::ReadOwner | QFile::WriteOwner) {
        const QString path = QDir(dir_.path()).filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        file.setPermissions(mode);
        return path;
    }

    // The refusal of a configuration, after the file's name.
    QString Refusal(const QByteArray& text) {
        const QString path = Write(QStringLiteral("feed.conf"), text);
        try {
            sitefeed::ReadConfig(path);
        } catch (const ConfigError& error) {
            const QString why = QString::fromUtf8(error.what());
            return why.startsWith(path + QStringLiteral(": ")) ? why.mid(path.size() + 2) : why;
        }
        return QStringLiteral("(accepted)");
    }

    QTemporaryDir dir_;
};

TEST_F(ConfigFiles, AConfigurationOfEveryTypeIsRead) {
    const QString path = Write(QStringLiteral("feed.conf"), R"([site]
db = logs.mdb      ; beside the configuration
poll = 0.5

[destination hr]
type = webhook
url = https://hr.example/api/card-reads?token=x
secret-file = hr.secret
items = record
batch = 50
from = all
timeout = 2.5

[destination broker]
type = mqtt
url = mqtts://broker.example:8883
topic = cardsite/north/
items = record, event, reader

[destination journal]
type = file
path = /var/log/cardsuite/feed.ndjson
)");
    const FeedConfig config = sitefeed::ReadConfig(path);
    EXPECT_EQ(config.site, QDir(dir_.path()).filePath(QStringLiteral("logs.mdb")));
    EXPECT_EQ(config.pollMs, 500);
    ASSERT_EQ(config.destinations.size(), 3U);
    const sitefeed::DestinationConfig& broker = config.destinations[0];
    EXPECT_EQ(broker.name, QStringLiteral("broker"));
    EXPECT_EQ(broker.type, DestinationType::Mqtt);
    EXPECT_EQ(broker.topic, QStringLiteral("cardsite/north"));
    EXPECT_EQ(broker.ItemsText(), QStringLiteral("record,event,reader"));
    EXPECT_EQ(broker.batch, 100);
    EXPECT_FALSE(broker.fromAll);
    const sitefeed::DestinationConfig& hr = config.destinations[1];
    EXPECT_EQ(hr.secretFile, QDir(dir_.path()).filePath(QStringLiteral("hr.secret")));
    EXPECT_EQ(hr.ItemsText(), QStringLiteral("record"));
    EXPECT_EQ(hr.batch, 50);
    EXPECT_TRUE(hr.fromAll);
    EXPECT_EQ(hr.timeoutMs, 2500);
    // Lines and metrics show no query, where a token may hide.
    EXPECT_EQ(hr.Shown(), QStringLiteral("https://hr.example/api/card-reads"));
    const sitefeed::DestinationConfig& journal = config.destinations[2];
    EXPECT_EQ(journal.ItemsText(), QStringLiteral("record,event,reader,run"));
    EXPECT_EQ(journal.path, QStringLiteral("/var/log/cardsuite/feed.ndjson"));
}

TEST_F(ConfigFiles, WhatCannotBeUsedIsRefusedWithWhereAndWhy) {
    const QByteArray site = "[site]\ndb = logs.mdb\n";
    struct Case {
        const char* what;
        QByteArray text;
        const char* refusal;
    };
    const Case cases[] = {
        {"no site", "[destination j]\ntype = file\npath = x\n", "[site] is missing"},
        {"no destination", site, "no [destination NAME] section"},
        {"a key misspelt", site + "[destination j]\ntype = file\npth = x\n",
         "destination j: pth: no key of a file destination (it takes type, items, batch, from, path)"},
        {"a key of another type", site + "[destination j]\ntype = file\npath = x\ntopic = t\n",
         "destination j: topic: no key of a file destination (it takes type, items, batch, from, path)"},
        {"an unknown type", site + "[destination j]\ntype = kafka\n",
         "destination j: type: webhook, mqtt or file, not 'kafka'"},
        {"an unknown item", site + "[destination j]\ntype = file\npath = x\nitems = record, card\n",
         "destination j: items: record, event, reader, run or *, not 'card'"},
        {"a batch of none", site + "[destination j]\ntype = file\npath = x\nbatch = 0\n",
         "destination j: batch: a whole number from 1 to 10000, not '0'"},
        {"from neither", site + "[destination j]\ntype = file\npath = x\nfrom = yesterday\n",
         "destination j: from: now or all, not 'yesterday'"},
        {"a webhook without a key",
         site + "[destination h]\ntype = webhook\nurl = https://h.example/\n",
         "destination h: secret-file is missing: the key that signs every request"},
        {"a url with a password",
         site + "[destination h]\ntype = webhook\nurl = https://u:p@h.example/\nsecret-file = s\n",
         "destination h: url must not hold a user or password: put them in the receiver's own settings"},
        {"a broker's url over http",
         site + "[destination b]\ntype = mqtt\nurl = http://b.example\ntopic = t\n",
         "destination b: url: mqtt or mqtts: URL with a host, not 'http://b.example'"},
        {"a topic with a wildcard",
         site + "[destination b]\ntype = mqtt\nurl = mqtt://b.example\ntopic = a/#\n",
         "destination b: topic: a topic prefix without '+' or '#' is needed"},
        {"a name that is no label", site + "[destination a b]\ntype = file\npath = x\n",
         "[destination a b]: a destination's name is letters, digits, '_', '.' and '-' (up to 64)"},
        {"a site's password in its url", "[site]\ndb = postgresql://u:secret@db.example/site\n",
         nullptr},
        {"poll too short", "[site]\ndb = x\npoll = 0\n[destination j]\ntype = file\npath = x\n",
         "site: poll: seconds from 0.1 to 3600, not '0'"},
    };
    for (const Case& c : cases) {
        const QString refusal = Refusal(c.text);
        if (c.refusal) {
            EXPECT_EQ(refusal, QString::fromUtf8(c.refusal)) << c.what;
        } else {
            EXPECT_TRUE(refusal.startsWith(QStringLiteral("site: db: "))) << refusal.toStdString();
            EXPECT_FALSE(refusal.contains(QStringLiteral("secret"))) << refusal.toStdString();
        }
    }
}

TEST_F(ConfigFiles, ASecretFileOthersCanReadIsRefusedUnread) {
    const QString open = Write(QStringLiteral("open.secret"), "the-key\n",
                               QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    const QString closed = Write(QStringLiteral("closed.secret"), "the-key\n",
                                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    try {
        sitefeed::ReadSecretFile(open, QStringLiteral("destination hr: secret-file"));
        ADD_FAILURE() << "a secret others can read was taken";
    } catch (const ConfigError& error) {
        const QString why = QString::fromUtf8(error.what());
        EXPECT_EQ(why, QStringLiteral("destination hr: secret-file %1 is readable by others: refused "
                                      "(chmod o-rwx it)")
                           .arg(open));
        EXPECT_FALSE(why.contains(QStringLiteral("the-key")));
    }
    EXPECT_EQ(sitefeed::ReadSecretFile(closed, QStringLiteral("secret-file")), QByteArray("the-key"));
    const QString credentials = Write(QStringLiteral("broker.cred"), "feeder:pass:word\n");
    const sitefeed::Credentials read = sitefeed::ReadCredentialsFile(credentials, QStringLiteral("c"));
    EXPECT_EQ(read.user, QByteArray("feeder"));
    EXPECT_EQ(read.password, QByteArray("pass:word"));
    EXPECT_THROW(sitefeed::ReadCredentialsFile(Write(QStringLiteral("bad.cred"), "nocolon\n"),
                                               QStringLiteral("c")),
                 ConfigError);
}

site::FeedRow Row(std::initializer_list<QVariant> values, qint64 row = 7) {
    return {{0, row}, QVariantList(values)};
}

TEST(Items, EachKindHasItsFieldsAndAnIdThatNamesIt) {
    const QVariant null;
    struct Case {
        FeedKind kind;
        site::FeedRow row;
        const char* json;
        const char* topic;
    };
    const Case cases[] = {
        {FeedKind::Record,
         Row({QStringLiteral("2024-05-06 02:00:03"), 1234567, QStringLiteral("10.0.0.21"), 1,
              QStringLiteral("Smith, \"Anna\"")}),
         R"({"type":"record","id":"record:2024-05-06 02:00:03:1234567","reader":"10.0.0.21","time":"2024-05-06 02:00:03","card":1234567,"mode":1,"name":"Smith, \"Anna\""})",
         "site/records/10.0.0.21"},
        {FeedKind::Record,
         Row({QStringLiteral("2024-05-06 02:00:03"), 5, QStringLiteral("gate/a+b#c"), 0, null}),
         R"({"type":"record","id":"record:2024-05-06 02:00:03:5","reader":"gate/a+b#c","time":"2024-05-06 02:00:03","card":5,"mode":0,"name":null})",
         "site/records/gate_a_b_c"},
        {FeedKind::Event,
         Row({142, QStringLiteral("2026-12-16T02:00:03+01:00"), QStringLiteral("10.0.0.21:7000"),
              QStringLiteral("card"), 1, 123456, null, null, 0, null, null}),
         R"({"type":"event","id":"event:142","event":"card","reader":"10.0.0.21:7000","received":"2026-12-16T02:00:03+01:00","port":1,"card":123456,"stamp":null,"mode":null,"offline":false})",
         "site/events/10.0.0.21:7000"},
        {FeedKind::Event,
         Row({143, QStringLiteral("2026-12-16T02:00:04+01:00"), QStringLiteral("10.0.0.21:7000"),
              QStringLiteral("bypass"), 0, null, null, null, null, 1, null}),
         R"({"type":"event","id":"event:143","event":"bypass","reader":"10.0.0.21:7000","received":"2026-12-16T02:00:04+01:00","port":0,"state":1})",
         "site/events/10.0.0.21:7000"},
        {FeedKind::Event,
         Row({144, QStringLiteral("2026-12-16T02:10:00+01:00"), QStringLiteral("10.0.0.21:7000"),
              QStringLiteral("lost"), null, null, null, null, null, null,
              QStringLiteral("taken over by a run")}),
         R"({"type":"event","id":"event:144","event":"lost","reader":"10.0.0.21:7000","received":"2026-12-16T02:10:00+01:00","reason":"taken over by a run"})",
         "site/events/10.0.0.21:7000"},
        {FeedKind::Reader,
         Row({QStringLiteral("10.0.0.23"), QStringLiteral("4370"),
              QStringLiteral("2024-05-04 02:00:12"), QStringLiteral("stopped"),
              QStringLiteral("no connection (no answer in 20 s), log kept"),
              QStringLiteral("LogHarvest")}),
         R"({"type":"reader","id":"reader:10.0.0.23:4370:2024-05-04 02:00:12:failing","reader":"10.0.0.23:4370","state":"failing","since":"2024-05-04 02:00:12","program":"LogHarvest","message":"no connection (no answer in 20 s), log kept"})",
         "site/readers/10.0.0.23:4370"},
        {FeedKind::Reader,
         Row({QStringLiteral("10.0.0.23"), QStringLiteral("4370"),
              QStringLiteral("2024-05-05 02:00:10"), QStringLiteral("done"),
              QStringLiteral("41 stored"), QStringLiteral("LogHarvest")}),
         R"({"type":"reader","id":"reader:10.0.0.23:4370:2024-05-05 02:00:10:ok","reader":"10.0.0.23:4370","state":"ok","since":"2024-05-05 02:00:10","program":"LogHarvest","message":"41 stored"})",
         "site/readers/10.0.0.23:4370"},
        {FeedKind::Run,
         Row({57, QStringLiteral("LogHarvest"), QStringLiteral("gate2"),
              QStringLiteral("2024-05-05 02:00:00"), QStringLiteral("2024-05-05 02:03:10"), 4, 3,
              2, 1, 0}),
         R"({"type":"run","id":"run:57","run_id":57,"program":"LogHarvest","host":"gate2","started":"2024-05-05 02:00:00","ended":"2024-05-05 02:03:10","status":4,"readers":3,"done":2,"stopped":1,"skipped":0})",
         "site/runs"},
    };
    for (const Case& c : cases) {
        const sitefeed::Item item = sitefeed::MakeItem(c.kind, c.row);
        EXPECT_EQ(item.json, QByteArray(c.json));
        EXPECT_FALSE(QJsonDocument::fromJson(item.json).isNull()) << c.json;
        EXPECT_EQ(item.id, QJsonDocument::fromJson(item.json).object().value("id").toString());
        EXPECT_EQ(sitefeed::TopicOf(item, QStringLiteral("site")), QString::fromLatin1(c.topic));
        // A dead letter sent again goes where the item went.
        const sitefeed::Item letter = sitefeed::ItemFromLetter(item.id, QString::fromUtf8(item.json));
        EXPECT_EQ(sitefeed::TopicOf(letter, QStringLiteral("site")), QString::fromLatin1(c.topic));
    }
}

TEST(Items, ABatchIsAnArrayAndItsDeliveryIdFollowsItsItemsAlone) {
    const sitefeed::Item a = sitefeed::MakeItem(
        FeedKind::Run, Row({1, "LogHarvest", "h", "s", "e", 0, 1, 1, 0, 0}, 1));
    const sitefeed::Item b = sitefeed::MakeItem(
        FeedKind::Run, Row({2, "LogHarvest", "h", "s", "e", 0, 1, 1, 0, 0}, 2));
    const QByteArray body = sitefeed::BatchBody({a, b});
    EXPECT_EQ(body, "[" + a.json + "," + b.json + "]");
    EXPECT_TRUE(QJsonDocument::fromJson(body).isArray());
    const QString id = sitefeed::DeliveryId({a, b});
    EXPECT_EQ(id.size(), 32);
    sitefeed::Item again = b;
    again.json = "{}";  // read anew: the same items, however they are written
    EXPECT_EQ(sitefeed::DeliveryId({a, again}), id);
    EXPECT_NE(sitefeed::DeliveryId({a}), id);
    EXPECT_NE(sitefeed::DeliveryId({b, a}), id);
}

TEST(Answers, AnHttpStatusDeliversRetriesOrRefuses) {
    using Kind = sitefeed::HttpVerdict::Kind;
    const QDateTime now = QDateTime::fromString("2026-05-06T10:00:00Z", Qt::ISODate);
    struct Case {
        int status;
        QByteArray retryAfter;
        Kind kind;
        std::optional<double> after;
    };
    const Case cases[] = {
        {200, {}, Kind::Delivered, {}},
        {204, {}, Kind::Delivered, {}},
        {408, {}, Kind::Retry, {}},
        {429, "7", Kind::Retry, 7},
        {503, "Wed, 06 May 2026 10:00:30 GMT", Kind::Retry, 30},
        {500, "7", Kind::Retry, {}},  // Retry-After counts for 429 and 503 only
        {503, "soon", Kind::Retry, {}},
        {429, "999999", Kind::Retry, 3600},
        {301, {}, Kind::Refused, {}},
        {400, {}, Kind::Refused, {}},
        {404, {}, Kind::Refused, {}},
        {422, {}, Kind::Refused, {}},
    };
    for (const Case& c : cases) {
        const sitefeed::HttpVerdict verdict = sitefeed::JudgeHttpAnswer(c.status, c.retryAfter, now);
        EXPECT_EQ(verdict.kind, c.kind) << c.status;
        EXPECT_EQ(verdict.retryAfterSeconds, c.after) << c.status << " " << c.retryAfter.constData();
    }
}

TEST(Answers, PausesDoubleUpToFiveMinutesAndStartAgainAfterASuccess) {
    sitefeed::Backoff backoff;
    std::vector<double> pauses;
    for (int i = 0; i < 11; ++i) pauses.push_back(backoff.Next());
    EXPECT_EQ(pauses, (std::vector<double>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));
    backoff.Reset();
    EXPECT_EQ(backoff.Next(), 1);
}

TEST(Answers, TheSignatureIsTheHmacOfTheBody) {
    // RFC 4231, test case 2.
    EXPECT_EQ(sitefeed::Signature("Jefe", "what do ya want for nothing?"),
              QByteArray("sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

TEST(Share, DestinationsAreSharedAmongTheLiveFeeds) {
    const QString a = QStringLiteral("a"), b = QStringLiteral("b");
    const std::vector<QString> mine{"d1", "d2", "d3", "d4"};
    // Alone: everything, at once.
    sitefeed::ShareInput alone{a, mine, {}, {a}, {}, {}};
    EXPECT_EQ(sitefeed::PlanFeedShare(alone).take, mine);

    // A second joins: the first hands over what it lacks, the last by name first.
    sitefeed::ShareInput first{a, mine,
                               {{"d1", {a, true}}, {"d2", {a, true}}, {"d3", {a, true}}, {"d4", {a, true}}},
                               {a, b}, {"d1", "d2", "d3", "d4"}, {}};
    sitefeed::SharePlan plan = sitefeed::PlanFeedShare(first);
    EXPECT_EQ(plan.share, 2U);
    EXPECT_EQ(plan.handOver, (std::vector<QString>{"d4", "d3"}));
    EXPECT_TRUE(plan.take.empty());
    // The newcomer takes them once free, no more than its share.
    sitefeed::ShareInput second{b, mine,
                                {{"d1", {a, true}}, {"d2", {a, true}}, {"d3", {}}, {"d4", {}}},
                                {a, b}, {}, {}};
    EXPECT_EQ(sitefeed::PlanFeedShare(second).take, (std::vector<QString>{"d3", "d4"}));

    // A feed whose lease ran out is gone: its destinations are taken.
    sitefeed::ShareInput survivor{b, mine,
                                  {{"d1", {a, false}}, {"d2", {a, false}}, {"d3", {b, true}}, {"d4", {b, true}}},
                                  {b}, {"d3", "d4"}, {}};
    EXPECT_EQ(sitefeed::PlanFeedShare(survivor).take, (std::vector<QString>{"d1", "d2"}));

    // Beyond the share, a destination served by none is taken after two rounds.
    sitefeed::ShareInput full{b, mine,
                              {{"d1", {}}, {"d2", {a, true}}, {"d3", {b, true}}, {"d4", {b, true}}},
                              {a, b}, {"d3", "d4"}, {}};
    plan = sitefeed::PlanFeedShare(full);
    EXPECT_TRUE(plan.take.empty());
    full.waitingRounds = plan.waitingRounds;
    full.waitingRounds = sitefeed::PlanFeedShare(full).waitingRounds;
    EXPECT_EQ(sitefeed::PlanFeedShare(full).take, std::vector<QString>{"d1"});
}

TEST(Metrics, EveryFamilyNamesItsDestinationAndEachReason) {
    sitefeed::DestinationMetrics hr;
    hr.delivered = 12;
    hr.failures[static_cast<std::size_t>(sitefeed::FailureReason::Timeout)] = 3;
    hr.lagItems = 4;
    hr.lagSeconds = 1.5;
    hr.up = false;
    const QByteArray text = sitefeed::MetricsText({{QStringLiteral("hr"), hr}});
    for (const char* line : {"sitefeed_delivered_items_total{destination=\"hr\"} 12",
                             "sitefeed_lag_items{destination=\"hr\"} 4",
                             "sitefeed_lag_seconds{destination=\"hr\"} 1.500",
                             "sitefeed_failures_total{destination=\"hr\",reason=\"timeout\"} 3",
                             "sitefeed_failures_total{destination=\"hr\",reason=\"broker\"} 0",
                             "sitefeed_dead_letters{destination=\"hr\"} 0",
                             "sitefeed_destination_up{destination=\"hr\"} 0"}) {
        EXPECT_TRUE(text.contains(QByteArray(line) + '\n')) << line;
    }
    const QByteArray answer = sitefeed::MetricsAnswer("GET /metrics HTTP/1.1\r\nHost: x\r\n", text);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(answer.endsWith(text));
    EXPECT_TRUE(sitefeed::MetricsAnswer("GET / HTTP/1.1\r\n", text).startsWith("HTTP/1.1 404"));
    EXPECT_TRUE(sitefeed::MetricsAnswer("POST /metrics HTTP/1.1\r\n", text).startsWith("HTTP/1.1 405"));
    EXPECT_TRUE(sitefeed::MetricsAnswer("nonsense", text).startsWith("HTTP/1.1 400"));
}

}  // namespace
