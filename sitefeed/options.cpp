/*
 * Reads argv once, from left to right, into a FeedOptions that reaches the caller only when every
 * argument was accepted. After help, a version or a refusal `options` stays empty, and the caller
 * takes the exit status from the same result. Options with a value share one path for a missing,
 * empty or repeated value before each goes on to its own checks. Nothing is opened or bound here:
 * the configuration's path is passed on as given, while the metrics address is parsed at once, so
 * that a wrong one counts as a command line error.
 */
#include "options.h"

#include <charconv>
#include <string>

#include "sitefeed/config.h"

namespace sitefeed {

namespace {

// The defaults in the text are written out, not taken from the constants the code uses, so a
// changed default has to be changed here as well.
QString HelpText() {
    // The usage is one line, however long: help2man takes the lines after it for the
    // description.
    return QStringLiteral(
        "Usage: sitefeed [--config FILE] [--check] [--metrics-listen HOST:PORT] [--help] "
        "[--version]\n"
        "\n"
        "Delivers what a site database holds to the systems around the site, in order:\n"
        "every record, every event readerwatch stored, every change of a reader's state\n"
        "in the run history (failing, ok) and every run's end. Each destination of the\n"
        "configuration (a webhook, an MQTT broker, a file) has its own cursor in the\n"
        "site database (feed_cursors), moved only once the destination acknowledged a\n"
        "batch: a restart, a kill or a site moved with sitedb copy resumes from it, and\n"
        "an item comes twice only when its batch was not acknowledged, with the same id.\n"
        "Items a destination refuses are kept in feed_dead_letters (sitedb feed resend\n"
        "offers them again). sitedb feed shows each destination's cursor and lag.\n"
        "\n"
        "The configuration is an INI file: [site] with db (a site file or\n"
        "postgresql://[USER@]HOST[:PORT]/DBNAME) and poll (seconds between looks at a\n"
        "quiet site, default 1; a tenth of that while rows come), and one\n"
        "[destination NAME] section per destination: type (webhook,\n"
        "mqtt or file), items (record, event, reader, run or *), batch (default 100),\n"
        "from (now or all), and for a webhook url, secret-file, ca-file and timeout, for\n"
        "mqtt url (mqtt:// or mqtts://), topic, credentials-file and ca-file, for a file\n"
        "path. A secret or credentials file that others can read is refused.\n"
        "\n"
        "Several sitefeeds with the same configuration on one PostgreSQL site share the\n"
        "destinations, each served by one of them under a 40 s lease; a site file is fed\n"
        "by one at a time. SIGTERM or SIGINT stops the feed (status 0); SIGHUP opens the\n"
        "files of file destinations again, for logrotate.\n"
        "\n"
        "Options:\n"
        "  --config FILE        the configuration (default /etc/cardsuite/sitefeed.conf)\n"
        "  --check              read the configuration and the site, say what is wrong,\n"
        "                       and exit (0 nothing, 1 something)\n"
        "  --metrics-listen HOST:PORT\n"
        "                       serve /metrics there (a PORT alone: on 127.0.0.1)\n"
        "  --help               print this text and exit\n"
        "  --version            print the version and exit\n"
        "\n"
        "Exit status: 0 stopped by SIGTERM or SIGINT (or --check found nothing), 1 the\n"
        "site or the configuration cannot be used, 2 the command line is wrong, or\n"
        "another sitefeed holds the site file.\n");
}

// Takes a whole string of decimal digits from 0 to 65535. std::from_chars skips no space and takes
// no plus sign, and the test of `end` refuses trailing text such as "80x". 65536 fits an int and
// fails the range test; a number too large for an int fails through `error`.
std::optional<quint16> Port(const QString& text) {
    int port = -1;
    // A named copy, since `end` points into its characters and is compared after the call.
    const std::string digits = text.toStdString();
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        port < 0 || port > 65535) {
        return std::nullopt;
    }
    return static_cast<quint16>(port);
}

}  // namespace

// The short form for a refusal. It is a text apart from the first line of HelpText, so a new
// option goes into both.
QString FeedUsageLine() {
    return QStringLiteral(
        "usage: sitefeed [--config FILE] [--check] [--metrics-listen HOST:PORT] [--help] "
        "[--version]");
}

FeedCommandLine ParseFeedCommandLine(int argc, const char* const* argv, std::FILE* out,
                                     std::FILE* err) {
    FeedCommandLine result;
    FeedOptions options;
    options.config = QLatin1String(kDefaultConfigFile);
    // Gives back `result` with only the exit status set. The options read so far stay in the local
    // `options`, so a refusal never carries half of them.
    const auto refuse = [&](const QString& why) {
        result.exitStatus = shell::RefuseCommandLine(err, FeedUsageLine(), why);
        return result;
    };
    // Holds only the options that take a value: --check may be repeated without harm, while a
    // second --config would silently replace the first.
    QStringList given;
    shell::OptionScanner arguments = shell::OptionScanner::FromMain(argc, argv);
    while (arguments.Next()) {
        const QString& name = arguments.Name();
        const bool flag = !arguments.Attached();
        // Asked before the other checks of the same argument, but within the loop: a wrong
        // argument before --help is refused first, and one after it is never looked at.
        if (shell::AnswerHelpOrVersion(arguments, out, QStringLiteral("sitefeed"), HelpText)) {
            return result;
        }
        // With a value attached, --check doesn't match here and ends as an unknown argument below.
        if (flag && name == QLatin1String("--check")) {
            options.check = true;
            continue;
        }
        // The name is checked before a value is taken, so that an unknown option is reported as
        // unknown and not as lacking a value.
        if (name != QLatin1String("--config") && name != QLatin1String("--metrics-listen")) {
            return refuse(QStringLiteral("unknown argument '%1'").arg(arguments.Argument()));
        }
        const std::optional<QString> value = arguments.TakeValue();
        if (!value || value->isEmpty()) return refuse(QStringLiteral("%1 needs a value").arg(name));
        if (given.contains(name)) return refuse(QStringLiteral("%1 is given twice").arg(name));
        given << name;
        if (name == QLatin1String("--config")) {
            options.config = *value;
            continue;
        }
        const qsizetype colon = value->lastIndexOf(QLatin1Char(':'));
        QString host = colon < 0 ? QStringLiteral("127.0.0.1") : value->left(colon);
        const std::optional<quint16> port = Port(colon < 0 ? *value : value->mid(colon + 1));
        // QHostAddress parses an IPv6 address without its brackets, so "[::1]" becomes "::1".
        if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) {
            host = host.mid(1, host.size() - 2);
        }
        QHostAddress address;
        // setAddress reads numeric addresses and looks up no names. "localhost" is therefore
        // matched by hand, as the IPv4 loopback, and any other host name is refused.
        if (host == QLatin1String("localhost")) {
            address = QHostAddress(QHostAddress::LocalHost);
        } else if (!address.setAddress(host)) {
            // Left null, so that the test below refuses a bad host and a bad port with one
            // message.
            address = QHostAddress();
        }
        if (!port || address.isNull()) {
            return refuse(QStringLiteral("--metrics-listen takes HOST:PORT (an address and a port) "
                                         "or PORT, not '%1'")
                              .arg(*value));
        }
        // An address that is set is what tells that metrics were asked for; the port alone can't,
        // since 0 is both its default and a value Port accepts.
        options.metricsAddress = address;
        options.metricsPort = *port;
        options.metricsText = *value;
    }
    result.options = options;
    return result;
}

}  // namespace sitefeed
