#pragma once

#include <stdexcept>

namespace sitedb {

// The command line is wrong: exit status 2, with a hint to the command's help.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The command could not be carried out (a missing file, a file that is no site database, a
// row refused...): exit status 1.
class SiteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace sitedb
