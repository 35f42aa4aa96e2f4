#pragma once

#include <gtest/gtest.h>
#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSslServer>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "site/testing/event_loop.h"
#include "site/testing/site_fixture.h"

namespace sitefeed::testing {

using site::testing::RunFor;
using site::testing::RunUntil;

// The lines of a file, and each as a JSON object.
QStringList FileLines(const QString& path);
std::vector<QJsonObject> JsonLines(const QString& path);
QJsonObject ParseJson(const QByteArray& text);

// A program of the suite (sitefeed, readerwatch, ...) running as a process, its output read as
// it comes.
class Process {
  public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void Start(const QString& program, const QStringList& arguments,
               const QProcessEnvironment& environment, const QString& directory = {});
    // SIGTERM, and the wait for the end; false when it did not end within `maxMs`.
    bool Terminate(int maxMs = 10000);
    // SIGKILL, as a host that dies.
    void Kill();
    bool WaitForExit(int maxMs = 10000);
    void Signal(int number);
    bool Running() const;

    int ExitCode() const { return exitCode_; }
    bool Crashed() const { return crashed_; }
    qint64 Pid() const { return pid_; }
    QString StdErr();
    QStringList StdOutLines();

  private:
    void Read();

    std::unique_ptr<QProcess> process_;
    QByteArray stdout_;
    QByteArray stderr_;
    int exitCode_ = -1;
    bool crashed_ = false;
    qint64 pid_ = 0;
};

// The program's path beside the tests.
QString ProgramPath(const QString& name);

// The environment of a sitefeed under test: a short lease and short pauses between tries, so
// that take-overs and retries take moments.
QProcessEnvironment FastEnvironment(double leaseSeconds = 4, double firstPauseSeconds = 0.1);

// A site for the feed, on either engine: its tables as sitedb init makes them, a folder for
// the configuration and the files beside it.
class FeedSite {
  public:
    // With `program`, a copy of that program of the suite beside the site's file.
    explicit FeedSite(site::testing::SiteEngine engine, const QString& program = {});

    site::testing::SiteEngine Engine() const { return fixture_.Engine(); }
    // What [site] db names: the file or the URL.
    QString Db() const { return fixture_.DbPath(); }
    QString Dir() const { return fixture_.Dir(); }
    QString Path(const QString& name) const;
    site::testing::SiteFixture& Fixture() { return fixture_; }

    void Execute(const QString& sql, const QVariantList& values = {}) const;
    std::vector<QStringList> Rows(const QString& sql) const;
    // Records stored as the harvest stores them: card `first` on, one a second from `time`.
    void AddRecords(int count, int first = 1, const QString& reader = QStringLiteral("10.0.0.5"));

    // A run of LogHarvest as its history writes it, with one visit to each reader: its outcome
    // ("done", "stopped"). Gives the run's number.
    qint64 AddRun(const std::vector<std::pair<QString, QString>>& visits);

    // A file for a secret, readable by its owner alone unless `mode` says otherwise.
    QString SecretFile(const QByteArray& secret, const QString& name = QStringLiteral("hr.secret"),
                       QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner) const;
    // feed.conf: [site] with the site and `pollSeconds`, then `destinations` as written.
    QString WriteConfig(const QString& destinations, double pollSeconds = 0.1) const;

  private:
    site::testing::SiteFixture fixture_;
};

// sitefeed with a configuration.
class FeedProcess : public Process {
  public:
    void Start(const QString& config, const QStringList& more = {},
               const QProcessEnvironment& environment = FastEnvironment());
};

// A certificate made for the test by openssl, for localhost and 127.0.0.1, and its key.
struct TestCertificate {
    QString cert;
    QString key;
};
TestCertificate MakeCertificate(const QString& dir);

// One request as the receiver read it.
struct Request {
    QByteArray method;
    QByteArray path;
    QMap<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;

    QJsonObject Item(int index) const;
    int Items() const;
};

// What the receiver answers a request: a status, headers, a body; none holds the request
// unanswered.
struct Answer {
    Answer(int code = 200, QList<std::pair<QByteArray, QByteArray>> named = {}, QByteArray text = {})
        : status(code), headers(std::move(named)), body(std::move(text)) {}
    int status;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
};

// An HTTPS receiver in the test: it keeps every request and answers as `answer` says (200 by
// default). Close stops it listening and drops its connections, as a receiver that is down;
// Listen again on the same port brings it back.
class HttpsReceiver : public QObject {
  public:
    explicit HttpsReceiver(const TestCertificate& certificate);
    ~HttpsReceiver() override;

    bool Listen(quint16 port = 0);
    void Close();
    quint16 Port() const { return port_; }
    QString Url() const;

    std::function<std::optional<Answer>(const Request&)> answer;
    std::vector<Request> requests;
    // Every item received, in the order received, repeats too.
    std::vector<QJsonObject> Items() const;

  private:
    void Accept();
    void Serve(QSslSocket* socket);

    TestCertificate certificate_;
    std::unique_ptr<QSslServer> server_;
    quint16 port_ = 0;
    QList<QSslSocket*> sockets_;
};

// Debian's mosquitto on a free port of 127.0.0.1, with its retained messages kept on disk
// across a restart.
class Broker {
  public:
    Broker();
    ~Broker();
    // With `tls`, a second listener that speaks TLS with that certificate.
    bool Start(const struct TestCertificate* tls = nullptr);
    // SIGTERM: the broker saves what it keeps and ends.
    bool Stop();
    quint16 Port() const { return port_; }
    QString Url() const;
    // mqtts://localhost:PORT of the TLS listener.
    QString TlsUrl() const;

  private:
    QTemporaryDir dir_;
    quint16 port_ = 0;
    quint16 tlsPort_ = 0;
    Process process_;
};

// A message as a subscriber got it.
struct Message {
    QString topic;
    QByteArray payload;
    bool retained = false;
};

// A client of the broker, in the test, subscribed to PREFIX/#.
class Subscriber {
  public:
    Subscriber(quint16 port, const QString& prefix);
    ~Subscriber();
    bool Connected() const;
    std::vector<Message> Messages() const;
    std::vector<Message> On(const QString& topic) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The item ids, in order.
QStringList Ids(const std::vector<QJsonObject>& items);

// The same on each engine.
class FeedOnEngines : public ::testing::TestWithParam<site::testing::SiteEngine> {
  protected:
    explicit FeedOnEngines(const QString& program = {}) : site(GetParam(), program) {}
    FeedSite site;
};

}  // namespace sitefeed::testing
