#include "site.h"

#include <QCoreApplication>
#include <QDir>

#include "site/conversions.h"
#include "site/siteaddress.h"
#include "site/sitedatabase.h"
#include "site/sitemove.h"
#include "site/siteschema.h"

namespace readerwatch {

namespace {

[[noreturn]] void Refuse(const QString& site, const QString& why) {
    const QString shown = site::LooksLikeServerUrl(site) ? site : QDir::toNativeSeparators(site);
    throw UnusableSite(QStringLiteral("site database %1: %2").arg(shown, why).toStdString());
}

// A column's text, empty for Null or a value that is no text.
QString TextOf(const QVariant& value) {
    if (value.isNull()) return {};
    return value.toString().trimmed();
}

}  // namespace

QString DefaultSite() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("logs.mdb"));
}

std::unique_ptr<site::SiteDatabase> OpenSite(const QString& site, ::site::SitePurpose purpose) {
    site::SiteAddress address;
    try {
        address = site::SiteAddress::Parse(site);
    } catch (const site::SiteAddressError& error) {
        Refuse(site, QString::fromUtf8(error.what()));
    }
    const QString shown = address.IsFile() ? site : address.Display();
    try {
        std::unique_ptr<site::SiteDatabase> db = site::OpenSite(address, purpose);
        if (const std::optional<QString> moved = site::WhyMoved(*db)) {
            throw MovedSite(
                QStringLiteral("site database %1: %2")
                    .arg(address.IsFile() ? QDir::toNativeSeparators(site) : shown, *moved)
                    .toStdString(),
                *moved);
        }
        return db;
    } catch (const site::DatabaseError& error) {
        Refuse(shown, QString::fromUtf8(error.what()));
    }
}

std::vector<ReaderAddress> ReadReaders(site::SiteDatabase& db) {
    if (!db.HasTable(QStringLiteral("readers")))
        Refuse(db.Path(), QStringLiteral("table readers missing"));
    std::vector<ReaderAddress> readers;
    try {
        site::RowSet rows = db.SelectAll(QStringLiteral("readers"));
        for (; rows.HasRow(); rows.NextRow()) {
            ReaderAddress address{TextOf(rows.Field(QStringLiteral("ipaddr"))),
                                  TextOf(rows.Field(QStringLiteral("ipport")))};
            if (address.host.isEmpty() || address.port.isEmpty()) continue;
            readers.push_back(address);
        }
    } catch (const site::DatabaseError& error) {
        Refuse(db.Path(), QString::fromUtf8(error.what()));
    }
    return readers;
}

std::optional<ReaderAddress> ParseReaderAddress(const QString& text) {
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0 || colon == text.size() - 1) return std::nullopt;
    return ReaderAddress{text.left(colon), text.mid(colon + 1)};
}

}  // namespace readerwatch
