// siteconsole as a process: its command line, a download over HTTP against what sitedb prints,
// users with Basic credentials and a session over TLS, and card reads from the simulator that
// readerwatch --store stores and the console pushes to a WebSocket client.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTimer>
#include <QWebSocket>
#include <csignal>
#include <memory>

#include "readersim/testing/sim_process.h"
#include "site/siteaddress.h"
#include "site/sitedatabase.h"
#include "site/testing/event_loop.h"
#include "site/testing/site_fixture.h"

namespace siteconsole {
namespace {

using site::testing::SiteEngine;
using site::testing::SiteFixture;

// Looks beside the running test binary, not on PATH, so siteconsole, sitedb and readerwatch must
// be built into the same directory as this test.
QString BuiltProgram(const QString& name) {
    return QDir(QCoreApplication::applicationDirPath()).filePath(name);
}

using site::testing::RunUntil;

// A program that runs beside the test until it is stopped: its stdout read as it comes.
class Service {
  public:
    // A failed ASSERT leaves a test before it reaches Terminate(), so the destructor stops
    // whatever still runs. After a normal Terminate() it finds nothing to do.
    ~Service() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    // The ASSERT returns from this method only, not from the test. A caller then goes on to
    // WaitForLine(), which sees a process that is not running and comes back at once without a
    // match.
    void Start(const QString& program, const QStringList& arguments, const QString& dir) {
        process_.setWorkingDirectory(dir);
        process_.start(program, arguments);
        ASSERT_TRUE(process_.waitForStarted(10000)) << program.toStdString();
    }
    // Waits for a stdout line that matches; its captures.
    QRegularExpressionMatch WaitForLine(const QRegularExpression& pattern, int maxMs = 20000) {
        // Stays a match without captures if the time runs out or the process ends first, so
        // callers check hasMatch() and not just the captures.
        QRegularExpressionMatch found;
        RunUntil(
            [&] {
                // Output is added to what came before and searched again from its start on each
                // pass. A line that arrives in two pieces is therefore matched once it is whole,
                // and one printed before this call is still found. Asking twice for the same
                // pattern gives the same first line.
                out_ += process_.readAllStandardOutput();
                for (const QByteArray& line : out_.split('\n')) {
                    const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(line));
                    if (match.hasMatch()) {
                        found = match;
                        return true;
                    }
                }
                // A process that has ended prints nothing more, so the wait stops here instead of
                // lasting maxMs. The output was searched earlier in this pass, so a matching line
                // wins over the exit.
                return process_.state() == QProcess::NotRunning;
            },
            maxMs);
        return found;
    }
    // Reading empties the buffer: each call returns only what came since the last one. Keep the
    // result if it is needed twice.
    QString Err() { return QString::fromUtf8(process_.readAllStandardError()); }
    // Call it while the process runs. A process that SIGTERM simply kills does not count as a
    // normal exit and gives -1, so a test that expects 0 also checks that the program handles the
    // signal and ends by itself.
    int Terminate() {
        ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
        EXPECT_TRUE(process_.waitForFinished(10000));
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }

