#include <QFile>

#include "sitedb/cardimport.h"
#include "sitedb/command.h"
#include "sitedb/errors.h"
#include "sitedb/siteaccess.h"
#include "sitedb/texttable.h"

namespace sitedb {

namespace {

const QStringList kAccessColumns = {"ipaddr", "CARDNO", "NAME"};

int RunCards(const Invocation& invocation, Console& console) {
    const auto db = OpenSite(invocation.dbPath);
    RequireTable(*db, QStringLiteral("access"), kAccessColumns);
    const QString host = invocation.Argument(0);
    // In the order CardLoader sends them to each reader.
    const QString select = QStringLiteral("SELECT ipaddr, CARDNO, NAME FROM access ");
    const batch::RowSet rows =
        host.isEmpty()
            ? db->Select(select + QStringLiteral("ORDER BY ipaddr, rowid"))
            : db->Select(select + QStringLiteral("WHERE ipaddr = ? ORDER BY rowid"), {host});
    TextTable table({"ipaddr", "CARDNO", "NAME"}, {false, true, false});
    for (batch::RowSet row = rows; !row.Eof(); row.Next()) {
        table.AddRow({CellText(row.Field("ipaddr")), CellText(row.Field("CARDNO")),
                      CellText(row.Field("NAME"))});
    }
    table.Print(console.out);
    return 0;
}

QSet<QString> ListedReaders(const batch::SiteDatabase& db) {
    QSet<QString> hosts;
    db.SelectEach(QStringLiteral("SELECT ipaddr FROM readers WHERE ipaddr IS NOT NULL"), {},
                  [&](const QVariantList& row) { hosts.insert(row[0].toString()); });
    return hosts;
}

QSet<QString> ListedCards(const batch::SiteDatabase& db) {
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

int RunImportCards(const Invocation& invocation, Console& console) {
    const QString path = invocation.Argument(0);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw SiteError(
            QStringLiteral("cannot read %1: %2").arg(path, file.errorString()).toStdString());
    }
    const QByteArray contents = file.readAll();
    const auto db = OpenSite(invocation.dbPath);
    RequireTable(*db, QStringLiteral("access"), kAccessColumns);
    RequireTable(*db, QStringLiteral("readers"), {QStringLiteral("ipaddr")});

    CardImport import(ListedReaders(*db), ListedCards(*db));
    import.Read(contents);
    for (const RefusedLine& refused : import.Refused()) {
        console.err << path << ':' << refused.line << ": refused: " << refused.reason << '\n';
    }
    db->BeginTransaction();
    try {
        for (const CardRow& row : import.Accepted()) {
            db->Execute(
                QStringLiteral("INSERT INTO access (ipaddr, CARDNO, NAME) VALUES (?, ?, ?)"),
                {row.ipaddr, row.cardNo, row.name});
        }
        db->Commit();
    } catch (...) {
        db->Rollback();
        throw;
    }
    console.out << "imported " << import.Accepted().size() << " cards, refused "
                << import.Refused().size() << (import.Refused().size() == 1 ? " row" : " rows")
                << '\n';
    return import.Refused().empty() ? 0 : 1;
}

}  // namespace

std::vector<Command> CardCommands() {
    return {
        {
            QStringLiteral("cards"),
            {{}, {"HOST"}, {}, {}},
            QStringLiteral("list the cards of every reader, or of one"),
            QStringLiteral(
                "Lists the table access: each reader's cards in the order CardLoader writes\n"
                "them into the reader. With HOST, only the cards of that reader.\n"),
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
    };
}

}  // namespace sitedb
