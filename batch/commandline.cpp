#include "commandline.h"

#include <QStringList>
#include <charconv>
#include <string>
#include <string_view>

#include "site/siteaddress.h"
#include "shell/version.h"

namespace batch {

namespace {

QString Synopsis() {
    return QStringLiteral("[--db SITE] [--jobs N] [--quiet] [--help] [--version]");
}

void Print(std::FILE* stream, const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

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
               "  --jobs N    serve up to N readers at the same time (1 to 1000, default 1)\n"
               "  --quiet     without a display, write only the error, busy, summary and\n"
               "              total lines, and a note when --jobs had to be lowered\n"
               "  --help      print this text and exit\n"
               "  --version   print the version and exit\n"
               "\n"
               "Exit status: 0 every reader was served (or skipped as another run's), 1 the\n"
               "site database could not be opened, 2 an error ended the run (or the command\n"
               "line is wrong), 3 another run held the site file, 4 the run went through\n"
               "every reader but at least one was not served, 5 SIGTERM or SIGINT stopped\n"
               "the run (the reader at work was unlocked, its log kept).\n");
}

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

CommandLine ParseCommandLine(const ProgramInfo& program, int argc, const char* const* argv,
                             std::FILE* out, std::FILE* err) {
    CommandLine result;
    RunSettings settings;
    const auto refuse = [&](const QString& why) {
        Print(err, UsageLine(program) + QStringLiteral(" (") + why + QStringLiteral(")\n"));
        result.exitStatus = kExitUsage;
        return result;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Print(out, HelpText(program));
            return result;
        }
        if (arg == "--version") {
            Print(out, QStringLiteral("%1 %2\n").arg(program.command,
                                                     QString::fromLatin1(shell::kSuiteVersion)));
            return result;
        }
        if (arg == "--quiet" || arg == "-q") {
            settings.quiet = true;
            continue;
        }
        if (arg == "--db" || arg.substr(0, 5) == "--db=") {
            QString site;
            if (arg == "--db") {
                if (i + 1 >= argc) return refuse(QStringLiteral("--db needs a site"));
                site = QString::fromLocal8Bit(argv[++i]);
            } else {
                site = QString::fromLocal8Bit(arg.substr(5).data(),
                                              static_cast<qsizetype>(arg.size() - 5));
            }
            try {
                site::SiteAddress::Parse(site);
            } catch (const site::SiteAddressError& error) {
                return refuse(QStringLiteral("--db: ") + QString::fromUtf8(error.what()));
            }
            settings.database = site;
            continue;
        }
        std::string_view value;
        if (arg == "--jobs") {
            if (i + 1 >= argc) return refuse(QStringLiteral("--jobs needs a number"));
            value = argv[++i];
        } else if (arg.substr(0, 7) == "--jobs=") {
            value = arg.substr(7);
        } else {
            return refuse(
                QStringLiteral("unknown argument '%1'")
                    .arg(QString::fromLocal8Bit(arg.data(), static_cast<qsizetype>(arg.size()))));
        }
        const std::optional<int> jobs = JobCount(value);
        if (!jobs) {
            return refuse(QStringLiteral("--jobs takes a number from %1 to %2, not '%3'")
                              .arg(kMinJobs)
                              .arg(kMaxJobs)
                              .arg(QString::fromLocal8Bit(value.data(),
                                                          static_cast<qsizetype>(value.size()))));
        }
        settings.jobs = *jobs;
    }
    result.settings = settings;
    return result;
}

}  // namespace batch
