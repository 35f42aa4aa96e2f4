#pragma once

#include <QDateTime>
#include <cstdio>
#include <optional>

#include "siteconsole/access.h"
#include "siteconsole/httpmessage.h"
#include "siteconsole/siteview.h"

namespace siteconsole {

// The console's logic, with no socket and no event loop: a request in, a response out. It
// decides who may look (users, sessions, Basic credentials, the login brake), which page or
// endpoint answers, and the headers every answer carries. It reads the site through SiteView
// and never writes to it.
class Console {
  public:
    // `users` empty: nobody signs in (the console then listens on loopback alone). Failed
    // logins are told on `log`, one line each.
    Console(SiteView& view, QString siteName, std::optional<Users> users, std::FILE* log = stderr);

    HttpResponse Handle(const HttpRequest& request, const QDateTime& now);

    // Whether the WebSocket handshake `request` may follow the live events: the path, the
    // origin and who asks.
    bool MayFollowLive(const HttpRequest& request, const QDateTime& now);
    // The answer to a WebSocket handshake that may not follow the live events.
    HttpResponse RefuseUpgrade(const HttpRequest& request, const QDateTime& now);

    SiteView& View() { return view_; }

    static constexpr char kSessionCookie[] = "console_session";

  private:
    // Who is signed in: the user, or an empty name where nobody needs to sign in; none when
    // the request may not be served. `refusal` is then the answer.
    std::optional<QString> Admit(const HttpRequest& request, const QDateTime& now,
                                 HttpResponse& refusal);
    HttpResponse Route(const HttpRequest& request, const QDateTime& now, const QString& user);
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
};

}  // namespace siteconsole
