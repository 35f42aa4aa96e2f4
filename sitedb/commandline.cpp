/*
 * Turns a list of arguments into an Invocation in one left-to-right pass. The first positional
 * argument selects the command and its syntax, and that syntax then decides which further options
 * are accepted. Refusals leave as UsageError, so a caller gets either a complete result or none.
 */
#include "commandline.h"

#include "shell/options.h"
#include "sitedb/errors.h"

namespace sitedb {

namespace {

const QString kDbOption = QStringLiteral("--db");

[[noreturn]] void Usage(const QString& message) {
    throw UsageError(message.toStdString());
}

class Parser {
  public:
    Parser(const QStringList& arguments,
           const std::function<const CommandSyntax*(const QString&)>& syntaxOf)
        : arguments_(arguments), syntaxOf_(syntaxOf) {}

    Invocation Parse() {
        bool optionsEnded = false;
        while (arguments_.Next()) {
            // After a bare "--" even text that looks like an option is positional, and a second
            // "--" is an ordinary argument.
            if (optionsEnded || !arguments_.IsOption()) {
                Positional(arguments_.Argument());
            } else if (arguments_.Argument() == QLatin1String("--")) {
                optionsEnded = true;
            } else {
                Option();
            }
        }
        // Counts can only be judged once the whole line is read. Without a command there is no
        // syntax to check against.
        if (!result_.help && !result_.version && syntax_) CheckCounts();
        return result_;
    }

  private:
    void Positional(const QString& argument) {
        if (!result_.command.isEmpty()) {
            result_.arguments << argument;
            return;
        }
        syntax_ = syntaxOf_(argument);
        if (!syntax_) Usage(QStringLiteral("unknown command '%1'").arg(argument));
        result_.command = argument;
    }

    void Option() {
        const QString name = arguments_.Name();
        const bool attached = arguments_.Attached().has_value();
        if (name == QLatin1String("--help") || name == QLatin1String("-h")) {
            if (attached) Usage(QStringLiteral("%1 takes no value").arg(name));
            result_.help = true;
        } else if (name == QLatin1String("--version")) {
            if (attached) Usage(QStringLiteral("%1 takes no value").arg(name));
            result_.version = true;
        } else if (name == kDbOption) {
            result_.dbPath = ValueOf(name);
        } else if (syntax_ && syntax_->flags.contains(name)) {
            if (attached) Usage(QStringLiteral("%1 takes no value").arg(name));
            result_.flags.insert(name);
        } else if (syntax_ && syntax_->valued.contains(name)) {
            // A repeated option replaces the earlier value, so the last one counts.
            result_.values.insert(name, ValueOf(name));
        } else if (result_.command.isEmpty()) {
            Usage(QStringLiteral("unknown option %1").arg(name));
        } else {
            Usage(QStringLiteral("unknown option %1 for %2").arg(name, result_.command));
        }
    }

    // A missing value and an empty one are refused alike, so no stored value is ever empty.
    QString ValueOf(const QString& name) {
        const QString value = arguments_.TakeValue().value_or(QString());
        if (value.isEmpty()) Usage(QStringLiteral("%1 needs a value").arg(name));
        return value;
    }

    void CheckCounts() const {
        const qsizetype given = result_.arguments.size();
        if (given < syntax_->required.size()) {
            // Names just the missing arguments: with two required and one given, mid(1) leaves the
            // second.
            Usage(QStringLiteral("%1 needs %2")
                      .arg(result_.command, syntax_->required.mid(given).join(QLatin1Char(' '))));
        }
        if (given > syntax_->required.size() + syntax_->optional.size()) {
            Usage(QStringLiteral("%1 takes no argument '%2'")
                      .arg(result_.command,
                           result_.arguments[syntax_->required.size() + syntax_->optional.size()]));
        }
    }

    shell::OptionScanner arguments_;
    // Held by reference, so the caller's function must outlive the parser.
    const std::function<const CommandSyntax*(const QString&)>& syntaxOf_;
    const CommandSyntax* syntax_ = nullptr;
    Invocation result_;
};

}  // namespace

std::optional<QString> Invocation::Value(const QString& name) const {
    const auto found = values.constFind(name);
    if (found == values.constEnd()) return std::nullopt;
    return *found;
}

Invocation ParseCommandLine(const QStringList& arguments,
                            const std::function<const CommandSyntax*(const QString&)>& syntaxOf) {
    return Parser(arguments, syntaxOf).Parse();
}

}  // namespace sitedb