  private:
    QProcess process_;
    // All stdout read so far; WaitForLine() adds to it and nothing is taken out.
    QByteArray out_;
};

// A console on a site: the URL it serves on.
QString StartConsole(Service& console, const SiteFixture& site, const QStringList& arguments = {}) {
    // Port 0 lets the system pick a free port, so tests do not collide. The port in use is known
    // only from the line the console prints once it serves.
    console.Start(BuiltProgram("siteconsole"),
                  QStringList{"--db", site.DbPath(), "--listen", "127.0.0.1:0"} + arguments,
                  site.Dir());
    // The slash required at the end keeps a line cut off in the middle of the port number from
    // matching.
    const QRegularExpressionMatch serving =
        console.WaitForLine(QRegularExpression("^siteconsole: serving .* on (https?://[^ ]+/)$"));
    // An ASSERT cannot be used in a function that returns a value. On failure the test goes on
    // with an empty URL, and its requests fail in turn.
    EXPECT_TRUE(serving.hasMatch()) << console.Err().toStdString();
    return serving.captured(1);
}

// Holds copies of what the reply carried, so it stays valid after Fetch() has deleted the reply
// and its network manager is gone.
struct Reply {
    int status = 0;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;
    // HTTP header names are compared without regard to case. The first match wins, and an absent
    // header gives an empty value.
    QByteArray Header(const QByteArray& name) const {
        for (const auto& [key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
        }
        return {};
    }
};

// Sends one request and runs the event loop until it is finished, so a test can read as a plain
// sequence of calls.
Reply Fetch(const QString& url, const QList<std::pair<QByteArray, QByteArray>>& headers = {},
            const QByteArray& post = {}) {
    // A new manager for each call means that no cookies, cached credentials or open connections
    // carry over. What a request proves about access depends only on the headers passed to it.
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(url)};
    // Redirects are not followed, so a test sees the 303 itself and not the page it leads to.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    for (const auto& [name, value] : headers) request.setRawHeader(name, value);
    QNetworkReply* reply;
    // Null, the default, means GET. An empty body that is not null would still be sent as a POST.
    if (post.isNull()) {
        reply = network.get(request);
    } else {
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
        reply = network.post(request, post);
    }
    // The tests' certificate is made for the moment and signed by nobody.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [reply](const QList<QSslError>&) { reply->ignoreSslErrors(); });
    EXPECT_TRUE(RunUntil([&] { return reply->isFinished(); }, 60000)) << url.toStdString();
    Reply result;
    // With no HTTP answer, as after a refused connection or a timeout, the attribute is not set
    // and the status is 0, which equals none of the statuses the tests expect.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    result.headers = reply->rawHeaderPairs();
    delete reply;
    return result;
}

// Takes name and password joined by a colon and gives the value of an Authorization header.
QByteArray Basic(const QByteArray& pair) {
    return "Basic " + pair.toBase64();
}

TEST(SiteConsoleProgram, ACommandLineItCannotServeIsRefusedInOneLine) {
    SiteFixture site("siteconsole");
    site.CreateDatabase();
    QFile users(QDir(site.Dir()).filePath("users"));
    ASSERT_TRUE(users.open(QIODevice::WriteOnly));
    // One user as name:role:hash. No case signs in as this user; the entry lets the
    // --allow-changes case get past the users file to the check for the audit table.
    users.write("alice:operator:$argon2id$v=19$m=65536,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2g\n");
    users.close();
    // Status 2 stands for a command line that is wrong in itself, status 1 for a valid one that
    // names a file or database the console cannot use. Each line is a fragment to be found in the
    // message, not the whole of it.
    const struct {
        QStringList arguments;
        int status;
        QString line;
    } cases[] = {
        {{"--listen", "0.0.0.0:8080"},
         2,
         "(--listen 0.0.0.0:8080 is not a loopback address: give --users FILE, so that only its "
         "users get in)"},
        {{"--listen", "192.168.1.20:80"}, 2, "is not a loopback address"},
        {{"--listen", "8080"}, 2, "(--listen takes an IP address (or localhost) and a port"},
        {{"--listen", "example.org:80"}, 2, "--listen takes"},
        {{"--listen", "127.0.0.1:70000"}, 2, "--listen takes"},
        {{"--tls-cert", "cert.pem"}, 2, "(--tls-cert and --tls-key go together)"},
        {{"--add-user", "bob"}, 2, "(--add-user needs --users FILE)"},
        {{"--users", "u", "--add-user", "bob smith"}, 2, "--add-user takes a name"},
        {{"--users", "u", "--add-user", "bob", "--listen", "127.0.0.1:1"},
         2,
         "(--add-user takes no option but --users and --role)"},
        {{"--users", "u", "--add-user", "bob", "--role", "root"},
         2,
         "(--role takes viewer, operator or admin, not 'root')"},
        {{"--users", "u", "--role", "admin"}, 2, "(--role goes with --add-user NAME)"},
        {{"--allow-changes"},
         2,
         "(--allow-changes needs --users FILE: only signed-in operators and admins change "
         "anything)"},
        {{"--verbose"}, 2, "(unknown argument '--verbose')"},
        {{"--db"}, 2, "(--db needs a value)"},
        {{"--db", "missing.mdb"}, 1, "siteconsole: site database missing.mdb: does not exist"},
        {{"--users", "missing"}, 1, "siteconsole: users file missing: does not exist"},
        {{"--users", "users", "--allow-changes"},
         1,
         "siteconsole: site database " + site.DbPath() +
             ": has no table audit, which --allow-changes needs (sitedb upgrade adds it)"},
        {{"--tls-cert", "missing.pem", "--tls-key", "missing.key"},
         1,
         "siteconsole: --tls-cert missing.pem: no PEM certificate could be read from it"},
    };
    for (const auto& command : cases) {
        const site::testing::RunResult run = site.Run(command.arguments, 20000);
        const std::string shown = command.arguments.join(' ').toStdString();
        EXPECT_EQ(run.exitCode, command.status) << shown;
        // An ASSERT because the checks below index the first line. It ends the test, so later
        // cases are not tried.
        ASSERT_EQ(run.stderrLines.size(), 1)
            << shown << ": " << run.stderrLines.join('|').toStdString();
        // Only a wrong command line gets the usage text, in the same single line as the reason.
        // Status 1 messages in the table begin with the program's name instead.
        if (command.status == 2) {
            EXPECT_TRUE(run.stderrLines[0].startsWith("usage: siteconsole [--db SITE]")) << shown;
        }
        EXPECT_TRUE(run.stderrLines[0].contains(command.line))
            << shown << ": " << run.stderrLines[0].toStdString();
        EXPECT_TRUE(run.stdoutLines.isEmpty()) << shown;
    }
}

// The parameter is the database engine, so the comparison runs once for each engine listed in
// kEngines.
class SiteConsoleOnEngines : public ::testing::TestWithParam<SiteEngine> {};

// More records than one batch of the download, over three readers.
TEST_P(SiteConsoleOnEngines, TheCsvDownloadEqualsSitedbRecordsForTheSameSearch) {
    SiteFixture site({}, GetParam());
    site.CreateDatabase();
    for (const char* host : {"10.0.0.5", "10.0.0.6", "10.0.0.7"}) site.AddReader({host, "4370"});
    const QDateTime start(QDate(2026, 11, 1), QTime(6, 0));
    // 24 statements of 1000 rows make 24000 records. Each statement binds 4000 values; a single
    // one for all the rows would bind 96000, more than database engines commonly accept.
    for (int statement = 0; statement < 24; ++statement) {
        QStringList rows;
        QVariantList values;
        for (int i = 0; i < 1000; ++i) {
            // Numbers the records 0 to 23999 across all statements, so every time is different.
            const int n = statement * 1000 + i;
            rows << "(?, ?, ?, ?)";
            values << start.addSecs(n * 97).toString("yyyy-MM-dd HH:mm:ss") << 100000 + n % 4000
                   << QStringLiteral("10.0.0.%1").arg(5 + n % 3) << n % 5;
        }
        site.Execute("INSERT INTO records (RECTIME, CARDNO, READER, MODE) VALUES " + rows.join(','),
                     values);
    }
    Service console;
    const QString url = StartConsole(console, site);
    // Pairs a query string with the sitedb options for the same search. In the last one, + and %3A
    // decode to a space and a colon, and limit and after have no sitedb counterpart: the download
    // must pay no heed to them and return every matching record.
    const struct {
        QString query;
        QStringList sitedb;
    } searches[] = {
        {"", {}},
        {"reader=10.0.0.6&from=2026-11-03&to=2026-11-20",
         {"--reader", "10.0.0.6", "--since", "2026-11-03", "--until", "2026-11-20"}},
        {"from=2026-11-10+06%3A30%3A00&limit=5&after=", {"--since", "2026-11-10 06:30:00"}},
    };
    for (const auto& search : searches) {
        const Reply download = Fetch(url + "records.csv?" + search.query);
        ASSERT_EQ(download.status, 200) << download.body.left(200).toStdString();
        EXPECT_EQ(download.Header("Content-Type"), "text/csv; charset=utf-8");
        QProcess sitedb;
        sitedb.start(BuiltProgram("sitedb"),
                     QStringList{"records", "--csv", "--db", site.DbPath()} + search.sitedb);
        ASSERT_TRUE(sitedb.waitForFinished(60000));
        const QByteArray expected = sitedb.readAllStandardOutput();
        EXPECT_EQ(sitedb.exitCode(), 0) << sitedb.readAllStandardError().toStdString();
        // Guards against two outputs that agree only because both are empty or cut short, for
        // instance if limit=5 were obeyed.
        EXPECT_GT(expected.count('\n'), 1000) << search.query.toStdString();
        // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not two whole
        // CSV files.
        EXPECT_TRUE(download.body == expected)
            << search.query.toStdString() << ": " << download.body.size() << " bytes, sitedb "
            << expected.size();
    }
    EXPECT_EQ(console.Terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, SiteConsoleOnEngines,
                         ::testing::ValuesIn(site::testing::kEngines),
                         site::testing::EngineParamName());

// A card read on a simulated reader, stored by the watch, reaches a client of /live/socket as
// the watch's JSON object with the card's name; a client without credentials is turned away
// where users are set up.
TEST(SiteConsoleLive, ACardReadStoredByTheWatchReachesASocketClient) {
    readersim::testing::SimProcess sim;
    // The card message is tied to a signal and goes out only at SendSignalMessages(), after the
    // watch and the socket client are in place.
    ASSERT_TRUE(sim.Start({"--message", "card11:4242@usr2"})) << sim.ErrorText().toStdString();
    SiteFixture site;
    site.CreateDatabase();
    // The port is known only once the simulator runs, so it has to start before the reader is
    // added to the site.
    const QString port = QString::number(sim.Ports().at(0));
    site.AddReader({sim.Host(), port});
    // Gives card 4242 the name that the socket message is expected to carry.
    site.AddAccess(sim.Host(), 4242, "Dana");
    const QString reader = sim.Host() + ':' + port;

    Service watch;
    watch.Start(BuiltProgram("readerwatch"), {"--db", site.DbPath(), "--store"}, site.Dir());
    // The watch must be connected to the reader before the card is sent, or there would be nobody
    // to store it.
    ASSERT_TRUE(watch.WaitForLine(QRegularExpression("\"event\":\"connected\"")).hasMatch())
        << watch.Err().toStdString();
    Service console;
    const QString url = StartConsole(console, site);

    QWebSocket client;
    std::vector<QJsonObject> messages;
    QObject::connect(&client, &QWebSocket::textMessageReceived, [&](const QString& message) {
        messages.push_back(QJsonDocument::fromJson(message.toUtf8()).object());
    });
    client.open(QUrl(QString(url).replace("http://", "ws://") + "live/socket"));
    ASSERT_TRUE(RunUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }, 10000));
    // The console looks for events at its own pace: let it take its first look.
    RunUntil([] { return false; }, 400);

