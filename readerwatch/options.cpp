#include "options.h"

#include <charconv>
#include <string_view>

#include "site/siteaddress.h"
#include "shell/version.h"
#include "cardlink/porttext.h"
#include "readerwatch/site.h"

namespace readerwatch {

namespace {

void Print(std::FILE* stream, const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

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
        "cannot be\nused, lists no reader, or an event could not be stored "
        "or printed, 2 the\ncommand line is wrong.\n");
}

QString Text(std::string_view text) {
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

std::optional<int> Seconds(std::string_view text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < 1 || value > kMaxSeconds) return std::nullopt;
    return value;
}

bool PortConverts(const QString& port) {
    try {
        cardlink::ResolvePort(port.toStdString());
        return true;
    } catch (const cardlink::ConversionError&) {
        return false;
    }
}

}  // namespace

QString WatchUsageLine() {
    return QStringLiteral(
        "usage: readerwatch [--db SITE] [--reader HOST:PORT]... [--store] "
        "[--heartbeat SECONDS] [--connect-timeout SECONDS] [--help] [--version]");
}

WatchCommandLine ParseWatchCommandLine(int argc, const char* const* argv, std::FILE* out,
                                       std::FILE* err) {
    WatchCommandLine result;
    WatchOptions options;
    const auto refuse = [&](const QString& why) {
        Print(err, WatchUsageLine() + QStringLiteral(" (") + why + QStringLiteral(")\n"));
        result.exitStatus = kExitUsage;
        return result;
    };
    bool siteGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Print(out, HelpText());
            return result;
        }
        if (arg == "--version") {
            Print(
                out,
                QStringLiteral("readerwatch %1\n").arg(QString::fromLatin1(shell::kSuiteVersion)));
            return result;
        }
        if (arg == "--store") {
            options.store = true;
            continue;
        }
        // --name VALUE or --name=VALUE
        std::string_view name = arg;
        std::optional<std::string_view> value;
        if (const auto equals = arg.find('='); arg.substr(0, 2) == "--" && equals != arg.npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
        }
        if (name != "--db" && name != "--reader" && name != "--heartbeat" &&
            name != "--connect-timeout") {
            return refuse(QStringLiteral("unknown argument '%1'").arg(Text(arg)));
        }
        if (!value) {
            if (i + 1 >= argc) return refuse(QStringLiteral("%1 needs a value").arg(Text(name)));
            value = argv[++i];
        }
        if (name == "--db") {
            if (siteGiven) return refuse(QStringLiteral("--db is given twice"));
            if (value->empty()) return refuse(QStringLiteral("--db needs a site"));
            siteGiven = true;
            options.site = Text(*value);
            try {
                site::SiteAddress::Parse(options.site);
            } catch (const site::SiteAddressError& error) {
                return refuse(QStringLiteral("--db: ") + QString::fromUtf8(error.what()));
            }
        } else if (name == "--reader") {
            const std::optional<ReaderAddress> address = ParseReaderAddress(Text(*value));
            if (!address) {
                return refuse(
                    QStringLiteral("--reader takes HOST:PORT, not '%1'").arg(Text(*value)));
            }
            if (!PortConverts(address->port)) {
                return refuse(QStringLiteral("--reader '%1': '%2' is neither a port number nor a "
                                             "service name")
                                  .arg(Text(*value), address->port));
            }
            options.readers.push_back(*address);
        } else {
            const std::optional<int> seconds = Seconds(*value);
            if (!seconds) {
                return refuse(QStringLiteral("%1 takes seconds from 1 to %2, not '%3'")
                                  .arg(Text(name))
                                  .arg(kMaxSeconds)
                                  .arg(Text(*value)));
            }
            (name == "--heartbeat" ? options.heartbeatSeconds : options.connectTimeoutSeconds) =
                *seconds;
        }
    }
    result.options = options;
    return result;
}

}  // namespace readerwatch
