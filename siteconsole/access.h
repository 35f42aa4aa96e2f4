#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <deque>
#include <optional>
#include <stdexcept>

namespace siteconsole {

// Who may look at a site: the users file, the sessions of browsers signed in, and the brake
// on guessing passwords.

class AccessError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Starts libsodium; false when it cannot run here.
bool StartCrypto();

// A user name as the users file takes it: letters, digits, '.', '_', '-' and '@', 1 to 64.
bool IsUserName(const QString& name);

// What a user may do: viewers look, operators also change cards and start uploads, admins
// also read every user's rows of the audit trail. Each role may what the one before may.
enum class Role { Viewer, Operator, Admin };

QString RoleName(Role role);
std::optional<Role> ParseRole(const QString& text);

// The users file: one "NAME:ROLE:HASH" line per user, HASH an Argon2id string that holds its
// own salt and cost; a "NAME:HASH" line of an older file is a viewer. No password is kept
// anywhere in the clear.
class Users {
  public:
    // Raises AccessError: "does not exist", "cannot be read (REASON)", "line N is not
    // NAME:ROLE:HASH", "holds no user".
    static Users Load(const QString& path);

    // The user's role; a viewer for a name that is not there.
    Role RoleOf(const QString& name) const { return roles_.value(name, Role::Viewer); }

    // Whether `password` is this user's. Takes as long for a name that is not there.
    bool Verify(const QString& name, const QByteArray& password) const;
    // The same for a client that sends its credentials with every request (Basic): a pair
    // found good is remembered for a few minutes, keyed by a keyed hash of it, so that each
    // request does not pay the hash's cost again.
    bool VerifyRepeated(const QString& name, const QByteArray& password, qint64 nowMs) const;

  private:
    QHash<QString, QByteArray> hashes_;
    QHash<QString, Role> roles_;
    mutable QHash<QByteArray, qint64> recentlyGood_;  // keyed hash -> until when (ms)
    QByteArray cacheKey_;
};

// Adds NAME with the hash of `password` and `role` (a viewer when none is given) to the users
// file, or gives NAME a new hash, a new role, or both (the role it had when none is given, the
// hash it had without a password); the file is made readable by its owner alone when new, and
// replaced whole. Raises AccessError, also for a new user without a password.
struct UserAdded {
    bool added = false;  // NAME was new
    Role role = Role::Viewer;
};
UserAdded AddUser(const QString& path, const QString& name,
                  const std::optional<QByteArray>& password, std::optional<Role> role = {});

// The browsers signed in: a random token per session, held in memory alone, and the token
// that the session's changing requests carry (CSRF), another random one.
class Sessions {
  public:
    static constexpr qint64 kLifetimeSeconds = 12 * 3600;

    // A new session for `user`; the token to set as the cookie.
    QByteArray Open(const QString& user, qint64 nowSeconds);
    std::optional<QString> UserOf(const QByteArray& token, qint64 nowSeconds);
    // The session's request token; empty for a session that is not open.
    QByteArray RequestTokenOf(const QByteArray& token) const;
    void Close(const QByteArray& token);

  private:
    struct Session {
        QString user;
        qint64 expires;
        QByteArray requestToken;
    };
    QHash<QByteArray, Session> sessions_;
};

// Failed logins per client address: after kFailuresAllowed in kWindowMs, no login from that
// address is tried until the window has passed the first of them.
class LoginThrottle {
  public:
    static constexpr int kFailuresAllowed = 5;
    static constexpr qint64 kWindowMs = 60'000;
    static constexpr qsizetype kAddressesKept = 10'000;

    bool Allows(const QString& address, qint64 nowMs);
    void Failed(const QString& address, qint64 nowMs);
    void Succeeded(const QString& address);
    // Whole seconds until a login from `address` is tried again.
    qint64 RetryAfterSeconds(const QString& address, qint64 nowMs);

  private:
    void Forget(std::deque<qint64>& failures, qint64 nowMs) const;
    QHash<QString, std::deque<qint64>> failures_;
};

// Whether two secrets are the same, in a time that does not tell how much of them agrees.
bool SameSecret(const QByteArray& a, const QByteArray& b);

// Changing requests per user: after kAllowed accepted within kWindowMs, the next are refused
// until the first of them is kWindowMs old. Each user is counted alone.
class ChangeBrake {
  public:
    static constexpr int kAllowed = 10;
    static constexpr qint64 kWindowMs = 1000;

    // Whether a changing request of `user` may go on now; counts it when it may.
    bool Accept(const QString& user, qint64 nowMs);
    qint64 RetryAfterSeconds(const QString& user, qint64 nowMs) const;

  private:
    QHash<QString, std::deque<qint64>> accepted_;
};

}  // namespace siteconsole