    ASSERT_TRUE(sim.WaitForConnections({1})) << sim.ErrorText().toStdString();
    // Started just before the send, so the time covers the whole way: reader, watch, database,
    // console and socket.
    QElapsedTimer sent;
    sent.start();
    ASSERT_TRUE(sim.SendSignalMessages());
    // Searches all messages because other events, such as a connection, may arrive on the socket
    // too.
    const auto card = [&] {
        for (const QJsonObject& message : messages) {
            if (message["event"] == "card") return true;
        }
        return false;
    };
    ASSERT_TRUE(RunUntil(card, 10000)) << "no card on the socket";
    const qint64 latency = sent.elapsed();
    // The wait above has shown that a card message exists, so the result can be dereferenced. The
    // reference points into the vector, which must not grow while it is used: the event loop must
    // not run before the last check on it.
    const QJsonObject& message =
        *std::find_if(messages.begin(), messages.end(),
                      [](const QJsonObject& m) { return m["event"] == "card"; });
    EXPECT_EQ(message["reader"], reader);
    EXPECT_EQ(message["card"], 4242);
    EXPECT_EQ(message["name"], "Dana");
    // Qt's isDouble() is true for any JSON number, whole numbers included.
    EXPECT_TRUE(message["id"].isDouble());
    EXPECT_TRUE(message.contains("received"));
    // The wait allows 10 seconds but the limit is one, so a slow delivery is reported as such and
    // not as a missing card.
    EXPECT_LE(latency, 1000) << "from the reader's send to the socket";
    client.close();
    EXPECT_EQ(console.Terminate(), 0);
    EXPECT_EQ(watch.Terminate(), 0);
}

