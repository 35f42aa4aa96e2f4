/*
 * Lists and changes the table access, which holds the cards of each reader. Each run function
 * opens the site for reading or writing and requires the columns it needs before its first query.
 * The two commands that take a CSV file share ReadCsvFile and CardImport, which judge the whole
 * file before a row is written, and make their changes in one transaction. They differ in what a
 * refused line means: import-cards still adds the other lines, sync-cards changes nothing.
 * Failures leave as SiteError or UsageError exceptions, which the caller turns into exit statuses.
 */
#include <QFile>
#include <QHash>

#include "site/siteengine.h"

#include "sitedb/cardimport.h"
#include "sitedb/cardname.h"
#include "sitedb/command.h"
#include "sitedb/errors.h"
#include "sitedb/siteaccess.h"
#include "sitedb/texttable.h"

namespace sitedb {

namespace {

const QString kAccess = QStringLiteral("access");
const QString kReaders = QStringLiteral("readers");
const QStringList kAccessColumns = {"ipaddr", "CARDNO", "NAME"};

[[noreturn]] void Fail(const QString& message) {
    throw SiteError(message.toStdString());
}

QString Plural(qsizetype count, const char* one, const char* many) {
    return QString::number(count) + QLatin1Char(' ') + QLatin1String(count == 1 ? one : many);
}

// An empty HOST stands for every reader. The result is always 0 here, since failures are thrown.
int RunCards(const Invocation& invocation, Console& console) {
    const auto db = OpenSite(invocation.dbPath, site::SitePurpose::Read);
    RequireTable(*db, kAccess, kAccessColumns);
    const QString host = invocation.Argument(0);
    const bool full = invocation.Flag("--full");
    // In the order CardLoader sends them to each reader.
    const QString select = QStringLiteral("SELECT ipaddr, CARDNO, NAME FROM access ");
    // Both forms end in RowOrder(), so the cards of one reader come in the order of their rows.
    // Without HOST the readers themselves are sorted first, by ipaddr under the engine's
    // ByteOrderCollation().
    const site::RowSet rows =
        host.isEmpty()
            ? db->Select(select + QStringLiteral("ORDER BY ipaddr COLLATE %1, %2")
                                      .arg(db->Engine().ByteOrderCollation(), db->RowOrder()))
            : db->Select(select + QStringLiteral("WHERE ipaddr = ? ORDER BY ") + db->RowOrder(),
                         {host});
    // Finding no cards is an error only when readers does not list the host either, which points
    // to a mistyped HOST. A listed reader without cards is a valid answer.
    if (!host.isEmpty() && rows.Count() == 0 && !IsListedReader(*db, host)) {
        Fail(QStringLiteral("no reader %1 is listed, and access holds no cards for it").arg(host));
    }
    TextTable table({"ipaddr", "CARDNO", "NAME"}, {false, true, false});
    // The loop walks a copy, because NextRow moves the position and rows is const.
    for (site::RowSet row = rows; row.HasRow(); row.NextRow()) {
        const QVariant name = row.Field("NAME");
        table.AddRow({CellText(row.Field("ipaddr")), CellText(row.Field("CARDNO")),
                      full ? CellText(name) : NameAsReaderShows(name)});
    }
    table.Print(console.out);
    return 0;
}

QSet<QString> ListedCards(const site::SiteDatabase& db) {
    QSet<QString> cards;
    db.SelectEach(
        QStringLiteral("SELECT ipaddr, CARDNO FROM access WHERE ipaddr IS NOT NULL AND CARDNO IS "
                       "NOT NULL"),
        {}, [&](const QVariantList& row) {
            cards.insert(row[0].toString() + QLatin1Char('\n') +
                         QString::number(row[1].toLongLong()));
        });
    return cards;
}

// Both callers read the file before they open the site, so an unreadable file ends the command
// without touching the database.
QByteArray ReadCsvFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        Fail(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    }
    return file.readAll();
}

void PrintRefused(const QString& path, const CardImport& import, Console& console) {
    for (const RefusedLine& refused : import.Refused()) {
        console.err << path << ':' << refused.line << ": refused: " << refused.reason << '\n';
    }
}

// Refused lines do not hold back the others. A file of 10 cards with 2 refused stores 8, prints
// "imported 8 cards, refused 2 rows" and returns 1, so status 1 does not mean that nothing was
// written.
int RunImportCards(const Invocation& invocation, Console& console) {
    const QString path = invocation.Argument(0);
    const QByteArray contents = ReadCsvFile(path);
    const auto db = OpenSite(invocation.dbPath, site::SitePurpose::Write);
    RequireTable(*db, kAccess, kAccessColumns);
    RequireTable(*db, kReaders, {QStringLiteral("ipaddr")});

    // The listed cards are handed over as existing ones, which makes a line that repeats a stored
    // card a refused line rather than a second row in access.
    CardImport import(ListedReaders(*db), ListedCards(*db));
    import.Read(contents);
    PrintRefused(path, import, console);
    InTransaction(*db, [&] {
        for (const CardRow& row : import.Accepted()) {
            db->Execute(
                QStringLiteral("INSERT INTO access (ipaddr, CARDNO, NAME) VALUES (?, ?, ?)"),
                {row.ipaddr, row.cardNo, row.name});
        }
    });
    console.out << "imported " << import.Accepted().size() << " cards, refused "
                << Plural(import.Refused().size(), "row", "rows") << '\n';
    return import.Refused().empty() ? 0 : 1;
}

// Removes every row that holds this card for this host, so duplicates go together; the number of
// rows is told only when it is above 1.
int RunRemoveCard(const Invocation& invocation, Console& console) {
    const QString host = invocation.Argument(0);
    const QString cardText = invocation.Argument(1);
    bool isNumber = false;
    // Parsed before the site is opened, so a bad number counts as a wrong command line whatever
    // state the site is in. The range is not checked, which lets a stored number outside 0 to
    // 16777215 be removed too.
    const qint64 cardNo = cardText.trimmed().toLongLong(&isNumber);
    if (!isNumber) {
        throw UsageError(
            QStringLiteral("CARDNO '%1' is not a whole number").arg(cardText).toStdString());
    }
    const auto db = OpenSite(invocation.dbPath, site::SitePurpose::Write);
    RequireTable(*db, kAccess, {QStringLiteral("ipaddr"), QStringLiteral("CARDNO")});
    const int removed = db->Execute(
        QStringLiteral("DELETE FROM access WHERE ipaddr = ? AND CARDNO = ?"), {host, cardNo});
    if (removed == 0) Fail(QStringLiteral("card %1 is not listed for %2").arg(cardNo).arg(host));
    console.out << "removed card " << cardNo << " of " << host;
    if (removed > 1) console.out << " (" << removed << " rows)";
    console.out << '\n';
    return 0;
}

// A name as the sync lines show it: quoted, so that an empty or padded name is seen.
QString ShownName(const QVariant& name) {
    if (name.isNull()) return QStringLiteral("NULL");
    return QLatin1Char('"') + CellText(name) + QLatin1Char('"');
}

// A card number as stored, or nothing for a Null, a text or a blob: such a row matches no card
// of the file.
std::optional<qint64> StoredCardNo(const QVariant& value) {
    if (value.isNull()) return std::nullopt;
    switch (value.metaType().id()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
        case QMetaType::ULongLong:
            return value.toLongLong();
        // A floating-point value ends here as well, even a whole one such as 12.0, so its row is
        // replaced rather than kept.
        default:
            return std::nullopt;
    }
}

// Totals over all readers of one sync: RunSyncCards passes the same object to each SyncReader
// call. A duplicate row that is deleted counts as removed, and a kept card counts as either
// renamed or unchanged, never both.
struct SyncCounts {
    int added = 0;
    int removed = 0;
    int renamed = 0;
    int unchanged = 0;
};

// Makes the cards of `host` in access exactly `wanted`: a card kept keeps its row (and so its
// place in the upload order), new cards go to the end, and every other row of the host goes,
// a second row of a card included.
void SyncReader(site::SiteDatabase& db, const QString& host, const std::vector<CardRow>& wanted,
                SyncCounts& counts, QTextStream& out) {
    // Rows are told apart by the engine's row numbers.
    const QString rowOrder = db.RowOrder();
    QHash<qint64, qint64> rowOfCard;  // CARDNO -> row number of its first row
    QHash<qint64, QVariant> nameOfRow;
    // Keeps the order of the query, which the hashes lose; the deletions below and their output
    // lines follow it.
    QList<qint64> rowsInOrder;
    QHash<qint64, QVariant> cardOfRow;
    // The one arg() call fills both places of %1, so the first column read is the same expression
    // the rows are sorted by, and it later identifies the row in UPDATE and DELETE.
    db.SelectEach(QStringLiteral("SELECT %1, CARDNO, NAME FROM access WHERE ipaddr = ? ORDER BY %1")
                      .arg(rowOrder),
                  {host}, [&](const QVariantList& row) {
                      const qint64 rowNumber = row[0].toLongLong();
                      rowsInOrder << rowNumber;
                      cardOfRow.insert(rowNumber, row[1]);
                      nameOfRow.insert(rowNumber, row[2]);
                      const std::optional<qint64> cardNo = StoredCardNo(row[1]);
                      // Only the first row of a card is remembered. Later rows of the same card
                      // can therefore never enter keptRows and are deleted at the end.
                      if (cardNo && !rowOfCard.contains(*cardNo))
                          rowOfCard.insert(*cardNo, rowNumber);
                  });
    // Example: rows 5, 6 and 7 hold cards 10, 11 and 10, and the file wants 10 and 12. Row 5 is
    // kept, card 12 is inserted, and rows 6 and 7 are deleted. If the name of card 10 is the same,
    // the counts are 1 added, 2 removed, 0 renamed and 1 unchanged.
    QSet<qint64> keptRows;
    // Relies on each card being in wanted just once, which CardImport ensures by refusing repeats.
    // A card inserted here is not entered in rowOfCard, so a repeat would be inserted again.
    for (const CardRow& card : wanted) {
        const auto found = rowOfCard.constFind(card.cardNo);
        if (found == rowOfCard.constEnd()) {
            db.Execute(QStringLiteral("INSERT INTO access (ipaddr, CARDNO, NAME) VALUES (?, ?, ?)"),
                       {host, card.cardNo, card.name});
            out << "added " << host << " card " << card.cardNo << ' ' << ShownName(card.name)
                << '\n';
            ++counts.added;
            continue;
        }
        keptRows.insert(*found);
        const QVariant& stored = nameOfRow.value(*found);
        // The type is compared too: a NAME stored as the number 12 differs from the text "12" and
        // is rewritten as text, although both print alike.
        if (stored.metaType().id() == QMetaType::QString && stored.toString() == card.name) {
            ++counts.unchanged;
            continue;
        }
        db.Execute(QStringLiteral("UPDATE access SET NAME = ? WHERE %1 = ?").arg(rowOrder),
                   {card.name, *found});
        out << "renamed " << host << " card " << card.cardNo << ' ' << ShownName(stored) << " -> "
            << ShownName(card.name) << '\n';
        ++counts.renamed;
    }
    // Goes through the rows read at the start, so the rows inserted above are not candidates for
    // deletion.
    for (const qint64 rowNumber : rowsInOrder) {
        if (keptRows.contains(rowNumber)) continue;
        db.Execute(QStringLiteral("DELETE FROM access WHERE %1 = ?").arg(rowOrder), {rowNumber});
        out << "removed " << host << " card " << CellText(cardOfRow.value(rowNumber)) << ' '
            << ShownName(nameOfRow.value(rowNumber)) << '\n';
        ++counts.removed;
    }
}

// Only readers named by an accepted line are touched. A file with no card lines changes nothing
// and reports 0 readers, and a reader cannot be emptied by leaving it out of the file.
int RunSyncCards(const Invocation& invocation, Console& console) {
    const QString path = invocation.Argument(0);
    const QByteArray contents = ReadCsvFile(path);
    const auto db = OpenSite(invocation.dbPath, site::SitePurpose::Write);
    RequireTable(*db, kAccess, kAccessColumns);
    RequireTable(*db, kReaders, {QStringLiteral("ipaddr")});

    // Cards already listed are what a sync compares with, not a reason to refuse a line.
    CardImport import(ListedReaders(*db), {});
    import.Read(contents);
    if (!import.Refused().empty()) {
        // A line left out would remove its card from the reader: all or nothing.
        PrintRefused(path, import, console);
        Fail(QStringLiteral("nothing changed: %1 of %2 refused")
                 .arg(Plural(import.Refused().size(), "line", "lines"), path));
    }
    // A QHash has no dependable order, so this list is what makes the output and the order of the
    // changes follow the file.
    QStringList hosts;  // in the order the file names them
    QHash<QString, std::vector<CardRow>> cardsOf;
    for (const CardRow& row : import.Accepted()) {
        // Must come before the push_back, since operator[] creates the entry and the host would
        // then look as if it had been seen.
        if (!cardsOf.contains(row.ipaddr)) hosts << row.ipaddr;
        cardsOf[row.ipaddr].push_back(row);
    }
    SyncCounts counts;
    // The change lines are collected here and printed after InTransaction has returned. If an
    // exception leaves it, no line claims a change.
    QString lines;
    QTextStream changes(&lines);
    InTransaction(*db, [&] {
        for (const QString& host : hosts) SyncReader(*db, host, cardsOf[host], counts, changes);
    });
    changes.flush();
    console.out << lines << "synced " << Plural(hosts.size(), "reader", "readers") << ": "
                << counts.added << " added, " << counts.removed << " removed, " << counts.renamed
                << " renamed, " << counts.unchanged << " unchanged\n";
    return 0;
}

}  // namespace

