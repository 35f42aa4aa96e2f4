#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <vector>

namespace sitedb {

// The largest card number a reader keeps: the card entry holds 24 bits and drops the rest.
constexpr qint64 kLargestCardNo = 0xFFFFFF;

struct CardRow {
    QString ipaddr;
    qint64 cardNo = 0;
    QString name;
};

struct RefusedLine {
    int line = 0;
    QString reason;
};

// Checks the rows of a CSV file of cards, ipaddr,CARDNO,NAME, line by line: a row is refused
// when it is malformed, names a reader that is not listed, holds a card number that is not a
// whole number from 0 to 16777215, or repeats a card of its reader (earlier in the file or
// already in the site database). A first line of the column names is skipped; so are blank
// lines.
class CardImport {
  public:
    // `readers`: the hosts listed in readers. `existing`: "HOST\nCARDNO" of the cards in access.
    CardImport(QSet<QString> readers, QSet<QString> existing);

    void Read(const QByteArray& fileContents);

    const std::vector<CardRow>& Accepted() const { return accepted_; }
    const std::vector<RefusedLine>& Refused() const { return refused_; }

  private:
    void ReadLine(int number, const QByteArray& bytes);
    QString Check(const QStringList& fields, CardRow& row) const;

    QSet<QString> readers_;
    QSet<QString> existing_;
    QHash<QString, int> seenAt_;  // "HOST\nCARDNO" -> line of this file
    std::vector<CardRow> accepted_;
    std::vector<RefusedLine> refused_;
};

}  // namespace sitedb
