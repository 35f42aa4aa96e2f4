/*
 * Parses the command line, then either adds a user and exits or opens the site, listens and serves
 * until a stop signal. Parsing yields options or an exit status, never both, so that nothing is
 * opened for a command line that is refused. Startup runs in a fixed order: users file, site
 * database and its tables, then the listening socket, each failure ending the program with one
 * line on stderr and status 1. The opened database is then handed to the view, on which console,
 * uploads and live feed all work. These objects live on the stack of RunSiteConsole and refer to
 * each other, so their order of declaration matters.
 */
#include "app.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <charconv>
#include <iostream>
#include <string>

#include "shell/options.h"
#include "shell/signals.h"
#include "site/programsite.h"
#include "site/siteaddress.h"
#include "site/sitedatabase.h"
#include "site/siteengine.h"
#include "site/siteschema.h"
#include "siteconsole/access.h"
#include "siteconsole/console.h"
#include "siteconsole/server.h"
#include "siteconsole/uploads.h"

namespace siteconsole {

namespace {

constexpr int kLiveIntervalMs = 200;

// Handed to the option scanner's help answer as a function. A new option has to be added here, in
// ConsoleUsageLine and in the parser, as nothing ties the three together.
QString HelpText() {
    return QStringLiteral(
        "Usage: siteconsole [--db SITE] [--listen HOST:PORT] [--users FILE] "
        "[--add-user NAME [--role ROLE]] [--allow-changes] [--tls-cert FILE --tls-key FILE] "
        "[--help] [--version]\n"
        "\n"
        "Serves a site's console to browsers: the readers at a glance (the failing ones\n"
        "in red, records per day, the watch's links, the cards waiting for an upload),\n"
        "each reader's visits, cards and events, the cards of every reader, a search of\n"
        "the records with CSV download, the run history, the events as readerwatch\n"
        "--store stores them, live, and sitefeed's destinations. Behind every page is a\n"
        "JSON API (/api/readers, /api/records, /api/runs, /api/events, /api/cards,\n"
        "/api/audit, /api/feed), and /metrics gives the site to Prometheus. The console\n"
        "only reads the site database unless --allow-changes is given.\n"
        "\n"
        "  siteconsole --users FILE --add-user NAME [--role ROLE]\n"
        "reads NAME's password from stdin and stores its Argon2id hash in FILE with the\n"
        "role: viewer (the default: looks), operator (also changes cards and starts\n"
        "uploads) or admin (also reads every user's audit trail). For a user in FILE\n"
        "already, --role alone with nothing on stdin changes the role and keeps the\n"
        "password; a new password without --role keeps the role.\n"
        "\n"
        "Options:\n"
        "  --db SITE            the site database: an SQLite file (default: logs.mdb in\n"
        "                       the program's own directory), opened read-only unless\n"
        "                       --allow-changes, or postgresql://[USER@]HOST[:PORT]/DBNAME\n"
        "  --listen HOST:PORT   where to listen (default 127.0.0.1:8080); an address\n"
        "                       other than loopback needs --users\n"
        "  --users FILE         only the users of FILE get in: browsers sign in at\n"
        "                       /login, API and metrics clients may use HTTP Basic\n"
        "  --add-user NAME      add NAME to the --users FILE (or give it a new\n"
        "                       password), the password read from stdin, and exit\n"
        "  --role ROLE          with --add-user: viewer, operator or admin\n"
        "  --allow-changes      open the site for writing: operators and admins change\n"
        "                       cards (each change with its row in the table audit)\n"
        "                       and start uploads (cardloader beside this program, run\n"
        "                       for one reader); needs --users\n"
        "  --tls-cert FILE      serve HTTPS with this PEM certificate (chain) ...\n"
        "  --tls-key FILE       ... and this PEM private key\n"
        "  --help               print this text and exit\n"
        "  --version            print the version and exit\n"
        "\n"
        "Exit status: 0 stopped by SIGTERM or SIGINT (or a user added), 1 the site\n"
        "database, the users file or the certificate cannot be used, or the address\n"
        "cannot be listened on, 2 the command line is wrong.\n");
}

// Splits at the last colon, because an IPv6 address holds colons itself: "[::1]:8080" gives the
// host "::1", once its brackets are off, and the port 8080. Returns nothing for any text it cannot
// take; the caller words the message.
std::optional<Listen> ParseListen(const QString& text) {
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    // Refuses a text without a colon (-1) as well as one with nothing before it (0), so ":8080"
    // does not come to mean every address.
    if (colon <= 0) return std::nullopt;
    QString host = text.left(colon);
    const QString portText = text.mid(colon + 1);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) {
        host = host.mid(1, host.size() - 2);
    }
    int port = -1;
    const std::string digits = portText.toStdString();
    // from_chars skips no blanks and reports overflow as an error. It stops at the first character
    // that is no digit, so for "80x" `end` lies before the end of the text and the port is
    // refused; a minus sign is accepted by it and caught by the range test. Port 0 passes and lets
    // the system choose a free one.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        port < 0 || port > 65535) {
        return std::nullopt;
    }
    QHostAddress address;
    // The one name accepted, and it means 127.0.0.1. Everything else must be a numeric address, as
    // no name is looked up.
    if (host == QLatin1String("localhost")) {
        address = QHostAddress(QHostAddress::LocalHost);
    } else if (!address.setAddress(host)) {
        return std::nullopt;
    }
    // The text is kept as typed, for messages that quote what the user wrote.
    return Listen{address, static_cast<quint16>(port), text};
}

