#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "readerwatch/watcher.h"
#include "site/sitedatabase.h"

namespace readerwatch {

// A site that cannot be used: the text says why, in the words of the error line.
class UnusableSite : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A site that `sitedb copy --to` marked as moved: Why() says where to and when, as
// site::WhyMoved words it.
class MovedSite : public UnusableSite {
  public:
    MovedSite(const std::string& text, QString why) : UnusableSite(text), why_(std::move(why)) {}
    const QString& Why() const { return why_; }

  private:
    QString why_;
};

// logs.mdb beside the executable, as for the other programs.
QString DefaultSite();

// Opens the site named on the command line: the path of an SQLite site file or a
// postgresql:// URL, for writing where the watch stores its events. Raises UnusableSite, and
// MovedSite for a site marked as moved.
std::unique_ptr<site::SiteDatabase> OpenSite(const QString& site,
                                             ::site::SitePurpose purpose);

// The readers of the table `readers`, in the order the database returns them. Rows without a
// host or a port are left out. Raises UnusableSite.
std::vector<ReaderAddress> ReadReaders(site::SiteDatabase& db);

// "HOST:PORT" split at its last colon; nullopt when either part is empty.
std::optional<ReaderAddress> ParseReaderAddress(const QString& text);

}  // namespace readerwatch
