/*
 * Reads secrets from files and throws ConfigError when a check fails. ReadCredentialsFile starts
 * from ReadSecretFile, so credentials pass the same checks of type, permissions and emptiness
 * before they are split.
 */
#include "secrets.h"

#include <sys/stat.h>
#include <QFile>
#include <cerrno>
#include <cstring>

#include "sitefeed/config.h"

namespace sitefeed {

namespace {

// The three texts go in with one call of arg, so a "%1" within a path is not taken for a place to
// fill.
[[noreturn]] void Refuse(const QString& what, const QString& path, const QString& why) {
    throw ConfigError(QStringLiteral("%1 %2 %3").arg(what, path, why).toStdString());
}

}  // namespace

QByteArray ReadSecretFile(const QString& path, const QString& what) {
    struct stat status {};
    // stat follows symbolic links, so the type and permissions tested are those of the target.
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        Refuse(what, path, QStringLiteral("cannot be read (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    // Tested before opening, since opening a named pipe could block.
    if (!S_ISREG(status.st_mode)) Refuse(what, path, QStringLiteral("is not a file"));
    // Checked before the file is read, so that a secret others can read is never used.
    if ((status.st_mode & S_IROTH) != 0) {
        Refuse(what, path, QStringLiteral("is readable by others: refused (chmod o-rwx it)"));
    }
    if ((status.st_mode & S_IWOTH) != 0) {
        Refuse(what, path, QStringLiteral("is writable by others: refused (chmod o-rwx it)"));
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        Refuse(what, path, QStringLiteral("cannot be read (%1)").arg(file.errorString()));
    }
    QByteArray secret = file.readAll();
    while (secret.endsWith('\n') || secret.endsWith('\r')) secret.chop(1);
    if (secret.isEmpty()) Refuse(what, path, QStringLiteral("is empty"));
    return secret;
}

Credentials ReadCredentialsFile(const QString& path, const QString& what) {
    const QByteArray line = ReadSecretFile(path, what);
    const qsizetype colon = line.indexOf(':');
    // Refuses a missing colon (-1) and an empty user (0). The first colon splits, so "feed:a:b"
    // gives the password "a:b"; an empty password passes.
    if (colon <= 0 || line.contains('\n')) {
        Refuse(what, path, QStringLiteral("does not hold user:password on one line"));
    }
    return {line.left(colon), line.mid(colon + 1)};
}

}  // namespace sitefeed
