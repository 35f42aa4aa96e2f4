/*
 * Surrounds the feed under test with what it talks to: a child process with captured output, a
 * site database with its configuration, an HTTPS receiver, and an MQTT broker with a client. A
 * test fills a FeedSite, writes feed.conf, starts the program on it and polls with RunUntil until
 * the expected lines, requests or messages have arrived. Receiver and broker keep their ports when
 * they go down, so a test can bring them back at the same address. The MQTT client's callbacks run
 * on the library's own thread, which is why its state sits behind a mutex.
 */
#include "feed_fixture.h"

#include <signal.h>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QThread>

#include "site/runhistory.h"
#include "site/siteaddress.h"
#include "site/sitedatabase.h"
#include <mosquitto.h>
#include <unistd.h>
#include <pwd.h>
#include <QTcpServer>
#include <mutex>
#include "site/siteengine.h"
#include "site/testing/pg_database.h"

namespace sitefeed::testing {

// A file that cannot be opened counts as having no lines, so a test can poll for one the program
// has yet to create. Empty pieces are dropped, among them the one after the final newline:
// "a\nb\n" gives two lines, not three.
QStringList FileLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList lines;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.isEmpty()) lines << QString::fromUtf8(line);
    }
    return lines;
}

// Text that is not valid JSON, or whose top level is not an object, gives an empty object rather
// than an error.
QJsonObject ParseJson(const QByteArray& text) {
    return QJsonDocument::fromJson(text).object();
}

std::vector<QJsonObject> JsonLines(const QString& path) {
    std::vector<QJsonObject> objects;
    for (const QString& line : FileLines(path)) objects.push_back(ParseJson(line.toUtf8()));
    return objects;
}

// An item without an id adds an empty string, so the positions in the list stay those of the
// items.
QStringList Ids(const std::vector<QJsonObject>& items) {
    QStringList ids;
    for (const QJsonObject& item : items) ids << item.value("id").toString();
    return ids;
}

QString ProgramPath(const QString& name) {
    return QDir(QCoreApplication::applicationDirPath()).filePath(name);
}

// Starts from the test's own environment, so PATH and the like still reach the program, and
// overrides three variables. The offscreen platform lets a Qt program with a GUI run where there
// is no display.
QProcessEnvironment FastEnvironment(double leaseSeconds, double firstPauseSeconds) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("SITEFEED_LEASE_SECONDS"), QString::number(leaseSeconds));
    environment.insert(QStringLiteral("SITEFEED_BACKOFF_SECONDS"), QString::number(firstPauseSeconds));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

// A test that stops early must not leave its program running, so whatever still runs is killed and
// given up to five seconds to be reaped.
Process::~Process() {
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(5000);
    }
}

// The same Process may be started again after its end. Output, exit code and crash flag are reset
// first, so nothing read afterwards stems from the former run; the exit code stays -1 until
// WaitForExit has seen the end.
void Process::Start(const QString& program, const QStringList& arguments,
                    const QProcessEnvironment& environment, const QString& directory) {
    process_ = std::make_unique<QProcess>();
    process_->setProcessEnvironment(environment);
    if (!directory.isEmpty()) process_->setWorkingDirectory(directory);
    stdout_.clear();
    stderr_.clear();
    exitCode_ = -1;
    crashed_ = false;
    process_->start(program, arguments);
    // Waits up to ten seconds for the program to start. A failed assertion leaves only this
    // method, so the caller goes on, with the failure recorded.
    ASSERT_TRUE(process_->waitForStarted(10000)) << process_->errorString().toStdString();
    pid_ = process_->processId();
}

// QProcess hands each byte out once, so what is read is added to the two buffers. StdErr and
// StdOutLines can therefore give the whole output so far at every call.
void Process::Read() {
    if (!process_) return;
    stdout_ += process_->readAllStandardOutput();
    stderr_ += process_->readAllStandardError();
}

bool Process::Running() const {
    return process_ && process_->state() != QProcess::NotRunning;
}

void Process::Signal(int number) {
    if (Running()) ::kill(static_cast<pid_t>(process_->processId()), number);
}

