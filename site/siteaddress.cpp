/*
 * Turns the text that names a site into a SiteAddress, either a file for SQLite or a server URL
 * for PostgreSQL. Parse chooses by the prefix and leaves a URL to ParseServerUrl, which splits it
 * into host, port, user, database and options. Whatever does not fit is refused by throwing
 * SiteAddressError with a message for the user. ConnectOptions later joins the accepted options
 * into one string; nothing here opens a connection or a file.
 */
#include "siteaddress.h"

#include <QSet>
#include <QUrl>
#include <QUrlQuery>

namespace site {

namespace {

// Shared by both password refusals below, for the user-info part and for the query.
const QString kPasswordHelp = QStringLiteral(
    "put it in ~/.pgpass (or the file PGPASSFILE names), in PGPASSWORD, or in a service of "
    "PGSERVICE");

// libpq's connection keys that a site URL may carry. The ones that the URL's own parts give
// (host, port, user, dbname) and the password are not among them.
const QSet<QString>& KnownKeys() {
    // Built on the first call and shared afterwards. The look-up includes case, so 'SSLMODE' is
    // refused.
    static const QSet<QString> keys = {
        QStringLiteral("hostaddr"),
        QStringLiteral("passfile"),
        QStringLiteral("channel_binding"),
        QStringLiteral("connect_timeout"),
        QStringLiteral("client_encoding"),
        QStringLiteral("options"),
        QStringLiteral("application_name"),
        QStringLiteral("fallback_application_name"),
        QStringLiteral("keepalives"),
        QStringLiteral("keepalives_idle"),
        QStringLiteral("keepalives_interval"),
        QStringLiteral("keepalives_count"),
        QStringLiteral("tcp_user_timeout"),
        QStringLiteral("replication"),
        QStringLiteral("gssencmode"),
        QStringLiteral("sslmode"),
        QStringLiteral("requiressl"),
        QStringLiteral("sslcompression"),
        QStringLiteral("sslcert"),
        QStringLiteral("sslkey"),
        QStringLiteral("sslrootcert"),
        QStringLiteral("sslcrl"),
        QStringLiteral("sslcrldir"),
        QStringLiteral("sslsni"),
        QStringLiteral("requirepeer"),
        QStringLiteral("ssl_min_protocol_version"),
        QStringLiteral("ssl_max_protocol_version"),
        QStringLiteral("krbsrvname"),
        QStringLiteral("gsslib"),
        QStringLiteral("service"),
        QStringLiteral("target_session_attrs"),
    };
    return keys;
}

// Marked noreturn because it always throws; the callers rely on this and carry on without a return
// of their own.
[[noreturn]] void Refuse(const QString& why) {
    throw SiteAddressError(why.toStdString());
}

// The driver writes the options into libpq's connection string separated by blanks, so a value
// with a blank, a quote or a backslash could add keys of its own; such values are refused.
bool SafeOptionValue(const QString& value) {
    if (value.isEmpty()) return false;
    for (const QChar c : value) {
        // The semicolon is refused because ConnectOptions separates options with it: the value
        // 'x;sslmode=disable' would otherwise turn into a second option.
        if (c.isSpace() || c == QLatin1Char('\'') || c == QLatin1Char('"') ||
            c == QLatin1Char('\\') || c == QLatin1Char(';') || c.unicode() < 0x20) {
            return false;
        }
    }
    return true;
}

// Fills in a copy of the address, whose engine Parse has already set, and returns it; a refusal
// therefore leaves the caller's address unchanged.
SiteAddress ParseServerUrl(const QString& text, SiteAddress address) {
    // Strict mode reports a malformed URL as invalid, where the tolerant mode would try to repair
    // it.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) {
        Refuse(QStringLiteral("'%1' is not a valid PostgreSQL URL (%2)")
                   .arg(text, url.errorString()));
    }
    // The colon test also catches an empty password, as in 'user:@host', for which password()
    // alone gives nothing.
    if (!url.password().isEmpty() || url.userInfo().contains(QLatin1Char(':'))) {
        // Not repeated in the message: it is a secret.
        Refuse(QStringLiteral("a site URL must not hold a password: %1").arg(kPasswordHelp));
    }
    if (!url.fragment().isEmpty()) Refuse(QStringLiteral("a site URL has no '#' part"));
    address.host = url.host(QUrl::FullyDecoded);
    // A URL without a port gives -1, which tells it apart from a real port number.
    address.port = url.port(-1);
    address.user = url.userName(QUrl::FullyDecoded);
    QString path = url.path(QUrl::FullyDecoded);
    // '/logs' gives the database 'logs', while '/' alone and '/logs/extra' are refused. The path
    // is decoded first, so a slash written as %2F is refused too.
    if (path.startsWith(QLatin1Char('/'))) path.remove(0, 1);
    if (path.isEmpty() || path.contains(QLatin1Char('/'))) {
        Refuse(QStringLiteral("a site URL names its database: postgresql://[USER@]HOST[:PORT]/DBNAME"));
    }
    address.database = path;
    const QUrlQuery query(url);
    // Keys and values are decoded before they are checked, so a blank written as %20 is seen as a
    // blank by SafeOptionValue.
    for (const auto& [rawKey, rawValue] : query.queryItems(QUrl::FullyDecoded)) {
        const QString key = rawKey.trimmed();
        if (key == QLatin1String("password")) {
            Refuse(QStringLiteral("a site URL must not hold a password: %1").arg(kPasswordHelp));
        }
        // KnownKeys lacks these four as well, so they would be refused anyway; testing them first
        // gives a message that says where they belong.
        if (key == QLatin1String("host") || key == QLatin1String("port") ||
            key == QLatin1String("user") || key == QLatin1String("dbname")) {
            Refuse(QStringLiteral("'%1' is given by the URL itself: postgresql://[USER@]HOST[:PORT]/DBNAME")
                       .arg(key));
        }
        if (!KnownKeys().contains(key)) {
            Refuse(QStringLiteral("'%1' is not a PostgreSQL connection key").arg(key));
        }
        if (!SafeOptionValue(rawValue)) {
            Refuse(QStringLiteral("the value of '%1' must be a single word without quotes").arg(key));
        }
        // Options keep the order of the URL, and a key given twice is added twice.
        address.options.emplace_back(key, rawValue);
    }
    return address;
}

}  // namespace

