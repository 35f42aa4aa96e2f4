#pragma once

#include <functional>

#include "datetime.h"

namespace cardlink {

// The computer's local clock.
TDateTime Now();

// Where a connection reads the time: the computer's clock unless its owner sets another (tests
// fix "now" this way, one connection at a time).
using ClockFunction = std::function<TDateTime()>;

}  // namespace cardlink
