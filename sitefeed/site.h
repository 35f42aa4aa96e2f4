#pragma once

#include <QString>
#include <memory>
#include <stdexcept>

#include "site/sitedatabase.h"

namespace sitefeed {

// A site that cannot be used: the text says why, in the words of the error line.
class UnusableSite : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Opens the site of the configuration: the path of a site file or a postgresql:// URL, for
// writing (the feed keeps its cursors there). A site marked as moved is refused. Raises
// UnusableSite: "site database SITE: WHY".
std::unique_ptr<site::SiteDatabase> OpenFeedSite(const QString& site);

}  // namespace sitefeed