// Returns the exit status, so that callers can write the message and leave in one statement.
int Fail(const QString& text) {
    std::fprintf(stderr, "siteconsole: %s\n", text.toUtf8().constData());
    return 1;
}

// Reads one line as the password and leaves the rest of stdin alone. What is given decides what
// happens: a password alone, a role alone, or both; AddUser works out whether the name is new and
// raises AccessError if it cannot go on.
int AddUserFromStdin(const ConsoleOptions& options) {
    if (!StartCrypto()) return Fail(QStringLiteral("the crypto library cannot start"));
    std::string password;
    std::getline(std::cin, password);
    // getline takes off only the line feed, so a line ended by CR LF would otherwise leave the CR
    // as part of the password, and the same password typed in a browser would not match.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    // Nothing on stdin changes the role alone, of a user who has a password already.
    if (password.empty() && !options.role) {
        return Fail(QStringLiteral("no password on stdin for %1").arg(options.addUser));
    }
    // An absent password goes to AddUser as nullopt, not as an empty one, which is how it knows to
    // keep the hash that the user had.
    const bool withPassword = !password.empty();
    try {
        const UserAdded done =
            AddUser(options.users, options.addUser,
                    withPassword ? std::optional<QByteArray>(QByteArray::fromStdString(password))
                                 : std::nullopt,
                    options.role);
        std::fill(password.begin(), password.end(), '\0');
        const QString role = RoleName(done.role);
        QString line;
        // The new user is tested first, because adding one also comes with a password and would
        // otherwise be reported as a new password.
        if (done.added) {
            line = QStringLiteral("added the user %1 (%2)").arg(options.addUser, role);
        } else if (!withPassword) {
            line = QStringLiteral("gave %1 the role %2").arg(options.addUser, role);
        } else {
            line = QStringLiteral("gave a new password to %1 (%2)").arg(options.addUser, role);
        }
        std::printf("%s in %s\n", line.toUtf8().constData(), options.users.toUtf8().constData());
        return 0;
    } catch (const AccessError& error) {
        return Fail(QStringLiteral("users file %1: %2")
                        .arg(options.users, QString::fromUtf8(error.what())));
    }
}

