/*
 * Reads the table `readers` row by row into pairs of host and port, and turns a missing table or a
 * database error met while reading the rows into one site::ProgramSiteError that names the site.
 */
#include "site.h"

#include "site/programsite.h"

namespace readerwatch {

namespace {

[[noreturn]] void Refuse(const site::SiteDatabase& db, const QString& why) {
    throw site::ProgramSiteError(site::ShownSite(db.Address()), why);
}

// A column's text, empty for Null or a value that is no text.
QString TextOf(const QVariant& value) {
    if (value.isNull()) return {};
    return value.toString().trimmed();
}

}  // namespace

std::vector<ReaderAddress> ReadReaders(site::SiteDatabase& db) {
    if (!db.HasTable(QStringLiteral("readers")))
        Refuse(db, QStringLiteral("table readers missing"));
    std::vector<ReaderAddress> readers;
    try {
        site::RowSet rows = db.SelectAll(QStringLiteral("readers"));
        for (; rows.HasRow(); rows.NextRow()) {
            ReaderAddress address{TextOf(rows.Field(QStringLiteral("ipaddr"))),
                                  TextOf(rows.Field(QStringLiteral("ipport")))};
            // TextOf has trimmed both values, so a host of blanks drops its row just as Null does;
            // the port stays text and is not checked here.
            if (address.host.isEmpty() || address.port.isEmpty()) continue;
            readers.push_back(address);
        }
    } catch (const site::DatabaseError& error) {
        Refuse(db, QString::fromUtf8(error.what()));
    }
    return readers;
}

}  // namespace readerwatch