// Reads while it waits, so the output gathered is current at each look. With nothing ever started
// it returns true at once; on a timeout it returns false and leaves exit code and crash flag as
// they were.
bool Process::WaitForExit(int maxMs) {
    if (!process_) return true;
    const bool ended = RunUntil(
        [this] {
            Read();
            return process_->state() == QProcess::NotRunning;
        },
        maxMs);
    // Picks up what the program wrote between the last look and its end.
    Read();
    if (ended) {
        exitCode_ = process_->exitCode();
        crashed_ = process_->exitStatus() == QProcess::CrashExit;
    }
    return ended;
}

// Signal does nothing to a process that has already ended, so this also serves to collect the exit
// code of one that ended by itself.
bool Process::Terminate(int maxMs) {
    Signal(SIGTERM);
    return WaitForExit(maxMs);
}

void Process::Kill() {
    Signal(SIGKILL);
    WaitForExit(5000);
}

QString Process::StdErr() {
    Read();
    return QString::fromLocal8Bit(stderr_);
}

// Blank lines are left out, and a last line without its newline counts as a line too.
QStringList Process::StdOutLines() {
    Read();
    QStringList lines;
    for (const QByteArray& line : stdout_.split('\n')) {
        if (!line.isEmpty()) lines << QString::fromUtf8(line);
    }
    return lines;
}

FeedSite::FeedSite(site::testing::SiteEngine engine, const QString& program)
    : fixture_(program, engine) {
    if (engine == site::testing::SiteEngine::PostgreSQL) {
        fixture_.CreateDatabase();
        return;
    }
    // The connection is needed only to create the tables and closes with this constructor; later
    // statements go through the fixture.
    const auto db = site::SiteDatabase::CreateFile(fixture_.DbPath());
    for (const QString& sql : db->Engine().NewSiteSql()) db->Execute(sql);
}

QString FeedSite::Path(const QString& name) const {
    return QDir(Dir()).filePath(name);
}

void FeedSite::Execute(const QString& sql, const QVariantList& values) const {
    fixture_.Execute(sql, values);
}

std::vector<QStringList> FeedSite::Rows(const QString& sql) const {
    return fixture_.Rows(sql);
}

// The number first + i is both the card and the second of the day: 3661 gives card 3661 at
// 01:01:01. Successive calls with adjoining ranges, such as (4) and then (2, 5), give cards 1 to 6
// without a repeat.
void FeedSite::AddRecords(int count, int first, const QString& reader) {
    for (int i = 0; i < count; ++i) {
        Execute(QStringLiteral("INSERT INTO records (rectime, cardno, reader, mode) VALUES (?, ?, "
                               "?, 1)"),
                {QStringLiteral("2024-05-06 %1:%2:%3")
                     .arg((first + i) / 3600 % 24, 2, 10, QLatin1Char('0'))
                     .arg((first + i) / 60 % 60, 2, 10, QLatin1Char('0'))
                     .arg((first + i) % 60, 2, 10, QLatin1Char('0')),
                 first + i, reader});
    }
}

// Goes through RunHistory itself instead of inserting rows, so the feed meets what a real run
// would leave. Each reader has to be given as HOST:PORT.
qint64 FeedSite::AddRun(const std::vector<std::pair<QString, QString>>& visits) {
    const auto db = site::OpenSite(site::SiteAddress::Parse(Db()), site::SitePurpose::Write);
    site::RunHistory run(*db, QStringLiteral("LogHarvest"), static_cast<int>(visits.size()));
    int done = 0;
    for (std::size_t i = 0; i < visits.size(); ++i) {
        const auto& [reader, outcome] = visits[i];
        // The last colon parts host from port, so a host with colons of its own stays whole.
        const qsizetype colon = reader.lastIndexOf(QLatin1Char(':'));
        const QString host = reader.left(colon);
        const QString port = reader.mid(colon + 1);
        run.VisitStarted(static_cast<int>(i), host, port);
        run.VisitEnded(static_cast<int>(i), host, port,
                       {outcome, outcome == QLatin1String("done") ? QStringLiteral("3 stored")
                                                                  : QStringLiteral("no connection"),
                        {}});
        // Any outcome but "done" ends up in the other total: three visits with two done are
        // reported as 2 and 1.
        done += outcome == QLatin1String("done") ? 1 : 0;
    }
    run.RunEnded(0, done, static_cast<int>(visits.size()) - done, 0);
    return run.RunId();
}