// Returns a socket that is already listening, or null with `problem` filled in. Certificate and
// key are read before listen(), so a bad file is told without the port ever being taken.
std::unique_ptr<QTcpServer> MakeListener(const ConsoleOptions& options, QString& problem) {
    std::unique_ptr<QTcpServer> listener;
    if (options.tlsCert.isEmpty()) {
        listener = std::make_unique<QTcpServer>();
    } else {
        // May read several certificates from one file: the server's own and the intermediate ones,
        // all of which are sent to the browser. An empty list stands both for a file that cannot
        // be opened and for one without a certificate, hence the one message for both.
        const QList<QSslCertificate> chain = QSslCertificate::fromPath(options.tlsCert);
        if (chain.isEmpty()) {
            problem = QStringLiteral("--tls-cert %1: no PEM certificate could be read from it")
                          .arg(options.tlsCert);
            return nullptr;
        }
        QFile keyFile(options.tlsKey);
        if (!keyFile.open(QIODevice::ReadOnly)) {
            problem = QStringLiteral("--tls-key %1: %2").arg(options.tlsKey, keyFile.errorString());
            return nullptr;
        }
        const QByteArray pem = keyFile.readAll();
        // QSslKey has to be told the algorithm and is null when the key does not fit it, so RSA is
        // tried first and then EC. A key of another kind ends in the message below.
        QSslKey key(pem, QSsl::Rsa);
        if (key.isNull()) key = QSslKey(pem, QSsl::Ec);
        if (key.isNull()) {
            problem = QStringLiteral(
                          "--tls-key %1: no PEM private key (RSA or EC) could be read "
                          "from it")
                          .arg(options.tlsKey);
            return nullptr;
        }
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificateChain(chain);
        tls.setPrivateKey(key);
        // Browsers are not asked for a certificate of their own; users are told apart by signing
        // in.
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        // Held by its own type first, since setSslConfiguration belongs to QSslServer and not to
        // the QTcpServer that is returned.
        auto server = std::make_unique<QSslServer>();
        server->setSslConfiguration(tls);
        listener = std::move(server);
    }
    if (!listener->listen(options.listen.address, options.listen.port)) {
        problem = QStringLiteral("cannot listen on %1 (%2)")
                      .arg(options.listen.text, listener->errorString());
        return nullptr;
    }
    return listener;
}

}  // namespace

QString ConsoleUsageLine() {
    return QStringLiteral(
        "usage: siteconsole [--db SITE] [--listen HOST:PORT] [--users FILE] "
        "[--add-user NAME [--role ROLE]] [--allow-changes] [--tls-cert FILE --tls-key FILE] "
        "[--help] [--version]");
}