// Several watches store at once on a server, each in its own transactions: a row numbered
// before one already sent, but committed after it, reaches the socket all the same.
TEST(SiteConsoleLive, AnEventCommittedLateStillReachesTheSocket) {
    SiteFixture site({}, SiteEngine::PostgreSQL);
    site.CreateDatabase();
    Service console;
    const QString url = StartConsole(console, site);
    QWebSocket client;
    // Keeps the reader of every message in order of arrival, repeats included, so that the count
    // at the end can show an event sent twice.
    QStringList readers;
    QObject::connect(&client, &QWebSocket::textMessageReceived, [&](const QString& message) {
        readers << QJsonDocument::fromJson(message.toUtf8()).object()["reader"].toString();
    });
    client.open(QUrl(QString(url).replace("http://", "ws://") + "live/socket"));
    ASSERT_TRUE(RunUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }, 10000));
    // The condition is never true, so this is a plain wait of 400 ms with events still handled,
    // which lets the console take its first look before any row goes in.
    RunUntil([] { return false; }, 400);

    const QString insert = "INSERT INTO events (received, reader, event, reason) VALUES "
                           "('2026-12-16T02:00:00+01:00', ?, 'connected', 'watch started')";
    // A second connection, so that its transaction can stay open while the fixture inserts and
    // commits a row of its own.
    const std::unique_ptr<site::SiteDatabase> slow =
        site::OpenSite(site::SiteAddress::Parse(site.DbPath()), site::SitePurpose::Write);
    slow->BeginTransaction();
    // This row takes its number now, ahead of the next one, but the console cannot see it until
    // Commit().
    slow->Execute(insert, {"10.0.0.1:4370"});
    site.Execute(insert, {"10.0.0.2:4370"});
    // The later row must reach the socket while the earlier one is still uncommitted; otherwise
    // the order under test would not occur.
    ASSERT_TRUE(RunUntil([&] { return readers.contains("10.0.0.2:4370"); }, 5000));
    slow->Commit();
    // A console that asked only for rows numbered above the last one sent would never deliver this
    // event.
    ASSERT_TRUE(RunUntil([&] { return readers.contains("10.0.0.1:4370"); }, 5000))
        << readers.join(' ').toStdString();
    EXPECT_EQ(readers.size(), 2);
    client.close();
    EXPECT_EQ(console.Terminate(), 0);
}

