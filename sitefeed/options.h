#pragma once

#include <QHostAddress>
#include <QString>
#include <cstdio>
#include <optional>

#include "shell/options.h"

namespace sitefeed {

struct FeedOptions {
    QString config;  // --config
    bool check = false;
    std::optional<QHostAddress> metricsAddress;  // --metrics-listen
    quint16 metricsPort = 0;
    QString metricsText;  // as given
};

// The options, or, when the program is to end at once, its exit status after --help or
// --version went to `out` (0) or one usage line to `err` (2).
struct FeedCommandLine {
    std::optional<FeedOptions> options;
    int exitStatus = 0;
};
FeedCommandLine ParseFeedCommandLine(int argc, const char* const* argv, std::FILE* out = stdout,
                                     std::FILE* err = stderr);

QString FeedUsageLine();

}  // namespace sitefeed
