// A webhook destination against an HTTPS receiver in the test (its certificate made for the
// test), on each engine: the signature the receiver checks, a receiver that is down for a
// while, answers that ask for the batch again (500, 429 with Retry-After), one that refuses a
// batch, a sitefeed killed in the middle of a batch, TLS that is not trusted, and a secret file
// others may read.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>

#include "sitefeed/tests/feed_fixture.h"

namespace {

using namespace sitefeed::testing;
using site::testing::SiteEngine;

const QByteArray kSecret = "s3cret-key-of-the-hr-system";

class Webhook : public FeedOnEngines {
  protected:
    Webhook() : certificate(MakeCertificate(site.Dir())), receiver(certificate) {
        EXPECT_TRUE(receiver.Listen());
    }

    // A webhook destination taking records, from the site's first on.
    QString Config(int batch = 100, const QString& more = {}) {
        return site.WriteConfig(QStringLiteral("[destination hr]\ntype = webhook\nurl = %1\n"
                                               "secret-file = %2\nca-file = %3\nitems = record\n"
                                               "from = all\nbatch = %4\n%5")
                                    .arg(receiver.Url(), site.SecretFile(kSecret), certificate.cert)
                                    .arg(batch)
                                    .arg(more));
    }

    // The items the receiver acknowledged (answered 2xx), in order.
    QStringList Acknowledged() const {
        QStringList ids;
        for (std::size_t i = 0; i < receiver.requests.size(); ++i) {
            if (i < answered.size() && answered[i] / 100 != 2) continue;
            for (int k = 0; k < receiver.requests[i].Items(); ++k) {
                ids << receiver.requests[i].Item(k).value("id").toString();
            }
        }
        return ids;
    }

    // Answers from a list of statuses, then 200; records each status given.
    void AnswerInTurn(std::vector<Answer> answers) {
        auto left = std::make_shared<std::vector<Answer>>(std::move(answers));
        receiver.answer = [this, left](const Request&) -> std::optional<Answer> {
            Answer answer;
            if (!left->empty()) {
                answer = left->front();
                left->erase(left->begin());
            }
            answered.push_back(answer.status);
            return answer;
        };
    }

    static QStringList RecordIds(int first, int last) {
        QStringList ids;
        for (int card = first; card <= last; ++card) {
            ids << QStringLiteral("record:2024-05-06 00:%1:%2:%3")
                       .arg(card / 60 % 60, 2, 10, QLatin1Char('0'))
                       .arg(card % 60, 2, 10, QLatin1Char('0'))
                       .arg(card);
        }
        return ids;
    }

