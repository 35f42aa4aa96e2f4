/*
 * Turns the INI file into a FeedConfig or refuses it with a ConfigError that names the file.
 * ReadConfig() checks the section names, reads [site], then enters each destination's section and
 * has ReadDestination() read it. The helpers each turn one text into a checked value and leave
 * through Refuse() when it does not fit. Reading ends at the first error, so a destination's
 * mistakes show only once [site] is right. Files holding secrets stay paths here and are not
 * opened.
 */
#include "config.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStringList>
#include <cmath>
#include <map>

#include "site/siteaddress.h"

namespace sitefeed {

namespace {

// The space belongs to the prefix: a bare [destination] does not match and is refused as an
// unknown section.
const QString kDestinationPrefix = QStringLiteral("destination ");

// Being noreturn, it lets callers use a value right after the test that refuses a bad one. The
// message leaves out the file, which ReadConfig() adds.
[[noreturn]] void Refuse(const QString& text) {
    throw ConfigError(text.toStdString());
}

// One value of a key. QSettings reads "a, b" as a list, which only `items` may be.
QString Single(const QSettings& settings, const QString& key, const QString& where) {
    // A missing key gives an empty text, the same as a key without a value. Callers that must tell
    // the two apart ask settings.contains() first.
    const QVariant value = settings.value(key);
    if (value.typeId() == QMetaType::QStringList) {
        Refuse(QStringLiteral("%1%2: one value only (write a value holding a comma in double "
                              "quotes)")
                   .arg(where, key));
    }
    return value.toString().trimmed();
}

// Both limits are allowed values. An empty text, a fraction such as "1.5" and a number too large
// for an int all fail in toInt and are refused like one out of range.
int WholeNumber(const QString& text, int low, int high, const QString& what) {
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < low || value > high) {
        Refuse(QStringLiteral("%1: a whole number from %2 to %3, not '%4'")
                   .arg(what)
                   .arg(low)
                   .arg(high)
                   .arg(text));
    }
    return value;
}

// The limits are in seconds, the result in milliseconds: "0.25" gives 250. The largest limit used
// here, 3600 s, gives 3600000, which fits an int.
int Milliseconds(const QString& text, double low, double high, const QString& what) {
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds < low || seconds > high) {
        Refuse(QStringLiteral("%1: seconds from %2 to %3, not '%4'").arg(what).arg(low).arg(high).arg(text));
    }
    return static_cast<int>(std::lround(seconds * 1000));
}

std::set<site::FeedKind> Items(const QVariant& value, const QString& where) {
    // QSettings gives a list for "record, event" but a plain string for "record"; both are brought
    // to a list for the loop.
    QStringList names = value.typeId() == QMetaType::QStringList ? value.toStringList()
                                                                  : QStringList{value.toString()};
    std::set<site::FeedKind> kinds;
    for (QString name : names) {
        name = name.trimmed();
        if (name == QLatin1String("*")) {
            // The star adds every kind and the loop goes on, so a wrong name after it is still
            // refused. Kinds named twice count once, as the result is a set.
            kinds.insert(site::kFeedKinds.begin(), site::kFeedKinds.end());
            continue;
        }
        const std::optional<site::FeedKind> kind = site::FeedKindNamed(name);
        if (!kind) {
            Refuse(QStringLiteral("%1items: record, event, reader, run or *, not '%2'")
                       .arg(where, name));
        }
        kinds.insert(*kind);
    }
    if (kinds.empty()) Refuse(QStringLiteral("%1items: names no kind of item").arg(where));
    return kinds;
}

