/*
 * Walks a command line with one cursor over a list of arguments, and prints the replies that
 * programs share. Next() has to succeed before the accessors mean anything, as it sets the current
 * argument, its name and its attached value together. TakeValue() moves the same cursor, so an
 * argument read as a value is not offered again by Next().
 */
#include "options.h"

#include <utility>

#include "shell/version.h"

namespace shell {

OptionScanner::OptionScanner(QStringList arguments) : arguments_(std::move(arguments)) {}

OptionScanner OptionScanner::FromMain(int argc, const char* const* argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    return OptionScanner(std::move(arguments));
}

bool OptionScanner::Next() {
    if (next_ >= arguments_.size()) return false;
    argument_ = arguments_[next_++];
    name_ = argument_;
    attached_.reset();
    if (IsOption()) {
        // The first '=' splits, so "--db=a=b" gives "--db" and "a=b", and "--db=" gives an empty
        // value rather than none.
        if (const qsizetype equals = argument_.indexOf(QLatin1Char('=')); equals > 0) {
            name_ = argument_.left(equals);
            attached_ = argument_.mid(equals + 1);
        }
    }
    return true;
}

bool OptionScanner::IsOption() const {
    return argument_.startsWith(QLatin1Char('-')) && argument_ != QLatin1String("-");
}

std::optional<QString> OptionScanner::TakeValue() {
    // An attached value leaves the cursor alone, so asking twice gives the same value; without
    // one, each call reads a further argument.
    if (attached_) return attached_;
    if (next_ >= arguments_.size()) return std::nullopt;
    return arguments_[next_++];
}

void PrintText(std::FILE* stream, const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

QString VersionLine(const QString& program) {
    return QStringLiteral("%1 %2\n").arg(program, QString::fromLatin1(kSuiteVersion));
}

bool AnswerHelpOrVersion(const OptionScanner& arguments, std::FILE* out, const QString& program,
                         const std::function<QString()>& help) {
    // A flag given a value is no flag of ours.
    if (arguments.Attached()) return false;
    const QString& name = arguments.Name();
    if (name == QLatin1String("--help") || name == QLatin1String("-h")) {
        PrintText(out, help());
        return true;
    }
    if (name == QLatin1String("--version")) {
        PrintText(out, VersionLine(program));
        return true;
    }
    return false;
}

int RefuseCommandLine(std::FILE* err, const QString& usage, const QString& why) {
    PrintText(err, usage + QStringLiteral(" (") + why + QStringLiteral(")\n"));
    return kExitUsage;
}

}  // namespace shell
