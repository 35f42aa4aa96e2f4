/*
 * Turns an HTTP request into its answer. Handle sorts out assets, the login and methods that do
 * not fit; the rest must pass Admit, which makes a Visitor from a session cookie or Basic
 * credentials, and goes on to Logout, Change or Route. Change holds the checks that come before
 * RouteChange touches the site, and the visitor's role limits changes, uploads and the audit
 * trail. Errors thrown further down mostly become status codes in Handle. Sessions, the login
 * throttle and the change brake keep their state between requests, and a null uploads_ makes the
 * console read-only.
 */
#include "console.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>
#include <algorithm>

#include "site/audit.h"
#include "site/sitedatabase.h"
#include "siteconsole/api.h"
#include "siteconsole/changes.h"
#include "siteconsole/pages.h"
#include "siteconsole/searchquery.h"
#include "siteconsole/uploads.h"

namespace siteconsole {

namespace {

constexpr int kRunsPerPage = 50;
constexpr int kLiveRecent = 50;
// How far a search's records are counted. Counting reads each match's index entry: 10,000 of
// them take a few tenths of a millisecond on a site of millions (a millisecond where no index
// serves the search), about what the page itself costs. Past that, a person narrows the search
// or downloads it rather than pages through it.
constexpr int kCountBound = 10000;
// A CSV download reads the records a batch at a time.
constexpr int kCsvBatch = 5000;

const QByteArray kHtml = "text/html; charset=utf-8";
const QByteArray kJson = "application/json";

HttpResponse Answer(int status, const QByteArray& type, const QByteArray& body) {
    HttpResponse response;
    response.status = status;
    response.contentType = type;
    response.body = body;
    return response;
}

HttpResponse JsonError(int status, const QString& text) {
    return Answer(status, kJson, ErrorJson(text));
}

// A 303 makes the browser fetch the target with GET, also after the POST of a login or logout.
HttpResponse Redirect(const QByteArray& to) {
    HttpResponse response = Answer(303, {}, {});
    response.AddHeader("Location", to);
    return response;
}

// What a machine asks for rather than a person: it gets 401, not the login page.
bool ForMachines(const QString& path) {
    // A client that followed a redirect from one of these would take the login page for its data,
    // which is why the CSV download is among them. The same test decides in Handle whether a bad
    // request is told as JSON or as a page.
    return path.startsWith(QLatin1String("/api/")) || path == QLatin1String("/metrics") ||
           path == QLatin1String("/records.csv") || path == QLatin1String("/live/socket");
}

// The files the pages load, built into the program.
std::optional<HttpResponse> Asset(const QString& path) {
    // The path must equal one of these names, so a request cannot name another resource to open. A
    // new asset needs its entry here besides its place in the resources.
    static const QList<std::pair<QString, QByteArray>> assets{
        {QStringLiteral("/assets/console.css"), "text/css; charset=utf-8"},
        {QStringLiteral("/assets/live.js"), "text/javascript; charset=utf-8"},
        {QStringLiteral("/assets/cards.js"), "text/javascript; charset=utf-8"},
        {QStringLiteral("/favicon.ico"), "image/svg+xml"},
    };
    for (const auto& [name, type] : assets) {
        if (name != path) continue;
        QFile file(QStringLiteral(":/siteconsole") + (name == QLatin1String("/favicon.ico")
                                                          ? QStringLiteral("/assets/icon.svg")
                                                          : name));
        if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
        HttpResponse response = Answer(200, type, file.readAll());
        // Set here so that WithHeaders does not add its no-store.
        response.AddHeader("Cache-Control", "max-age=300");
        return response;
    }
    return std::nullopt;
}

QByteArray CookieValue(const HttpRequest& request, const QByteArray& name) {
    for (const QByteArray& part : request.Header("Cookie").split(';')) {
        const QByteArray pair = part.trimmed();
        // The '=' belongs to the prefix, so that a cookie whose name merely begins with this one
        // does not match. The first match wins, and any further '=' stays in the value.
        if (pair.startsWith(name + '=')) return pair.mid(name.size() + 1);
    }
    return {};
}

// Name and password of an Authorization: Basic header.
std::optional<std::pair<QString, QByteArray>> BasicCredentials(const HttpRequest& request) {
    const QByteArray header = request.Header("Authorization");
    if (!header.startsWith("Basic ")) return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(header.mid(6).trimmed(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    // Credentials that cannot be decoded become an empty name and password rather than nullopt, so
    // Admit handles them as a login attempt and not as a request without credentials. A text
    // without a colon goes the same way.
    if (!decoded) return std::pair{QString(), QByteArray()};
    const QByteArray pair = *decoded;
    // Only the first colon divides: "ann:a:b" is the user "ann" with the password "a:b".
    const qsizetype colon = pair.indexOf(':');
    if (colon < 0) return std::pair{QString(), QByteArray()};
    return std::pair{QString::fromUtf8(pair.left(colon)), pair.mid(colon + 1)};
}

// The methods a path that changes the site answers; none for a path that changes nothing.
QStringList ChangeMethods(const QString& path) {
    static const QRegularExpression card(QStringLiteral("^/api/cards/[^/]+$"));
    static const QRegularExpression upload(QStringLiteral("^/api/readers/[^/]+/upload$"));
    // GET and HEAD are listed for the Allow header alone; Handle sends such reads to Route, not to
    // Change.
    if (path == QLatin1String("/api/cards")) return {"GET", "HEAD", "POST"};
    // Must stand before the card pattern, which matches this path too and would give it PATCH and
    // DELETE.
    if (path == QLatin1String("/api/cards/import")) return {"POST"};
    if (card.match(path).hasMatch()) return {"PATCH", "DELETE"};
    if (upload.match(path).hasMatch()) return {"POST"};
    return {};
}

// A name from outside, for a log line: printable ASCII alone, at most 64 characters.
QString Printable(const QString& text) {
    QString shown;
    for (const QChar c : text.left(64)) {
        // A line break in a name would otherwise begin a log line of its own. The single quote is
        // replaced as well, because the log line puts the name between such quotes.
        shown += (c.unicode() >= 0x20 && c.unicode() < 0x7f && c != QLatin1Char('\''))
                     ? c
                     : QLatin1Char('?');
    }
    return shown;
}

}  // namespace

Console::Console(SiteView& view, QString siteName, std::optional<Users> users, std::FILE* log)
    : view_(view), siteName_(std::move(siteName)), users_(std::move(users)), log_(log) {}

// Compares the host and port of Origin with the Host header; the scheme takes no part. A request
// without Origin passes, so a caller that needs one must ask for it itself, as Change does for
// sessions.
bool Console::SameOrigin(const HttpRequest& request) const {
    const QByteArray origin = request.Header("Origin");
    if (origin.isEmpty()) return true;
    // An Origin of "null" has no host, so the expected text is empty and cannot equal a Host that
    // is given.
    const QUrl url(QString::fromLatin1(origin));
    const QByteArray host = request.Header("Host");
    // The Host header writes an IPv6 address in brackets, as the URL does.
    const QString originHost = url.host().contains(QLatin1Char(':'))
                                   ? QLatin1Char('[') + url.host() + QLatin1Char(']')
                                   : url.host();
    const QString expected =
        originHost + (url.port() >= 0 ? QStringLiteral(":%1").arg(url.port()) : QString());
    return !host.isEmpty() && QString::fromLatin1(host).compare(expected, Qt::CaseInsensitive) == 0;
}

void Console::TellFailedLogin(const QString& name, const HttpRequest& request, const char* why) {
    std::fprintf(log_, "siteconsole: failed login of '%s' from %s: %s\n",
                 Printable(name).toUtf8().constData(),
                 request.remote.toString().toLatin1().constData(), why);
    // Flushed at once, so that whoever follows the log sees the failure when it happens and not
    // when a buffer fills.
    std::fflush(log_);
}

// Gives a visitor and leaves `refusal` alone, or gives nothing and fills `refusal` with the answer
// to send. The cookie is tried first; one that names no open session falls through to the Basic
// credentials.
std::optional<Console::Visitor> Console::Admit(const HttpRequest& request, const QDateTime& now,
                                               HttpResponse& refusal) {
    // Without a users list nobody signs in, and everyone is the default Visitor, whose role later
    // checks read like any other.
    if (!users_) return Visitor{};
    const qint64 nowMs = now.toMSecsSinceEpoch();
    const QByteArray token = CookieValue(request, kSessionCookie);
    if (!token.isEmpty()) {
        // Sessions count in seconds, the throttle and the brake in milliseconds. The role is
        // looked up on each request and is not part of the session.
        if (auto user = sessions_.UserOf(token, now.toSecsSinceEpoch())) {
            return Visitor{*user, users_->RoleOf(*user), token};
        }
    }
    if (const auto credentials = BasicCredentials(request)) {
        const QString address = request.remote.toString();
        // Asked before the password is checked, so a blocked address learns nothing about its
        // guess. The throttle goes by address, not by name, so trying other names does not get
        // round it.
        if (!throttle_.Allows(address, nowMs)) {
            TellFailedLogin(credentials->first, request, "too many failed logins, not checked");
            refusal = JsonError(429, QStringLiteral("too many failed logins: try again later"));
            refusal.AddHeader("Retry-After",
                              QByteArray::number(throttle_.RetryAfterSeconds(address, nowMs)));
            return std::nullopt;
        }
        if (users_->VerifyRepeated(credentials->first, credentials->second, nowMs)) {
            throttle_.Succeeded(address);
            // The empty session marks a visitor with Basic credentials: Change then asks for
            // X-Requested-With instead of a request token, and FrameFor gives the page no token.
            return Visitor{credentials->first, users_->RoleOf(credentials->first), {}};
        }
        // A failed check falls through to the same refusal as a request without credentials.
        throttle_.Failed(address, nowMs);
        TellFailedLogin(credentials->first, request, "wrong name or password");
    }
    if (ForMachines(request.path)) {
        refusal = JsonError(401, QStringLiteral("sign in first: a session cookie from /login, or "
                                                "HTTP Basic credentials"));
        // Sent only on the paths for machines: on a page this header would make the browser open
        // its own password dialog in place of the login form.
        refusal.AddHeader("WWW-Authenticate", "Basic realm=\"site console\", charset=\"UTF-8\"");
    } else {
        refusal = Redirect("/login");
    }
    return std::nullopt;
}

bool Console::MayFollowLive(const HttpRequest& request, const QDateTime& now) {
    // Browsers let a page of any site open a WebSocket to this one, so the origin must be checked
    // here, before the session is looked at.
    if (request.path != QLatin1String("/live/socket") || !SameOrigin(request)) return false;
    HttpResponse refusal;
    return Admit(request, now, refusal).has_value();
}

// For a request that MayFollowLive turned down: it makes the same tests in the same order to find
// the reason.
HttpResponse Console::RefuseUpgrade(const HttpRequest& request, const QDateTime& now) {
    HttpResponse refusal;
    if (request.path != QLatin1String("/live/socket")) {
        refusal = JsonError(
            404, QStringLiteral("no WebSocket here: the live events are at /live/socket"));
    } else if (!SameOrigin(request)) {
        refusal = JsonError(403, QStringLiteral("a WebSocket from another site"));
    } else {
        // Only the refusal is wanted here. This path counts as one for machines, so it is JSON,
        // with status 401 or 429, and not a redirect.
        Admit(request, now, refusal);
    }
    return WithHeaders(std::move(refusal));
}

HttpResponse Console::Handle(const HttpRequest& request, const QDateTime& now) {
    HttpResponse response;
    const bool get = request.method == "GET" || request.method == "HEAD";
    const QStringList changeMethods = ChangeMethods(request.path);
    // A GET is not a change even on a path that takes changes: GET /api/cards lists the cards
    // through Route, POST /api/cards adds one through Change.
    const bool change = !get && changeMethods.contains(QString::fromLatin1(request.method));
    // Assets come before Admit, because the login page needs its style sheet before anyone has
    // signed in. Another method on an asset's path falls through to the 405.
    if (std::optional<HttpResponse> asset = Asset(request.path); asset && get) {
        response = *asset;
    } else if (request.path == QLatin1String("/login") && users_) {
        // Without users there is no login, and a GET of this path goes on to Route, which knows no
        // such page.
        response = Login(request, now);
    } else if (!get && !change && request.path != QLatin1String("/logout")) {
        // Answered before Admit, so no sign-in is needed to learn it. PUT /api/cards gets "GET,
        // HEAD, POST" in Allow. /logout is let past because Logout checks its method itself.
        response = JsonError(
            405, changeMethods.isEmpty()
                     ? QStringLiteral("the console only answers GET here")
                     : QStringLiteral("%1 answers %2").arg(request.path, changeMethods.join(", ")));
        response.AddHeader("Allow", changeMethods.isEmpty() ? QByteArray("GET, HEAD")
                                                            : changeMethods.join(", ").toLatin1());
    } else {
        HttpResponse refusal;
        if (const std::optional<Visitor> visitor = Admit(request, now, refusal)) {
            try {
                if (request.path == QLatin1String("/logout")) {
                    response = Logout(request);
                } else if (change) {
                    response = Change(request, now, *visitor);
                } else {
                    response = Route(request, now, *visitor);
                }
            } catch (const BadRequest& error) {
                // A person who asked for a page reads the reason on one.
                response =
                    ForMachines(request.path)
                        ? JsonError(400, QString::fromUtf8(error.what()))
                        : Answer(400, kHtml,
                                 MessagePage(FrameFor(*visitor), QStringLiteral("Bad request"),
                                             QStringLiteral("The console cannot answer "
                                                            "this: %1.")
                                                 .arg(QString::fromUtf8(error.what()))));
            } catch (const site::CardRefusal& refusal) {
                // Here `refusal` is the exception, which hides the HttpResponse of the same name
                // above.
                response =
                    JsonError(refusal.NotFound() ? 404 : 400, QString::fromUtf8(refusal.what()));
            } catch (const site::DatabaseError& error) {
                // The database's own message goes to the log alone; the client gets a fixed text.
                std::fprintf(log_, "siteconsole: site database %s: %s\n",
                             siteName_.toUtf8().constData(), error.what());
                std::fflush(log_);
                response = JsonError(503, QStringLiteral("the site database cannot be read now"));
                // A server that restarted took the connection along: the next request gets
                // a new one.
                try {
                    // Recover can fail in the same way while the server is still down. That is
                    // swallowed, since the 503 is already set and the next request that fails
                    // tries again.
                    view_.Recover();
                } catch (const site::DatabaseError&) {
                }
            }
        } else {
            response = refusal;
        }
    }
    return WithHeaders(std::move(response));
}

HttpResponse Console::WithHeaders(HttpResponse response) {
    // What every answer carries: nothing loaded from elsewhere, nothing inline, no framing by
    // other sites, no guessing of types, no address of a page told to another site. (Told to
    // none, a browser would send the console's own forms an Origin of "null", which a sign-in
    // must refuse.)
    response.AddHeader("Content-Security-Policy", "default-src 'self'");
    response.AddHeader("X-Content-Type-Options", "nosniff");
    response.AddHeader("X-Frame-Options", "DENY");
    response.AddHeader("Referrer-Policy", "same-origin");
    // Only a default: an answer that set its own caching, as the assets do, keeps it. Everything
    // else can depend on who is signed in and must not be stored.
    if (response.Header("Cache-Control").isEmpty()) response.AddHeader("Cache-Control", "no-store");
    return response;
}

// Handle calls this only when users_ is set, so it is used here without a test. It checks its own
// methods, since Handle sends it every one.
HttpResponse Console::Login(const HttpRequest& request, const QDateTime& now) {
    if (request.method == "GET" || request.method == "HEAD") {
        return Answer(200, kHtml, LoginPage(siteName_, {}));
    }
    if (request.method != "POST") return JsonError(405, QStringLiteral("GET or POST"));
    // Without this, a page of another site could sign a browser in under a name of its own
    // choosing.
    if (!SameOrigin(request)) return JsonError(403, QStringLiteral("a login from another site"));
    // A form writes a space as '+', which QUrlQuery leaves as it is. The replacement must come
    // before the decoding, so that a real plus, sent as %2B, survives: "a+b%2Bc" becomes "a b+c".
    const QUrlQuery form(
        QString::fromUtf8(request.body).replace(QLatin1Char('+'), QLatin1Char(' ')));
    const QString name = form.queryItemValue(QStringLiteral("name"), QUrl::FullyDecoded);
    const QByteArray password =
        form.queryItemValue(QStringLiteral("password"), QUrl::FullyDecoded).toUtf8();
    const QString address = request.remote.toString();
    const qint64 nowMs = now.toMSecsSinceEpoch();
    // The same throttle as in Admit, so failures by form and by Basic credentials count together
    // for an address.
    if (!throttle_.Allows(address, nowMs)) {
        TellFailedLogin(name, request, "too many failed logins, not checked");
        HttpResponse response =
            Answer(429, kHtml,
                   LoginPage(siteName_, QStringLiteral("Too many failed sign-ins from here: try "
                                                       "again in %1 s.")
                                            .arg(throttle_.RetryAfterSeconds(address, nowMs))));
        response.AddHeader("Retry-After",
                           QByteArray::number(throttle_.RetryAfterSeconds(address, nowMs)));
        return response;
    }
    if (!users_->Verify(name, password)) {
        throttle_.Failed(address, nowMs);
        TellFailedLogin(name, request, "wrong name or password");
        // One message for both cases, so that the answer does not tell which names exist.
        return Answer(401, kHtml, LoginPage(siteName_, QStringLiteral("Wrong name or password.")));
    }
    throttle_.Succeeded(address);
    const QByteArray token = sessions_.Open(name, now.toSecsSinceEpoch());
    HttpResponse response = Redirect("/");
    // HttpOnly keeps the token from scripts, and SameSite=Strict keeps the cookie off requests
    // that other sites start. Max-Age is the session's own lifetime. Secure is added only when the
    // request came over TLS, since a browser does not send such a cookie back over plain HTTP.
    response.AddHeader("Set-Cookie", QByteArray(kSessionCookie) + '=' + token +
                                         "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                         QByteArray::number(Sessions::kLifetimeSeconds) +
                                         (request.secure ? "; Secure" : ""));
    return response;
}

HttpResponse Console::Logout(const HttpRequest& request) {
    // POST only, so that a mere link or image address cannot sign anyone out.
    if (request.method != "POST") return JsonError(405, QStringLiteral("POST only"));
    if (!SameOrigin(request)) return JsonError(403, QStringLiteral("a logout from another site"));
    sessions_.Close(CookieValue(request, kSessionCookie));
    HttpResponse response = Redirect(users_ ? "/login" : "/");
    // Max-Age=0 makes the browser drop the cookie. The name and path must be those that Login set,
    // or the old cookie would stay.
    response.AddHeader("Set-Cookie", QByteArray(kSessionCookie) +
                                         "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0" +
                                         (request.secure ? "; Secure" : ""));
    return response;
}

PageFrame Console::FrameFor(const Visitor& visitor) const {
    // The last value tells the pages whether to offer changes. Change checks the same two
    // conditions again for each request, so a page only shows what would be allowed. The
    // comparison relies on the roles rising from viewer over operator to admin.
    return {siteName_, visitor.user, visitor.role,
            visitor.session.isEmpty() ? QByteArray() : sessions_.RequestTokenOf(visitor.session),
            uploads_ != nullptr && visitor.role >= Role::Operator};
}

HttpResponse Console::Change(const HttpRequest& request, const QDateTime& now,
                             const Visitor& visitor) {
    // uploads_ is set only when changes are allowed, so it serves as the switch for card changes
    // too.
    if (!uploads_) {
        return JsonError(403, QStringLiteral("the console changes nothing: it runs without "
                                             "--allow-changes"));
    }
    if (visitor.role < Role::Operator) {
        return JsonError(403, QStringLiteral("%1 is a viewer: only operators and admins change "
                                             "cards and start uploads")
                                  .arg(visitor.user));
    }
    // A browser sends the session's cookie with whatever page asks, so the request must come
    // from one of the console's own pages: the page's token and the console's own origin. A
    // Basic client proves it is no page of another site with a header that such a page cannot
    // send without asking first.
    if (!request.Header("Origin").isEmpty() && !SameOrigin(request)) {
        return JsonError(403, QStringLiteral("a change asked from another site"));
    }
    if (!visitor.session.isEmpty()) {
        // SameOrigin lets a missing Origin pass, so a session has to be asked for one separately.
        if (request.Header("Origin").isEmpty()) {
            return JsonError(403, QStringLiteral("a change from a browser must carry its Origin"));
        }
        // A script sends the token as a header. A plain form cannot set headers, so for a form
        // body the token is read from its csrf field.
        QByteArray token = request.Header("X-CSRF-Token");
        if (token.isEmpty() &&
            request.Header("Content-Type").startsWith("application/x-www-form-urlencoded")) {
            token = QUrlQuery(QString::fromUtf8(request.body))
                        .queryItemValue(QStringLiteral("csrf"), QUrl::FullyDecoded)
                        .toLatin1();
        }
        if (!SameSecret(token, sessions_.RequestTokenOf(visitor.session))) {
            return JsonError(403, QStringLiteral("the request token of the session is missing or "
                                                 "wrong: reload the page"));
        }
    } else if (request.Header("X-Requested-With").isEmpty()) {
        return JsonError(403, QStringLiteral("a change with Basic credentials must send the "
                                             "header X-Requested-With"));
    }
    const qint64 nowMs = now.toMSecsSinceEpoch();
    // Comes after the checks above, so requests they refuse do not use up the allowance. It counts
    // by user, not by address.
    if (!brake_.Accept(visitor.user, nowMs)) {
        HttpResponse response =
            JsonError(429, QStringLiteral("more than %1 changes a second: try again in a moment")
                               .arg(ChangeBrake::kAllowed));
        response.AddHeader("Retry-After",
                           QByteArray::number(brake_.RetryAfterSeconds(visitor.user, nowMs)));
        return response;
    }
    return RouteChange(request, visitor);
}

// Relies on ChangeMethods having matched path and method in Handle: whatever is neither of the two
// fixed paths nor a reader's upload is /api/cards/CARD with PATCH or DELETE.
HttpResponse Console::RouteChange(const HttpRequest& request, const Visitor& visitor) {
    const QString& path = request.path;
    site::SiteDatabase& db = view_.ForChanges();
    const site::ChangeAuthor author{visitor.user, request.remote.toString(), {}};
    const auto answer = [](const ChangeAnswer& change) {
        return Answer(change.status, kJson, change.json);
    };
    if (path == QLatin1String("/api/cards")) {
        CheckParameters(request.query, {});
        return answer(AddCard(db, request.body, author));
    }
    if (path == QLatin1String("/api/cards/import")) {
        CheckParameters(request.query, {"mode", "apply"});
        const std::optional<QString> mode = Parameter(request.query, QStringLiteral("mode"));
        // An unset optional differs from both texts, so a missing mode is refused here too, and
        // *mode can be read below.
        if (mode != QLatin1String("add") && mode != QLatin1String("sync")) {
            throw BadRequest("mode must be add or sync");
        }
        const std::optional<QString> apply = Parameter(request.query, QStringLiteral("apply"));
        // Only the presence of the parameter counts below, so apply=0 is refused rather than taken
        // as consent.
        if (apply && *apply != QLatin1String("1")) throw BadRequest("apply must be 1");
        return answer(ImportCards(
            db,
            *mode == QLatin1String("add") ? site::CardFileMode::Import : site::CardFileMode::Sync,
            apply.has_value(), request.body, author));
    }
    if (path.startsWith(QLatin1String("/api/readers/"))) {
        CheckParameters(request.query, {});
        // Cuts off "/api/readers/" (13 characters) and "/upload" (7):
        // "/api/readers/gate:4001/upload" leaves "gate:4001".
        return Upload(request, path.mid(13, path.size() - 13 - 7), visitor);
    }
    // "/api/cards/" is 11 characters long.
    const qint64 card = ParseCardNumber(QStringLiteral("the card"), path.mid(11));
    if (request.method == "PATCH") {
        CheckParameters(request.query, {});
        return answer(RenameCard(db, card, request.body, author));
    }
    std::optional<QStringList> readers;
    // The parameter may be repeated, so the items are walked: ?reader=a&reader=b gives both hosts.
    // The optional is made only at the first host.
    for (const auto& [name, value] : request.query.queryItems(QUrl::FullyDecoded)) {
        if (name != QLatin1String("reader")) {
            throw BadRequest(
                QStringLiteral("unknown parameter '%1'").arg(name.left(40)).toStdString());
        }
        if (value.isEmpty()) continue;
        if (!readers) readers.emplace();
        readers->append(value);
    }
    return answer(RemoveCard(db, card, readers, author));
}

HttpResponse Console::Upload(const HttpRequest& request, const QString& reader,
                             const Visitor& visitor) {
    // Divides at the last colon because an IPv6 host has colons of its own: "fe80::1:4001" is the
    // host "fe80::1" with port 4001. A position of 0 or below means an empty host or no colon at
    // all.
    const qsizetype colon = reader.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0 || !view_.IsListed(reader.left(colon), reader.mid(colon + 1))) {
        return JsonError(
            404,
            QStringLiteral("no reader %1 is listed in readers (HOST:PORT)").arg(reader.left(300)));
    }
    if (const std::optional<qlonglong> running = uploads_->RunningFor(reader)) {
        // The answer carries the number of the running upload, so the client can follow that one
        // instead.
        HttpResponse response =
            Answer(409, kJson,
                   QJsonDocument(QJsonObject{{"error", QStringLiteral("an upload of %1 runs "
                                                                      "already")
                                                           .arg(reader)},
                                             {"upload", *running}})
                           .toJson(QJsonDocument::Compact) +
                       '\n');
        return response;
    }
    // The row tells who asked for it, in a transaction of its own: the run writes its own
    // history.
    site::SiteDatabase& db = view_.ForChanges();
    // The audit row is committed before the start, so no upload runs without one: if writing it
    // fails, the exception leaves before Start.
    db.BeginWrite();
    try {
        site::AppendAudit(db, {0,
                               {},
                               visitor.user,
                               request.remote.toString(),
                               QStringLiteral("upload"),
                               reader,
                               {},
                               {},
                               {}});
        db.Commit();
    } catch (...) {
        // Ends the transaction whatever was thrown, so that the connection is not left inside it
        // for later requests. The exception then goes on to Handle.
        db.Rollback();
        throw;
    }
    const qlonglong id = uploads_->Start(reader);
    // 202, as the upload has only been started; its state is read at /api/uploads/ with this
    // number.
    return Answer(202, kJson,
                  QJsonDocument(QJsonObject{{"upload", id}}).toJson(QJsonDocument::Compact) + '\n');
}

HttpResponse Console::AuditAnswer(const HttpRequest& request, const Visitor& visitor, bool page) {
    if (visitor.role < Role::Operator) {
        return JsonError(403, QStringLiteral("the audit trail is for operators, who read their "
                                             "own rows, and admins"));
    }
    AuditSearch search = ParseAuditSearch(request.query);
    if (visitor.role < Role::Admin) {
        // An operator who names someone else is refused rather than shown an empty list. One who
        // names nobody gets the search narrowed to their own rows, which the page is told through
        // `own`.
        if (search.user && *search.user != visitor.user) {
            return JsonError(403, QStringLiteral("an operator reads their own rows of the audit "
                                                 "trail alone"));
        }
        search.user = visitor.user;
    }
    std::vector<site::AuditRow> rows;
    std::optional<qlonglong> next;
    // Where no audit is kept the rows stay empty and the answer is an ordinary empty list.
    if (site::AuditKept(view_.Site())) {
        // Asks for one row more than the page shows, to learn whether others follow. With a limit
        // of 100, a 101st row is dropped and the id of the 100th becomes the cursor; with 100 rows
        // or fewer there is no cursor.
        site::AuditQuery query{search.since, search.user, search.after, search.limit + 1, true};
        rows = site::ReadAudit(view_.Site(), query);
        if (static_cast<int>(rows.size()) > search.limit) {
            rows.pop_back();
            next = rows.back().id;
        }
    }
    if (page) {
        const bool own = visitor.role < Role::Admin;
        return Answer(200, kHtml, AuditPage(FrameFor(visitor), search, rows, next, own));
    }
    return Answer(200, kJson,
                  AuditJson(rows, next ? std::optional(AuditCursorText(*next)) : std::nullopt));
}

// Tests the paths in turn, and the first that fits returns. A page and its /api/ twin mostly share
// a branch, so both show the result of the same query. BadRequest and DatabaseError are left to
// Handle, except for the search page of records.
HttpResponse Console::Route(const HttpRequest& request, const QDateTime& now,
                            const Visitor& visitor) {
    const QString& path = request.path;
    const QUrlQuery& query = request.query;
    const PageFrame frame = FrameFor(visitor);
    if (path == QLatin1String("/")) {
        CheckParameters(query, {});
        return Answer(200, kHtml, ReadersPage(frame, view_.Readers(now), view_.HistoryKept()));
    }
    if (path == QLatin1String("/cards") || path == QLatin1String("/api/cards")) {
        const CardSearch search = ParseCardSearch(query);
        const CardPage page = view_.SearchCards(search);
        if (path == QLatin1String("/api/cards")) return Answer(200, kJson, CardsJson(page));
        // The hosts are needed only for making changes, so they are not read for a visitor who may
        // make none.
        return Answer(
            200, kHtml,
            CardsPage(frame, search, page, frame.changes ? view_.ListedHosts() : QStringList()));
    }
    if (path == QLatin1String("/cards/import")) {
        CheckParameters(query, {});
        if (!frame.changes) {
            return Answer(403, kHtml,
                          MessagePage(frame, QStringLiteral("No imports here"),
                                      uploads_ ? QStringLiteral("Only operators and admins import "
                                                                "cards.")
                                               : QStringLiteral("The console runs without "
                                                                "--allow-changes: it changes "
                                                                "nothing.")));
        }
        return Answer(200, kHtml, ImportPage(frame));
    }
    if (path == QLatin1String("/audit") || path == QLatin1String("/api/audit")) {
        return AuditAnswer(request, visitor, path == QLatin1String("/audit"));
    }
    if (path.startsWith(QLatin1String("/api/uploads/"))) {
        CheckParameters(query, {});
        if (visitor.role < Role::Operator) {
            return JsonError(403, QStringLiteral("uploads are for operators and admins"));
        }
        // ParseRowNumber reads a parameter, so the rest of the path is dressed up as one:
        // "/api/uploads/17" is read as "upload=17".
        const std::optional<qlonglong> id = ParseRowNumber(
            QUrlQuery(QStringLiteral("upload=") + path.mid(13)), QStringLiteral("upload"));
        const std::optional<UploadState> upload =
            uploads_ && id ? uploads_->State(*id) : std::nullopt;
        // A console without uploads and a number it does not know get the same answer.
        if (!upload) return JsonError(404, QStringLiteral("no such upload"));
        return Answer(200, kJson, UploadJson(*upload));
    }
    if (path == QLatin1String("/api/readers")) {
        CheckParameters(query, {});
        return Answer(200, kJson, ReadersJson(view_.Readers(now)));
    }
    if (path.startsWith(QLatin1String("/reader/"))) {
        CheckParameters(query, {});
        const QString host = path.mid(8);
        // An empty or overlong host is not looked up at all and gets the same 404 as an unknown
        // one.
        const std::optional<ReaderDetail> reader =
            host.isEmpty() || host.size() > 255 ? std::nullopt : view_.Reader(host, now);
        if (!reader) {
            return Answer(404, kHtml,
                          MessagePage(frame, QStringLiteral("No such reader"),
                                      QStringLiteral("No reader %1 is listed, and no record "
                                                     "names it.")
                                          .arg(host.left(255))));
        }
        QHash<QString, UploadState> uploads;
        if (uploads_) {
            for (const QString& port : std::as_const(reader->ports)) {
                // The key is HOST:PORT, the same form in which Upload hands a reader to Start.
                if (const auto last = uploads_->LastOf(host + QLatin1Char(':') + port)) {
                    uploads.insert(port, *last);
                }
            }
        }
        return Answer(200, kHtml, ReaderPage(frame, *reader, view_.HistoryKept(), uploads));
    }
    if (path == QLatin1String("/records") || path == QLatin1String("/api/records")) {
        const bool html = path == QLatin1String("/records");
        RecordSearch search;
        try {
            search = ParseRecordSearch(query);
        } catch (const BadRequest& error) {
            // The page catches this itself, so that the person gets the refused search back with
            // the reason. The API leaves it to Handle, which answers in JSON.
            if (!html) throw;
            return Answer(400, kHtml,
                          RefusedSearchPage(frame, query, QString::fromUtf8(error.what())));
        }
        const RecordPage page = view_.SearchRecords(search);
        // A search whose first page holds all of it needs no count of its own.
        const RecordCount matching =
            !search.after && !page.next
                ? RecordCount{static_cast<qlonglong>(page.records.size()), false}
                : view_.CountRecords(search.filter, kCountBound);
        return html ? Answer(200, kHtml, RecordsPage(frame, search, page, matching))
                    : Answer(200, kJson, RecordsJson(page, matching));
    }
    if (path == QLatin1String("/records.csv")) {
        // The whole search: the page's limit and place do not narrow a download.
        RecordSearch search = ParseRecordSearch(query);
        search.after.reset();
        HttpResponse response = Answer(200, "text/csv; charset=utf-8", CsvHeading());
        response.AddHeader("Content-Disposition", "attachment; filename=\"records.csv\"");
        // A local reference, so that the lambda captures the view and not this Console. The view
        // must live until the download has ended.
        SiteView& view = view_;
        // The place in the search lies behind shared pointers, so copies of the lambda go on from
        // one common position.
        auto next = std::make_shared<std::optional<RecordSearch::After>>();
        auto done = std::make_shared<bool>(false);
        // Each call reads one batch, and an empty result after the last one ends the download:
        // 12,000 records come as 5,000, 5,000 and 2,000, then nothing. The calls come after Handle
        // has returned, so what they throw does not reach its handlers.
        response.stream = [&view, search, next, done]() -> QByteArray {
            if (*done) return {};
            RecordSearch page = search;
            page.limit = kCsvBatch;
            page.after = *next;
            const RecordPage found = view.SearchRecords(page);
            *next = found.next;
            *done = !found.next;
            return CsvLines(found.records);
        };
        return response;
    }
    if (path == QLatin1String("/runs") || path == QLatin1String("/api/runs")) {
        CheckParameters(query, {"limit", "before"});
        const int limit = ParseLimit(query, kRunsPerPage, 500);
        const std::optional<qlonglong> before = ParseRowNumber(query, QStringLiteral("before"));
        const bool history = view_.HistoryKept();
        const std::vector<RunRow> runs = view_.Runs(limit, before);
        if (path == QLatin1String("/api/runs")) return Answer(200, kJson, RunsJson(runs, history));
        std::optional<qlonglong> older;
        // A full page is taken as a sign of older runs, so with exactly 50 runs the link leads to
        // an empty page.
        if (static_cast<int>(runs.size()) == limit) older = runs.back().runId.toLongLong();
        return Answer(200, kHtml, RunsPage(frame, runs, history, older));
    }
    if (path == QLatin1String("/feed") || path == QLatin1String("/api/feed")) {
        CheckParameters(query, {});
        const std::vector<site::FeedStatus> destinations = view_.Feed();
        return path == QLatin1String("/feed") ? Answer(200, kHtml, FeedPage(frame, destinations))
                                              : Answer(200, kJson, FeedJson(destinations));
    }
    if (path == QLatin1String("/api/events")) {
        CheckParameters(query, {"after", "limit"});
        const std::optional<qlonglong> after = ParseRowNumber(query, QStringLiteral("after"));
        const int limit = ParseLimit(query, kDefaultPageSize);
        const std::vector<StoredEvent> events = view_.Events(after, limit);
        // With nothing new, `last` is where to ask from next: the id asked after, or the
        // last stored where that lies beyond it (the table was emptied and numbers again).
        qlonglong last = 0;
        if (events.empty()) {
            last = view_.LastEventId();
            // The smaller of the two also covers an event stored between the two reads: asked
            // after 120, with 121 arriving just then, the answer stays 120 and the next request
            // finds 121. For an emptied table that has reached 80, it gives 80.
            if (after) last = std::min(*after, last);
        }
        return Answer(200, kJson, EventsJson(events, last));
    }
    if (path == QLatin1String("/live")) {
        CheckParameters(query, {});
        const std::vector<StoredEvent> recent = view_.Events(std::nullopt, kLiveRecent);
        // The page is told the id of the last event it shows, or the last one stored if it shows
        // none, as the point from which live events go on.
        return Answer(
            200, kHtml,
            LivePage(frame, recent, recent.empty() ? view_.LastEventId() : recent.back().id,
                     view_.EventsKept()));
    }
    if (path == QLatin1String("/live/socket")) {
        // Reached by a plain GET from an admitted visitor; upgrades are decided by MayFollowLive
        // and RefuseUpgrade.
        return JsonError(400, QStringLiteral("/live/socket speaks WebSocket alone"));
    }
    if (path == QLatin1String("/metrics")) {
        CheckParameters(query, {});
        return Answer(
            200, "text/plain; version=0.0.4; charset=utf-8",
            MetricsText(view_.Readers(now), view_.HistoryKept(), view_.NewestEventTime()));
    }
    // Must stay behind all the branches above, since it catches each path under /api/ that none of
    // them took.
    if (ForMachines(path)) return JsonError(404, QStringLiteral("no such endpoint"));
    return Answer(404, kHtml,
                  MessagePage(frame, QStringLiteral("Not found"),
                              QStringLiteral("The console has no page here.")));
}

}  // namespace siteconsole
