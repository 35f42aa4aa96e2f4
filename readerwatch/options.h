#pragma once

#include <QString>
#include <cstdio>
#include <optional>
#include <vector>

#include "readerwatch/watcher.h"
#include "shell/options.h"

namespace readerwatch {

struct WatchOptions {
    QString site;                        // --db; empty: logs.mdb beside the executable
    std::vector<ReaderAddress> readers;  // --reader, in the order given; empty: the table
    bool store = false;                  // --store
    int heartbeatSeconds = 20;           // --heartbeat
    int connectTimeoutSeconds = 20;      // --connect-timeout
};

inline constexpr int kExitUsage = shell::kExitUsage;
inline constexpr int kMaxSeconds = 3600;

// The options of a watch, or, when the program is to end at once, its exit status after
// --help or --version went to `out` (0) or one usage line to `err` (2).
struct WatchCommandLine {
    std::optional<WatchOptions> options;
    int exitStatus = 0;
};
WatchCommandLine ParseWatchCommandLine(int argc, const char* const* argv, std::FILE* out = stdout,
                                       std::FILE* err = stderr);

QString WatchUsageLine();

}  // namespace readerwatch
