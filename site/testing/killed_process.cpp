/*
 * Forks a sleeping child and returns its pid and mark once it is killed and reaped.
 */
#include "killed_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>

#include "site/processmark.h"

namespace site::testing {

KilledProcess KillAProcess() {
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("cannot start a process to kill");
    if (child == 0) {
        for (;;) ::pause();
    }
    // Taken before the kill, while the pid still names a running child.
    const std::optional<ProcessMark> mark = MarkOfProcess(child);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Checked only after the reaping, so this throw leaves no child behind.
    if (!mark) throw std::runtime_error("this system tells no process's start");
    return {child, mark->Text()};
}

}  // namespace site::testing
