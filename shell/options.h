#pragma once

#include <QString>
#include <QStringList>
#include <cstdio>
#include <functional>
#include <optional>

namespace shell {

// The exit status of a command line that cannot be read, in every program of the suite.
inline constexpr int kExitUsage = 2;

// Walks a command line one argument at a time, the way every program of the suite reads its
// options: "--name VALUE", "--name=VALUE", flags. What an option means and the words of a
// refusal stay with the program.
class OptionScanner {
  public:
    // `arguments` without the program's own name.
    explicit OptionScanner(QStringList arguments);
    // The arguments of main(), in the locale's encoding, without argv[0].
    static OptionScanner FromMain(int argc, const char* const* argv);

    // Moves to the next argument; false once every argument has been read.
    bool Next();
    // The argument as given: "--jobs=5".
    const QString& Argument() const { return argument_; }
    // Whether it is an option: it starts with '-' and is not "-" alone.
    bool IsOption() const;
    // Its name: an option's part before '=' ("--jobs"), else the whole argument.
    const QString& Name() const { return name_; }
    // The value given after '=', if one was.
    const std::optional<QString>& Attached() const { return attached_; }
    // The option's value: the one after '=', or else the next argument, which is then read;
    // none when the command line ends here.
    std::optional<QString> TakeValue();

  private:
    QStringList arguments_;
    qsizetype next_ = 0;
    QString argument_;
    QString name_;
    std::optional<QString> attached_;
};

// Writes `text` to `stream` at once, in the locale's encoding: --help and --version.
void PrintText(std::FILE* stream, const QString& text);
// "PROGRAM VERSION" and a new line: what --version prints.
QString VersionLine(const QString& program);
// --help (or -h) and --version given as flags, answered as every program answers them: the
// help text that `help` makes, or PROGRAM's version line, on `out`. False for any other argument.
bool AnswerHelpOrVersion(const OptionScanner& arguments, std::FILE* out, const QString& program,
                         const std::function<QString()>& help);
// Refuses a command line as every program does: one line "USAGE (WHY)" on `err`. Returns
// kExitUsage.
int RefuseCommandLine(std::FILE* err, const QString& usage, const QString& why);

}  // namespace shell
