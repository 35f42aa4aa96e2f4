#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace sitedb {

// What a command accepts on the command line.
struct CommandSyntax {
    QStringList required;  // names of the positional arguments, as the help shows them
    QStringList optional;  // positional arguments that may follow the required ones
    QStringList flags;     // options without a value: "--setclk"
    QStringList valued;    // options with a value: "--since"
};

// One command line, split. `--db PATH`, `--help` and `--version` are accepted before and after
// the command.
struct Invocation {
    QString command;  // empty when none was given
    bool help = false;
    bool version = false;
    QString dbPath = QStringLiteral("logs.mdb");
    QStringList arguments;
    QSet<QString> flags;
    QHash<QString, QString> values;

    bool Flag(const QString& name) const { return flags.contains(name); }
    std::optional<QString> Value(const QString& name) const;
    // The positional argument at `index`, or an empty text when it was left out.
    QString Argument(int index) const { return arguments.value(index); }
};

// Splits `arguments` (without the program name). `syntaxOf` gives a command's syntax, or
// nullptr for a name that is no command. Raises UsageError; the argument counts are not checked
// when help or the version was asked for.
Invocation ParseCommandLine(const QStringList& arguments,
                            const std::function<const CommandSyntax*(const QString&)>& syntaxOf);

}  // namespace sitedb
