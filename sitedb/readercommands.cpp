/*
 * Lists, adds, changes and removes the rows of the table readers, which says what the programs
 * visit and how they treat it. The commands that change it check their arguments first, then open
 * the site, check that the table has the columns they need, and run SQL with bound values. A
 * mistake in the arguments ends as a UsageError, a site that does not fit the request as a
 * SiteError through Fail. Ports are compared as text throughout, so CheckedPort brings numbers to
 * one spelling. Removing a reader may also remove its cards from access and record that in the
 * audit, in one transaction.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <QRegularExpression>
#include <optional>
#include <string>

#include "cardlink/porttext.h"
#include "site/audit.h"
#include "sitedb/command.h"
#include "sitedb/errors.h"
#include "sitedb/siteaccess.h"
#include "sitedb/texttable.h"

namespace sitedb {

namespace {

// Used for the checks of the tables and for the listing. The SQL further down spells readers and
// access out, so a change of name has to be made there as well.
const QString kReaders = QStringLiteral("readers");
const QString kAccess = QStringLiteral("access");
// The columns both programs read; CardLoader reads ahead and offset as well.
const QStringList kProgramColumns = {"ipaddr", "ipport", "setclk", "download", "clrafter"};
// These may be absent from a site, so they are kept apart from the required ones: RunAddReader
// looks for each and fills in 0 where it finds it.
const QStringList kLoaderColumns = {"ahead", "offset"};

// Because it never returns, callers can use it as the last step of a branch. Within
// RunRemoveReader's transaction the exception is also what ends the transaction without success.
[[noreturn]] void Fail(const QString& message) {
    throw SiteError(message.toStdString());
}

// A port as the programs read it, a number or a TCP service name known to this computer, less
// port 0, on which no reader can listen. A number is stored in its plain decimal form.
QString CheckedPort(const QString& text) {
    const std::string port = text.toStdString();
    if (const std::optional<long> number = cardlink::PortTextNumber(port)) {
        // Zero has a test of its own beside IsPortNumber. "70000" is a number as well, so it is
        // refused here for its range and not looked up as a service name.
        if (*number == 0 || !cardlink::IsPortNumber(*number)) {
            throw UsageError(QStringLiteral("PORT %1 is outside 1..65535").arg(text).toStdString());
        }
        // One spelling per number matters because ReaderCondition and the duplicate check compare
        // ports as text: two spellings of the same number would count as two readers.
        return QString::number(*number);
    }
    if (!cardlink::ServicePort(port)) {
        throw UsageError(QStringLiteral("PORT '%1' is neither a number nor a known TCP service")
                             .arg(text)
                             .toStdString());
    }
    // A service name is stored as typed and not replaced by its number. A row listed under a name
    // is therefore found again under that name, not under the number it stands for.
    return text;
}

// Whether `text` is a host name as the resolver looks one up: labels of ASCII letters, digits
// and hyphens, none begun or ended by a hyphen, of 1 to 63 characters, 253 in all; one dot may
// end it.
bool IsHostName(const QString& text) {
    // The first and the last character are a letter or a digit with up to 61 others between them,
    // which gives 63 at most. The group is optional, so a label of one character passes.
    static const QRegularExpression label(
        QStringLiteral("^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    QString name = text;
    // A single final dot is taken off before the length is counted. "host.." keeps one dot, whose
    // split gives an empty last label, and "." leaves nothing; both are refused.
    if (name.endsWith(QLatin1Char('.'))) name.chop(1);
    if (name.isEmpty() || name.size() > 253) return false;
    // split keeps empty parts, so "a..b" yields an empty label in the middle, which the pattern
    // rejects.
    for (const QString& part : name.split(QLatin1Char('.'))) {
        if (!label.match(part).hasMatch()) return false;
    }
    return true;
}

// A host as a run can reach it: a dotted IPv4 address or a host name.
QString CheckedHost(const QString& text) {
    // Covers white space and the control characters from NUL to 1F. The tests run from the general
    // to the particular: empty, blanks, digits and dots, then names.
    static const QRegularExpression blank(QStringLiteral("[\\s\\x00-\\x1f]"));
    static const QRegularExpression dotted(QStringLiteral("^[0-9.]+$"));
    if (text.isEmpty()) throw UsageError("HOST is empty");
    if (text.contains(blank)) {
        throw UsageError(QStringLiteral("HOST '%1' contains blanks").arg(text).toStdString());
    }
    // Digits and dots are meant as an address; the name lookup would take "10.0.1" or
    // "010.0.0.1" for some other address rather than fail.
    if (dotted.match(text).hasMatch()) {
        // inet_pton accepts four decimal numbers and nothing shorter, so "10.0.1" is refused. A
        // text of digits alone, such as "12345", is refused here too, although it would pass as a
        // host name. The text holds just digits and dots by now, so toLatin1 loses nothing.
        in_addr address{};
        if (::inet_pton(AF_INET, text.toLatin1().constData(), &address) != 1) {
            throw UsageError(
                QStringLiteral("HOST '%1' is not an IPv4 address (four numbers from 0 to 255)")
                    .arg(text)
                    .toStdString());
        }
        return text;
    }
    if (!IsHostName(text)) {
        throw UsageError(QStringLiteral("HOST '%1' is neither an IPv4 address nor a host name "
                                        "(letters, digits and hyphens between dots)")
                             .arg(text)
                             .toStdString());
    }
    return text;
}

// The form used in messages. An empty port means that the command was given HOST alone, and then
// no colon is added.
QString ReaderName(const QString& host, const QString& port) {
    return port.isEmpty() ? host : host + QLatin1Char(':') + port;
}

int RunReaders(const Invocation& invocation, Console& console) {
    const auto db = OpenSite(invocation.dbPath, site::SitePurpose::Read);
    RequireTable(*db, kReaders, kProgramColumns);
    site::RowSet rows = db->SelectAll(kReaders);
    QList<bool> rightAligned;
    for (const QString& column : rows.Columns()) {
        // The first two entries of kProgramColumns, ipaddr and ipport, are left-aligned and the
        // other columns right-aligned, so the order of that list matters here. The comparison
        // ignores case because the headings are spelled as the site's table has them.
        rightAligned << !kProgramColumns.mid(0, 2).contains(column, Qt::CaseInsensitive);
    }
    TextTable table(rows.Columns(), rightAligned);
    for (; rows.HasRow(); rows.NextRow()) {
        QStringList cells;
        // Goes by the columns the table really has, so a site with additional columns shows them
        // as well.
        for (const QString& column : rows.Columns()) cells << CellText(rows.Field(column));
        table.AddRow(cells);
    }
    table.Print(console.out);
    return 0;
}

// Refuses a bad host or port before the site is opened for writing, then looks for the same
// reader, then inserts the row with the columns this site has.
int RunAddReader(const Invocation& invocation, Console& console) {
    const QString host = CheckedHost(invocation.Argument(0));
    const QString port = CheckedPort(invocation.Argument(1));
    const auto db = OpenSite(invocation.dbPath, site::SitePurpose::Write);
    RequireTable(*db, kReaders, kProgramColumns);
    // ipport is cast to text because the port to compare with is text, a number in plain form or a
    // service name.
    const site::RowSet listed = db->Select(
        QStringLiteral("SELECT 1 FROM readers WHERE ipaddr = ? AND CAST(ipport AS TEXT) = ?"),
        {host, port});
    // A second row would make every run visit the reader twice.
    if (listed.Count() > 0)
        Fail(QStringLiteral("reader %1 is already listed").arg(ReaderName(host, port)));

    QStringList columns = kProgramColumns;
    // The values stand in the order of kProgramColumns. With no flags the three settings are 0, 1,
    // 0: clock left alone, log downloaded, log not cleared. --no-download is the one flag that
    // turns its setting off.
    QVariantList values = {host, port, invocation.Flag("--setclk") ? 1 : 0,
                           invocation.Flag("--no-download") ? 0 : 1,
                           invocation.Flag("--clear") ? 1 : 0};
    // A site kept for LogHarvest alone may lack CardLoader's columns.
    for (const QString& column : kLoaderColumns) {
        // A column and its value are added together or not at all, since the INSERT below pairs
        // them by position.
        if (!HasColumn(*db, kReaders, column)) continue;
        columns << column;
        values << 0;
    }
    QStringList quoted;
    // The names are quoted because offset is a reserved word in PostgreSQL.
    for (const QString& column : columns) quoted << QLatin1Char('"') + column + QLatin1Char('"');
    // One question mark is made for each column: five where the loader's columns are missing,
    // seven where both are there.
    db->Execute(
        QStringLiteral("INSERT INTO readers (%1) VALUES (%2)")
            .arg(quoted.join(QLatin1String(", ")),
                 QStringList(columns.size(), QStringLiteral("?")).join(QLatin1String(", "))),
        values);
    console.out << "added reader " << ReaderName(host, port) << '\n';
    return 0;
}

// The rows of one reader: every row of HOST, or the row of HOST and PORT. The port is
// compared as text, as `sitedb readers` shows it.
QString ReaderCondition(const QString& host, const QString& port, QVariantList& values) {
    // Appends to `values` instead of replacing them, so a caller whose statement has earlier
    // question marks must have put their values in before. The returned text begins with a space
    // and can be joined directly to the statement.
    values << host;
    if (port.isEmpty()) return QStringLiteral(" WHERE ipaddr = ?");
    values << port;
    return QStringLiteral(" WHERE ipaddr = ? AND CAST(ipport AS TEXT) = ?");
}

// The query must call its result n, as both callers do. count(*) yields a row even when nothing
// matches, so there is a field to read.
int CountRows(const site::SiteDatabase& db, const QString& sql, const QVariantList& values) {
    return db.Select(sql, values).Field(QStringLiteral("n")).toInt();
}

// One is the singular and any other number the plural, zero included: "0 cards".
QString Plural(int count, const char* one, const char* many) {
    return QString::number(count) + QLatin1Char(' ') + QLatin1String(count == 1 ? one : many);
}

int RunRemoveReader(const Invocation& invocation, Console& console) {
    // HOST is not put through CheckedHost, so a row whose host add-reader would refuse can still
    // be removed. PORT is checked when given, which also brings a number to the spelling used in
    // the comparison.
    const QString host = invocation.Argument(0);
    const QString port =
        invocation.Argument(1).isEmpty() ? QString() : CheckedPort(invocation.Argument(1));
    const bool withCards = invocation.Flag("--with-cards");
    const auto db = OpenSite(invocation.dbPath, site::SitePurpose::Write);
    RequireTable(*db, kReaders, {QStringLiteral("ipaddr"), QStringLiteral("ipport")});
    if (withCards) RequireTable(*db, kAccess, {QStringLiteral("ipaddr")});
    // Without --with-cards a site that has no access table is no obstacle: the reader is removed
    // and nothing is said of cards. With the flag the check above has already insisted on the
    // table.
    const bool hasAccess =
        db->HasTable(kAccess) && HasColumn(*db, kAccess, QStringLiteral("ipaddr"));

    // Declared outside the transaction so that the messages can be printed after it has finished.
    int removedCards = 0;
    int leftCards = 0;
    int removed = 0;
    // The deletions, the counts and the audit belong together. A plain return in this block ends
    // it normally and keeps what was done, while Fail leaves it by an exception; the promise that
    // nothing was removed rests on InTransaction undoing the work then.
    InTransaction(*db, [&] {
        QVariantList values;
        const QString where = ReaderCondition(host, port, values);
        // The rows go first, so that the count below sees what remains of the host.
        removed = db->Execute(QStringLiteral("DELETE FROM readers") + where, values);
        if (removed == 0) {
            Fail(QStringLiteral("no reader %1 is listed").arg(ReaderName(host, port)));
        }
        if (!hasAccess) return;
        // The cards belong to the host text, so a row of the host at another port still uses
        // them.
        const int stillListed = CountRows(
            *db, QStringLiteral("SELECT count(*) AS n FROM readers WHERE ipaddr = ?"), {host});
        // With HOST at ports 4001 and 4002, removing 4001 leaves a count of 1. Without
        // --with-cards the command then ends well and mentions no cards, since they are still in
        // use; with it, the whole removal fails. Removing HOST without a port leaves no row, so
        // this branch is not taken.
        if (stillListed > 0) {
            if (!withCards) return;
            Fail(QStringLiteral("%1 is still listed at another port, which uses the same cards; "
                                "nothing was removed")
                     .arg(host));
        }
        if (withCards) {
            // Each card goes into the audit trail, as remove-card tells it.
            const bool audited = site::AuditKept(*db);
            // The numbers and names are collected before the DELETE, because they cannot be read
            // afterwards.
            std::vector<site::AuditRow> gone;
            if (audited) {
                db->SelectEach(
                    QStringLiteral("SELECT CARDNO, NAME FROM access WHERE ipaddr = ? "
                                   "ORDER BY ") +
                        db->RowOrder(),
                    {host}, [&](const QVariantList& row) {
                        // The entry is filled by position, so a change to the fields of AuditRow
                        // has to be followed here. row[0] is the card number and row[1] the name,
                        // in the order of the SELECT.
                        gone.push_back(
                            {0, {}, CommandLineUser(), {}, "remove", host, row[0], row[1], {}});
                    });
            }
            removedCards =
                db->Execute(QStringLiteral("DELETE FROM access WHERE ipaddr = ?"), {host});
            // Written within the same transaction as the DELETE, so that the trail and the table
            // agree on whether the cards went.
            for (const site::AuditRow& row : gone) site::AppendAudit(*db, row);
        } else {
            // Reached when the host is no longer listed at any port, so these cards belong to no
            // listed reader. The count is for the hint at the end.
            leftCards = CountRows(
                *db, QStringLiteral("SELECT count(*) AS n FROM access WHERE ipaddr = ?"), {host});
        }
    });
    console.out << "removed " << Plural(removed, "reader row", "reader rows") << " of "
                << ReaderName(host, port) << '\n';
    if (withCards) {
        console.out << "removed " << Plural(removedCards, "card", "cards") << " of " << host
                    << '\n';
    }
    if (leftCards > 0) {
        console.out << "left " << Plural(leftCards, "card", "cards") << " of " << host
                    << " in access (remove-reader --with-cards removes them)\n";
    }
    return 0;
}

// Giving `on` writes 1 to `column` and giving `off` writes 0. The flags must be spelled as in the
// syntax of set-reader in ReaderCommands, and `column` as in the table.
struct FlagPair {
    const char* on;
    const char* off;
    const char* column;
};

// The settings set-reader changes; each column has a flag for either value.
constexpr FlagPair kSettingFlags[] = {
    {"--setclk", "--no-setclk", "setclk"},
    {"--download", "--no-download", "download"},
    {"--clear", "--keep", "clrafter"},
};

// Turns the flags into a list of columns and values before it opens the site, so contradictions
// and a missing setting are reported without touching it. One UPDATE then makes the changes
// together.
int RunSetReader(const Invocation& invocation, Console& console) {
    const QString host = CheckedHost(invocation.Argument(0));
    const QString port = CheckedPort(invocation.Argument(1));
    QStringList columns;
    QVariantList values;
    QStringList changes;
    for (const FlagPair& pair : kSettingFlags) {
        const bool on = invocation.Flag(QLatin1String(pair.on));
        const bool off = invocation.Flag(QLatin1String(pair.off));
        if (on && off) {
            throw UsageError(QStringLiteral("%1 and %2 contradict each other")
                                 .arg(QLatin1String(pair.on), QLatin1String(pair.off))
                                 .toStdString());
        }
        // A setting that is not named stays out of the statement, which is how its stored value
        // survives.
        if (!on && !off) continue;
        columns << QLatin1String(pair.column);
        values << (on ? 1 : 0);
        changes << QStringLiteral("%1=%2").arg(QLatin1String(pair.column)).arg(on ? 1 : 0);
    }
    // With no column the UPDATE would have an empty SET clause, which is not valid SQL.
    if (columns.isEmpty()) {
        throw UsageError(
            "set-reader needs a setting to change (--setclk, --no-setclk, "
            "--download, --no-download, --clear, --keep)");
    }
    const auto db = OpenSite(invocation.dbPath, site::SitePurpose::Write);
    // Asks just for the columns about to be set, so a site lacking another setting can still be
    // changed.
    RequireTable(*db, kReaders, QStringList{"ipaddr", "ipport"} + columns);
    QStringList assignments;
    for (const QString& column : columns) assignments << QLatin1Char('"') + column + "\" = ?";
    // The host and port are appended after the settings, matching the question marks: SET comes
    // before WHERE. For --setclk --keep the values are 1, 0, host, port.
    const QString where = ReaderCondition(host, port, values);
    // An UPDATE keeps the row where it is, so the visit order stays.
    const int changed = db->Execute(
        QStringLiteral("UPDATE readers SET ") + assignments.join(QLatin1String(", ")) + where,
        values);
    // The UPDATE itself reports no error when no row matches, so a mistyped reader is noticed by
    // the count.
    if (changed == 0) Fail(QStringLiteral("no reader %1 is listed").arg(ReaderName(host, port)));
    // One row reads "changed reader HOST:PORT", two read "changed 2 reader rows of HOST:PORT"; a
    // table filled by other means may hold the same reader twice.
    const QString rows =
        changed == 1 ? QStringLiteral("reader") : QStringLiteral("%1 reader rows of").arg(changed);
    console.out << "changed " << rows << ' ' << ReaderName(host, port) << ": "
                << changes.join(QLatin1String(", ")) << '\n';
    return 0;
}

}  // namespace

// Ties the names, syntax and help to the functions above. An argument's place in the lists is the
// index the functions pass to Argument: HOST is 0 and PORT is 1, also for remove-reader, where
// PORT is optional and reads as empty when left out.
std::vector<Command> ReaderCommands() {
    return {
        {
            QStringLiteral("readers"),
            {},
            QStringLiteral("list the readers the programs visit"),
            QStringLiteral(
                "Lists the table readers in the order the programs visit it, every column as\n"
                "stored. A NULL where a program reads a setting ends its run with an error.\n"),
            RunReaders,
        },
        {
            QStringLiteral("add-reader"),
            {{"HOST", "PORT"}, {}, {"--setclk", "--no-download", "--clear"}, {}},
            QStringLiteral("list a reader"),
            QStringLiteral(
                "Adds a reader at HOST (a dotted IPv4 address, or a host name: letters, digits\n"
                "and hyphens between dots) and PORT (a TCP port number from 1 to 65535, or a\n"
                "service name) to the table readers; any other HOST or PORT, which no run could\n"
                "reach, is refused. By default LogHarvest downloads its log, leaves the log on\n"
                "the reader and leaves its clock alone.\n"
                "\n"
                "  --setclk        LogHarvest sets the reader's clock before the download\n"
                "  --no-download   LogHarvest does not download the log\n"
                "  --clear         LogHarvest clears the log after a complete download\n"
                "\n"
                "A reader already listed at the same HOST and PORT is refused.\n"),
            RunAddReader,
        },
        {
            QStringLiteral("set-reader"),
            {{"HOST", "PORT"},
             {},
             {"--setclk", "--no-setclk", "--download", "--no-download", "--clear", "--keep"},
             {}},
            QStringLiteral("change a reader's settings"),
            QStringLiteral(
                "Changes the settings of the reader listed at HOST and PORT, in place: the row\n"
                "keeps its place in the visit order and every setting not named stays.\n"
                "\n"
                "  --setclk / --no-setclk       LogHarvest sets the reader's clock, or not\n"
                "  --download / --no-download   LogHarvest downloads the log, or not\n"
                "  --clear / --keep             LogHarvest clears the log after a complete\n"
                "                               download, or keeps it on the reader\n"
                "\n"
                "HOST and PORT are refused as add-reader refuses them; PORT is compared with\n"
                "ipport as sitedb readers shows it. Fails when no reader is listed at HOST and\n"
                "PORT.\n"),
            RunSetReader,
        },
        {
            QStringLiteral("remove-reader"),
            {{"HOST"}, {"PORT"}, {"--with-cards"}, {}},
            QStringLiteral("stop visiting a reader"),
            QStringLiteral(
                "Removes the reader rows with HOST, or with HOST and PORT, from the table\n"
                "readers. Its records stay. Fails when no row matches.\n"
                "\n"
                "  --with-cards   also removes the reader's cards from access\n"
                "\n"
                "Cards belong to the HOST text, so while HOST is still listed at another port\n"
                "they stay, and --with-cards then fails without removing anything. Without\n"
                "--with-cards the command says how many cards it left behind.\n"),
            RunRemoveReader,
        },
    };
}

}  // namespace sitedb
