/*
 * Parses the address, opens the site and then asks whether it has moved, turning address and
 * database errors into UnusableSite, so that a caller has one type to catch for them.
 */
#include "site.h"

#include "site/siteaddress.h"
#include "site/sitemove.h"

namespace sitefeed {

std::unique_ptr<site::SiteDatabase> OpenFeedSite(const QString& text) {
    site::SiteAddress address;
    try {
        address = site::SiteAddress::Parse(text);
    } catch (const site::SiteAddressError& error) {
        throw UnusableSite(QStringLiteral("site database %1: %2")
                               .arg(text, QString::fromUtf8(error.what()))
                               .toStdString());
    }
    const QString shown = address.IsFile() ? text : address.Display();
    try {
        std::unique_ptr<site::SiteDatabase> db = site::OpenSite(address, site::SitePurpose::Write);
        if (const std::optional<QString> moved = site::WhyMoved(*db)) {
            // Passes the handler below, which takes only DatabaseError; unwinding destroys `db`.
            throw UnusableSite(QStringLiteral("site database %1: %2").arg(shown, *moved).toStdString());
        }
        return db;
    } catch (const site::DatabaseError& error) {
        // simplified() folds line breaks and runs of spaces, keeping the error on one line.
        throw UnusableSite(QStringLiteral("site database %1: %2")
                               .arg(shown, QString::fromUtf8(error.what()).simplified())
                               .toStdString());
    }
}

}  // namespace sitefeed