QString FeedSite::SecretFile(const QByteArray& secret, const QString& name,
                             QFile::Permissions mode) const {
    const QString path = Path(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(secret + '\n');
    file.close();
    // Set only after the content is written and closed, so a mode without write permission does
    // not get in the way of the writing.
    file.setPermissions(mode);
    return path;
}

// Replaces any earlier feed.conf of this site. The destinations are filled in last, so a percent
// sign followed by a digit in them stays as written.
QString FeedSite::WriteConfig(const QString& destinations, double pollSeconds) const {
    const QString path = Path(QStringLiteral("feed.conf"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QStringLiteral("[site]\ndb = \"%1\"\npoll = %2\n\n%3")
                   .arg(Db())
                   .arg(pollSeconds)
                   .arg(destinations)
                   .toUtf8());
    return path;
}

// Puts --config and its file ahead of the further arguments; the program is the one beside the
// test's binary.
void FeedProcess::Start(const QString& config, const QStringList& more,
                        const QProcessEnvironment& environment) {
    Process::Start(ProgramPath(QStringLiteral("sitefeed")),
                   QStringList{QStringLiteral("--config"), config} + more, environment);
}

TestCertificate MakeCertificate(const QString& dir) {
    TestCertificate made{QDir(dir).filePath(QStringLiteral("cert.pem")),
                         QDir(dir).filePath(QStringLiteral("key.pem"))};
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", made.key, "-out",
                   made.cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                   "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    EXPECT_TRUE(openssl.waitForFinished(30000));
    EXPECT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
    return made;
}

// Expects the body to be a JSON array. An index beyond its end, or a body of another shape, gives
// an empty object.
QJsonObject Request::Item(int index) const {
    return QJsonDocument::fromJson(body).array().at(index).toObject();
}

int Request::Items() const {
    return static_cast<int>(QJsonDocument::fromJson(body).array().size());
}

HttpsReceiver::HttpsReceiver(const TestCertificate& certificate) : certificate_(certificate) {}

HttpsReceiver::~HttpsReceiver() {
    Close();
}

QString HttpsReceiver::Url() const {
    return QStringLiteral("https://127.0.0.1:%1/api/card-reads").arg(port_);
}

// Port 0 lets the system choose; the port actually bound is then kept in port_. It outlives Close,
// so passing Port() to a later Listen brings the receiver back under the same Url.
bool HttpsReceiver::Listen(quint16 port) {
    server_ = std::make_unique<QSslServer>();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    QFile key(certificate_.key);
    if (!key.open(QIODevice::ReadOnly)) return false;
    tls.setLocalCertificateChain(QSslCertificate::fromPath(certificate_.cert));
    // The key's algorithm has to be named to read it, and it matches the rsa:2048 that
    // MakeCertificate asks for.
    tls.setPrivateKey(QSslKey(key.readAll(), QSsl::Rsa));
    // Clients are not asked for a certificate of their own.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_->setSslConfiguration(tls);
    connect(server_.get(), &QTcpServer::pendingConnectionAvailable, this, &HttpsReceiver::Accept);
    if (!server_->listen(QHostAddress::LocalHost, port)) return false;
    port_ = server_->serverPort();
    return true;
}

void HttpsReceiver::Close() {
    if (server_) server_->close();
    server_.reset();
    for (QSslSocket* socket : sockets_) {
        socket->abort();
        socket->deleteLater();
    }
    sockets_.clear();
}

void HttpsReceiver::Accept() {
    while (server_ && server_->hasPendingConnections()) {
        auto* socket = qobject_cast<QSslSocket*>(server_->nextPendingConnection());
        if (!socket) continue;
        sockets_ << socket;
        // Bytes received but not yet parsed, one buffer per connection, since a request may arrive
        // in several pieces. It is freed with its socket.
        auto* buffer = new QByteArray;
        connect(socket, &QObject::destroyed, [buffer] { delete buffer; });
        connect(socket, &QSslSocket::disconnected, this, [this, socket] {
            sockets_.removeAll(socket);
            socket->deleteLater();
        });
        connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
            *buffer += socket->readAll();
            // Every whole request in the buffer, one after the other (keep-alive).
            for (;;) {
                // The blank line ends the headers; until it is there, the bytes wait for the next
                // readyRead.
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0) return;
                Request request;
                const QList<QByteArray> lines = buffer->left(end).split('\n');
                // Lines were split at the line feed alone, so trimming takes off the carriage
                // return. A request line "POST /api/card-reads HTTP/1.1" gives the method and the
                // path.
                const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
                request.method = first.value(0);
                request.path = first.value(1);
                for (qsizetype i = 1; i < lines.size(); ++i) {
                    const qsizetype colon = lines[i].indexOf(':');
                    if (colon < 0) continue;
                    request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                           lines[i].mid(colon + 1).trimmed());
                }
                // A request without this header counts as having no body, as the conversion of an
                // empty value gives 0.
                const qsizetype length = request.headers.value("content-length").toLongLong();
                // The 4 is the length of the blank line's "\r\n\r\n". With end at 120 and a body
                // of 30, the request is whole at 154 bytes; with fewer, nothing is taken from the
                // buffer and the parse starts over when more arrive.
                if (buffer->size() < end + 4 + length) return;
                request.body = buffer->mid(end + 4, length);
                buffer->remove(0, end + 4 + length);
                // Kept before `answer` is asked, so the callback can count on requests.size()
                // including this one.
                requests.push_back(request);
                // Without a callback the answer is a plain 200. A callback that returns no value
                // holds the request: the client gets nothing, while the connection stays open.
                const std::optional<Answer> reply = answer ? answer(request) : Answer{};
                if (!reply) continue;  // held: no answer ever
                QByteArray out = "HTTP/1.1 " + QByteArray::number(reply->status) + " Answer\r\n";
                for (const auto& [name, value] : reply->headers) out += name + ": " + value + "\r\n";
                // The connection stays open after an answer, so the client needs the length to
                // know where the body ends.
                out += "Content-Length: " + QByteArray::number(reply->body.size()) + "\r\n\r\n" +
                       reply->body;
                socket->write(out);
            }
        });
    }
}

