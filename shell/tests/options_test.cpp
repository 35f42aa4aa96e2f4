// How every program's command line is walked: names, values after '=' or in the next
// argument, and what is no option at all.
#include "shell/options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using shell::OptionScanner;

TEST(OptionScanner, SplitsEachArgumentIntoNameAndValue) {
    const struct {
        const char* argument;
        bool option;
        const char* name;
        // Optional, so that "--db=" (an empty value) stays distinct from "--db" (no value).
        std::optional<std::string> attached;
    } cases[] = {
        {"--jobs", true, "--jobs", std::nullopt},
        {"--jobs=5", true, "--jobs", "5"},
        {"--db=", true, "--db", ""},
        {"--db=a=b", true, "--db", "a=b"},
        {"-q", true, "-q", std::nullopt},
        {"-h=x", true, "-h", "x"},
        {"--", true, "--", std::nullopt},
        {"-", false, "-", std::nullopt},
        {"add-reader", false, "add-reader", std::nullopt},
        {"a=b", false, "a=b", std::nullopt},
    };
    // Each case is a command line of its own, so nothing carries over from one scanner to the
    // next.
    for (const auto& c : cases) {
        OptionScanner scanner(QStringList{QString::fromLatin1(c.argument)});
        ASSERT_TRUE(scanner.Next());
        EXPECT_EQ(scanner.Argument(), QString::fromLatin1(c.argument));
        EXPECT_EQ(scanner.IsOption(), c.option) << c.argument;
        EXPECT_EQ(scanner.Name(), QString::fromLatin1(c.name)) << c.argument;
        const std::optional<std::string> attached =
            scanner.Attached() ? std::optional(scanner.Attached()->toStdString()) : std::nullopt;
        EXPECT_EQ(attached, c.attached) << c.argument;
        // Splitting at '=' adds no argument: "--jobs=5" is still one step of the walk.
        EXPECT_FALSE(scanner.Next());
    }
}

// The cursor goes "--db", then "--jobs" as its value, then "--jobs=3" with its own value, then
// "--reader" with nothing after it.
TEST(OptionScanner, AValueIsTheNextArgumentWhateverItLooksLike) {
    OptionScanner scanner(QStringList{"--db", "--jobs", "--jobs=3", "--reader"});
    ASSERT_TRUE(scanner.Next());
    // TakeValue() does not look for a leading '-', so "--jobs" is consumed here and the following
    // Next() lands on "--jobs=3".
    EXPECT_EQ(scanner.TakeValue(), std::optional(QStringLiteral("--jobs")));
    ASSERT_TRUE(scanner.Next());
    EXPECT_EQ(scanner.Name(), QStringLiteral("--jobs"));
    // The value after '=' is the option's own: the next argument stays unread.
    EXPECT_EQ(scanner.TakeValue(), std::optional(QStringLiteral("3")));
    ASSERT_TRUE(scanner.Next());
    // "--reader" is the last argument and has nothing attached, so there is no value to take.
    EXPECT_EQ(scanner.TakeValue(), std::nullopt);
    EXPECT_FALSE(scanner.Next());
}

TEST(OptionScanner, RefusalIsOneUsageLineAndStatusTwo) {
    ::testing::internal::CaptureStderr();
    const int status = shell::RefuseCommandLine(stderr, QStringLiteral("usage: prog [--x]"),
                                                QStringLiteral("unknown argument '-y'"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "usage: prog [--x] (unknown argument '-y')\n");
    // Written as a number, not as kExitUsage, so that a change of the status seen by callers of
    // the program fails here.
    EXPECT_EQ(status, 2);
}

// --help, -h and --version as flags are answered on stdout; given a value, or any other
// argument, they are left to the program.
TEST(OptionScanner, HelpAndVersionAreAnsweredOnlyAsFlags) {
    struct Case {
        const char* argument;
        bool answered;
        std::string printed;
    };
    // Built by the same function that the answer uses, so the test holds for whatever version the
    // suite has.
    const std::string version = shell::VersionLine(QStringLiteral("prog")).toStdString();
    // "--help=yes" and "--version=2" have the right names but are turned down for their attached
    // values; "--helpme" and "version" fail the comparison of the whole name.
    for (const Case& c : {Case{"--help", true, "help text\n"}, Case{"-h", true, "help text\n"},
                          Case{"--version", true, version}, Case{"--help=yes", false, ""},
                          Case{"--version=2", false, ""}, Case{"--helpme", false, ""},
                          Case{"version", false, ""}}) {
        OptionScanner scanner({QString::fromLatin1(c.argument)});
        ASSERT_TRUE(scanner.Next());
        ::testing::internal::CaptureStdout();
        const bool answered = shell::AnswerHelpOrVersion(
            scanner, stdout, QStringLiteral("prog"), [] { return QStringLiteral("help text\n"); });
        // The capture ends here, before the next case starts its own. For a case that is not
        // answered, the empty text shows that nothing was printed.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.argument;
        EXPECT_EQ(answered, c.answered) << c.argument;
    }
}

}  // namespace
