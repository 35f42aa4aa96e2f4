#pragma once

#include <QStringList>

#include "sitedb/command.h"

namespace sitedb {

// Exit statuses: the conventional ones of command-line tools.
enum ExitStatus : int {
    kExitOk = 0,
    kExitFailed = 1,
    kExitUsage = 2,
};

// The whole tool: parses `arguments` (without the program name), prints help or runs the
// command, reports errors as "sitedb: MESSAGE" and gives the exit status.
int RunSitedb(const QStringList& arguments, Console& console);

}  // namespace sitedb
