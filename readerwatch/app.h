#pragma once

namespace readerwatch {

// The whole program: reads the command line, opens the site, watches until SIGTERM or SIGINT
// and gives the exit status (see the help text).
int RunReaderWatch(int argc, char** argv);

}  // namespace readerwatch
