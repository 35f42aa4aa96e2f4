#include "console.h"

#include <QFile>
#include <QUrl>
#include <algorithm>

#include "site/sitedatabase.h"
#include "siteconsole/api.h"
#include "siteconsole/pages.h"
#include "siteconsole/searchquery.h"

namespace siteconsole {

namespace {

constexpr int kRunsPerPage = 50;
constexpr int kLiveRecent = 50;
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

HttpResponse Redirect(const QByteArray& to) {
    HttpResponse response = Answer(303, {}, {});
    response.AddHeader("Location", to);
    return response;
}

// What a machine asks for rather than a person: it gets 401, not the login page.
bool ForMachines(const QString& path) {
    return path.startsWith(QLatin1String("/api/")) || path == QLatin1String("/metrics") ||
           path == QLatin1String("/records.csv") || path == QLatin1String("/live/socket");
}

// The files the pages load, built into the program.
std::optional<HttpResponse> Asset(const QString& path) {
    static const QList<std::pair<QString, QByteArray>> assets{
        {QStringLiteral("/assets/console.css"), "text/css; charset=utf-8"},
        {QStringLiteral("/assets/live.js"), "text/javascript; charset=utf-8"},
        {QStringLiteral("/favicon.ico"), "image/svg+xml"},
    };
    for (const auto& [name, type] : assets) {
        if (name != path) continue;
        QFile file(QStringLiteral(":/siteconsole") + (name == QLatin1String("/favicon.ico")
                                                          ? QStringLiteral("/assets/icon.svg")
                                                          : name));
        if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
        HttpResponse response = Answer(200, type, file.readAll());
        response.AddHeader("Cache-Control", "max-age=300");
        return response;
    }
    return std::nullopt;
}

QByteArray CookieValue(const HttpRequest& request, const QByteArray& name) {
    for (const QByteArray& part : request.Header("Cookie").split(';')) {
        const QByteArray pair = part.trimmed();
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
    if (!decoded) return std::pair{QString(), QByteArray()};
    const QByteArray pair = *decoded;
    const qsizetype colon = pair.indexOf(':');
    if (colon < 0) return std::pair{QString(), QByteArray()};
    return std::pair{QString::fromUtf8(pair.left(colon)), pair.mid(colon + 1)};
}

// A name from outside, for a log line: printable ASCII alone, at most 64 characters.
QString Printable(const QString& text) {
    QString shown;
    for (const QChar c : text.left(64)) {
        shown += (c.unicode() >= 0x20 && c.unicode() < 0x7f && c != QLatin1Char('\''))
                     ? c
                     : QLatin1Char('?');
    }
    return shown;
}

}  // namespace

Console::Console(SiteView& view, QString siteName, std::optional<Users> users, std::FILE* log)
    : view_(view), siteName_(std::move(siteName)), users_(std::move(users)), log_(log) {}

bool Console::SameOrigin(const HttpRequest& request) const {
    const QByteArray origin = request.Header("Origin");
    if (origin.isEmpty()) return true;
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
    std::fflush(log_);
}

std::optional<QString> Console::Admit(const HttpRequest& request, const QDateTime& now,
                                      HttpResponse& refusal) {
    if (!users_) return QString();
    const qint64 nowMs = now.toMSecsSinceEpoch();
    const QByteArray token = CookieValue(request, kSessionCookie);
    if (!token.isEmpty()) {
        if (auto user = sessions_.UserOf(token, now.toSecsSinceEpoch())) return user;
    }
    if (const auto credentials = BasicCredentials(request)) {
        const QString address = request.remote.toString();
        if (!throttle_.Allows(address, nowMs)) {
            TellFailedLogin(credentials->first, request, "too many failed logins, not checked");
            refusal = JsonError(429, QStringLiteral("too many failed logins: try again later"));
            refusal.AddHeader("Retry-After",
                              QByteArray::number(throttle_.RetryAfterSeconds(address, nowMs)));
            return std::nullopt;
        }
        if (users_->VerifyRepeated(credentials->first, credentials->second, nowMs)) {
            throttle_.Succeeded(address);
            return credentials->first;
        }
        throttle_.Failed(address, nowMs);
        TellFailedLogin(credentials->first, request, "wrong name or password");
    }
    if (ForMachines(request.path)) {
        refusal = JsonError(401, QStringLiteral("sign in first: a session cookie from /login, or "
                                                "HTTP Basic credentials"));
        refusal.AddHeader("WWW-Authenticate", "Basic realm=\"site console\", charset=\"UTF-8\"");
    } else {
        refusal = Redirect("/login");
    }
    return std::nullopt;
}

bool Console::MayFollowLive(const HttpRequest& request, const QDateTime& now) {
    if (request.path != QLatin1String("/live/socket") || !SameOrigin(request)) return false;
    HttpResponse refusal;
    return Admit(request, now, refusal).has_value();
}

HttpResponse Console::RefuseUpgrade(const HttpRequest& request, const QDateTime& now) {
    HttpResponse refusal;
    if (request.path != QLatin1String("/live/socket")) {
        refusal = JsonError(
            404, QStringLiteral("no WebSocket here: the live events are at /live/socket"));
    } else if (!SameOrigin(request)) {
        refusal = JsonError(403, QStringLiteral("a WebSocket from another site"));
    } else {
        Admit(request, now, refusal);
    }
    return WithHeaders(std::move(refusal));
}

HttpResponse Console::Handle(const HttpRequest& request, const QDateTime& now) {
    HttpResponse response;
    const bool get = request.method == "GET" || request.method == "HEAD";
    if (std::optional<HttpResponse> asset = Asset(request.path); asset && get) {
        response = *asset;
    } else if (request.path == QLatin1String("/login") && users_) {
        response = Login(request, now);
    } else if (!get && request.path != QLatin1String("/logout")) {
        response = JsonError(405, QStringLiteral("the console only answers GET"));
        response.AddHeader("Allow", "GET, HEAD");
    } else {
        HttpResponse refusal;
        if (const std::optional<QString> user = Admit(request, now, refusal)) {
            try {
                response = request.path == QLatin1String("/logout") ? Logout(request)
                                                                    : Route(request, now, *user);
            } catch (const BadRequest& error) {
                response = JsonError(400, QString::fromUtf8(error.what()));
            } catch (const site::DatabaseError& error) {
                std::fprintf(log_, "siteconsole: site database %s: %s\n",
                             siteName_.toUtf8().constData(), error.what());
                std::fflush(log_);
                response = JsonError(503, QStringLiteral("the site database cannot be read now"));
                // A server that restarted took the connection along: the next request gets
                // a new one.
                try {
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
    // other sites, no guessing of types.
    response.AddHeader("Content-Security-Policy", "default-src 'self'");
    response.AddHeader("X-Content-Type-Options", "nosniff");
    response.AddHeader("X-Frame-Options", "DENY");
    response.AddHeader("Referrer-Policy", "no-referrer");
    if (response.Header("Cache-Control").isEmpty()) response.AddHeader("Cache-Control", "no-store");
    return response;
}

HttpResponse Console::Login(const HttpRequest& request, const QDateTime& now) {
    if (request.method == "GET" || request.method == "HEAD") {
        return Answer(200, kHtml, LoginPage(siteName_, {}));
    }
    if (request.method != "POST") return JsonError(405, QStringLiteral("GET or POST"));
    if (!SameOrigin(request)) return JsonError(403, QStringLiteral("a login from another site"));
    const QUrlQuery form(
        QString::fromUtf8(request.body).replace(QLatin1Char('+'), QLatin1Char(' ')));
    const QString name = form.queryItemValue(QStringLiteral("name"), QUrl::FullyDecoded);
    const QByteArray password =
        form.queryItemValue(QStringLiteral("password"), QUrl::FullyDecoded).toUtf8();
    const QString address = request.remote.toString();
    const qint64 nowMs = now.toMSecsSinceEpoch();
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
        return Answer(401, kHtml, LoginPage(siteName_, QStringLiteral("Wrong name or password.")));
    }
    throttle_.Succeeded(address);
    const QByteArray token = sessions_.Open(name, now.toSecsSinceEpoch());
    HttpResponse response = Redirect("/");
    response.AddHeader("Set-Cookie", QByteArray(kSessionCookie) + '=' + token +
                                         "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                         QByteArray::number(Sessions::kLifetimeSeconds) +
                                         (request.secure ? "; Secure" : ""));
    return response;
}

HttpResponse Console::Logout(const HttpRequest& request) {
    if (request.method != "POST") return JsonError(405, QStringLiteral("POST only"));
    if (!SameOrigin(request)) return JsonError(403, QStringLiteral("a logout from another site"));
    sessions_.Close(CookieValue(request, kSessionCookie));
    HttpResponse response = Redirect(users_ ? "/login" : "/");
    response.AddHeader("Set-Cookie", QByteArray(kSessionCookie) +
                                         "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0" +
                                         (request.secure ? "; Secure" : ""));
    return response;
}

HttpResponse Console::Route(const HttpRequest& request, const QDateTime& now, const QString& user) {
    const QString& path = request.path;
    const QUrlQuery& query = request.query;
    const PageFrame frame{siteName_, user};
    if (path == QLatin1String("/")) {
        CheckParameters(query, {});
        return Answer(200, kHtml, ReadersPage(frame, view_.Readers(now), view_.HistoryKept()));
    }
    if (path == QLatin1String("/api/readers")) {
        CheckParameters(query, {});
        return Answer(200, kJson, ReadersJson(view_.Readers(now)));
    }
    if (path.startsWith(QLatin1String("/reader/"))) {
        CheckParameters(query, {});
        const QString host = path.mid(8);
        const std::optional<ReaderDetail> reader =
            host.isEmpty() || host.size() > 255 ? std::nullopt : view_.Reader(host, now);
        if (!reader) {
            return Answer(404, kHtml,
                          MessagePage(frame, QStringLiteral("No such reader"),
                                      QStringLiteral("No reader %1 is listed, and no record "
                                                     "names it.")
                                          .arg(host.left(255))));
        }
        return Answer(200, kHtml, ReaderPage(frame, *reader, view_.HistoryKept()));
    }
    if (path == QLatin1String("/records") || path == QLatin1String("/api/records")) {
        const RecordSearch search = ParseRecordSearch(query);
        const RecordPage page = view_.SearchRecords(search);
        return path == QLatin1String("/records")
                   ? Answer(200, kHtml, RecordsPage(frame, search, page))
                   : Answer(200, kJson, RecordsJson(page));
    }
    if (path == QLatin1String("/records.csv")) {
        // The whole search: the page's limit and place do not narrow a download.
        RecordSearch search = ParseRecordSearch(query);
        search.after.reset();
        HttpResponse response = Answer(200, "text/csv; charset=utf-8", CsvHeading());
        response.AddHeader("Content-Disposition", "attachment; filename=\"records.csv\"");
        SiteView& view = view_;
        auto next = std::make_shared<std::optional<RecordSearch::After>>();
        auto done = std::make_shared<bool>(false);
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
            if (after) last = std::min(*after, last);
        }
        return Answer(200, kJson, EventsJson(events, last));
    }
    if (path == QLatin1String("/live")) {
        CheckParameters(query, {});
        const std::vector<StoredEvent> recent = view_.Events(std::nullopt, kLiveRecent);
        return Answer(
            200, kHtml,
            LivePage(frame, recent, recent.empty() ? view_.LastEventId() : recent.back().id,
                     view_.EventsKept()));
    }
    if (path == QLatin1String("/live/socket")) {
        return JsonError(400, QStringLiteral("/live/socket speaks WebSocket alone"));
    }
    if (path == QLatin1String("/metrics")) {
        CheckParameters(query, {});
        return Answer(
            200, "text/plain; version=0.0.4; charset=utf-8",
            MetricsText(view_.Readers(now), view_.HistoryKept(), view_.NewestEventTime()));
    }
    if (ForMachines(path)) return JsonError(404, QStringLiteral("no such endpoint"));
    return Answer(404, kHtml,
                  MessagePage(frame, QStringLiteral("Not found"),
                              QStringLiteral("The console has no page here.")));
}

}  // namespace siteconsole
