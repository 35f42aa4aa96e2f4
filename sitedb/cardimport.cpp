/*
 * Sorts the lines of a card CSV file into accepted rows and refused lines with their reasons,
 * without touching the database. Read splits the bytes into lines, ReadLine decodes and splits
 * each one, and Check judges its fields against the listed readers, the existing cards and the
 * lines accepted before it. A line ends up skipped, refused or accepted, and a refused one does
 * not stop the rest. Results add up in the object, and the line numbers restart with each Read, so
 * one object serves one file.
 */
#include "cardimport.h"

#include <QStringDecoder>
#include <utility>

#include "site/csv.h"

namespace sitedb {

namespace {

// The line feed keeps host and number apart, and no host from a file can hold one, because the
// file is split at line feeds.
QString CardKey(const QString& host, qint64 cardNo) {
    return host + QLatin1Char('\n') + QString::number(cardNo);
}

// Case and surrounding spaces do not matter, the order of the columns does: "IPADDR, CardNo, Name"
// is a heading, "CARDNO,ipaddr,NAME" is not.
bool IsHeading(const QStringList& fields) {
    static const QStringList kHeading = {"ipaddr", "cardno", "name"};
    if (fields.size() != kHeading.size()) return false;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (fields[i].trimmed().toLower() != kHeading[i]) return false;
    }
    return true;
}

}  // namespace

CardImport::CardImport(QSet<QString> readers, QSet<QString> existing)
    : readers_(std::move(readers)), existing_(std::move(existing)) {}

void CardImport::Read(const QByteArray& fileContents) {
    QByteArray contents = fileContents;
    if (contents.startsWith("\xEF\xBB\xBF")) contents.remove(0, 3);
    // Splitting comes before decoding and before the quotes are looked at, so a quoted field
    // cannot run over a line break. A final line feed yields one more empty line, which is skipped
    // as blank.
    const QList<QByteArray> lines = contents.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (line.endsWith('\r')) line.chop(1);
        ReadLine(static_cast<int>(i + 1), line);
    }
}

void CardImport::ReadLine(int number, const QByteArray& bytes) {
    if (bytes.trimmed().isEmpty()) return;
    // A new decoder for each line keeps a broken sequence in one line from affecting the next.
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8(bytes);
    if (utf8.hasError()) {
        refused_.push_back({number, QStringLiteral("not UTF-8 text")});
        return;
    }
    const site::CsvLine csv = site::SplitCsvLine(text);
    if (!csv.error.isEmpty()) {
        refused_.push_back({number, csv.error});
        return;
    }
    if (number == 1 && IsHeading(csv.fields)) return;
    CardRow row;
    const QString reason = Check(csv.fields, row);
    if (!reason.isEmpty()) {
        refused_.push_back({number, reason});
        return;
    }
    // Only accepted lines are remembered, so a corrected line after a refused one does not count
    // as a repeat.
    seenAt_.insert(CardKey(row.ipaddr, row.cardNo), number);
    accepted_.push_back(std::move(row));
}

// Fills row while it checks, so row is complete only when the returned reason is empty.
QString CardImport::Check(const QStringList& fields, CardRow& row) const {
    if (fields.size() != 3) {
        return QStringLiteral("expected 3 fields (ipaddr,CARDNO,NAME), found %1")
            .arg(fields.size());
    }
    row.ipaddr = fields[0].trimmed();
    if (row.ipaddr.isEmpty()) return QStringLiteral("ipaddr is empty");
    if (!readers_.contains(row.ipaddr)) {
        return QStringLiteral("reader %1 is not listed in readers").arg(row.ipaddr);
    }
    const QString cardText = fields[1].trimmed();
    bool isNumber = false;
    row.cardNo = cardText.toLongLong(&isNumber);
    if (!isNumber) return QStringLiteral("CARDNO '%1' is not a whole number").arg(cardText);
    // 16777215 still passes, 16777216 is refused.
    if (row.cardNo < 0 || row.cardNo > kLargestCardNo) {
        return QStringLiteral("CARDNO %1 is outside 0..%2 (a reader keeps 24 bits of it)")
            .arg(cardText)
            .arg(kLargestCardNo);
    }
    // An empty field is an empty name, not a missing one.
    row.name = fields[2].isNull() ? QStringLiteral("") : fields[2];
    // Built from the parsed number, so 0012 and 12 are the same card.
    const QString key = CardKey(row.ipaddr, row.cardNo);
    if (const auto earlier = seenAt_.constFind(key); earlier != seenAt_.constEnd()) {
        return QStringLiteral("card %1 for %2 repeats line %3")
            .arg(QString::number(row.cardNo), row.ipaddr, QString::number(*earlier));
    }
    if (existing_.contains(key)) {
        return QStringLiteral("card %1 is already listed for %2")
            .arg(QString::number(row.cardNo), row.ipaddr);
    }
    return {};
}

}  // namespace sitedb