// Users added from stdin, the console on every address over TLS: nobody gets in without
// credentials, Basic opens the API, a sign-in gives a Secure cookie, the socket turns away a
// client without either.
TEST(SiteConsoleUsers, OffLoopbackOnlyUsersGetInOverTls) {
    SiteFixture site;
    site.CreateDatabase();
    site.AddReader({"10.0.0.5", "4370"});
    const QString users = QDir(site.Dir()).filePath("users");
    QProcess add;
    add.start(BuiltProgram("siteconsole"), {"--users", users, "--add-user", "alice"});
    ASSERT_TRUE(add.waitForStarted(10000));
    add.write("s3cret pass\n");
    // End of input tells the program that no more is coming after the password line.
    add.closeWriteChannel();
    ASSERT_TRUE(add.waitForFinished(30000));
    EXPECT_EQ(add.exitCode(), 0) << add.readAllStandardError().toStdString();
    // No --role was given, so the new user is a viewer.
    EXPECT_EQ(add.readAllStandardOutput(),
              "added the user alice (viewer) in " + users.toUtf8() + "\n");
    QFile file(users);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    EXPECT_TRUE(stored.startsWith("alice:viewer:$argon2id$"));
    EXPECT_FALSE(stored.contains("s3cret"));

    QProcess openssl;
    openssl.setWorkingDirectory(site.Dir());
    // Needs openssl on PATH. With -nodes the key has no passphrase, so the console can load it
    // without asking for one.
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem",
                              "-out", "cert.pem", "-days", "1", "-subj", "/CN=localhost"});
    ASSERT_TRUE(openssl.waitForFinished(60000));
    ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();

    Service console;
    // Started directly because StartConsole() puts a loopback address on the command line, and
    // this test needs every address.
    console.Start(
        BuiltProgram("siteconsole"),
        {"--db", site.DbPath(), "--listen", "0.0.0.0:0", "--users", users, "--tls-cert",
         QDir(site.Dir()).filePath("cert.pem"), "--tls-key", QDir(site.Dir()).filePath("key.pem")},
        site.Dir());
    const QRegularExpressionMatch serving = console.WaitForLine(
        QRegularExpression("^siteconsole: serving .* on https://0\\.0\\.0\\.0:(\\d+)/$"));
    ASSERT_TRUE(serving.hasMatch()) << console.Err().toStdString();
    const QString url = "https://127.0.0.1:" + serving.captured(1) + "/";

    // Without credentials an API path answers 401, while the start page redirects with 303.
    EXPECT_EQ(Fetch(url + "api/readers").status, 401);
    EXPECT_EQ(Fetch(url).status, 303);
    const Reply api = Fetch(url + "api/readers", {{"Authorization", Basic("alice:s3cret pass")}});
    EXPECT_EQ(api.status, 200);
    EXPECT_TRUE(api.body.contains("10.0.0.5:4370"));
    EXPECT_EQ(Fetch(url + "metrics", {{"Authorization", Basic("alice:wrong")}}).status, 401);
    // In a form body the plus stands for the space in the password.
    const Reply login = Fetch(url + "login", {}, "name=alice&password=s3cret+pass");
    EXPECT_EQ(login.status, 303);
    const QByteArray cookie = login.Header("Set-Cookie");
    EXPECT_TRUE(cookie.contains("; HttpOnly") && cookie.contains("; SameSite=Strict") &&
                cookie.contains("; Secure"))
        << cookie.toStdString();
    // Cuts the cookie at the first semicolon, since a client sends back the name and value without
    // the attributes. The page that answered 303 before now answers 200.
    EXPECT_EQ(Fetch(url, {{"Cookie", cookie.left(cookie.indexOf(';'))}}).status, 200);

    QWebSocket client;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Certificate checks are off so that the self-signed certificate cannot be what ends the
    // connection; the refusal has to come from the missing credentials.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    client.setSslConfiguration(tls);
    bool closed = false;
    bool opened = false;
    QObject::connect(&client, &QWebSocket::disconnected, [&] { closed = true; });
    QObject::connect(&client, &QWebSocket::connected, [&] { opened = true; });
    client.open(QUrl(QString(url).replace("https://", "wss://") + "live/socket"));
    // Being closed is not enough, as a socket could open first and then close. The second flag
    // shows that the handshake never succeeded.
    EXPECT_TRUE(RunUntil([&] { return closed; }, 10000));
    EXPECT_FALSE(opened) << "a client without credentials got the socket";

    EXPECT_EQ(console.Terminate(), 0);
    // Read once, after the process has ended, and kept, because Err() gives its text only once.
    const QString err = console.Err();
    // Character 10 is the line feed. The single line comes from the wrong password sent to
    // /metrics; the requests without credentials and the refused socket add none.
    EXPECT_EQ(err.count(QLatin1Char(10)), 1) << err.toStdString();
    EXPECT_TRUE(err.startsWith("siteconsole: failed login of 'alice' from ")) << err.toStdString();
}

}  // namespace
}  // namespace siteconsole