// A url's credentials would show in every line that names the destination.
QUrl DestinationUrl(const QString& text, const QStringList& schemes, const QString& where,
                    const QString& credentialsKey) {
    // Strict mode reports a malformed URL as invalid instead of mending it.
    const QUrl url(text, QUrl::StrictMode);
    if (text.isEmpty()) Refuse(QStringLiteral("%1url is missing").arg(where));
    if (!url.isValid() || url.host().isEmpty() || !schemes.contains(url.scheme())) {
        Refuse(QStringLiteral("%1url: %2 URL with a host, not '%3'")
                   .arg(where, schemes.join(QLatin1String(" or ")) + QStringLiteral(":"),
                        url.isValid() ? url.toDisplayString(QUrl::RemoveUserInfo) : text));
    }
    if (!url.userInfo().isEmpty()) {
        Refuse(QStringLiteral("%1url must not hold a user or password: put them in %2")
                   .arg(where, credentialsKey));
    }
    return url;
}

// Relative paths count from the configuration file's folder and not from the folder the program
// was started in: with /etc/feed/a.ini, "key" becomes /etc/feed/key. An empty path stays empty, so
// that callers can still see that the key is missing.
QString PathRelativeTo(const QString& file, const QString& path) {
    if (path.isEmpty() || QFileInfo(path).isAbsolute()) return path;
    return QFileInfo(file).absoluteDir().filePath(path);
}

