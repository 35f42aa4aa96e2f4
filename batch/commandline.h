#pragma once

#include <QString>
#include <cstdio>
#include <optional>

#include "batch/batchrun.h"
#include "shell/options.h"

namespace batch {

// What the help and version texts say of a program.
struct ProgramInfo {
    QString command;  // "logharvest"
    QString summary;  // one line: what a run does
};

inline constexpr int kMinJobs = 1;
inline constexpr int kMaxJobs = 5000;
// The exit status of a command line that cannot be read.
inline constexpr int kExitUsage = shell::kExitUsage;

// Reads the program's command line: `--jobs N`, `--help`, `--version`. Gives the settings of
// a run, or, when the program is to end at once, its exit status after --help or --version
// went to `out` (0) or one usage line to `err` (2).
struct CommandLine {
    std::optional<RunSettings> settings;
    int exitStatus = 0;
};
CommandLine ParseCommandLine(const ProgramInfo& program, int argc, const char* const* argv,
                             std::FILE* out = stdout, std::FILE* err = stderr);

// "usage: logharvest [--jobs N] [--help] [--version]".
QString UsageLine(const ProgramInfo& program);

// Keeps of `rows` (readers, in the table's order) those that --reader chose: HOST names every
// row of that host, HOST:PORT the rows of that port as the row writes it. Gives the first
// reader chosen that no row lists, and then leaves `rows` alone; nothing is chosen when
// `chosen` is empty.
std::optional<QString> ChooseReaders(site::RowSet& rows, const QStringList& chosen);

}  // namespace batch
