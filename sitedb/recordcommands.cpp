/*
 * Builds two commands, one that lists the stored records and one that counts them, and hands them
 * to the caller through RecordCommands. Each opens the site for reading and has RequireTable check
 * the columns its queries use, so a site lacking one raises SiteError before anything is printed.
 * The listing writes each row to stdout as the database yields it, while the counts are gathered
 * in a TextTable and printed once complete.
 */
#include <QMap>
#include <algorithm>

#include "site/recordfilter.h"
#include "site/siteengine.h"

#include "site/csv.h"
#include "sitedb/command.h"
#include "sitedb/errors.h"
#include "sitedb/siteaccess.h"
#include "sitedb/texttable.h"

namespace sitedb {

namespace {

// The SQL texts below spell the table's name themselves, so a change here has to be made there
// too.
const QString kRecords = QStringLiteral("records");
const QStringList kRecordColumns = {"RECTIME", "CARDNO", "READER", "MODE"};

// A CSV cell: empty for Null.
QString CsvCell(const QVariant& value) {
    // Null is tested first because CellText would turn it into the word NULL, which a CSV could
    // not tell from that word stored as text.
    return value.isNull() ? QString() : site::CsvField(CellText(value));
}

// The options are parsed before the site is opened, so a bad date is reported as a usage error
// without touching the database.
int RunRecords(const Invocation& invocation, Console& console) {
    site::RecordFilter filter;
    try {
        filter = site::ParseRecordFilter(invocation.Value("--since"), invocation.Value("--until"),
                                         invocation.Value("--reader"));
    } catch (const site::RecordFilterError& error) {
        throw UsageError(error.what());
    }
    const auto db = OpenSite(invocation.dbPath, site::SitePurpose::Read);
    RequireTable(*db, kRecords, kRecordColumns);
    // WhereClause fills this list while the statement text is put together, so the two belong
    // together in the SelectEach call. RowOrder is the last sort key and decides between records
    // of the same time and card.
    QVariantList values;
    // RECTIME as the text stored, never as a date-time the driver would move by this host's
    // zone.
    const QString sql =
        QStringLiteral("SELECT CAST(RECTIME AS TEXT), CARDNO, READER, MODE FROM records") +
        filter.WhereClause(values) + QStringLiteral(" ORDER BY RECTIME, CARDNO, ") + db->RowOrder();
    const bool csv = invocation.Flag("--csv");
    // Rows are printed as they are read, in the CSV's order: READER, whose texts vary in
    // length, is as wide as the longest of the records listed.
    int readerWidth = 0;
    // CSV is not padded, so it is spared this extra query.
    if (!csv) {
        // A list of its own keeps the values bound to the main statement as they are.
        QVariantList widthValues;
        const site::RowSet longest =
            db->Select(QStringLiteral("SELECT max(length(READER)) AS width FROM records") +
                           filter.WhereClause(widthValues),
                       widthValues);
        readerWidth = std::max<int>(QStringLiteral("READER").size(),
                                    longest.Field(QStringLiteral("width")).toInt());
    }
    QTextStream& out = console.out;
    bool headingShown = false;
    // The heading waits for the first row, so that a failure below prints nothing on stdout.
    const auto showHeading = [&] {
        // The row callback calls this for each row, so later calls have to do nothing.
        if (headingShown) return;
        headingShown = true;
        if (csv) {
            out << "RECTIME,CARDNO,READER,MODE\n";
            return;
        }
        // A negative width pads on the right, a positive one on the left. 19 is the length of
        // 'YYYY-MM-DD HH:MM:SS'. The row format below must use the same widths to stay in line.
        out << QStringLiteral("%1  %2  %3  MODE\n")
                   .arg(QStringLiteral("RECTIME"), -19)
                   .arg(QStringLiteral("CARDNO"), 8)
                   .arg(QStringLiteral("READER"), -readerWidth);
    };
    db->SelectEach(sql, values, [&](const QVariantList& row) {
        showHeading();
        if (csv) {
            out << CsvCell(row[0]) << ',' << CsvCell(row[1]) << ',' << CsvCell(row[2]) << ','
                << CsvCell(row[3]) << '\n';
        } else {
            out << QStringLiteral("%1  %2  %3  %4\n")
                       .arg(CellText(row[0]), -19)
                       .arg(CellText(row[1]), 8)
                       .arg(CellText(row[2]), -readerWidth)
                       .arg(CellText(row[3]), 4);
        }
    });
    // A mistyped host finds nothing, just like a reader without records: tell them apart.
    if (!headingShown && filter.reader && !IsListedReader(*db, *filter.reader)) {
        // The heading is still unwritten here, so stdout stays empty. A listed reader without
        // matching records passes on to a bare heading instead.
        throw SiteError(QStringLiteral("no reader %1 is listed, and records holds none from it")
                            .arg(*filter.reader)
                            .toStdString());
    }
    // Gives an empty listing its heading, and does nothing when rows were printed.
    showHeading();
    return 0;
}

// Readers with records come first and listed readers without any follow, each group sorted by
// itself, so the table as a whole is not in one order.
void PrintPerReader(const site::SiteDatabase& db, QTextStream& out) {
    TextTable table({"READER", "records", "first", "last"}, {false, true, false, false});
    QStringList seen;
    db.SelectEach(
        QStringLiteral("SELECT READER, count(*), CAST(min(RECTIME) AS TEXT), "
                       "CAST(max(RECTIME) AS TEXT) FROM records GROUP BY READER "
                       "ORDER BY READER COLLATE %1")
            .arg(db.Engine().ByteOrderCollation()),
        {}, [&](const QVariantList& row) {
            // Kept as plain text, not as CellText shows it, to match the plain ipaddr texts looked
            // up below.
            seen << row[0].toString();
            table.AddRow({CellText(row[0]), CellText(row[1]), CellText(row[2]), CellText(row[3])});
        });
    // A listed reader that never yielded a record is worth seeing too.
    if (db.HasTable(QStringLiteral("readers")) &&
        HasColumn(db, QStringLiteral("readers"), QStringLiteral("ipaddr"))) {
        // GROUP BY yields a host once even if several rows of readers hold it.
        db.SelectEach(QStringLiteral("SELECT ipaddr FROM readers WHERE ipaddr IS NOT NULL "
                                     "GROUP BY ipaddr ORDER BY ipaddr COLLATE %1")
                          .arg(db.Engine().ByteOrderCollation()),
                      {}, [&](const QVariantList& row) {
                          const QString host = row[0].toString();
                          if (!seen.contains(host)) table.AddRow({host, "0", "", ""});
                      });
    }
    table.Print(out);
}

// The day is the first 10 characters of the stored text: '2024-03-05 23:59:59' counts under
// 2024-03-05, with no time zone applied.
void PrintPerDay(const site::SiteDatabase& db, QTextStream& out) {
    TextTable table({"day", "records"}, {false, true});
    db.SelectEach(QStringLiteral("SELECT substr(CAST(RECTIME AS TEXT), 1, 10) AS day, count(*) "
                                 "FROM records GROUP BY day ORDER BY day"),
                  {}, [&](const QVariantList& row) {
                      table.AddRow({CellText(row[0]), CellText(row[1])});
                  });
    table.Print(out);
}

int RunStats(const Invocation& invocation, Console& console) {
    const auto db = OpenSite(invocation.dbPath, site::SitePurpose::Read);
    RequireTable(*db, kRecords, {QStringLiteral("RECTIME"), QStringLiteral("READER")});
    const site::RowSet total = db->Select(QStringLiteral("SELECT count(*) AS total FROM records"));
    console.out << CellText(total.Field(QStringLiteral("total"))) << " records\n\n";
    PrintPerReader(*db, console.out);
    console.out << '\n';
    PrintPerDay(*db, console.out);
    return 0;
}

}  // namespace

// RunRecords asks for its options by the spellings given here, so a renamed option has to change
// in both places.
std::vector<Command> RecordCommands() {
    return {
        {
            QStringLiteral("records"),
            {{}, {}, {"--csv"}, {"--since", "--until", "--reader"}},
            QStringLiteral("print or export harvested records"),
            QStringLiteral(
                "Prints the table records in time order, its columns RECTIME, CARDNO, READER\n"
                "and MODE in that order, as a table or as CSV.\n"
                "\n"
                "  --since DATE    records from DATE on\n"
                "  --until DATE    records up to DATE; a bare date takes in that whole day\n"
                "  --reader HOST   records of one reader; a HOST that is not listed in\n"
                "                  readers and has no records fails\n"
                "  --csv           CSV with a heading line: RECTIME,CARDNO,READER,MODE\n"
                "\n"
                "DATE is YYYY-MM-DD or 'YYYY-MM-DD HH:MM:SS', local time as the records hold "
                "it.\n"
                "A --since after the --until is refused.\n"),
            RunRecords,
        },
        {
            QStringLiteral("stats"),
            {},
            QStringLiteral("count records per reader and per day"),
            QStringLiteral(
                "Counts the records, then per reader (with the first and last record's time;\n"
                "listed readers without records show 0) and per day.\n"),
            RunStats,
        },
    };
}

}  // namespace sitedb