// Works in two steps: the loop checks each option by itself, and the rules between options come
// after it, because options may stand in any order. `options` reaches the result only on the last
// lines, so every earlier return leaves result.options empty, and the caller exits with
// exitStatus.
ConsoleCommandLine ParseConsoleCommandLine(int argc, const char* const* argv, std::FILE* out,
                                           std::FILE* err) {
    ConsoleCommandLine result;
    ConsoleOptions options;
    const auto refuse = [&](const QString& why) {
        result.exitStatus = shell::RefuseCommandLine(err, ConsoleUsageLine(), why);
        return result;
    };
    QStringList given;
    shell::OptionScanner arguments = shell::OptionScanner::FromMain(argc, argv);
    while (arguments.Next()) {
        const QString& name = arguments.Name();
        // The one option without a value is matched only when nothing is attached to it. Given
        // with an attached value, it misses the branch below and, as it is not in `valued`, is
        // refused as unknown.
        const bool flag = !arguments.Attached();
        if (shell::AnswerHelpOrVersion(arguments, out, QStringLiteral("siteconsole"), HelpText)) {
            return result;
        }
        if (flag && name == QLatin1String("--allow-changes")) {
            if (given.contains(name)) return refuse(QStringLiteral("%1 is given twice").arg(name));
            given << name;
            options.allowChanges = true;
            continue;
        }
        static const QStringList valued{"--db",   "--listen",   "--users",  "--add-user",
                                        "--role", "--tls-cert", "--tls-key"};
        if (!valued.contains(name)) {
            return refuse(QStringLiteral("unknown argument '%1'").arg(arguments.Argument()));
        }
        const std::optional<QString> value = arguments.TakeValue();
        // Since an empty value is refused here, an empty string in `options` can only mean that
        // the option was not given. The checks after the loop and the code in RunSiteConsole rely
        // on that.
        if (!value || value->isEmpty()) return refuse(QStringLiteral("%1 needs a value").arg(name));
        if (given.contains(name)) return refuse(QStringLiteral("%1 is given twice").arg(name));
        given << name;
        if (name == QLatin1String("--db")) {
            // The parsed address is thrown away: this call only finds a malformed one early, as an
            // error of the command line. RunSiteConsole reads the site again from the text.
            try {
                site::SiteAddress::Parse(*value);
            } catch (const site::SiteAddressError& error) {
                return refuse(QStringLiteral("--db: ") + QString::fromUtf8(error.what()));
            }
            options.site = *value;
        } else if (name == QLatin1String("--listen")) {
            const std::optional<Listen> listen = ParseListen(*value);
            if (!listen) {
                return refuse(QStringLiteral("--listen takes an IP address (or localhost) and a "
                                             "port, HOST:PORT, not '%1'")
                                  .arg(*value));
            }
            options.listen = *listen;
        } else if (name == QLatin1String("--users")) {
            options.users = *value;
        } else if (name == QLatin1String("--add-user")) {
            if (!IsUserName(*value)) {
                return refuse(QStringLiteral("--add-user takes a name of letters, digits, '.', "
                                             "'_', '-' and '@' (at most 64), not '%1'")
                                  .arg(value->left(64)));
            }
            options.addUser = *value;
        } else if (name == QLatin1String("--role")) {
            // The role stays an optional in the options, so that "no role given" can reach AddUser
            // and keep the role a user already has.
            options.role = ParseRole(*value);
            if (!options.role) {
                return refuse(QStringLiteral("--role takes viewer, operator or admin, not '%1'")
                                  .arg(value->left(64)));
            }
        } else if (name == QLatin1String("--tls-cert")) {
            options.tlsCert = *value;
        } else {
            options.tlsKey = *value;
        }
    }
    if (!options.addUser.isEmpty()) {
        if (options.users.isEmpty()) return refuse(QStringLiteral("--add-user needs --users FILE"));
        // `given` holds each option once, so its size tells whether anything else was there:
        // --add-user and --users make 2, with --role 3. With --db added and no --role the size is
        // 3 against 2, and the line is refused.
        if (given.size() != (options.role ? 3 : 2)) {
            return refuse(QStringLiteral("--add-user takes no option but --users and --role"));
        }
    } else if (options.role) {
        return refuse(QStringLiteral("--role goes with --add-user NAME"));
    }
    // Without users nobody signs in, so nobody could be told apart in the audit trail.
    if (options.allowChanges && options.users.isEmpty()) {
        return refuse(
            QStringLiteral("--allow-changes needs --users FILE: only signed-in "
                           "operators and admins change anything"));
    }
    // True when exactly one of the two is missing. MakeListener looks at the certificate alone to
    // choose HTTPS, and counts on the key being there with it.
    if (options.tlsCert.isEmpty() != options.tlsKey.isEmpty()) {
        return refuse(QStringLiteral("--tls-cert and --tls-key go together"));
    }
    if (options.addUser.isEmpty() && options.users.isEmpty() &&
        !options.listen.address.isLoopback()) {
        return refuse(QStringLiteral("--listen %1 is not a loopback address: give --users FILE, "
                                     "so that only its users get in")
                          .arg(options.listen.text));
    }
    result.options = options;
    return result;
}