// The four lists of each syntax are, in order, required arguments, optional arguments, flags and
// options with a value. The run functions fetch arguments by position, so HOST and CARDNO of
// remove-card must stay in this order.
std::vector<Command> CardCommands() {
    return {
        {
            QStringLiteral("cards"),
            {{}, {"HOST"}, {"--full"}, {}},
            QStringLiteral("list the cards of every reader, or of one"),
            QStringLiteral(
                "Lists the table access: each reader's cards in the order CardLoader writes\n"
                "them into the reader. With HOST, only the cards of that reader; a HOST that is\n"
                "not listed in readers and has no cards fails.\n"
                "\n"
                "NAME shows what the reader will show: its first 16 characters, a character\n"
                "outside Windows-1252 as '?', a NULL or non-text NAME as nothing.\n"
                "\n"
                "  --full   NAME as stored (NULL for a NULL)\n"),
            RunCards,
        },
        {
            QStringLiteral("import-cards"),
            {{"FILE.csv"}, {}, {}, {}},
            QStringLiteral("add cards from a CSV file"),
            QStringLiteral(
                "Adds the cards of a CSV file to the table access, one card a line:\n"
                "\n"
                "  ipaddr,CARDNO,NAME\n"
                "  192.168.1.20,1234567,\"Smith, Anna\"\n"
                "\n"
                "The file is UTF-8; a first line of the column names and blank lines are\n"
                "skipped; a field holding a comma or a quote is written in double quotes, a quote\n"
                "inside as two. A line is refused, with its number and the reason, when it does\n"
                "not have three fields, names a reader that is not in readers, holds a CARDNO\n"
                "that is not a whole number from 0 to 16777215, or repeats a card of its reader.\n"
                "A reader keeps 16 characters of NAME in Windows-1252; other characters arrive\n"
                "as '?'.\n"
                "\n"
                "The other lines are added in one transaction. The exit status is 1 when any\n"
                "line was refused.\n"),
            RunImportCards,
        },
        {
            QStringLiteral("sync-cards"),
            {{"FILE.csv"}, {}, {}, {}},
            QStringLiteral("make readers' card lists those of a CSV file"),
            QStringLiteral(
                "Gives each reader named in a CSV file exactly the file's cards for it, in one\n"
                "transaction: cards missing from access are added, cards of that reader not in\n"
                "the file are removed, and a card whose NAME differs is renamed. Each change is\n"
                "printed, then a line with the totals. Readers the file does not name keep\n"
                "their cards. A card kept keeps its place in the upload order; new cards come\n"
                "last.\n"
                "\n"
                "The file is as for import-cards (ipaddr,CARDNO,NAME). A line import-cards would\n"
                "refuse (a reader not in readers, a bad CARDNO, a card twice for one reader, a\n"
                "malformed line) is reported with its number, and then nothing is changed and\n"
                "the exit status is 1.\n"),
            RunSyncCards,
        },
        {
            QStringLiteral("remove-card"),
            {{"HOST", "CARDNO"}, {}, {}, {}},
            QStringLiteral("take a card from a reader's list"),
            QStringLiteral(
                "Removes card CARDNO of the reader at HOST from the table access; the reader\n"
                "loses it at CardLoader's next run. Fails when the reader has no such card.\n"),
            RunRemoveCard,
        },
    };
}

}  // namespace sitedb