// Expects that the caller has entered the destination's group, as all keys are read relative to
// it. The type is read first because it decides which keys are allowed and which are required.
DestinationConfig ReadDestination(QSettings& settings, const QString& file, const QString& name) {
    const QString where = QStringLiteral("destination %1: ").arg(name);
    static const QRegularExpression goodName(QStringLiteral("^[A-Za-z0-9_.-]{1,64}$"));
    if (!goodName.match(name).hasMatch()) {
        Refuse(QStringLiteral("[destination %1]: a destination's name is letters, digits, '_', '.' "
                              "and '-' (up to 64)")
                   .arg(name));
    }
    DestinationConfig destination;
    destination.name = name;
    const QString type = Single(settings, QStringLiteral("type"), where);
    // These names must stay in step with TypeName(), which turns the types back into text.
    static const std::map<QString, DestinationType> types{
        {QStringLiteral("webhook"), DestinationType::Webhook},
        {QStringLiteral("mqtt"), DestinationType::Mqtt},
        {QStringLiteral("file"), DestinationType::File}};
    const auto found = types.find(type);
    if (found == types.end()) {
        Refuse(QStringLiteral("%1type: webhook, mqtt or file, not '%2'").arg(where, type));
    }
    destination.type = found->second;

    QStringList allowed{QStringLiteral("type"), QStringLiteral("items"), QStringLiteral("batch"),
                        QStringLiteral("from")};
    switch (destination.type) {
        case DestinationType::Webhook:
            allowed << QStringLiteral("url") << QStringLiteral("secret-file")
                    << QStringLiteral("ca-file") << QStringLiteral("timeout");
            break;
        case DestinationType::Mqtt:
            allowed << QStringLiteral("url") << QStringLiteral("topic")
                    << QStringLiteral("credentials-file") << QStringLiteral("ca-file")
                    << QStringLiteral("timeout");
            break;
        case DestinationType::File:
            allowed << QStringLiteral("path");
            break;
    }
    // An unknown key is refused, because a misspelt one would otherwise leave its default in force
    // without a word. This also covers keys of another type, such as `topic` for a webhook.
    for (const QString& key : settings.childKeys()) {
        if (!allowed.contains(key)) {
            Refuse(QStringLiteral("%1%2: no key of a %3 destination (it takes %4)")
                       .arg(where, key, type, allowed.join(QLatin1String(", "))));
        }
    }

    // Without the key a destination takes every kind.
    destination.items = settings.contains(QStringLiteral("items"))
                            ? Items(settings.value(QStringLiteral("items")), where)
                            : std::set<site::FeedKind>(site::kFeedKinds.begin(), site::kFeedKinds.end());
    if (settings.contains(QStringLiteral("batch"))) {
        destination.batch = WholeNumber(Single(settings, QStringLiteral("batch"), where), 1, 10000,
                                        where + QStringLiteral("batch"));
    }
    // A missing or empty `from` means now; only the exact word "all" sets fromAll.
    const QString from = Single(settings, QStringLiteral("from"), where);
    if (!from.isEmpty() && from != QLatin1String("now") && from != QLatin1String("all")) {
        Refuse(QStringLiteral("%1from: now or all, not '%2'").arg(where, from));
    }
    destination.fromAll = from == QLatin1String("all");
    if (settings.contains(QStringLiteral("timeout"))) {
        // From 1 to 600 seconds, so 1000 to 600000 ms. Without the key the field keeps the value
        // it was made with.
        destination.timeoutMs = Milliseconds(Single(settings, QStringLiteral("timeout"), where), 1,
                                             600, where + QStringLiteral("timeout"));
    }
    // Read for all types, but a file destination cannot have the key by now and gets an empty
    // path.
    destination.caFile =
        PathRelativeTo(file, Single(settings, QStringLiteral("ca-file"), where));

    switch (destination.type) {
        case DestinationType::Webhook:
            destination.url = DestinationUrl(Single(settings, QStringLiteral("url"), where),
                                             {QStringLiteral("https"), QStringLiteral("http")},
                                             where, QStringLiteral("the receiver's own settings"));
            destination.secretFile =
                PathRelativeTo(file, Single(settings, QStringLiteral("secret-file"), where));
            // Required for a webhook, unlike the credentials-file of an mqtt destination, which
            // may be left out and then stays an empty path.
            if (destination.secretFile.isEmpty()) {
                Refuse(QStringLiteral("%1secret-file is missing: the key that signs every "
                                      "request")
                           .arg(where));
            }
            break;
        case DestinationType::Mqtt:
            destination.url = DestinationUrl(Single(settings, QStringLiteral("url"), where),
                                             {QStringLiteral("mqtt"), QStringLiteral("mqtts")},
                                             where, QStringLiteral("credentials-file"));
            // The signs '+' and '#' are wildcards for MQTT subscriptions and may not stand in a
            // topic that is published to. Slashes at the end are dropped afterwards, so
            // "plant/feed//" becomes "plant/feed".
            destination.topic = Single(settings, QStringLiteral("topic"), where);
            if (destination.topic.isEmpty() || destination.topic.contains(QLatin1Char('+')) ||
                destination.topic.contains(QLatin1Char('#'))) {
                Refuse(QStringLiteral("%1topic: a topic prefix without '+' or '#' is needed")
                           .arg(where));
            }
            while (destination.topic.endsWith(QLatin1Char('/'))) destination.topic.chop(1);
            destination.credentialsFile =
                PathRelativeTo(file, Single(settings, QStringLiteral("credentials-file"), where));
            break;
        case DestinationType::File:
            destination.path = PathRelativeTo(file, Single(settings, QStringLiteral("path"), where));
            if (destination.path.isEmpty()) Refuse(QStringLiteral("%1path is missing").arg(where));
            break;
    }
    return destination;
}

}  // namespace

// The text is more than display: a new destination's row in the site is given it as its type, so a
// changed word would differ from rows already there.
const char* TypeName(DestinationType type) {
    switch (type) {
        case DestinationType::Webhook:
            return "webhook";
        case DestinationType::Mqtt:
            return "mqtt";
        case DestinationType::File:
            return "file";
    }
    // Reached only by a value outside the enum.
    return "";
}

// Follows the order of kFeedKinds and not that of the configuration, so "event, record" and
// "record, event" give the same text.
QString DestinationConfig::ItemsText() const {
    QStringList names;
    for (const site::FeedKind kind : site::kFeedKinds) {
        if (Takes(kind)) names << QLatin1String(site::FeedKindName(kind));
    }
    return names.join(QLatin1Char(','));
}

