/*
 * Carries out the commands that list, import, sync and remove reader cards and that list the audit
 * trail. Each Run function takes the parsed invocation, opens the site for reading or writing,
 * demands the tables and columns it is about to use, and then leaves the work to the site library.
 * The three that change cards hand MakeCardChanges a function that builds a plan, and print their
 * report from the plan it returns. Failures leave as SiteError or UsageError; a normal return is
 * the exit status. CardCommands ties each function to its name, argument shape and help text.
 */
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "site/audit.h"
#include "site/cards.h"
#include "site/conversions.h"
#include "site/recordfilter.h"
#include "site/siteengine.h"

#include "sitedb/command.h"
#include "sitedb/errors.h"
#include "sitedb/siteaccess.h"
#include "sitedb/texttable.h"

namespace sitedb {

namespace {

const QString kAccess = QStringLiteral("access");
const QString kReaders = QStringLiteral("readers");
// cards, import-cards and sync-cards demand all three columns; remove-card asks for the first two
// only.
const QStringList kAccessColumns = {"ipaddr", "CARDNO", "NAME"};

// Does not return, so callers need no return after it. toStdString gives UTF-8, so paths and hosts
// outside ASCII keep their characters in the exception.
[[noreturn]] void Fail(const QString& message) {
    throw SiteError(message.toStdString());
}

// Only a count of exactly 1 takes the singular: 0 gives "0 rows", 1 gives "1 row". Both words are
// read as Latin-1.
QString Plural(qsizetype count, const char* one, const char* many) {
    return QString::number(count) + QLatin1Char(' ') + QLatin1String(count == 1 ? one : many);
}

// An empty HOST means every reader. The listing is read only, so the site is opened for reading.
int RunCards(const Invocation& invocation, Console& console) {
    const auto db = OpenSite(invocation.dbPath, site::SitePurpose::Read);
    RequireTable(*db, kAccess, kAccessColumns);
    const QString host = invocation.Argument(0);
    const bool full = invocation.Flag("--full");
    // In the order CardLoader sends them to each reader.
    const QString select = QStringLiteral("SELECT ipaddr, CARDNO, NAME FROM access ");
    // Across readers the rows are grouped by host first, and the row order decides within a host;
    // for a single host the row order is enough. The collation and the order are SQL text supplied
    // by the database object, while HOST is bound as a value and so needs no quoting.
    const site::RowSet rows =
        host.isEmpty()
            ? db->Select(select + QStringLiteral("ORDER BY ipaddr COLLATE %1, %2")
                                      .arg(db->Engine().ByteOrderCollation(), db->RowOrder()))
            : db->Select(select + QStringLiteral("WHERE ipaddr = ? ORDER BY ") + db->RowOrder(),
                         {host});
    // No rows is an error only when the host is unlisted as well: a listed reader without cards
    // prints a table with no rows and exits with 0, while a mistyped host is reported.
    if (!host.isEmpty() && rows.Count() == 0 && !IsListedReader(*db, host)) {
        Fail(QStringLiteral("no reader %1 is listed, and access holds no cards for it").arg(host));
    }
    TextTable table({"ipaddr", "CARDNO", "NAME"}, {false, true, false});
    // NextRow moves the set's own cursor and rows is const, so the loop walks a copy.
    for (site::RowSet row = rows; row.HasRow(); row.NextRow()) {
        const QVariant name = row.Field("NAME");
        table.AddRow({CellText(row.Field("ipaddr")), CellText(row.Field("CARDNO")),
                      full ? CellText(name) : site::NameAsReaderShows(name)});
    }
    table.Print(console.out);
    return 0;
}

// Returns the raw bytes: the file is opened without text translation, and decoding and splitting
// into lines are left to PlanCardFile.
QByteArray ReadCsvFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        Fail(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    }
    return file.readAll();
}

// Writes to err in the form "cards.csv:7: refused: REASON", so that out carries only the command's
// result.
void PrintRefused(const QString& path, const site::CardPlan& plan, Console& console) {
    for (const site::RefusedLine& refused : plan.refused) {
        console.err << path << ':' << refused.line << ": refused: " << refused.reason << '\n';
    }
}

// A warning does not change the exit status: import-cards looks only at the refused lines, and
// sync-cards prints warnings once its changes have gone through.
void PrintWarnings(const QString& path, const site::CardPlan& plan, Console& console) {
    for (const site::CardWarning& warning : plan.warnings) {
        console.err << path << ':' << warning.line << ": warning: " << warning.text << '\n';
    }
}

// Who the audit trail names for a change made here: the login of the user.
site::ChangeAuthor Author(const QString& action) {
    // The null second value is the address: that column of the trail holds the address of a
    // console client, and a command line has none.
    return {CommandLineUser(), QVariant(), action, true};
}

// Adds the acceptable lines of the file and reports the rest. The file is read before the site is
// opened for writing, so a wrong path fails without touching the database.
int RunImportCards(const Invocation& invocation, Console& console) {
    const QString path = invocation.Argument(0);
    const QByteArray contents = ReadCsvFile(path);
    const auto db = OpenSite(invocation.dbPath, site::SitePurpose::Write);
    RequireTable(*db, kAccess, kAccessColumns);
    // Needed because each line's ipaddr is checked against the listed readers.
    RequireTable(*db, kReaders, {QStringLiteral("ipaddr")});
    // The lines refused stay out; the others are added.
    const site::CardPlan plan = site::MakeCardChanges(
        *db, [&] { return site::PlanCardFile(*db, site::CardFileMode::Import, contents); },
        Author(QStringLiteral("import")), true);
    PrintRefused(path, plan, console);
    PrintWarnings(path, plan, console);
    // With five card lines of which two are refused this prints "imported 3 cards, refused 2
    // rows".
    console.out << "imported " << plan.changes.size() << " cards, refused "
                << Plural(plan.refused.size(), "row", "rows") << '\n';
    // Status 1 here does not mean that nothing happened: the accepted lines are already in the
    // table, so running the same file again finds them as repeats.
    return plan.refused.empty() ? 0 : 1;
}

// Takes one card from one reader. The number is checked before the site is opened, so a bad CARDNO
// is a usage error whatever state the site is in.
int RunRemoveCard(const Invocation& invocation, Console& console) {
    const QString host = invocation.Argument(0);
    const QString cardText = invocation.Argument(1);
    bool isNumber = false;
    // Decimal digits with an optional sign; spaces around them are dropped. "12a", an empty text
    // and a number too large for 64 bits all clear isNumber. The range a reader can keep is not
    // tested here.
    const qint64 cardNo = cardText.trimmed().toLongLong(&isNumber);
    if (!isNumber) {
        throw UsageError(
            QStringLiteral("CARDNO '%1' is not a whole number").arg(cardText).toStdString());
    }
    const auto db = OpenSite(invocation.dbPath, site::SitePurpose::Write);
    RequireTable(*db, kAccess, {QStringLiteral("ipaddr"), QStringLiteral("CARDNO")});
    site::CardPlan plan;
    // A CardRefusal is turned into a SiteError with the same text, so it is reported like the
    // other failures. The plan is declared outside the block because the report below reads it.
    try {
        // Cards of a reader no longer listed may be taken too.
        plan = site::MakeCardChanges(
            *db, [&] { return site::PlanRemoveCard(*db, cardNo, QStringList{host}, false); },
            Author({}));
    } catch (const site::CardRefusal& refusal) {
        Fail(QString::fromUtf8(refusal.what()));
    }
    // One card can be stored in several rows for the same reader, and the change lists them all:
    // three rows print "(3 rows)", a single row prints no count. The test for an empty plan comes
    // first because front() on an empty vector is undefined.
    const qsizetype removed = plan.changes.empty() ? 0 : plan.changes.front().rows.size();
    console.out << "removed card " << cardNo << " of " << host;
    if (removed > 1) console.out << " (" << removed << " rows)";
    console.out << '\n';
    return 0;
}

// A name as the sync lines show it: quoted, so that an empty or padded name is seen.
QString ShownName(const QVariant& name) {
    // NULL stands without quotes, so it differs from a name whose text is NULL, which prints as
    // "NULL" in quotes.
    if (name.isNull()) return QStringLiteral("NULL");
    return QLatin1Char('"') + CellText(name) + QLatin1Char('"');
}

// Makes the card lists of the readers named in the file equal to the file, then prints what
// changed. Unlike import-cards it does not pass the last argument of MakeCardChanges that lets the
// good lines through when others are refused.
int RunSyncCards(const Invocation& invocation, Console& console) {
    const QString path = invocation.Argument(0);
    const QByteArray contents = ReadCsvFile(path);
    const auto db = OpenSite(invocation.dbPath, site::SitePurpose::Write);
    RequireTable(*db, kAccess, kAccessColumns);
    RequireTable(*db, kReaders, {QStringLiteral("ipaddr")});

    // A line left out would remove its card from the reader: all or nothing.
    const site::CardPlan plan = site::MakeCardChanges(
        *db, [&] { return site::PlanCardFile(*db, site::CardFileMode::Sync, contents); },
        Author(QStringLiteral("sync")));
    // Fail throws, so after a refusal neither the warnings nor the change lines nor the totals are
    // printed. Keep this test ahead of them, or the output would tell of changes that were not
    // made.
    if (!plan.refused.empty()) {
        PrintRefused(path, plan, console);
        Fail(QStringLiteral("nothing changed: %1 of %2 refused")
                 .arg(Plural(plan.refused.size(), "line", "lines"), path));
    }
    PrintWarnings(path, plan, console);
    int added = 0;
    int removed = 0;
    int renamed = 0;
    // The changes are already in the database; this loop only prints and counts them.
    for (const site::CardChange& change : plan.changes) {
        const QString card = CellText(change.card);
        // There is no default case, so a new CardAction would be neither printed nor counted until
        // it is given one here.
        switch (change.action) {
            case site::CardAction::Add:
                console.out << "added " << change.reader << " card " << card << ' '
                            << ShownName(change.after) << '\n';
                ++added;
                break;
            case site::CardAction::Rename:
                console.out << "renamed " << change.reader << " card " << card << ' '
                            << ShownName(change.before) << " -> " << ShownName(change.after)
                            << '\n';
                ++renamed;
                break;
            case site::CardAction::Remove:
                console.out << "removed " << change.reader << " card " << card << ' '
                            << ShownName(change.before) << '\n';
                ++removed;
                break;
        }
    }
    // The unchanged count comes from the plan, as the loop sees only changes. If a reader holds
    // cards A to E and the file gives it A, B, C, D under a new name and a new F, the totals are 1
    // added, 1 removed, 1 renamed, 3 unchanged.
    console.out << "synced " << Plural(plan.readers, "reader", "readers") << ": " << added
                << " added, " << removed << " removed, " << renamed << " renamed, "
                << plan.unchanged << " unchanged\n";
    return 0;
}

// Prints the trail as a table or, with --json, as an array. A --since that cannot be parsed is a
// usage error, raised before the site is opened; without --since the query keeps its default.
int RunAudit(const Invocation& invocation, Console& console) {
    site::AuditQuery query;
    if (const std::optional<QString> since = invocation.Value("--since")) {
        try {
            query.since = site::ParseFilterDate(QStringLiteral("--since"), *since).text;
        } catch (const site::RecordFilterError& error) {
            throw UsageError(error.what());
        }
    }
    const auto db = OpenSite(invocation.dbPath, site::SitePurpose::Read);
    // Tells a site without the audit table, which is an error, from one whose trail is simply
    // empty, which prints no rows.
    if (!site::AuditKept(*db)) {
        Fail(QStringLiteral("%1 keeps no audit trail: it has no table audit (sitedb upgrade adds "
                            "it)")
                 .arg(db->Path()));
    }
    const std::vector<site::AuditRow> rows = site::ReadAudit(*db, query);
    if (invocation.Flag("--json")) {
        // The five values that may be null are variants and go through VarToJson; at, user and
        // action are plain text. QJsonObject keeps its keys sorted, so the output lists them
        // alphabetically and not in the order written here. A trail without rows gives an empty
        // array.
        QJsonArray array;
        for (const site::AuditRow& row : rows) {
            array.append(QJsonObject{{"at", row.at},
                                     {"user", row.user},
                                     {"address", site::VarToJson(row.address)},
                                     {"action", row.action},
                                     {"reader", site::VarToJson(row.reader)},
                                     {"card", site::VarToJson(row.card)},
                                     {"before", site::VarToJson(row.before)},
                                     {"after", site::VarToJson(row.after)}});
        }
        console.out << QJsonDocument(array).toJson(QJsonDocument::Indented);
        return 0;
    }
    // A null becomes a blank cell, where CellText would write NULL. The before and after cells
    // make the same test themselves, because ShownName also writes NULL.
    const auto shown = [](const QVariant& value) {
        return value.isNull() ? QString() : CellText(value);
    };
    TextTable table({"at", "user", "address", "action", "reader", "card", "before", "after"},
                    {false, false, false, false, false, true, false, false});
    for (const site::AuditRow& row : rows) {
        table.AddRow({row.at, row.user, shown(row.address), row.action, shown(row.reader),
                      shown(row.card), row.before.isNull() ? QString() : ShownName(row.before),
                      row.after.isNull() ? QString() : ShownName(row.after)});
    }
    table.Print(console.out);
    return 0;
}

}  // namespace

