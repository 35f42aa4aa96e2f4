#pragma once

#include <QDateTime>
#include <cstdio>
#include <optional>

#include "siteconsole/access.h"
#include "siteconsole/httpmessage.h"
#include "siteconsole/pages.h"
#include "siteconsole/siteview.h"

namespace siteconsole {

class Uploads;

// The console's logic, with no socket and no event loop: a request in, a response out. It
// decides who may look (users, sessions, Basic credentials, the login brake) and who may
// change what (roles, the request token of a session, the origin, the brake on changes), which
// page or endpoint answers, and the headers every answer carries. It reads the site through
// SiteView, and changes it only where changes are allowed.
class Console {
  public:
    // `users` empty: nobody signs in (the console then listens on loopback alone). Failed
    // logins are told on `log`, one line each.
    Console(SiteView& view, QString siteName, std::optional<Users> users, std::FILE* log = stderr);

    // Opens the console for changes: operators and admins change cards and start uploads
    // through `uploads`. The view must have been opened for changes.
    void AllowChanges(Uploads& uploads) { uploads_ = &uploads; }

    HttpResponse Handle(const HttpRequest& request, const QDateTime& now);

    // Whether the WebSocket handshake `request` may follow the live events: the path, the
    // origin and who asks.
    bool MayFollowLive(const HttpRequest& request, const QDateTime& now);
    // The answer to a WebSocket handshake that may not follow the live events.
    HttpResponse RefuseUpgrade(const HttpRequest& request, const QDateTime& now);

    SiteView& View() { return view_; }

    static constexpr char kSessionCookie[] = "console_session";

  private:
    // Who asks: the user (empty where nobody needs to sign in), their role, and the session of
    // a browser (empty for a client with Basic credentials).
    struct Visitor {
        QString user;
        Role role = Role::Viewer;
        QByteArray session;
    };
    // Who is signed in; none when the request may not be served. `refusal` is then the answer.
    std::optional<Visitor> Admit(const HttpRequest& request, const QDateTime& now,
                                 HttpResponse& refusal);
    HttpResponse Route(const HttpRequest& request, const QDateTime& now, const Visitor& visitor);
    // A request that changes the site: refused unless changes are allowed, the visitor's role
    // allows them, a browser's request carries its session's token from one of the console's
    // own pages, a Basic client's its X-Requested-With, and the visitor has not made too many
    // at once.
    HttpResponse Change(const HttpRequest& request, const QDateTime& now, const Visitor& visitor);
    HttpResponse RouteChange(const HttpRequest& request, const Visitor& visitor);
    HttpResponse Upload(const HttpRequest& request, const QString& reader, const Visitor& visitor);
    HttpResponse AuditAnswer(const HttpRequest& request, const Visitor& visitor, bool page);
    PageFrame FrameFor(const Visitor& visitor) const;
    HttpResponse Login(const HttpRequest& request, const QDateTime& now);
    HttpResponse Logout(const HttpRequest& request);
    void TellFailedLogin(const QString& name, const HttpRequest& request, const char* why);
    bool SameOrigin(const HttpRequest& request) const;
    static HttpResponse WithHeaders(HttpResponse response);

    SiteView& view_;
    QString siteName_;
    std::optional<Users> users_;
    Sessions sessions_;
    LoginThrottle throttle_;
    std::FILE* log_;
    Uploads* uploads_ = nullptr;  // set where changes are allowed
    ChangeBrake brake_;
};

}  // namespace siteconsole
