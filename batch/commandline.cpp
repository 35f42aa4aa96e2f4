/*
 * Turns a program's arguments into the settings of a run, and narrows a set of rows to the readers
 * that --reader named. ParseCommandLine walks the arguments from left to right into a local
 * RunSettings, which reaches the result only once the last argument was accepted. An early return
 * leaves `settings` empty, and that is how a caller knows not to start a run: the exit status is 0
 * after --help as well as on success.
 */
#include "commandline.h"

#include <QFileInfo>
#include <QStringList>
#include <charconv>
#include <string>
#include <string_view>

#include "shell/options.h"
#include "site/siteaddress.h"

namespace batch {

namespace {

// Shared by the usage line and the help text, so that both show the same options; an option added
// to ParseCommandLine needs its entry here.
QString Synopsis() {
    return QStringLiteral(
        "[--db SITE] [--jobs N] [--reader HOST[:PORT]]... [--quiet] [--metrics-file PATH] "
        "[--help] [--version]");
}

// The two markers are filled in before the summary and the body are joined on, so a percent sign
// in either stays as it is. The limits of --jobs stand here as plain text and do not follow
// kMinJobs and kMaxJobs.
QString HelpText(const ProgramInfo& program) {
    return QStringLiteral("Usage: %1 %2\n\n").arg(program.command, Synopsis()) + program.summary +
           QStringLiteral(
               "\n\n"
               "The site database is logs.mdb in the program's own directory unless --db names\n"
               "another; its table readers lists the readers. Without a display the program\n"
               "reports on stderr: status and progress lines, and one summary line per reader.\n"
               "\n"
               "Options:\n"
               "  --db SITE   the site database: the path of an SQLite file, or a PostgreSQL\n"
               "              database postgresql://[USER@]HOST[:PORT]/DBNAME[?KEY=VALUE&...]\n"
               "              (libpq's connection keys; the password comes from ~/.pgpass,\n"
               "              PGPASSFILE, PGPASSWORD or PGSERVICE, never from the URL). Runs\n"
               "              on several hosts may share a PostgreSQL site: each reader is\n"
               "              served by one run, the others skip it.\n"
               "  --jobs N    serve up to N readers at the same time (1 to 5000, default 1)\n"
               "  --reader HOST[:PORT]\n"
               "              serve only the rows of readers that name this reader, in the\n"
               "              table's order; HOST alone names every row of that host, the port\n"
               "              is compared as the row writes it. Repeatable. A reader no row\n"
               "              lists ends the run before any reader is contacted (status 2)\n"
               "  --quiet     without a display, write only the error, busy, summary and\n"
               "              total lines, and a note when --jobs had to be lowered\n"
               "  --metrics-file PATH\n"
               "              at the end of the run, however it ends, write its metrics to\n"
               "              PATH in the Prometheus text format (for the node exporter's\n"
               "              textfile collector), replacing the file whole\n"
               "  --help      print this text and exit\n"
               "  --version   print the version and exit\n"
               "\n"
               "Exit status: 0 every reader was served (or skipped as another run's), 1 the\n"
               "site database could not be opened, 2 an error ended the run (or the command\n"
               "line is wrong), 3 another run held the site file, 4 the run went through\n"
               "every reader but at least one was not served, 5 SIGTERM or SIGINT stopped\n"
               "the run (the reader at work was unlocked, its log kept).\n");
}

// Takes a whole decimal number with nothing around it: `8x` stops the conversion before the end of
// the text, and an empty text, a leading space or plus sign, or a number too large for int sets
// `ec`. `-3` converts and falls to the range check.
std::optional<int> JobCount(std::string_view text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < kMinJobs || value > kMaxJobs) return std::nullopt;
    return value;
}

}  // namespace

QString UsageLine(const ProgramInfo& program) {
    return QStringLiteral("usage: %1 %2").arg(program.command, Synopsis());
}

