/*
 * Turns the text that names a site into an open database. ReadProgramSite parses the text into an
 * address, and OpenProgramSite opens it and, where asked, refuses a site that has moved. Address
 * and database errors leave here as ProgramSiteError, which carries the site as shown, the reason
 * and the kind of trouble.
 */
#include "programsite.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <QUrlQuery>

#include "site/sitemove.h"

namespace site {

namespace {

// A refused text as the error line may repeat it: a URL that holds a password, in its user part
// or as a key, loses the password and the keys. The line goes to logs and screens.
QString WithoutSecret(const QString& text) {
    if (!LooksLikeServerUrl(text)) return text;
    const QUrl url(text, QUrl::TolerantMode);
    if (url.password().isEmpty() && !QUrlQuery(url).hasQueryItem(QStringLiteral("password")) &&
        !url.userInfo().contains(QLatin1Char(':'))) {
        return text;
    }
    // The whole query goes, not just the password key: user ann with password pw and query a=1 is
    // shown with ann alone.
    return url.toDisplayString(QUrl::RemovePassword | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

}  // namespace

QString DefaultSitePath() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("logs.mdb"));
}

// Both texts go into the message as given, so a caller must strip secrets from them first.
ProgramSiteError::ProgramSiteError(const QString& shown, const QString& why, SiteTrouble trouble)
    : std::runtime_error(QStringLiteral("site database %1: %2").arg(shown, why).toStdString()),
      shown_(shown),
      why_(why),
      trouble_(trouble) {}

SiteAddress ReadProgramSite(const QString& text, SiteFileNamed named) {
    SiteAddress address;
    try {
        address = SiteAddress::Parse(text);
    } catch (const SiteAddressError& error) {
        // No address exists yet to display, so the raw text is shown, by way of WithoutSecret.
        throw ProgramSiteError(WithoutSecret(text), QString::fromUtf8(error.what()),
                               SiteTrouble::Address);
    }
    if (address.IsFile() && named == SiteFileNamed::Absolute) {
        // Resolved against the working directory of this moment: a.mdb under /srv becomes
        // /srv/a.mdb, and a later change of directory does not matter.
        address = SiteAddress::File(QFileInfo(address.path).absoluteFilePath());
    }
    return address;
}

QString ShownSite(const SiteAddress& address) {
    return address.IsFile() ? QDir::toNativeSeparators(address.Display()) : address.Display();
}

std::unique_ptr<SiteDatabase> OpenProgramSite(const SiteAddress& address, SitePurpose purpose,
                                              MovedSite moved) {
    try {
        std::unique_ptr<SiteDatabase> db = OpenSite(address, purpose);
        if (moved == MovedSite::Refused) {
            if (const std::optional<QString> why = WhyMoved(*db)) {
                // Neither handler below catches this type, so it leaves as it is, and the opened
                // database is released on the way.
                throw ProgramSiteError(ShownSite(address), *why, SiteTrouble::Moved);
            }
        }
        return db;
    } catch (const UnusableSiteError& error) {
        // A server's words may spread over lines; the error line is one.
        throw ProgramSiteError(ShownSite(address), QString::fromUtf8(error.what()).simplified(),
                               error.Trouble());
    } catch (const DatabaseError& error) {
        // This error passes no trouble on, so the constructor's default applies.
        throw ProgramSiteError(ShownSite(address), QString::fromUtf8(error.what()).simplified());
    }
}

std::unique_ptr<SiteDatabase> OpenProgramSite(const QString& text, SitePurpose purpose,
                                              MovedSite moved) {
    return OpenProgramSite(ReadProgramSite(text), purpose, moved);
}

}  // namespace site
