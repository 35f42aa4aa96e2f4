// The morning questions, answered from the run history: which readers fail and since when,
// how many records each gave, which were not served for days, which runs died without a word.
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <optional>
#include <vector>

#include "site/conversions.h"
#include "site/readerstatus.h"
#include "site/runhistory.h"
#include "site/siteengine.h"
#include "site/siteschema.h"
#include "sitedb/command.h"
#include "sitedb/errors.h"
#include "sitedb/siteaccess.h"
#include "sitedb/texttable.h"

namespace sitedb {

namespace {

// Used by `runs` when --last is not given. The help text of `runs` in HistoryCommands spells the
// same 20 out, so a change here has to be made there too.
constexpr int kDefaultLastRuns = 20;

// RunStatus, RunRuns and RunVisits call this right after opening the site and before they query
// the history. A site without the tables thus ends with a message that names the command to run,
// instead of a database error from the first SELECT.
void RequireHistory(const site::SiteDatabase& db) {
    if (!site::RunHistory::KeptBy(db)) {
        throw SiteError(QStringLiteral("%1 keeps no run history: it has no tables runs and "
                                       "reader_visits (sitedb upgrade adds them)")
                            .arg(db.Path())
                            .toStdString());
    }
}

// A count read back as a number whatever the engine made of it.
QVariant Count(const QVariant& value) {
    // Null comes back as an invalid QVariant and not as 0, so that a count nobody wrote stays
    // distinct from a count of zero.
    if (value.isNull()) return {};
    bool ok = false;
    const qlonglong number = value.toLongLong(&ok);
    // The text "12" becomes the number 12. Text that is no number is handed back unchanged, so odd
    // content shows as it stands instead of turning into 0.
    return ok ? QVariant(number) : value;
}

// Gives Null an empty cell of its own before CellText is asked. Null is ordinary in the history: a
// run that has not ended has no end and no status.
QString Shown(const QVariant& value) {
    return value.isNull() ? QString() : CellText(value);
}

// QJsonDocument is built from an array or from an object, not from a QJsonValue, hence the two
// branches. Callers must pass one of the two kinds; a plain string or number would take the second
// branch and print an empty object.
void PrintJson(QTextStream& out, const QJsonValue& value) {
    out << (value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject()))
               .toJson(QJsonDocument::Indented);
}

// --- status

using site::ReaderStatus;

// The fields stay QVariant so that a Null reaches both outputs as a Null: RunsJson and PrintRuns
// read the same struct and each decides how to show it.
struct UnendedRun {
    QVariant runId, program, host, pid, started;
};

// The runs whose row was never completed: those still running, or killed where it cannot be
// told from here, and those of this host whose process is gone.
struct UnendedRuns {
    std::vector<UnendedRun> notEnded;
    std::vector<UnendedRun> endedAbnormally;
};

// Reads the runs without an end in one query and puts each row in exactly one of the two lists.
// Both lists keep the run_id order of the query, since rows are appended as they come.
UnendedRuns ReadUnendedRuns(const site::SiteDatabase& db) {
    UnendedRuns runs;
    // The sixth column is whatever RunProcessColumn names for this site. The callback reads the
    // columns by position, so this list and the row[0] to row[5] below must change together.
    db.SelectEach(QStringLiteral("SELECT run_id, program, host, pid, started, %1 FROM runs WHERE "
                                 "ended IS NULL ORDER BY run_id")
                      .arg(site::RunProcessColumn(db)),
                  {}, [&](const QVariantList& row) {
                      // Count makes run_id and pid numbers for the output. The test below gets
                      // row[3] as the engine gave it, together with row[5], which is used for the
                      // decision and not kept.
                      const UnendedRun run{Count(row[0]), row[1], row[2], Count(row[3]), row[4]};
                      // Every row here has `ended` Null.
                      if (site::RunEndedAbnormally(QVariant(), row[2], row[3], row[5])) {
                          runs.endedAbnormally.push_back(run);
                      } else {
                          runs.notEnded.push_back(run);
                      }
                  });
    return runs;
}

// An empty list gives an empty array, so a reader of the JSON finds both keys whether or not there
// are such runs. The key names are part of what `status --help` promises.
QJsonArray RunsJson(const std::vector<UnendedRun>& runs) {
    QJsonArray array;
    for (const UnendedRun& run : runs) {
        array.append(QJsonObject{{"run_id", site::VarToJson(run.runId)},
                                 {"program", site::VarToJson(run.program)},
                                 {"host", site::VarToJson(run.host)},
                                 {"pid", site::VarToJson(run.pid)},
                                 {"started", site::VarToJson(run.started)}});
    }
    return array;
}

void PrintRuns(QTextStream& out, const QString& heading, const std::vector<UnendedRun>& runs) {
    // Without this a site whose runs have ended would show two headings over empty tables. The
    // heading is left out along with the table.
    if (runs.empty()) return;
    out << '\n' << heading << ":\n";
    TextTable table({"run", "program", "host", "pid", "started"},
                    {true, false, false, true, false});
    for (const UnendedRun& run : runs) {
        table.AddRow({Shown(run.runId), Shown(run.program), Shown(run.host), Shown(run.pid),
                      Shown(run.started)});
    }
    table.Print(out);
}

// --program as the history names the program: "LogHarvest", "CardLoader"; empty for both.
QString ProgramOption(const Invocation& invocation) {
    // Matches without regard to case but returns the history's own spelling: "cardloader" gives
    // "CardLoader", which is what ReadStatus is then asked for. An option given with an empty
    // value matches neither name and is refused, unlike an option that is absent.
    const std::optional<QString> given = invocation.Value("--program");
    if (!given) return {};
    for (const QString& program : {QStringLiteral("LogHarvest"), QStringLiteral("CardLoader")}) {
        if (given->compare(program, Qt::CaseInsensitive) == 0) return program;
    }
    throw UsageError(QStringLiteral("--program takes logharvest or cardloader, not '%1'")
                         .arg(*given)
                         .toStdString());
}

// Checks the option before it opens the site, so a mistyped program name fails without a database
// being touched. Then come the checks of the tables, then the two reads, and last one of two
// outputs made from the same data.
int RunStatus(const Invocation& invocation, Console& console) {
    const QString program = ProgramOption(invocation);
    const auto db = OpenSite(invocation.dbPath, site::SitePurpose::Read);
    RequireTable(*db, QStringLiteral("readers"),
                 {QStringLiteral("ipaddr"), QStringLiteral("ipport")});
    RequireHistory(*db);
    // `program` narrows the visits behind the reader lines alone. The unended runs below are read
    // without it, so with --program cardloader an unended LogHarvest run is still listed.
    const std::vector<ReaderStatus> readers = site::ReadStatus(*db, program);
    const UnendedRuns unended = ReadUnendedRuns(*db);
    if (invocation.Flag("--json")) {
        // A reader with no visit in the history gets null for program, outcome and message, and
        // one never served gets null for last_served. The table says "none" and "never" in those
        // places.
        QJsonArray readerArray;
        for (const ReaderStatus& reader : readers) {
            readerArray.append(QJsonObject{
                {"reader", reader.Reader()},
                {"last_served", reader.lastServed ? QJsonValue(*reader.lastServed) : QJsonValue()},
                {"program", reader.visited ? QJsonValue(reader.program) : QJsonValue()},
                {"outcome", reader.visited ? QJsonValue(reader.outcome) : QJsonValue()},
                {"message", reader.visited ? QJsonValue(reader.message) : QJsonValue()},
                {"failing_since",
                 reader.failingSince ? QJsonValue(*reader.failingSince) : QJsonValue()},
                {"stored_7d", reader.stored},
            });
        }
        PrintJson(console.out,
                  QJsonObject{{"readers", readerArray},
                              {"unended_runs", RunsJson(unended.notEnded)},
                              {"ended_abnormally", RunsJson(unended.endedAbnormally)}});
        // The status is 0 here and after the table even when readers are failing: it tells that
        // the question was answered, not how the readers fared.
        return 0;
    }
    TextTable table({"reader", "last served", "last visit", "failing since", "stored 7d"},
                    {false, false, false, false, true});
    for (const ReaderStatus& reader : readers) {
        // A visit shows as program, outcome and message, for example "LogHarvest done: " followed
        // by the message. The three texts go into one arg call, which replaces the places in a
        // single pass, so a message that itself contains %1 or %2 is left as it is.
        const QString lastVisit =
            reader.visited
                ? QStringLiteral("%1 %2: %3").arg(reader.program, reader.outcome, reader.message)
                : QStringLiteral("none");
        table.AddRow({reader.Reader(), reader.lastServed.value_or(QStringLiteral("never")),
                      lastVisit, reader.failingSince.value_or(QString()),
                      QString::number(reader.stored)});
    }
    table.Print(console.out);
    // The two lists are printed apart because they ask for different things: a run in the first
    // may still be working, one in the second has no process left that could complete its row.
    PrintRuns(console.out, QStringLiteral("runs that have not ended (still running, or killed)"),
              unended.notEnded);
    PrintRuns(console.out, QStringLiteral("runs that ended abnormally (their process is gone)"),
              unended.endedAbnormally);
    return 0;
}

// Rows of `columns` as a table, or with --json as an array of objects; `numbers` marks the
// columns that hold counts, right-aligned and read back as numbers whatever the engine made
// of them.
void PrintListing(const Invocation& invocation, Console& console, const QStringList& columns,
                  const QList<bool>& numbers, const std::vector<QVariantList>& rows) {
    // `columns`, `numbers` and each row are read by the same index, so the three must have the
    // same length and order. RunRuns and RunVisits ensure this by building their SELECT from the
    // very column list they pass.
    if (invocation.Flag("--json")) {
        QJsonArray array;
        for (const QVariantList& row : rows) {
            QJsonObject object;
            for (qsizetype i = 0; i < columns.size(); ++i) {
                object.insert(columns[i], site::VarToJson(numbers[i] ? Count(row[i]) : row[i]));
            }
            array.append(object);
        }
        // With no rows this prints an empty array, so a program that reads the output gets valid
        // JSON in that case too.
        PrintJson(console.out, array);
        return;
    }
    // In the table `numbers` serves for alignment alone. The cells go through Shown and not
    // through Count, so a Null leaves its cell blank.
    TextTable table(columns, numbers);
    for (const QVariantList& row : rows) {
        QStringList cells;
        for (const QVariant& value : row) cells << Shown(value);
        table.AddRow(cells);
    }
    table.Print(console.out);
}

// --- runs

const QStringList kRunColumns = {"run_id", "program", "host", "pid",     "started", "ended",
                                 "status", "readers", "done", "stopped", "skipped"};
// One flag for each entry of kRunColumns, in the same order: run_id, pid and the five from status
// to skipped are numbers. A column added there needs its flag here. The same list also makes the
// SELECT, the table heading and the JSON keys.
const QList<bool> kRunNumbers = {true, false, false, true, false, false,
                                 true, true,  true,  true, true};

int RunRuns(const Invocation& invocation, Console& console) {
    int last = kDefaultLastRuns;
    if (const std::optional<QString> text = invocation.Value("--last")) {
        bool ok = false;
        last = text->toInt(&ok);
        // Refuses "0", "-3" and "abc", and also a number too large for an int, for which toInt
        // reports failure. The LIMIT below therefore gets at least 1.
        if (!ok || last < 1) {
            throw UsageError(QStringLiteral("--last takes a number of runs, 1 or more: '%1'")
                                 .arg(*text)
                                 .toStdString());
        }
    }
    const auto db = OpenSite(invocation.dbPath, site::SitePurpose::Read);
    RequireHistory(*db);
    std::vector<QVariantList> rows;
    // Descending order with LIMIT picks the newest runs, which ascending order would not. With
    // runs 1 to 50 and --last 3 it yields 50, 49, 48, and the reversal below prints 48, 49, 50.
    db->SelectEach(QStringLiteral("SELECT %1 FROM runs ORDER BY run_id DESC LIMIT ?")
                       .arg(kRunColumns.join(QLatin1String(", "))),
                   {last}, [&](const QVariantList& row) { rows.push_back(row); });
    std::reverse(rows.begin(), rows.end());
    PrintListing(invocation, console, kRunColumns, kRunNumbers, rows);
    return 0;
}

// --- visits

const QStringList kVisitColumns = {
    "run_id",   "program", "ipaddr", "ipport",     "started", "ended",   "outcome", "message",
    "reported", "read",    "stored", "duplicates", "invalid", "cleared", "cards",   "blocks"};
// One flag for each of the 16 entries of kVisitColumns: run_id and the eight counts from reported
// to blocks. ipport is not marked, since a readers row may name its port by a service name.
const QList<bool> kVisitNumbers = {true, false, false, false, false, false, false, false,
                                   true, true,  true,  true,  true,  true,  true,  true};

// Splits the reader into host and port, selects its visits and prints them. The question whether
// the reader exists at all is asked last, and just when no visit was found.
int RunVisits(const Invocation& invocation, Console& console) {
    const std::optional<QString> reader = invocation.Value("--reader");
    if (!reader || reader->isEmpty()) throw UsageError("visits needs --reader HOST or HOST:PORT");
    QString host = *reader;
    std::optional<QString> port;
    if (const qsizetype colon = host.lastIndexOf(QLatin1Char(':')); colon > 0) {
        port = host.mid(colon + 1);
        host.truncate(colon);
    }
    const auto db = OpenSite(invocation.dbPath, site::SitePurpose::Read);
    RequireHistory(*db);
    QStringList selected;
    // program is a column of runs and is taken from there; the others come from reader_visits. The
    // prefixes are needed because run_id, for one, is in both tables. The order stays that of
    // kVisitColumns, so the headings fit the values.
    for (const QString& column : kVisitColumns) {
        selected << (column == QLatin1String("program") ? QStringLiteral("r.program")
                                                        : QStringLiteral("v.") + column);
    }
    // The values stand in the order of the question marks in `where`: the host first, then the
    // port when there is one. Without a port the visits to the host at any port are selected.
    QVariantList values{host};
    QString where = QStringLiteral("v.ipaddr = ?");
    if (port) {
        where += QStringLiteral(" AND v.ipport = ?");
        values << *port;
    }
    std::vector<QVariantList> rows;
    // Visits that started at the same moment are put in order by the engine's row order column.
    // The join leaves out a visit whose run has no row in runs.
    db->SelectEach(
        QStringLiteral("SELECT %1 FROM reader_visits v JOIN runs r ON r.run_id = "
                       "v.run_id WHERE %2 ORDER BY v.started, v.%3")
            .arg(selected.join(QLatin1String(", ")), where, db->Engine().RowOrderColumn()),
        values, [&](const QVariantList& row) { rows.push_back(row); });
    // A listed reader without visits gets an empty listing and status 0, while a host nobody
    // listed is an error, which catches a mistyped name. A reader that was removed but still has
    // visits never gets this far. The port plays no part in the check.
    if (rows.empty() && !IsListedReader(*db, host)) {
        throw SiteError(QStringLiteral("no reader %1 is listed, and the history holds no visit "
                                       "to it")
                            .arg(*reader)
                            .toStdString());
    }
    PrintListing(invocation, console, kVisitColumns, kVisitNumbers, rows);
    return 0;
}

}  // namespace