// The first argument that cannot be accepted decides: `--jobs 0 --help` is refused and the help is
// not printed. --db, --jobs and --metrics-file given twice keep the last value, while --reader
// collects them all.
CommandLine ParseCommandLine(const ProgramInfo& program, int argc, const char* const* argv,
                             std::FILE* out, std::FILE* err) {
    CommandLine result;
    RunSettings settings;
    const auto refuse = [&](const QString& why) {
        result.exitStatus = shell::RefuseCommandLine(err, UsageLine(program), why);
        return result;
    };
    shell::OptionScanner options = shell::OptionScanner::FromMain(argc, argv);
    while (options.Next()) {
        const QString& name = options.Name();
        // A flag given a value is no flag of ours.
        const bool flag = !options.Attached();
        if (shell::AnswerHelpOrVersion(options, out, program.command,
                                       [&program] { return HelpText(program); })) {
            return result;
        }
        // With a value attached to it, --quiet matches no branch of this chain and ends as an
        // unknown argument.
        if (flag && (name == QLatin1String("--quiet") || name == QLatin1String("-q"))) {
            settings.quiet = true;
        } else if (name == QLatin1String("--db")) {
            const std::optional<QString> site = options.TakeValue();
            if (!site) return refuse(QStringLiteral("--db needs a site"));
            // Parsed only to check its form, so that a malformed site is a usage error before any
            // run begins; the settings keep the text itself.
            try {
                site::SiteAddress::Parse(*site);
            } catch (const site::SiteAddressError& error) {
                return refuse(QStringLiteral("--db: ") + QString::fromUtf8(error.what()));
            }
            settings.database = *site;
        } else if (name == QLatin1String("--metrics-file")) {
            const std::optional<QString> path = options.TakeValue();
            if (!path || path->isEmpty())
                return refuse(QStringLiteral("--metrics-file needs a path"));
            // The run works in the program's directory: a relative path is the caller's.
            settings.metricsFile = QFileInfo(*path).absoluteFilePath();
        } else if (name == QLatin1String("--reader")) {
            const std::optional<QString> reader = options.TakeValue();
            // A colon at either end would give ChooseReaders an empty host or port to compare. The
            // port is not checked for being a number, since it is matched as text.
            if (!reader || reader->isEmpty() || reader->startsWith(QLatin1Char(':')) ||
                reader->endsWith(QLatin1Char(':'))) {
                return refuse(QStringLiteral("--reader takes HOST or HOST:PORT, not '%1'")
                                  .arg(reader.value_or(QString())));
            }
            settings.readers << *reader;
        } else if (name == QLatin1String("--jobs")) {
            const std::optional<QString> value = options.TakeValue();
            if (!value) return refuse(QStringLiteral("--jobs needs a number"));
            const std::optional<int> jobs = JobCount(value->toStdString());
            if (!jobs) {
                // The user's text goes in last: each arg() fills the lowest marker left in the
                // whole string, so a `%2` typed as the value would otherwise be filled in too.
                return refuse(QStringLiteral("--jobs takes a number from %1 to %2, not '%3'")
                                  .arg(kMinJobs)
                                  .arg(kMaxJobs)
                                  .arg(*value));
            }
            settings.jobs = *jobs;
        } else {
            return refuse(QStringLiteral("unknown argument '%1'").arg(options.Argument()));
        }
    }
    settings.usage = UsageLine(program);
    result.settings = settings;
    return result;
}

// The first pass notes which rows to keep and which choices were met; `rows` is replaced only
// after every choice proved to be met. With rows A:1, A:2 and B:1 and the choices A:2 and B,
// `kept` becomes 1 and 2.
std::optional<QString> ChooseReaders(site::RowSet& rows, const QStringList& chosen) {
    if (chosen.isEmpty()) return std::nullopt;
    // An empty optional equals no text, so a row whose host cannot be read matches no choice.
    const auto text = [](const site::RowSet& row, const char* column) -> std::optional<QString> {
        try {
            return row.Text(QLatin1String(column));
        } catch (const std::exception&) {
            // A row that cannot be read names no reader; a run of all rows tells of it.
            return std::nullopt;
        }
    };
    std::vector<int> kept;
    QList<bool> named(chosen.size(), false);
    for (int index = 0; index < rows.Count(); ++index) {
        const site::RowSet row = rows.RowAt(index);
        const std::optional<QString> host = text(row, "ipaddr");
        const std::optional<QString> port = text(row, "ipport");
        bool keep = false;
        // Goes on after a match, because each choice the row meets must be marked. With the
        // choices A and A:1, stopping at A would leave A:1 unmarked and report it as a reader no
        // row lists.
        for (qsizetype k = 0; k < chosen.size(); ++k) {
            // Without a colon the index is -1 and the host alone counts. `door1:4370` splits into
            // `door1` and `4370`; a row that writes the port as `04370` does not match it.
            const qsizetype colon = chosen[k].lastIndexOf(QLatin1Char(':'));
            const bool matches =
                colon < 0 ? host == chosen[k]
                          : host == chosen[k].left(colon) && port == chosen[k].mid(colon + 1);
            if (!matches) continue;
            named[k] = true;
            keep = true;
        }
        if (keep) kept.push_back(index);
    }
    for (qsizetype k = 0; k < chosen.size(); ++k) {
        if (!named[k]) return chosen[k];
    }
    rows = rows.Only(kept);
    return std::nullopt;
}

}  // namespace batch
