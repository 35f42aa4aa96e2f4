#pragma once

#include <functional>

namespace site::testing {

// Runs this thread's event loop until `done` holds or `maxMs` pass; true when it held.
bool RunUntil(const std::function<bool()>& done, int maxMs);
// Runs this thread's event loop for `ms`.
void RunFor(int ms);

}  // namespace site::testing
