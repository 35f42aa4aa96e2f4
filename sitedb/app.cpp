#include "app.h"

#include <exception>

#include "shell/version.h"
#include "site/conversions.h"
#include "site/sitedatabase.h"
#include "sitedb/errors.h"

namespace sitedb {

namespace {

const std::vector<Command>& AllCommands() {
    static const std::vector<Command> commands = [] {
        std::vector<Command> all{InitCommand(), UpgradeCommand(), CheckCommand(), CopyCommand(),
                                 UnmoveCommand()};
        for (auto group : {ReaderCommands(), CardCommands(), RecordCommands(), HistoryCommands()}) {
            all.insert(all.end(), group.begin(), group.end());
        }
        all.push_back(FeedCommand());
        return all;
    }();
    return commands;
}

// The name must match exactly, case included; any other text, an empty one too, gives null.
const Command* FindCommand(const QString& name) {
    for (const Command& command : AllCommands()) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

QString UsageLine(const Command& command) {
    QStringList parts{QStringLiteral("sitedb"), command.name};
    parts << command.syntax.required;
    for (const QString& optional : command.syntax.optional) parts << '[' + optional + ']';
    for (const QString& flag : command.syntax.flags) parts << '[' + flag + ']';
    for (const QString& option : command.syntax.valued) {
        // The placeholder is the option's own name without its two dashes, in capitals: an option
        // --since would show as [--since SINCE].
        parts << QStringLiteral("[%1 %2]").arg(option, option.mid(2).toUpper());
    }
    parts << QStringLiteral("[--db SITE]");
    return parts.join(QLatin1Char(' '));
}

void PrintGeneralHelp(QTextStream& out) {
    out << "Usage: sitedb COMMAND [ARGUMENTS] [--db SITE]\n"
           "\n"
           "Keeps a site database: the readers the programs visit, the cards they upload and\n"
           "the records they harvest.\n"
           "\n"
           "Commands:\n";
    for (const Command& command : AllCommands()) {
        out << "  " << command.name.leftJustified(15) << command.summary << '\n';
    }
    out << "\n"
           "Options:\n"
           "  --db SITE      the site database (default: logs.mdb in the current directory):\n"
           "                 a file, or postgresql://[USER@]HOST[:PORT]/DBNAME[?KEY=VALUE&...]\n"
           "                 with libpq's keys (sslmode, connect_timeout, ...); the password\n"
           "                 comes from ~/.pgpass, PGPASSFILE, PGPASSWORD or PGSERVICE\n"
           "  --help         this text; 'sitedb COMMAND --help' explains a command\n"
           "  --version      the version of sitedb\n"
           "\n"
           "Without --db, sitedb works on logs.mdb in the current directory, whereas\n"
           "logharvest, cardloader and readerwatch open the logs.mdb beside their own\n"
           "executable. Run sitedb in the site folder (/opt/card-reader-suite/bin with the\n"
           "package) or name the site with --db: elsewhere it finds no site, or another one,\n"
           "and init makes a site that no program reads.\n"
           "\n"
           "Exit status: 0 done, 1 the command failed, 2 the command line is wrong.\n";
}

void PrintCommandHelp(const Command& command, QTextStream& out) {
    out << "Usage: " << UsageLine(command) << "\n\n" << command.help;
    if (!command.help.endsWith(QLatin1Char('\n'))) out << '\n';
}

// The version is answered before help, and both before a missing command is an error, so neither
// needs a command. With a command, help explains that command; without one it is the general text.
int Dispatch(const QStringList& arguments, Console& console) {
    const Invocation invocation = ParseCommandLine(arguments, [](const QString& name) {
        const Command* command = FindCommand(name);
        return command ? &command->syntax : nullptr;
    });
    const Command* command = FindCommand(invocation.command);
    if (invocation.version) {
        console.out << "sitedb " << shell::kSuiteVersion << '\n';
        return kExitOk;
    }
    if (invocation.help) {
        command ? PrintCommandHelp(*command, console.out) : PrintGeneralHelp(console.out);
        return kExitOk;
    }
    if (!command) throw UsageError("no command given");
    return command->run(invocation, console);
}

// Serves after a failed parse, when there is no Invocation to ask. The first argument that equals
// a command's name, wherever it stands, decides which help is suggested; the result is empty when
// none does.
QString CommandNamed(const QStringList& arguments) {
    for (const QString& argument : arguments) {
        if (FindCommand(argument)) return argument;
    }
    return {};
}

}  // namespace

int RunSitedb(const QStringList& arguments, Console& console) {
    try {
        return Dispatch(arguments, console);
    } catch (const UsageError& error) {
        const QString command = CommandNamed(arguments);
        // A wrong call of check ends with the hint 'sitedb check --help', one that names no known
        // command with 'sitedb --help'.
        console.err << "sitedb: " << error.what() << '\n'
                    << "Try 'sitedb " << (command.isEmpty() ? QString() : command + ' ')
                    << "--help'.\n";
        return kExitUsage;
    } catch (const std::exception& error) {
        // SiteError, and the database layer's and the conversions' own errors.
        // A server's messages may spread over several lines; an error is told in one.
        console.err << "sitedb: " << QString::fromUtf8(error.what()).simplified() << '\n';
        return kExitFailed;
    }
}

}  // namespace sitedb
