#pragma once

#include <QString>
#include <QUrl>
#include <set>
#include <stdexcept>
#include <vector>

#include "site/feedsources.h"

namespace sitefeed {

// A configuration that cannot be used: the text says why, naming the file and the
// destination, never a secret.
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class DestinationType { Webhook, Mqtt, File };
const char* TypeName(DestinationType type);

struct DestinationConfig {
    QString name;  // from "[destination NAME]"
    DestinationType type = DestinationType::File;
    QUrl url;  // webhook: http(s); mqtt: mqtt(s)
    QString secretFile;       // webhook: the HMAC key
    QString credentialsFile;  // mqtt: user:password
    QString caFile;           // TLS: the CAs to verify against instead of the system's
    QString topic;            // mqtt: the topic prefix
    QString path;             // file
    std::set<site::FeedKind> items;
    int batch = 100;
    bool fromAll = false;  // a new destination starts at the site's first items, else at now
    int timeoutMs = 10000;

    bool Takes(site::FeedKind kind) const { return items.count(kind) > 0; }
    // "record,event": the kinds as feed_cursors keeps them.
    QString ItemsText() const;
    // The url as lines and metrics may show it: scheme, host, port and path, no query.
    QString Shown() const;
};

struct FeedConfig {
    QString file;
    QString site;  // [site] db
    int pollMs = 1000;
    std::vector<DestinationConfig> destinations;  // by name
};

// The default configuration file.
inline constexpr char kDefaultConfigFile[] = "/etc/cardsuite/sitefeed.conf";

// Reads and checks an INI file (QSettings): [site] with db and poll, and a [destination NAME]
// section each. Unknown keys and sections are refused, so that a misspelt key is told rather
// than ignored. Secret files are not read here (see secrets.h). Raises ConfigError.
FeedConfig ReadConfig(const QString& file);

}  // namespace sitefeed
