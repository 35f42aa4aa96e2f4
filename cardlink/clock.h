#pragma once

#include <functional>

#include "datetime.h"

namespace cardlink {

// The computer's local clock, read in one place so that tests can fix "now".
TDateTime Now();

// Replaces the clock; an empty function restores the computer's own.
void SetClockFunction(std::function<TDateTime()> clock);

}  // namespace cardlink
