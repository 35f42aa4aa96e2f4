#pragma once

#include <QByteArray>
#include <QString>

namespace sitefeed {

// A user and password for a broker, from a file holding "user:password" on one line.
struct Credentials {
    QByteArray user;
    QByteArray password;
};

// The contents of a file that holds a secret, without the line end. A file that others may read
// or write is refused, and so is an empty one; the refusal names the file and says why, never
// what it holds. `what` names the setting ("destination hr: secret-file"). Raises ConfigError.
QByteArray ReadSecretFile(const QString& path, const QString& what);
Credentials ReadCredentialsFile(const QString& path, const QString& what);

}  // namespace sitefeed