bool LooksLikeServerUrl(const QString& text) {
    return text.startsWith(QLatin1String("postgresql://"), Qt::CaseInsensitive) ||
           text.startsWith(QLatin1String("postgres://"), Qt::CaseInsensitive);
}

// Takes the path as it is, without checking that the file exists.
SiteAddress SiteAddress::File(const QString& path) {
    SiteAddress address;
    address.engine = Engine::SQLite;
    address.path = path;
    address.display_ = path;
    return address;
}

SiteAddress SiteAddress::Parse(const QString& text) {
    if (text.isEmpty()) Refuse(QStringLiteral("the site is empty: give a file or a postgresql:// URL"));
    if (!LooksLikeServerUrl(text)) {
        if (text.contains(QLatin1String("://"))) {
            Refuse(QStringLiteral("'%1': a site is a file or a postgresql:// URL").arg(text));
        }
        return File(text);
    }
    SiteAddress address;
    address.engine = Engine::PostgreSQL;
    address = ParseServerUrl(text, address);
    // Set after the parsing, which throws for a URL with a password, and kept as typed instead of
    // rebuilt from the parts.
    address.display_ = text;
    return address;
}

// Joins the options as Qt expects them: sslmode=require and connect_timeout=10 give
// 'sslmode=require;connect_timeout=10', and no options give an empty string. Values are not
// escaped here, so this relies on the check made by SafeOptionValue during parsing.
QString SiteAddress::ConnectOptions() const {
    QStringList parts;
    for (const auto& [key, value] : options) parts << key + QLatin1Char('=') + value;
    return parts.join(QLatin1Char(';'));
}

}  // namespace site
