#pragma once

#include <QString>
#include <QTextStream>
#include <vector>

#include "sitedb/commandline.h"

namespace sitedb {

// Where a command writes: results to `out`, refusals and notes to `err`.
struct Console {
    QTextStream& out;
    QTextStream& err;
};

struct Command {
    QString name;
    CommandSyntax syntax;
    QString summary;  // one line for the list of commands
    QString help;     // what `sitedb NAME --help` explains below the usage line
    // Carries the command out and gives the exit status; raises SiteError or UsageError.
    int (*run)(const Invocation&, Console&);
};

// The commands of each group, defined beside their work.
Command InitCommand();
Command UpgradeCommand();
Command CheckCommand();
Command CopyCommand();
Command UnmoveCommand();
std::vector<Command> ReaderCommands();
std::vector<Command> CardCommands();
std::vector<Command> RecordCommands();
std::vector<Command> HistoryCommands();
Command FeedCommand();

}  // namespace sitedb
