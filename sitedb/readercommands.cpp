#include <QRegularExpression>
#include <optional>
#include <string>

#include "cardlink/porttext.h"
#include "sitedb/command.h"
#include "sitedb/errors.h"
#include "sitedb/siteaccess.h"
#include "sitedb/texttable.h"

namespace sitedb {

namespace {

const QString kReaders = QStringLiteral("readers");
// The columns both programs read; CardLoader reads ahead and offset as well.
const QStringList kProgramColumns = {"ipaddr", "ipport", "setclk", "download", "clrafter"};
const QStringList kLoaderColumns = {"ahead", "offset"};

[[noreturn]] void Fail(const QString& message) {
    throw SiteError(message.toStdString());
}

// A port as the programs read it, a number or a TCP service name known to this computer, less
// port 0, on which no reader can listen. A number is stored in its plain decimal form.
QString CheckedPort(const QString& text) {
    const std::string port = text.toStdString();
    if (const std::optional<long> number = cardlink::PortTextNumber(port)) {
        if (*number == 0 || !cardlink::IsPortNumber(*number)) {
            throw UsageError(QStringLiteral("PORT %1 is outside 1..65535").arg(text).toStdString());
        }
        return QString::number(*number);
    }
    if (!cardlink::ServicePort(port)) {
        throw UsageError(QStringLiteral("PORT '%1' is neither a number nor a known TCP service")
                             .arg(text)
                             .toStdString());
    }
    return text;
}

QString CheckedHost(const QString& text) {
    static const QRegularExpression blank(QStringLiteral("[\\s\\x00-\\x1f]"));
    if (text.contains(blank)) {
        throw UsageError(QStringLiteral("HOST '%1' contains blanks").arg(text).toStdString());
    }
    return text;
}

QString ReaderName(const QString& host, const QString& port) {
    return port.isEmpty() ? host : host + QLatin1Char(':') + port;
}

int RunReaders(const Invocation& invocation, Console& console) {
    const auto db = OpenSite(invocation.dbPath);
    RequireTable(*db, kReaders, kProgramColumns);
    batch::RowSet rows = db->Select(QStringLiteral("SELECT * FROM readers ORDER BY rowid"));
    QList<bool> rightAligned;
    for (const QString& column : rows.Columns()) {
        rightAligned << !kProgramColumns.mid(0, 2).contains(column, Qt::CaseInsensitive);
    }
    TextTable table(rows.Columns(), rightAligned);
    for (; !rows.Eof(); rows.Next()) {
        QStringList cells;
        for (const QString& column : rows.Columns()) cells << CellText(rows.Field(column));
        table.AddRow(cells);
    }
    table.Print(console.out);
    return 0;
}

int RunAddReader(const Invocation& invocation, Console& console) {
    const QString host = CheckedHost(invocation.Argument(0));
    const QString port = CheckedPort(invocation.Argument(1));
    const auto db = OpenSite(invocation.dbPath);
    RequireTable(*db, kReaders, kProgramColumns);
    const batch::RowSet listed = db->Select(
        QStringLiteral("SELECT 1 FROM readers WHERE ipaddr = ? AND CAST(ipport AS TEXT) = ?"),
        {host, port});
    // A second row would make every run visit the reader twice.
    if (listed.Count() > 0)
        Fail(QStringLiteral("reader %1 is already listed").arg(ReaderName(host, port)));

    QStringList columns = kProgramColumns;
    QVariantList values = {host, port, invocation.Flag("--setclk") ? 1 : 0,
                           invocation.Flag("--no-download") ? 0 : 1,
                           invocation.Flag("--clear") ? 1 : 0};
    // A site kept for LogHarvest alone may lack CardLoader's columns.
    for (const QString& column : kLoaderColumns) {
        if (!HasColumn(*db, kReaders, column)) continue;
        columns << column;
        values << 0;
    }
    QStringList quoted;
    for (const QString& column : columns) quoted << QLatin1Char('"') + column + QLatin1Char('"');
    db->Execute(
        QStringLiteral("INSERT INTO readers (%1) VALUES (%2)")
            .arg(quoted.join(QLatin1String(", ")),
                 QStringList(columns.size(), QStringLiteral("?")).join(QLatin1String(", "))),
        values);
    console.out << "added reader " << ReaderName(host, port) << '\n';
    return 0;
}

int RunRemoveReader(const Invocation& invocation, Console& console) {
    const QString host = invocation.Argument(0);
    const QString port =
        invocation.Argument(1).isEmpty() ? QString() : CheckedPort(invocation.Argument(1));
    const auto db = OpenSite(invocation.dbPath);
    RequireTable(*db, kReaders, {QStringLiteral("ipaddr"), QStringLiteral("ipport")});
    const int removed =
        port.isEmpty()
            ? db->Execute(QStringLiteral("DELETE FROM readers WHERE ipaddr = ?"), {host})
            : db->Execute(QStringLiteral(
                              "DELETE FROM readers WHERE ipaddr = ? AND CAST(ipport AS TEXT) = ?"),
                          {host, port});
    if (removed == 0) Fail(QStringLiteral("no reader %1 is listed").arg(ReaderName(host, port)));
    console.out << "removed " << removed << (removed == 1 ? " reader row" : " reader rows")
                << " of " << ReaderName(host, port) << '\n';
    return 0;
}

}  // namespace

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
                "Adds a reader at HOST (a dotted IPv4 address or a host name) and PORT (a TCP\n"
                "port number, or a service name) to the table readers. By default LogHarvest\n"
                "downloads its log, leaves the log on the reader and leaves its clock alone.\n"
                "\n"
                "  --setclk        LogHarvest sets the reader's clock before the download\n"
                "  --no-download   LogHarvest does not download the log\n"
                "  --clear         LogHarvest clears the log after a complete download\n"
                "\n"
                "A reader already listed at the same HOST and PORT is refused.\n"),
            RunAddReader,
        },
        {
            QStringLiteral("remove-reader"),
            {{"HOST"}, {"PORT"}, {}, {}},
            QStringLiteral("stop visiting a reader"),
            QStringLiteral(
                "Removes the reader rows with HOST, or with HOST and PORT, from the table\n"
                "readers. Its cards in access and its records stay. Fails when no row matches.\n"),
            RunRemoveReader,
        },
    };
}

}  // namespace sitedb
