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

// The users file: one "NAME:HASH" line per user, HASH an Argon2id string that holds its own
// salt and cost. No password is kept anywhere in the clear.
class Users {
  public:
    // Raises AccessError: "does not exist", "cannot be read (REASON)", "line N is not
    // NAME:HASH", "holds no user".
    static Users Load(const QString& path);

    // Whether `password` is this user's. Takes as long for a name that is not there.
    bool Verify(const QString& name, const QByteArray& password) const;
    // The same for a client that sends its credentials with every request (Basic): a pair
    // found good is remembered for a few minutes, keyed by a keyed hash of it, so that each
    // request does not pay the hash's cost again.
    bool VerifyRepeated(const QString& name, const QByteArray& password, qint64 nowMs) const;

  private:
    QHash<QString, QByteArray> hashes_;
    mutable QHash<QByteArray, qint64> recentlyGood_;  // keyed hash -> until when (ms)
    QByteArray cacheKey_;
};

// Adds NAME with the hash of `password` to the users file, or gives NAME a new hash; the file
// is made readable by its owner alone when new, and replaced whole. Returns whether NAME was
// new. Raises AccessError.
bool AddUser(const QString& path, const QString& name, const QByteArray& password);

// The browsers signed in: a random token per session, held in memory alone.
class Sessions {
  public:
    static constexpr qint64 kLifetimeSeconds = 12 * 3600;

    // A new session for `user`; the token to set as the cookie.
    QByteArray Open(const QString& user, qint64 nowSeconds);
    std::optional<QString> UserOf(const QByteArray& token, qint64 nowSeconds);
    void Close(const QByteArray& token);

  private:
    struct Session {
        QString user;
        qint64 expires;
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

}  // namespace siteconsole