// Each entry holds the name, the argument shape, a one-line summary, the full help and the
// function to run. The shape lists required arguments, optional arguments, flags, and options that
// take a value, in that order. The Run functions fetch arguments by position and options by name,
// so a change to a shape needs the same change there.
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
        {
            QStringLiteral("audit"),
            {{}, {}, {"--json"}, {"--since"}},
            QStringLiteral("list who changed which card, and who asked for uploads"),
            QStringLiteral(
                "Lists the audit trail, oldest first: one row per card a change added, renamed\n"
                "or removed on a reader, and per upload asked for from the console, with when\n"
                "(local time), who (the console's user, or the login of the sitedb user), from\n"
                "which address (the console's client; none from the command line), the action\n"
                "(add, rename, remove, import, sync, upload), the reader (the card's host, or\n"
                "HOST:PORT of an upload), the card and its name before and after. Rows are\n"
                "written with the change they tell of and never changed or removed.\n"
                "\n"
                "  --since TIME   the rows from TIME on: YYYY-MM-DD or 'YYYY-MM-DD HH:MM:SS'\n"
                "  --json         a JSON array of objects with those keys\n"
                "\n"
                "A site made before the trail has no table audit: sitedb upgrade adds it.\n"),
            RunAudit,
        },
    };
}

}  // namespace sitedb
