#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "simconfig.h"

namespace readersim {

struct ParsedOptions {
    SimConfig config;
    bool help = false;
    bool version = false;
};

// Reads the command line (without the program name). Options that a "K:" prefix on their value
// can address to reader K alone: --records, --invalid-share, --log-csv, --append, --fault,
// --message; without it they apply to every reader, and an addressed value wins over that.
// Nothing on an error, with the reason in `error`.
std::optional<ParsedOptions> ParseOptions(const QStringList& arguments, QString* error);

QString HelpText();

}  // namespace readersim
