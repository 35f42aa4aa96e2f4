/*
 * Turns the command line of the watch into a WatchOptions, or into an exit status when the program
 * is to end at once. ParseWatchCommandLine walks the arguments from left to right and stops at the
 * first one it refuses or at an answered --help or --version. Values are checked here, so a
 * malformed site, port or number of seconds is refused before the caller gets any options. The
 * result carries options only when the whole line was accepted.
 */
#include "options.h"

#include <charconv>
#include <string_view>

#include "site/siteaddress.h"
#include "shell/options.h"
#include "cardlink/porttext.h"

namespace readerwatch {

namespace {

// The figures in the text are typed by hand. The pauses up to 60 s repeat ReconnectPause and the
// two defaults of 20 repeat WatchOptions, so a change there needs one here too.
QString HelpText() {
    // The usage is one line, however long: help2man takes the lines after it for the
    // description.
    return QStringLiteral(
        "Usage: readerwatch [--db SITE] [--reader HOST:PORT]... [--store] "
        "[--heartbeat SECONDS] [--connect-timeout SECONDS] [--help] "
        "[--version]\n"
        "\n"
        "Listens to every card reader of a site at once and prints what each "
        "one tells,\nas it happens: one JSON object per line on stdout.\n"
        "\n"
        "  {\"event\":\"card\",\"reader\":\"10.0.0.7:7000\",\"received\":"
        "\"2026-12-16T02:00:00+01:00\",\n"
        "   \"port\":1,\"card\":123456,\"stamp\":\"2026-12-16 02:00:00\","
        "\"mode\":3,\"offline\":false}\n"
        "\n"
        "Events: card, bypass (port, state), powerup (port), and connected and "
        "lost\n(reason) as links come and go. A lost link is tried again after "
        "1 s, 2 s,\n4 s ... up to 60 s, and after 1 s again once it was up. "
        "SIGTERM or SIGINT ends\nthe watch (status 0).\n"
        "\n"
        "A LogHarvest or CardLoader run that wants a watched reader claims it in "
        "the site\ndatabase: the watch lets go of the reader (lost, \"taken "
        "over by a run\") before\nthe run connects, and takes it back when the "
        "run is done (connected, \"given\nback by a run\").\n"
        "\n"
        "One watch serves a site file. On a PostgreSQL site any number of "
        "watches, on\none host or several, share the readers: each reader is "
        "held by one watch, each\nwatch takes its share, and the readers of a "
        "watch that dies are taken over\nwithin its 40 s lease.\n"
        "\n"
        "Options:\n"
        "  --db SITE            the site database: an SQLite file (default: "
        "logs.mdb in\n"
        "                       the program's own directory) or "
        "postgresql://[USER@]HOST\n"
        "                       [:PORT]/DBNAME (the password from ~/.pgpass "
        "or libpq's\n"
        "                       other ways); its table readers lists the "
        "readers\n"
        "  --reader HOST:PORT   watch this reader (repeatable); the table "
        "readers is\n"
        "                       then not read\n"
        "  --store              also store every event in the table events "
        "of the site\n"
        "                       database, made when it is missing\n"
        "  --heartbeat SECONDS  a link quiet this long is sent a heartbeat; "
        "one left\n"
        "                       unanswered as long again counts as lost "
        "(default 20)\n"
        "  --connect-timeout SECONDS\n"
        "                       a connect not answered in this time counts as "
        "failed\n"
        "                       (default 20)\n"
        "  --help               print this text and exit\n"
        "  --version            print the version and exit\n"
        "\n"
        "Exit status: 0 stopped by SIGTERM or SIGINT, 1 the site database "
        "cannot be\nused, lists no reader, was moved by sitedb copy (the watch "
        "looks every 10 s),\nor an event could not be stored or printed, 2 the "
        "command line is wrong, or\nanother watch holds the site file.\n");
}

// Takes a whole decimal number within 1 to kMaxSeconds and gives nullopt for anything else. "20"
// gives 20; "20s" stops at the s and is refused, as are "0", "3601" and an empty text. A number
// too large for int comes back as an error in ec, not as a wrapped value.
std::optional<int> Seconds(std::string_view text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < 1 || value > kMaxSeconds) return std::nullopt;
    return value;
}

// Tries the conversion only for its exception and drops the port number. ReaderLink resolves the
// same text again at each connect.
bool PortConverts(const QString& port) {
    try {
        cardlink::ResolvePort(port.toStdString());
        return true;
    } catch (const cardlink::ConversionError&) {
        return false;
    }
}

}  // namespace

