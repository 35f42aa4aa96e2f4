#pragma once

namespace sitefeed {

// The whole program: reads the command line and the configuration, opens the site, delivers
// until SIGTERM or SIGINT and gives the exit status (see the help text).
int RunSiteFeed(int argc, char** argv);

}  // namespace sitefeed
