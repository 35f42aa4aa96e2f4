/*
 * Checks passwords against the libsodium hashes of a users file, and keeps sessions and
 * sliding-window counts in memory. AddUser writes the file line by line, and Users::Load turns it
 * into the maps that Verify and VerifyRepeated look in, so a change to the file shows only in a
 * Users loaded afterwards. Sessions, LoginThrottle and ChangeBrake each hold their own table and
 * read no clock: the caller passes the time, in seconds to Sessions and in milliseconds elsewhere.
 * StartCrypto has to succeed before anything here hashes or draws random bytes.
 */
#include "access.h"

#include <sodium.h>

#include <unistd.h>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringList>

namespace siteconsole {

namespace {

// How long a Basic client's good credentials are remembered.
constexpr qint64 kRememberedMs = 5 * 60'000;

// The result is text that carries its own salt and cost settings, so checking needs nothing but it
// and the password. Hashing the same password twice gives two different strings.
QByteArray Hash(const QByteArray& password) {
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(
            hash, password.constData(), static_cast<unsigned long long>(password.size()),
            crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        throw AccessError("not enough memory to hash the password");
    }
    return QByteArray(hash);
}

// The hash a name that is not there is checked against, so that it takes as long.
const QByteArray& StandInHash() {
    static const QByteArray hash = Hash(QByteArray("no such user"));
    return hash;
}

QByteArray RandomBytes(std::size_t size) {
    QByteArray bytes(static_cast<qsizetype>(size), '\0');
    randombytes_buf(bytes.data(), size);
    return bytes;
}

// A closing newline makes split() return one empty string too many: "a\nb\n" gives "a", "b" and
// "". Dropping it keeps AddUser, which ends the file with a newline itself, from adding a blank
// line at every save.
QStringList ReadLines(const QString& path) {
    QFile file(path);
    if (!file.exists()) throw AccessError("does not exist");
    if (!file.open(QIODevice::ReadOnly)) {
        throw AccessError(
            QStringLiteral("cannot be read (%1)").arg(file.errorString()).toStdString());
    }
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

}  // namespace

// sodium_init() returns 1 when the library is already set up, so calling this again also succeeds.
bool StartCrypto() {
    return sodium_init() >= 0;
}

// Neither ':', which parts the fields of a users line, nor '#', which starts a comment there, is
// allowed, so a name is written without escaping.
bool IsUserName(const QString& name) {
    static const QRegularExpression shape(QStringLiteral("^[A-Za-z0-9._@-]{1,64}$"));
    return shape.match(name).hasMatch();
}

QString RoleName(Role role) {
    switch (role) {
        case Role::Viewer:
            return QStringLiteral("viewer");
        case Role::Operator:
            return QStringLiteral("operator");
        case Role::Admin:
            return QStringLiteral("admin");
    }
    return {};
}

std::optional<Role> ParseRole(const QString& text) {
    for (const Role role : {Role::Viewer, Role::Operator, Role::Admin}) {
        if (text == RoleName(role)) return role;
    }
    return std::nullopt;
}

namespace {

// One line of the users file: NAME:ROLE:HASH, or NAME:HASH as an older file writes it.
struct UserLine {
    QString name;
    Role role = Role::Viewer;
    QByteArray hash;
};

// "ann:admin:$argon2id$..." gives three parts, and "ann:$argon2id$..." gives two and leaves the
// role at Viewer. An unknown role makes the whole line unreadable instead of falling back to
// Viewer.
std::optional<UserLine> ReadUserLine(const QString& line) {
    const QStringList parts = line.split(QLatin1Char(':'));
    if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
    UserLine user{parts.front(), Role::Viewer, parts.back().toLatin1()};
    if (parts.size() == 3) {
        const std::optional<Role> role = ParseRole(parts[1]);
        if (!role) return std::nullopt;
        user.role = *role;
    }
    // Only the start of the hash is looked at, which is enough to turn away a password typed in
    // plain. A hash damaged further on passes here and then matches no password in Verify.
    if (!IsUserName(user.name) || !user.hash.startsWith("$argon2id$")) return std::nullopt;
    return user;
}

QString WriteUserLine(const UserLine& user) {
    return user.name + QLatin1Char(':') + RoleName(user.role) + QLatin1Char(':') +
           QString::fromLatin1(user.hash);
}

}  // namespace

// One unreadable line refuses the whole file. When a name stands on two lines, the later one wins,
// because insert() replaces.
Users Users::Load(const QString& path) {
    Users users;
    const QStringList lines = ReadLines(path);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        const std::optional<UserLine> user = ReadUserLine(line);
        if (!user) {
            // Blank and comment lines are counted too, so the number is the one an editor shows.
            throw AccessError(QStringLiteral("line %1 is not NAME:ROLE:HASH (siteconsole "
                                             "--add-user writes them)")
                                  .arg(i + 1)
                                  .toStdString());
        }
        users.hashes_.insert(user->name, user->hash);
        users.roles_.insert(user->name, user->role);
    }
    if (users.hashes_.isEmpty()) {
        throw AccessError("holds no user (siteconsole --users FILE --add-user NAME adds one)");
    }
    // Each load draws a new key, so a digest remembered under one load matches nothing under
    // another.
    users.cacheKey_ = RandomBytes(crypto_generichash_KEYBYTES);
    return users;
}

bool Users::Verify(const QString& name, const QByteArray& password) const {
    const auto found = hashes_.constFind(name);
    const QByteArray& hash = found == hashes_.constEnd() ? StandInHash() : *found;
    const bool good =
        crypto_pwhash_str_verify(hash.constData(), password.constData(),
                                 static_cast<unsigned long long>(password.size())) == 0;
    return good && found != hashes_.constEnd();
}

// Verify is slow by design, and this spares a client that sends its password with each request
// from paying for it every time. What is remembered is a keyed digest of name and password, not
// the password. Failures are not remembered, so a wrong password costs a full check each time.
bool Users::VerifyRepeated(const QString& name, const QByteArray& password, qint64 nowMs) const {
    QByteArray pair = name.toUtf8();
    // Without a separator, "ann" with "abc" and "anna" with "bc" would both be digested as
    // "annabc".
    pair += '\0';
    pair += password;
    QByteArray key(crypto_generichash_BYTES, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(key.data()), crypto_generichash_BYTES,
                       reinterpret_cast<const unsigned char*>(pair.constData()),
                       static_cast<unsigned long long>(pair.size()),
                       reinterpret_cast<const unsigned char*>(cacheKey_.constData()),
                       static_cast<std::size_t>(cacheKey_.size()));
    sodium_memzero(pair.data(), static_cast<std::size_t>(pair.size()));
    const auto found = recentlyGood_.constFind(key);
    // A hit does not extend the time: a pair verified at 0 ms is taken from here up to 299,999 ms
    // and verified in full again at 300,000.
    if (found != recentlyGood_.constEnd() && *found > nowMs) return true;
    if (!Verify(name, password)) return false;
    // Keeps the table bounded. Clearing it costs each remembered client one full check.
    if (recentlyGood_.size() > 1000) recentlyGood_.clear();
    recentlyGood_.insert(key, nowMs + kRememberedMs);
    return true;
}

// Adds the user, or changes the one already there. A password or role that is not given stays as
// it was; a new user needs a password and is a Viewer unless told otherwise.
UserAdded AddUser(const QString& path, const QString& name,
                  const std::optional<QByteArray>& password, std::optional<Role> role) {
    if (!IsUserName(name)) {
        throw AccessError(QStringLiteral("'%1' is not a user name (letters, digits, '.', '_', "
                                         "'-' and '@', at most 64)")
                              .arg(name.left(64))
                              .toStdString());
    }
    QStringList lines;
    const QFileInfo before(path);
    const bool exists = before.exists();
    if (exists) lines = ReadLines(path);
    const std::optional<QByteArray> hash =
        password ? std::optional<QByteArray>(Hash(*password)) : std::nullopt;
    UserAdded result{true, role.value_or(Role::Viewer)};
    for (QString& existing : lines) {
        // Comments and other users' lines are kept as they stand. The loop goes on after a match,
        // so a name on two lines is changed on both, and the result tells the role of the last,
        // the one Load uses.
        if (existing.section(QLatin1Char(':'), 0, 0) != name) continue;
        std::optional<UserLine> user = ReadUserLine(existing.trimmed());
        // A line that cannot be read is written anew, when there is a password for it.
        if (!user && !hash)
            throw AccessError("the line of " + name.toStdString() +
                              " cannot be read: give a new password");
        if (!user) user = UserLine{name, Role::Viewer, *hash};
        if (hash) user->hash = *hash;
        if (role) user->role = *role;
        existing = WriteUserLine(*user);
        result = {false, user->role};
    }
    if (result.added) {
        if (!hash) throw AccessError("a new user needs a password");
        lines << WriteUserLine({name, result.role, *hash});
    }
    // QSaveFile writes to a temporary file and puts it in place at commit(), so a failure on the
    // way leaves the old users file whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        throw AccessError(
            QStringLiteral("cannot be written (%1)").arg(file.errorString()).toStdString());
    }
    // Only its owner reads the hashes.
    if (!exists) file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The result needs no check here: QSaveFile remembers a failed write and makes commit() fail.
    file.write((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    if (!file.commit()) {
        throw AccessError(
            QStringLiteral("cannot be written (%1)").arg(file.errorString()).toStdString());
    }
    // The file is written anew: it keeps the owner, group and mode it had, so that a service
    // that reads it still may after root added a user.
    if (exists) {
        QFile::setPermissions(path, before.permissions());
        if (::chown(QFile::encodeName(path).constData(), before.ownerId(), before.groupId()) != 0) {
            // Not root: the file is this user's, as it was.
        }
    }
    return result;
}

QByteArray Sessions::Open(const QString& user, qint64 nowSeconds) {
    // Ended sessions are dropped as new ones begin.
    for (auto session = sessions_.begin(); session != sessions_.end();) {
        session = session->expires <= nowSeconds ? sessions_.erase(session) : std::next(session);
    }
    const auto random = [] {
        // 32 bytes become 43 characters from letters, digits, '-' and '_'.
        return RandomBytes(32).toBase64(QByteArray::Base64UrlEncoding |
                                        QByteArray::OmitTrailingEquals);
    };
    const QByteArray token = random();
    // The session's token is the key, and a second, independent one is stored as its request
    // token.
    sessions_.insert(token, {user, nowSeconds + kLifetimeSeconds, random()});
    return token;
}

// Looks at no expiry; UserOf is what tells whether the session still runs. An unknown token gives
// an empty array, which SameSecret never accepts.
QByteArray Sessions::RequestTokenOf(const QByteArray& token) const {
    const auto found = sessions_.constFind(token);
    return found == sessions_.constEnd() ? QByteArray() : found->requestToken;
}

// The end is fixed when the session opens, and use does not move it. A session found to be over is
// removed here, hence not const.
std::optional<QString> Sessions::UserOf(const QByteArray& token, qint64 nowSeconds) {
    const auto found = sessions_.find(token);
    if (found == sessions_.end()) return std::nullopt;
    if (found->expires <= nowSeconds) {
        sessions_.erase(found);
        return std::nullopt;
    }
    return found->user;
}

void Sessions::Close(const QByteArray& token) {
    sessions_.remove(token);
}

// Failures are appended in order of time, so the oldest is in front and the loop can stop at the
// first one still inside the window.
void LoginThrottle::Forget(std::deque<qint64>& failures, qint64 nowMs) const {
    while (!failures.empty() && failures.front() + kWindowMs <= nowMs) failures.pop_front();
}

// Only asks: an attempt counts once the caller reports it through Failed.
bool LoginThrottle::Allows(const QString& address, qint64 nowMs) {
    const auto found = failures_.find(address);
    if (found == failures_.end()) return true;
    Forget(*found, nowMs);
    if (found->empty()) {
        failures_.erase(found);
        return true;
    }
    return static_cast<int>(found->size()) < kFailuresAllowed;
}

void LoginThrottle::Failed(const QString& address, qint64 nowMs) {
    // Addresses whose failures have all passed are forgotten, however many have tried.
    if (failures_.size() > kAddressesKept) {
        for (auto entry = failures_.begin(); entry != failures_.end();) {
            Forget(*entry, nowMs);
            entry = entry->empty() ? failures_.erase(entry) : std::next(entry);
        }
    }
    // Taken after the sweep above, since erasing entries could leave the reference dangling.
    std::deque<qint64>& failures = failures_[address];
    Forget(failures, nowMs);
    failures.push_back(nowMs);
    // However long the guessing goes on, only the window's failures are kept.
    while (static_cast<int>(failures.size()) > kFailuresAllowed) failures.pop_front();
}

void LoginThrottle::Succeeded(const QString& address) {
    failures_.remove(address);
}

qint64 LoginThrottle::RetryAfterSeconds(const QString& address, qint64 nowMs) {
    const auto found = failures_.find(address);
    if (found == failures_.end() || found->empty()) return 0;
    // Rounds up to whole seconds: 1 ms left gives 1, and 1001 ms gives 2. Failed keeps no more
    // than kFailuresAllowed entries, so once the front one passes, Allows says yes again.
    return (found->front() + kWindowMs - nowMs + 999) / 1000;
}

}  // namespace siteconsole