// Lists the options a second time, apart from HelpText: an option added to one has to be added to
// the other.
QString WatchUsageLine() {
    return QStringLiteral(
        "usage: readerwatch [--db SITE] [--reader HOST:PORT]... [--store] "
        "[--heartbeat SECONDS] [--connect-timeout SECONDS] [--help] [--version]");
}

WatchCommandLine ParseWatchCommandLine(int argc, const char* const* argv, std::FILE* out,
                                       std::FILE* err) {
    WatchCommandLine result;
    WatchOptions options;
    // Leaves result.options empty, which is how the caller knows to end with exitStatus.
    const auto refuse = [&](const QString& why) {
        result.exitStatus = shell::RefuseCommandLine(err, WatchUsageLine(), why);
        return result;
    };
    bool siteGiven = false;
    shell::OptionScanner arguments = shell::OptionScanner::FromMain(argc, argv);
    while (arguments.Next()) {
        const QString& name = arguments.Name();
        // A flag given a value is no flag of ours.
        const bool flag = !arguments.Attached();
        // Answered where it stands in the line: a wrong argument before --help is refused first,
        // and one after it is not looked at. exitStatus keeps its initial 0.
        if (shell::AnswerHelpOrVersion(arguments, out, QStringLiteral("readerwatch"), HelpText)) {
            return result;
        }
        // Given as --store=x, the option is not a flag, fails the name check below and is refused
        // as an unknown argument.
        if (flag && name == QLatin1String("--store")) {
            options.store = true;
            continue;
        }
        // The name is checked before a value is taken, so a mistyped option is reported as unknown
        // and not as lacking a value.
        if (name != QLatin1String("--db") && name != QLatin1String("--reader") &&
            name != QLatin1String("--heartbeat") && name != QLatin1String("--connect-timeout")) {
            return refuse(QStringLiteral("unknown argument '%1'").arg(arguments.Argument()));
        }
        const std::optional<QString> value = arguments.TakeValue();
        if (!value) return refuse(QStringLiteral("%1 needs a value").arg(name));
        if (name == QLatin1String("--db")) {
            if (siteGiven) return refuse(QStringLiteral("--db is given twice"));
            // An empty site in WatchOptions stands for the default database, so an empty value
            // must not pass for a site that was given.
            if (value->isEmpty()) return refuse(QStringLiteral("--db needs a site"));
            siteGiven = true;
            options.site = *value;
            try {
                // Parsed only to refuse a bad address early; options keeps the text as it was
                // typed.
                site::SiteAddress::Parse(options.site);
            } catch (const site::SiteAddressError& error) {
                return refuse(QStringLiteral("--db: ") + QString::fromUtf8(error.what()));
            }
        } else if (name == QLatin1String("--reader")) {
            const std::optional<ReaderAddress> address = ReaderAddress::Parse(*value);
            if (!address) {
                return refuse(
                    QStringLiteral("--reader takes HOST:PORT, not '%1'").arg(*value));
            }
            // The port may be a service name, so it is looked up now: a name that does not resolve
            // ends the program here instead of failing at every connect.
            if (!PortConverts(address->port)) {
                return refuse(QStringLiteral("--reader '%1': '%2' is neither a port number nor a "
                                             "service name")
                                  .arg(*value, address->port));
            }
            // Repeated --reader options add up in the order given. The same reader given twice is
            // entered twice, as nothing here compares them.
            options.readers.push_back(*address);
        } else {
            // Of the four names let through above, only --heartbeat and --connect-timeout are left
            // here. Given twice, the later value wins, unlike --db.
            const std::optional<int> seconds = Seconds(value->toStdString());
            if (!seconds) {
                return refuse(QStringLiteral("%1 takes seconds from 1 to %2, not '%3'")
                                  .arg(name)
                                  .arg(kMaxSeconds)
                                  .arg(*value));
            }
            (name == QLatin1String("--heartbeat") ? options.heartbeatSeconds : options.connectTimeoutSeconds) =
                *seconds;
        }
    }
    // Filled in only now, so that no early return hands out half-read options.
    result.options = options;
    return result;
}

}  // namespace readerwatch
