#include "site.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "batch/conversions.h"
#include "batch/siteaddress.h"
#include "batch/sitedatabase.h"
#include "batch/siteschema.h"

namespace readerwatch {

namespace {

QString WhyNotOpened(const QString& path, const std::exception& error) {
    QFile file(path);
    if (file.open(QIODevice::ReadOnly) && !file.read(16).startsWith("SQLite format 3")) {
        return QStringLiteral("not an SQLite database");
    }
    const QString message = QString::fromUtf8(error.what());
    // A file in write-ahead-log mode cannot even be read where its log cannot be made.
    if (message.contains(QLatin1String("unable to open database file"))) {
        if (const QString why = batch::WhyReadOnly(path); !why.isEmpty()) return why;
    }
    return message;
}

[[noreturn]] void Refuse(const QString& site, const QString& why) {
    const QString shown =
        batch::LooksLikeServerUrl(site) ? site : QDir::toNativeSeparators(site);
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

std::unique_ptr<batch::SiteDatabase> OpenSite(const QString& site) {
    batch::SiteAddress address;
    try {
        address = batch::SiteAddress::Parse(site);
    } catch (const batch::SiteAddressError& error) {
        Refuse(site, QString::fromUtf8(error.what()));
    }
    if (address.IsFile()) {
        if (const QString why = batch::WhyNoSiteFile(site); !why.isEmpty()) Refuse(site, why);
        if (QFileInfo(site).size() == 0)
            Refuse(site, QStringLiteral("empty (0 bytes), not a site database"));
    }
    try {
        return std::make_unique<batch::SiteDatabase>(address);
    } catch (const batch::UnusableSiteError& error) {
        Refuse(address.Display(), QString::fromUtf8(error.what()));
    } catch (const batch::DatabaseError& error) {
        Refuse(site, WhyNotOpened(site, error));
    }
}

std::vector<ReaderAddress> ReadReaders(batch::SiteDatabase& db) {
    if (!db.HasTable(QStringLiteral("readers")))
        Refuse(db.Path(), QStringLiteral("table readers missing"));
    std::vector<ReaderAddress> readers;
    try {
        batch::RowSet rows = db.SelectAll(QStringLiteral("readers"));
        for (; rows.HasRow(); rows.NextRow()) {
            ReaderAddress address{TextOf(rows.Field(QStringLiteral("ipaddr"))),
                                  TextOf(rows.Field(QStringLiteral("ipport")))};
            if (address.host.isEmpty() || address.port.isEmpty()) continue;
            readers.push_back(address);
        }
    } catch (const batch::DatabaseError& error) {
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
