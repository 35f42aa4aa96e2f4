#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace cardlink {

// What the port text of a reader's row means.

// Raised when a port text is neither a decimal number nor a known service name.
class ConversionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr long kLastPort = 65535;

// Whether TCP carries port `number`.
constexpr bool IsPortNumber(long number) {
    return number >= 0 && number <= kLastPort;
}

// The port of a TCP service name this computer knows; nothing for any other name. Safe to call
// from several threads at once.
std::optional<std::uint16_t> ServicePort(const std::string& name);

// The number a decimal port text holds, whether or not a port carries it: an optional "+", then
// a number as std::from_chars reads it, and nothing after. Nothing for any other text, or for a
// number too large to hold.
std::optional<long> PortTextNumber(const std::string& text);

// The port a port text stands for: a TCP service name known here, else a decimal number of
// 0..65535. Throws ConversionError, "'X' is not a valid integer value" for a text that is
// neither, "'X' is not a valid port number" for a number outside the range.
std::uint16_t ResolvePort(const std::string& text);

}  // namespace cardlink
