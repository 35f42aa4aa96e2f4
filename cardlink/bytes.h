#pragma once

#include <cstdint>
#include <vector>

namespace cardlink {

// A byte string as the protocol sees it: 8-bit values of any kind, zero included.
using ByteString = std::vector<std::uint8_t>;

}  // namespace cardlink
