#pragma once

#include <QString>
#include <QStringList>
#include <stdexcept>
#include <utility>
#include <vector>

namespace site {

// A site text that names no usable site: the message is one line for the user.
class SiteAddressError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Where a site database lives, as `--db SITE` names it: the path of an SQLite file, or a
// PostgreSQL server's database as a URL
//   postgresql://[USER@]HOST[:PORT]/DBNAME[?KEY=VALUE&...]
// whose keys are libpq's connection keys (sslmode, connect_timeout, application_name, ...).
// A password never belongs in it: it would show in the process list, in shell histories and
// in every message that names the site; libpq finds it in ~/.pgpass, PGPASSFILE, PGPASSWORD
// or a PGSERVICE entry instead.
struct SiteAddress {
    enum class Engine { SQLite, PostgreSQL };

    Engine engine = Engine::SQLite;
    // SQLite: the file, as given.
    QString path;
    // PostgreSQL: empty host, user or port leave the choice to libpq (its environment
    // variables and defaults).
    QString host;
    int port = -1;
    QString user;
    QString database;
    std::vector<std::pair<QString, QString>> options;  // libpq keys and values, in order
    // Whether the connection is to refuse every write: a file opened read-only (no journal is
    // chosen, nothing is made beside it), a server session whose transactions are read-only.
    // Set by OpenSite for SitePurpose::ReadOnly.
    bool readOnly = false;

    bool IsFile() const { return engine == Engine::SQLite; }
    // How messages name the site: the path, or the URL as given (it holds no secret).
    QString Display() const { return display_; }

    // Reads a site text; raises SiteAddressError with the reason.
    static SiteAddress Parse(const QString& text);
    static SiteAddress File(const QString& path);

    // The libpq options as Qt's PostgreSQL driver takes them ("key=value;key=value").
    QString ConnectOptions() const;

  private:
    QString display_;
};

// Whether a text is meant as a server URL rather than a file name.
bool LooksLikeServerUrl(const QString& text);

}  // namespace site