// Returns the program's exit status. The application object comes first, because the program's
// directory, the sockets and the event loop used further down all need it.
int RunSiteConsole(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const ConsoleCommandLine command = ParseConsoleCommandLine(argc, argv);
    if (!command.options) return command.exitStatus;
    const ConsoleOptions& options = *command.options;
    // Leaves before the site is touched, so users can be added where no site database exists yet.
    if (!options.addUser.isEmpty()) return AddUserFromStdin(options);

    // Stays empty without --users, which is different from a users file without users: that one
    // makes Load raise AccessError.
    std::optional<Users> users;
    if (!options.users.isEmpty()) {
        if (!StartCrypto()) return Fail(QStringLiteral("the crypto library cannot start"));
        try {
            users = Users::Load(options.users);
        } catch (const AccessError& error) {
            return Fail(QStringLiteral("users file %1: %2")
                            .arg(options.users, QString::fromUtf8(error.what())));
        }
    }
    const QString sitePath = options.site.isEmpty() ? site::DefaultSitePath() : options.site;
    std::unique_ptr<site::SiteDatabase> db;
    site::SiteAddress siteAddress;
    // Starts as the raw path, so that an error raised before the address is read can still name
    // the site; after that the form from ShownSite takes its place in every message.
    QString shown = sitePath;
    // The site is opened for writing only where changes are allowed; otherwise on a connection
    // that refuses every write.
    const site::SitePurpose purpose =
        options.allowChanges ? site::SitePurpose::Write : site::SitePurpose::ReadOnly;
    try {
        siteAddress = site::ReadProgramSite(sitePath);
        shown = site::ShownSite(siteAddress);
        db = site::OpenProgramSite(siteAddress, purpose);
        // A database that opens may still belong to something else, so the two tables every site
        // needs are looked for before anything is served.
        if (!db->HasTable(QStringLiteral("readers")) || !db->HasTable(QStringLiteral("records"))) {
            return Fail(
                QStringLiteral("site database %1: has no tables readers and records").arg(shown));
        }
        if (options.allowChanges) {
            // Every change is written with its audit row, or not at all.
            for (const char* table : {site::kAccessTable.name, site::kAuditTable.name}) {
                if (db->HasTable(QLatin1String(table))) continue;
                return Fail(QStringLiteral("site database %1: has no table %2, which "
                                           "--allow-changes needs (sitedb upgrade adds it)")
                                .arg(shown, QLatin1String(table)));
            }
        }
    } catch (const site::ProgramSiteError& error) {
        return Fail(QString::fromUtf8(error.what()));
    } catch (const site::DatabaseError& error) {
        return Fail(
            QStringLiteral("site database %1: %2").arg(shown, QString::fromUtf8(error.what())));
    }

    QString problem;
    // Comes after the database checks, so a site that cannot be used is told without taking the
    // port. Browsers that connect from now on wait in the socket's queue until the event loop
    // runs.
    std::unique_ptr<QTcpServer> listener = MakeListener(options, problem);
    if (!listener) return Fail(problem);

    // The server module warns of every upgrade it is not to make, a refused one included: the
    // console tells what it refuses itself.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.httpserver*.warning=false"));
    // A site in a file is held whole by one run: its uploads wait for each other.
    const bool oneRunAtATime = !db->Engine().SharedByRuns();
    // The site as opened above, and opened again the same way when its connection is lost.
    auto opened = std::make_shared<std::unique_ptr<site::SiteDatabase>>(std::move(db));
    SiteView view(
        [opened, siteAddress, purpose] {
            // The first call hands over the connection opened above and leaves a null pointer
            // behind, so each later call opens a new one with the same address and purpose. The
            // pointer lies in a shared_ptr because capturing a unique_ptr would make the lambda
            // impossible to copy.
            if (*opened) return std::move(*opened);
            return site::OpenSite(siteAddress, purpose);
        },
        options.allowChanges);
    // Uploads run the cardloader installed beside this program, on this program's site.
    std::unique_ptr<ChildStarter> starter;
    // Declared after `view` and `starter`, which it is given by reference: locals are destroyed in
    // reverse order, so both outlive it. It stays null without --allow-changes.
    std::unique_ptr<Uploads> uploads;
    if (options.allowChanges) {
        starter = MakeProcessStarter();
        // A site in a file is passed by its absolute path, so that it names the same file whatever
        // directory it is opened from; a server's address is passed on as it was given.
        uploads = std::make_unique<Uploads>(
            QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("cardloader")),
            siteAddress.IsFile() ? QFileInfo(siteAddress.path).absoluteFilePath() : sitePath,
            oneRunAtATime, *starter, view);
    }
    Console console(view, shown, std::move(users));
    // Without this call the console is never given an Uploads, so a run without --allow-changes
    // has nothing to start one with.
    if (uploads) console.AllowChanges(*uploads);
    LiveFeed feed(view, kLiveIntervalMs);
    ConsoleServer server(console, feed);
    // Ownership passes from the unique_ptr to `server`, which deletes the socket as its child.
    // `bound` stays valid for the lines below because `server` lives to the end of this function.
    QTcpServer* bound = listener.release();
    bound->setParent(&server);
    server.bind(bound);
    // quit() makes exec() return 0, so a stop by signal ends as a success and the destructors of
    // everything above still run.
    shell::WatchStopSignals(&app, [&app] { app.quit(); });
    const QString scheme =
        options.tlsCert.isEmpty() ? QStringLiteral("http") : QStringLiteral("https");
    QHostAddress address = bound->serverAddress();
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                             : address.toString();
    std::printf("siteconsole: serving %s on %s://%s:%u/\n", shown.toUtf8().constData(),
                scheme.toLatin1().constData(), host.toUtf8().constData(), bound->serverPort());
    // When stdout is a pipe or a file it is buffered, and exec() does not return until the stop,
    // so without the flush a program waiting for this line would not see it.
    std::fflush(stdout);
    return app.exec();
}

}  // namespace siteconsole
