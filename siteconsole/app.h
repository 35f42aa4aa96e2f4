#pragma once

#include <QHostAddress>
#include <QString>
#include <cstdio>
#include <optional>

#include "siteconsole/access.h"

namespace siteconsole {

struct Listen {
    QHostAddress address{QHostAddress::LocalHost};
    quint16 port = 8080;
    QString text = QStringLiteral("127.0.0.1:8080");  // as given
};

struct ConsoleOptions {
    QString site;  // --db; empty: logs.mdb beside the executable
    Listen listen;
    QString users;    // --users
    QString addUser;  // --add-user
    std::optional<Role> role;  // --role, with --add-user
    bool allowChanges = false;
    QString tlsCert;
    QString tlsKey;
};

// The options, or, when the program is to end at once, its exit status after --help or
// --version went to `out` (0) or one usage line to `err` (2).
struct ConsoleCommandLine {
    std::optional<ConsoleOptions> options;
    int exitStatus = 0;
};
ConsoleCommandLine ParseConsoleCommandLine(int argc, const char* const* argv,
                                           std::FILE* out = stdout, std::FILE* err = stderr);
QString ConsoleUsageLine();

int RunSiteConsole(int argc, char** argv);

}  // namespace siteconsole