// Leaves out the query and the fragment as well as the user, since a query can carry a token that
// should not reach printed lines.
QString DestinationConfig::Shown() const {
    if (type == DestinationType::File) return path;
    return url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

FeedConfig ReadConfig(const QString& file) {
    const QFileInfo info(file);
    // Tested before QSettings sees the path, as it treats a missing file as an empty one and
    // reports no error.
    if (!info.exists()) throw ConfigError(QStringLiteral("%1: does not exist").arg(file).toStdString());
    if (!info.isFile() || !info.isReadable()) {
        throw ConfigError(QStringLiteral("%1: cannot be read").arg(file).toStdString());
    }
    QSettings settings(file, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        throw ConfigError(QStringLiteral("%1: not an INI file QSettings can read").arg(file).toStdString());
    }
    FeedConfig config;
    config.file = file;
    try {
        const QStringList groups = settings.childGroups();
        // QSettings shows keys that stand before the first section as keys of the root, where
        // sitefeed has none.
        if (!settings.childKeys().isEmpty()) {
            Refuse(QStringLiteral("%1: a key before every section").arg(settings.childKeys().first()));
        }
        // All section names are checked before any section is read, so a misspelt section is named
        // as such and not reported as a missing [site].
        for (const QString& group : groups) {
            if (group != QLatin1String("site") && !group.startsWith(kDestinationPrefix)) {
                Refuse(QStringLiteral("[%1]: no section of sitefeed's ([site], [destination NAME])")
                           .arg(group));
            }
        }
        if (!groups.contains(QStringLiteral("site"))) Refuse(QStringLiteral("[site] is missing"));
        settings.beginGroup(QStringLiteral("site"));
        for (const QString& key : settings.childKeys()) {
            if (key != QLatin1String("db") && key != QLatin1String("poll")) {
                Refuse(QStringLiteral("site: %1: no key of [site] (it takes db, poll)").arg(key));
            }
        }
        config.site = Single(settings, QStringLiteral("db"), QStringLiteral("site: "));
        if (config.site.isEmpty()) {
            Refuse(QStringLiteral("site: db is missing (a site file's path or a postgresql:// URL)"));
        }
        try {
            // Only a file's path is made relative to the configuration; a server's URL has to stay
            // as it is written.
            if (site::SiteAddress::Parse(config.site).IsFile()) {
                config.site = PathRelativeTo(file, config.site);
            }
        } catch (const site::SiteAddressError& error) {
            Refuse(QStringLiteral("site: db: %1").arg(QString::fromUtf8(error.what())));
        }
        if (settings.contains(QStringLiteral("poll"))) {
            // From 0.1 to 3600 seconds: "0.5" gives 500 ms, and the shortest `poll` is 100 ms.
            config.pollMs = Milliseconds(Single(settings, QStringLiteral("poll"), QStringLiteral("site: ")),
                                         0.1, 3600, QStringLiteral("site: poll"));
        }
        settings.endGroup();
        for (const QString& group : groups) {
            if (!group.startsWith(kDestinationPrefix)) continue;
            // Each beginGroup needs its endGroup, or the next section would be looked for inside
            // this one. An error skips the endGroup, which does no harm because the settings
            // object ends with it.
            settings.beginGroup(group);
            // What follows the 12 characters of the prefix is the name: "destination hall" gives
            // "hall". Extra spaces around it are dropped before the name is checked.
            config.destinations.push_back(
                ReadDestination(settings, file, group.mid(kDestinationPrefix.size()).trimmed()));
            settings.endGroup();
        }
        if (config.destinations.empty()) Refuse(QStringLiteral("no [destination NAME] section"));
    } catch (const ConfigError& error) {
        // The one place that puts the file's name before the messages raised in this block; the
        // errors above it already carry it.
        throw ConfigError(QStringLiteral("%1: %2").arg(file, QString::fromUtf8(error.what())).toStdString());
    }
    return config;
}

}  // namespace sitefeed