namespace siteconsole {

// sodium_memcmp takes the same time wherever the bytes differ. It needs equal lengths, so those
// are compared first, and two empty values do not count as the same.
bool SameSecret(const QByteArray& a, const QByteArray& b) {
    return a.size() == b.size() && !a.isEmpty() &&
           sodium_memcmp(a.constData(), b.constData(), static_cast<std::size_t>(a.size())) == 0;
}

bool ChangeBrake::Accept(const QString& user, qint64 nowMs) {
    std::deque<qint64>& accepted = accepted_[user];
    while (!accepted.empty() && accepted.front() + kWindowMs <= nowMs) accepted.pop_front();
    // A refused call is not recorded, so trying again too early does not lengthen the wait, unlike
    // a failure reported to LoginThrottle.
    if (static_cast<int>(accepted.size()) >= kAllowed) return false;
    accepted.push_back(nowMs);
    return true;
}

qint64 ChangeBrake::RetryAfterSeconds(const QString& user, qint64 nowMs) const {
    const auto found = accepted_.constFind(user);
    if (found == accepted_.constEnd() || found->empty()) return 0;
    // Nothing is pruned here, so the front entry may already have passed and the sum be 0 or less;
    // the answer is then still 1 second.
    return std::max<qint64>(1, (found->front() + kWindowMs - nowMs + 999) / 1000);
}

}  // namespace siteconsole
