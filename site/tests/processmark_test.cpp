// Whether the process that wrote a mark still runs: judged from the host's own view (a table
// of cases against a view made up for them), and against real processes of this host, killed
// with -9, reaped or left a zombie.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSysInfo>

#include "site/processmark.h"

namespace {

using site::FateOf;
using site::HostView;
using site::PidSeen;
using site::ProcessFate;
using site::ProcessMark;

const ProcessMark kHere{"machine-1", "boot-2", "pid:[40]", 0};

// This host as the cases see it: pid 100 started at tick 5000, pid 101 is another user's,
// pid 102 a zombie; no other pid runs.
HostView View() {
    return {QStringLiteral("gate1"), kHere, [](qint64 pid) -> PidSeen {
                if (pid == 100) return {PidSeen::State::Running, 5000};
                if (pid == 101) return {PidSeen::State::Hidden, 0};
                if (pid == 102) return {PidSeen::State::Ended, 7000};
                return {};
            }};
}

QString Mark(const char* machine, const char* boot, const char* pidNamespace, quint64 start) {
    return ProcessMark{machine, boot, pidNamespace, start}.Text();
}

struct FateCase {
    const char* name;
    const char* host;
    qint64 pid;
    QString mark;
    ProcessFate fate;
};

void PrintTo(const FateCase& c, std::ostream* out) {
    *out << c.name;
}

class ProcessFates : public ::testing::TestWithParam<FateCase> {};

TEST_P(ProcessFates, AreToldFromTheHostsOwnView) {
    const FateCase& c = GetParam();
    EXPECT_EQ(FateOf(View(), QString::fromLatin1(c.host), c.pid, c.mark), c.fate);
}

const FateCase kFates[] = {
    {"StillRunning", "gate1", 100, Mark("machine-1", "boot-2", "pid:[40]", 5000),
     ProcessFate::Running},
    {"NoSuchPid", "gate1", 200, Mark("machine-1", "boot-2", "pid:[40]", 5000), ProcessFate::Gone},
    {"PidTakenByALaterProcess", "gate1", 100, Mark("machine-1", "boot-2", "pid:[40]", 4999),
     ProcessFate::Gone},
    {"AZombie", "gate1", 102, Mark("machine-1", "boot-2", "pid:[40]", 7000), ProcessFate::Gone},
    {"AnotherUsersUnderHidepid", "gate1", 101, Mark("machine-1", "boot-2", "pid:[40]", 5000),
     ProcessFate::Unknown},
    {"ThisComputerBootedSince", "gate1", 100, Mark("machine-1", "boot-1", "pid:[40]", 5000),
     ProcessFate::Gone},
    // A computer of the same name, or one that tells no machine: its pids are its own.
    {"AnotherComputerOfTheSameName", "gate1", 200, Mark("machine-9", "boot-9", "pid:[40]", 1),
     ProcessFate::Unknown},
    {"NoMachineAndAnotherBoot", "gate1", 200, Mark("", "boot-1", "pid:[40]", 1),
     ProcessFate::Unknown},
    {"AnotherPidNamespace", "gate1", 200, Mark("machine-1", "boot-2", "pid:[41]", 1),
     ProcessFate::Unknown},
    {"AnotherHost", "gate2", 200, Mark("machine-1", "boot-2", "pid:[40]", 1), ProcessFate::Unknown},
    {"HostNamesDifferInCase", "GATE1", 200, Mark("machine-1", "boot-2", "pid:[40]", 1),
     ProcessFate::Unknown},
    {"AnOlderRowWithoutAMark", "gate1", 200, QString(), ProcessFate::Unknown},
    {"AMarkCutShort", "gate1", 200, QStringLiteral("machine=machine-1 boot=boot-2"),
     ProcessFate::Unknown},
    // Never a look at pid 0 or -1, which name process groups to a signal.
    {"PidZero", "gate1", 0, Mark("machine-1", "boot-2", "pid:[40]", 1), ProcessFate::Unknown},
    {"PidMinusOne", "gate1", -1, Mark("machine-1", "boot-2", "pid:[40]", 1), ProcessFate::Unknown},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProcessFates, ::testing::ValuesIn(kFates),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessMarkText, ReadsBackWhatItWrites) {
    const ProcessMark mark{"3d12", "6426-c6cd", "pid:[4026531836]", 123456};
    const std::optional<ProcessMark> read = ProcessMark::Parse(mark.Text());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->machine, mark.machine);
    EXPECT_EQ(read->boot, mark.boot);
    EXPECT_EQ(read->pidNamespace, mark.pidNamespace);
    EXPECT_EQ(read->startTicks, mark.startTicks);
    EXPECT_FALSE(ProcessMark::Parse(QStringLiteral("boot=x pidns=y start=ten")).has_value());
}

// A child that waits to be killed; its mark as it would write it.
struct Child {
    pid_t pid = ::fork();
    Child() {
        if (pid == 0) {
            for (;;) ::pause();
        }
    }
    ~Child() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

TEST(ProcessesOfThisHost, ARunningOneIsRunningAndOneKilledIsGoneReapedOrNot) {
    const QString host = QSysInfo::machineHostName();
    ASSERT_FALSE(site::ThisProcessMark().isEmpty());
    EXPECT_FALSE(
        site::ProcessGone(host, static_cast<qlonglong>(::getpid()), site::ThisProcessMark()));
    EXPECT_EQ(FateOf(site::ThisHost(), host, ::getpid(), site::ThisProcessMark()),
              ProcessFate::Running);

    Child child;
    ASSERT_GT(child.pid, 0);
    const std::optional<ProcessMark> mark = site::MarkOfProcess(child.pid);
    ASSERT_TRUE(mark.has_value());
    const QString text = mark->Text();
    EXPECT_EQ(FateOf(site::ThisHost(), host, child.pid, text), ProcessFate::Running);
    // The same pid with another start: a later process.
    ProcessMark earlier = *mark;
    earlier.startTicks -= 1;
    EXPECT_TRUE(site::ProcessGone(host, static_cast<qlonglong>(child.pid), earlier.Text()));
    // Another host's row is never taken for this one's.
    EXPECT_FALSE(site::ProcessGone(host + QStringLiteral("-other"),
                                   static_cast<qlonglong>(child.pid), earlier.Text()));

    ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
    // A zombie until its parent reaps it.
    for (int waited = 0; waited < 200; ++waited) {
        if (site::ProcessGone(host, static_cast<qlonglong>(child.pid), text)) break;
        ::usleep(10000);
    }
    EXPECT_TRUE(site::ProcessGone(host, static_cast<qlonglong>(child.pid), text));
    ASSERT_EQ(::waitpid(child.pid, nullptr, 0), child.pid);
    EXPECT_TRUE(site::ProcessGone(host, static_cast<qlonglong>(child.pid), text));
    child.pid = 0;
}

}  // namespace