// Ties each command's name, syntax and help to the function that runs it. The four lists of the
// syntax are the required arguments, the optional ones, the flags and the options that take a
// value; what a function asks of Flag or Value has to stand in the third or fourth.
std::vector<Command> HistoryCommands() {
    return {
        {
            QStringLiteral("status"),
            {{}, {}, {"--json"}, {"--program"}},
            QStringLiteral("how each reader fared: last served, failing since, records"),
            QStringLiteral(
                "One line per listed reader, from the history that runs of LogHarvest and\n"
                "CardLoader keep: HOST:PORT, when it was last served (never, if it never was),\n"
                "its last visit (program, outcome and message), since when it has failed when\n"
                "its last visits failed, and the records stored in the last 7 days. Readers\n"
                "that need attention come first: the failing ones, the longest failing first,\n"
                "then those never served, then the longest unserved. Visits that tell nothing\n"
                "of the reader (skipped as another run's, not reached, interrupted) are passed\n"
                "over. Runs that have not ended (still running, or killed) are listed below;\n"
                "a run of this host whose process is gone is listed apart, as ended\n"
                "abnormally.\n"
                "\n"
                "On a site shared by several hosts this is the view of the whole site: each\n"
                "host's exit status covers only its own share.\n"
                "\n"
                "  --program NAME   the visits of logharvest or cardloader alone, so that a card\n"
                "                   upload that went well does not hide a failing harvest\n"
                "  --json           the same as one JSON object: readers (reader, last_served,\n"
                "                   program, outcome, message, failing_since, stored_7d) and\n"
                "                   unended_runs and ended_abnormally (run_id, program,\n"
                "                   host, pid, started)\n"),
            RunStatus,
        },
        {
            QStringLiteral("runs"),
            {{}, {}, {"--json"}, {"--last"}},
            QStringLiteral("the recent runs, with their totals and status"),
            QStringLiteral(
                "The last runs of LogHarvest and CardLoader, oldest first: the run's number,\n"
                "program, host, process id, start and end (local time), exit status and its\n"
                "totals of readers, done, stopped and skipped. A run that has not ended shows\n"
                "no end and no status.\n"
                "\n"
                "  --last N   the last N runs (default 20)\n"
                "  --json     the same as a JSON array of objects\n"),
            RunRuns,
        },
        {
            QStringLiteral("visits"),
            {{}, {}, {"--json"}, {"--reader"}},
            QStringLiteral("one reader's history, visit by visit"),
            QStringLiteral(
                "Every visit of runs to a reader, oldest first: the run and its program, the\n"
                "reader's ipaddr and ipport, start and end, outcome (done, stopped, skipped,\n"
                "interrupted, not reached; none for a visit that never ended), the summary\n"
                "line's message, and the counts: LogHarvest's reported (what the reader said\n"
                "it held), read, stored, duplicates, invalid and cleared; CardLoader's cards\n"
                "and blocks.\n"
                "\n"
                "  --reader HOST[:PORT]   the reader, as its readers row names it (required)\n"
                "  --json                 the same as a JSON array of objects\n"),
            RunVisits,
        },
    };
}

}  // namespace sitedb