    TestCertificate certificate;
    HttpsReceiver receiver;
    std::vector<int> answered;
    FeedProcess feed;
};

TEST_P(Webhook, EachBatchIsSignedAndNamedByItsItems) {
    AnswerInTurn({});
    site.AddRecords(5);
    feed.Start(Config(2));
    ASSERT_TRUE(RunUntil([&] { return Acknowledged().size() == 5; }, 20000)) << feed.StdErr().toStdString();
    ASSERT_TRUE(feed.Terminate());
    EXPECT_EQ(feed.ExitCode(), 0);

    EXPECT_EQ(Acknowledged(), RecordIds(1, 5));
    ASSERT_EQ(receiver.requests.size(), 3U);  // batches of 2
    for (const Request& request : receiver.requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/api/card-reads");
        EXPECT_EQ(request.headers.value("content-type"), "application/json");
        const QByteArray mac =
            QMessageAuthenticationCode::hash(request.body, kSecret, QCryptographicHash::Sha256).toHex();
        EXPECT_EQ(request.headers.value("x-feed-signature"), "sha256=" + mac);
        EXPECT_EQ(request.headers.value("x-feed-delivery").size(), 32);
        EXPECT_FALSE(request.body.contains(kSecret));
    }
    EXPECT_NE(receiver.requests[0].headers.value("x-feed-delivery"),
              receiver.requests[1].headers.value("x-feed-delivery"));
    EXPECT_FALSE(feed.StdErr().contains(QString::fromLatin1(kSecret)));
}

// The receiver is down for a while (a few seconds here, the first pause short: the pauses
// double from 0.1 s, as they do from 1 s on a site), and records come meanwhile.
TEST_P(Webhook, AReceiverThatIsDownLosesNothingAndGetsItAllInOrder) {
    AnswerInTurn({});
    site.AddRecords(3);
    feed.Start(Config(2));
    ASSERT_TRUE(RunUntil([&] { return Acknowledged().size() == 3; }, 20000)) << feed.StdErr().toStdString();
    const quint16 port = receiver.Port();
    receiver.Close();
    site.AddRecords(5, 4);
    RunFor(3000);
    site.AddRecords(2, 9);
    ASSERT_TRUE(receiver.Listen(port));
    ASSERT_TRUE(RunUntil([&] { return Acknowledged().size() == 10; }, 30000)) << feed.StdErr().toStdString();
    RunFor(300);
    EXPECT_EQ(Acknowledged(), RecordIds(1, 10));
    EXPECT_TRUE(feed.StdErr().contains(QStringLiteral("warning: destination hr: "))) << feed.StdErr().toStdString();
    EXPECT_TRUE(feed.StdErr().contains(QStringLiteral("note: destination hr: delivering again")));
    ASSERT_TRUE(feed.Terminate());
}

TEST_P(Webhook, FailedAnswersAreTriedAgainAndRetryAfterIsHeld) {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 metricsPort = probe.serverPort();
    probe.close();
    AnswerInTurn({{500}, {503}, {200}, {429, {{"Retry-After", "1"}}}, {200}});
    site.AddRecords(2);
    feed.Start(Config(2), {"--metrics-listen", QString::number(metricsPort)});
    ASSERT_TRUE(RunUntil([&] { return Acknowledged().size() == 2; }, 20000)) << feed.StdErr().toStdString();
    ASSERT_EQ(receiver.requests.size(), 3U);
    // The same batch each time, with the same id.
    for (const Request& request : receiver.requests) {
        EXPECT_EQ(request.body, receiver.requests[0].body);
        EXPECT_EQ(request.headers.value("x-feed-delivery"),
                  receiver.requests[0].headers.value("x-feed-delivery"));
    }

    site.AddRecords(1, 3);
    ASSERT_TRUE(RunUntil([&] { return receiver.requests.size() == 4; }, 20000));
    QElapsedTimer since429;
    since429.start();
    ASSERT_TRUE(RunUntil([&] { return receiver.requests.size() == 5; }, 20000));
    // Retry-After: 1, where the pauses of the test would be a tenth of that.
    EXPECT_GE(since429.elapsed(), 800);
    ASSERT_TRUE(RunUntil([&] { return Acknowledged().size() == 3; }, 20000));
    EXPECT_EQ(Acknowledged(), RecordIds(1, 3));

    QNetworkAccessManager network;
    QNetworkReply* reply = network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/metrics").arg(metricsPort))));
    ASSERT_TRUE(RunUntil([&] { return reply->isFinished(); }, 10000));
    const QString metrics = QString::fromUtf8(reply->readAll());
    EXPECT_TRUE(metrics.contains("sitefeed_failures_total{destination=\"hr\",reason=\"http\"} 3\n")) << metrics.toStdString();
    EXPECT_TRUE(metrics.contains("sitefeed_delivered_items_total{destination=\"hr\"} 3\n"));
    EXPECT_TRUE(metrics.contains("sitefeed_destination_up{destination=\"hr\"} 1\n"));
    EXPECT_TRUE(metrics.contains("sitefeed_lag_items{destination=\"hr\"} 0\n"));
    reply->deleteLater();
    ASSERT_TRUE(feed.Terminate());
}

TEST_P(Webhook, ARefusedBatchBecomesDeadLettersAndTheRestGoesOn) {
    AnswerInTurn({{200}, {400, {}, "card 3 is unknown"}});
    site.AddRecords(6);
    feed.Start(Config(2));
    ASSERT_TRUE(RunUntil([&] { return Acknowledged().size() == 4; }, 20000)) << feed.StdErr().toStdString();
    ASSERT_TRUE(feed.Terminate());
    EXPECT_EQ(Acknowledged(), RecordIds(1, 2) + RecordIds(5, 6));
    EXPECT_EQ(site.Rows("SELECT destination, item_id, status, answer, resend FROM feed_dead_letters "
                        "ORDER BY letter"),
              (std::vector<QStringList>{
                  {"hr", RecordIds(3, 3)[0], "400", "card 3 is unknown", "0"},
                  {"hr", RecordIds(4, 4)[0], "400", "card 3 is unknown", "0"}}));
    const std::vector<QStringList> kept = site.Rows("SELECT item FROM feed_dead_letters ORDER BY letter");
    EXPECT_EQ(ParseJson(kept[0][0].toUtf8()), receiver.requests[1].Item(0));
    EXPECT_TRUE(feed.StdErr().contains("answers 400")) << feed.StdErr().toStdString();
}

// Killed with -9 while its batch is at the receiver, unanswered: started again, it sends that
// batch again, the same items with the same id, and the rest after it, once each.
TEST_P(Webhook, AFeedKilledInTheMiddleOfABatchSendsThatBatchAgainAlone) {
    bool hold = true;
    receiver.answer = [&](const Request&) -> std::optional<Answer> {
        if (hold) return std::nullopt;
        answered.push_back(200);
        return Answer{};
    };
    site.AddRecords(5);
    const QString config = Config(2);
    feed.Start(config);
    ASSERT_TRUE(RunUntil([&] { return receiver.requests.size() == 1; }, 20000)) << feed.StdErr().toStdString();
    answered.push_back(0);  // never answered
    feed.Kill();
    EXPECT_TRUE(feed.Crashed());
    site.AddRecords(2, 6);  // while it is down

    hold = false;
    feed.Start(config);
    ASSERT_TRUE(RunUntil([&] { return Acknowledged().size() == 7; }, 20000)) << feed.StdErr().toStdString();
    RunFor(300);
    ASSERT_TRUE(feed.Terminate());
    EXPECT_EQ(receiver.requests[1].body, receiver.requests[0].body);
    EXPECT_EQ(receiver.requests[1].headers.value("x-feed-delivery"),
              receiver.requests[0].headers.value("x-feed-delivery"));
    EXPECT_EQ(Acknowledged(), RecordIds(1, 7));
}

TEST_P(Webhook, AReceiverNotTrustedGetsNothing) {
    AnswerInTurn({});
    site.AddRecords(2);
    // Without ca-file the system's CAs decide, and they know nothing of the test's certificate.
    feed.Start(site.WriteConfig(QStringLiteral("[destination hr]\ntype = webhook\nurl = %1\n"
                                               "secret-file = %2\nitems = record\nfrom = all\n")
                                    .arg(receiver.Url(), site.SecretFile(kSecret))));
    ASSERT_TRUE(RunUntil([&] { return feed.StdErr().contains(QStringLiteral("warning: destination hr")); }, 20000));
    RunFor(500);
    ASSERT_TRUE(feed.Terminate());
    EXPECT_TRUE(receiver.requests.empty());
    EXPECT_EQ(site.Rows("SELECT last_item FROM feed_cursors"), (std::vector<QStringList>{{"NULL"}}));
}

INSTANTIATE_TEST_SUITE_P(Engines, Webhook, ::testing::ValuesIn(site::testing::kEngines),
                         site::testing::EngineParamName());

// A secret others may read is refused before anything is sent, by --check as by the service;
// neither shows it.
TEST(WebhookSecret, AFileOthersCanReadIsRefused) {
    FeedSite site(SiteEngine::SQLite);
    const QString secret = site.SecretFile(kSecret, QStringLiteral("hr.secret"),
                                           QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    const QString config = site.WriteConfig(
        QStringLiteral("[destination hr]\ntype = webhook\nurl = https://hr.example/in\n"
                       "secret-file = %1\n")
            .arg(secret));
    const QString refusal =
        QStringLiteral("destination hr: secret-file %1 is readable by others: refused (chmod o-rwx it)")
            .arg(secret);
    FeedProcess check;
    check.Start(config, {"--check"});
    ASSERT_TRUE(check.WaitForExit());
    EXPECT_EQ(check.ExitCode(), 1);
    EXPECT_EQ(check.StdOutLines(), (QStringList{refusal, "1 problem"}));

    FeedProcess feed;
    feed.Start(config);
    ASSERT_TRUE(feed.WaitForExit());
    EXPECT_EQ(feed.ExitCode(), 1);
    EXPECT_EQ(feed.StdErr(), QStringLiteral("sitefeed: %1: %2\n").arg(config, refusal));
    EXPECT_FALSE(check.StdErr().contains(QString::fromLatin1(kSecret)));
}

}  // namespace