// Covers every request kept, also those answered with an error or held, so an item sent again
// shows up again. A body that is not a JSON array adds nothing.
std::vector<QJsonObject> HttpsReceiver::Items() const {
    std::vector<QJsonObject> items;
    for (const Request& request : requests) {
        for (const QJsonValue& item : QJsonDocument::fromJson(request.body).array()) {
            items.push_back(item.toObject());
        }
    }
    return items;
}

}  // namespace sitefeed::testing

namespace sitefeed::testing {

Broker::Broker() = default;

Broker::~Broker() {
    if (process_.Running()) process_.Kill();
}

QString Broker::Url() const {
    return QStringLiteral("mqtt://127.0.0.1:%1").arg(port_);
}

QString Broker::TlsUrl() const {
    return QStringLiteral("mqtts://localhost:%1").arg(tlsPort_);
}

// May be called again after Stop: the ports and the folder with the saved messages stay, while the
// configuration is written anew. The TLS listener exists only when this call is given a
// certificate.
bool Broker::Start(const TestCertificate* tls) {
    // Ports are chosen at the first start only, so URLs already handed out hold after a restart.
    // The first probe still listens while the second binds, which keeps the two ports apart; both
    // are released at the end of the block.
    if (port_ == 0) {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port_ = probe.serverPort();
        QTcpServer other;
        other.listen(QHostAddress::LocalHost, 0);
        tlsPort_ = other.serverPort();
    }
    const QString config = QDir(dir_.path()).filePath(QStringLiteral("mosquitto.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    // As the user that runs the tests, which may be root: mosquitto would give up root for a
    // user of its own that may not write the test's folder.
    const passwd* user = ::getpwuid(::getuid());
    file.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\npersistence true\n"
                              "persistence_location %2/\nuser %3\nlog_dest stderr\n")
                   .arg(port_)
                   .arg(dir_.path(), QString::fromLocal8Bit(user ? user->pw_name : "root"))
                   .toUtf8());
    // The certificate is self-signed, so the same file serves as the authority and as the server's
    // certificate.
    if (tls) {
        file.write(QStringLiteral("listener %1 127.0.0.1\ncafile %2\ncertfile %2\nkeyfile %3\n")
                       .arg(tlsPort_)
                       .arg(tls->cert, tls->key)
                       .toUtf8());
    }
    // Closing writes out what is buffered, so the broker finds the whole configuration.
    file.close();
    process_.Start(QStringLiteral("/usr/sbin/mosquitto"), {QStringLiteral("-c"), config},
                   QProcessEnvironment::systemEnvironment());
    // The wait ends when the broker's log says it is running, or early when the process has ended,
    // for instance over a port that is taken. The second check of Running tells the two apart.
    // Process::Start cleared the earlier log, so a restart cannot be taken for ready on old lines.
    return RunUntil(
        [this] {
            return !process_.Running() ||
                   (process_.StdErr().contains(QStringLiteral("mosquitto version")) &&
                    process_.StdErr().contains(QStringLiteral("running")));
        },
        10000) &&
           process_.Running();
}

bool Broker::Stop() {
    return process_.Terminate();
}

// Shared between the test's thread and the library's, which gets its address as callback data. The
// mutex guards `messages` and `connected`; `mosq` and `filter` are set before the network thread
// starts and stay unchanged after.
struct Subscriber::State {
    struct mosquitto* mosq = nullptr;
    mutable std::mutex mutex;
    std::vector<Message> messages;
    bool connected = false;
    QByteArray filter;
};

Subscriber::Subscriber(quint16 port, const QString& prefix) : state_(std::make_unique<State>()) {
    mosquitto_lib_init();
    // A prefix "a/b" gives the filter "a/b/#", which in MQTT matches the topic a/b itself as well
    // as everything below it.
    state_->filter = (prefix + QStringLiteral("/#")).toUtf8();
    // With no client id given, the library makes one up, which it allows only together with a
    // clean session.
    state_->mosq = mosquitto_new(nullptr, true, state_.get());
    mosquitto_connect_callback_set(state_->mosq, [](struct mosquitto* mosq, void* data, int rc) {
        auto& state = *static_cast<State*>(data);
        if (rc != 0) return;
        // Subscribes from the connect callback because a clean session forgets its subscriptions:
        // after a reconnect this runs again and restores them.
        mosquitto_subscribe(mosq, nullptr, state.filter.constData(), 1);
    });
    // Only the broker's acknowledgement of the subscription counts as connected. Were it set on
    // connecting, a test could publish before the filter is in force and miss the message.
    mosquitto_subscribe_callback_set(state_->mosq, [](struct mosquitto*, void* data, int, int, const int*) {
        auto& state = *static_cast<State*>(data);
        const std::lock_guard lock(state.mutex);
        state.connected = true;
    });
    mosquitto_message_callback_set(
        state_->mosq, [](struct mosquitto*, void* data, const struct mosquitto_message* message) {
            auto& state = *static_cast<State*>(data);
            const std::lock_guard lock(state.mutex);
            // Topic and payload are copied, since the library frees the message once the callback
            // returns. The retain flag tells a stored message, delivered on subscribing, from one
            // published live.
            state.messages.push_back({QString::fromUtf8(message->topic),
                                      QByteArray(static_cast<const char*>(message->payload),
                                                 message->payloadlen),
                                      message->retain});
        });
    mosquitto_connect(state_->mosq, "127.0.0.1", port, 30);
    mosquitto_loop_start(state_->mosq);
    // Waits up to ten seconds for the subscription; the constructor reports no failure, so a test
    // asks Connected().
    RunUntil([this] { return Connected(); }, 10000);
}

// The network thread has to be stopped before the client is destroyed and the state freed, as its
// callbacks use both.
Subscriber::~Subscriber() {
    mosquitto_disconnect(state_->mosq);
    mosquitto_loop_stop(state_->mosq, true);
    mosquitto_destroy(state_->mosq);
}

bool Subscriber::Connected() const {
    const std::lock_guard lock(state_->mutex);
    return state_->connected;
}

// Gives a copy made under the lock, so the caller can go through it while more messages arrive.
std::vector<Message> Subscriber::Messages() const {
    const std::lock_guard lock(state_->mutex);
    return state_->messages;
}

// Compares the whole topic, without wildcards, and keeps the order of arrival.
std::vector<Message> Subscriber::On(const QString& topic) const {
    std::vector<Message> on;
    for (const Message& message : Messages()) {
        if (message.topic == topic) on.push_back(message);
    }
    return on;
}

}  // namespace sitefeed::testing
