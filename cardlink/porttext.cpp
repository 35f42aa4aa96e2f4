#include "porttext.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <charconv>
#include <vector>

namespace cardlink {

namespace {
// The services database rarely needs more than a few hundred bytes for one entry; a larger
// entry is retried with a larger buffer up to this size.
constexpr std::size_t kFirstBufferSize = 1024;
constexpr std::size_t kLargestBufferSize = 64 * 1024;
}  // namespace

std::optional<std::uint16_t> ServicePort(const std::string& name) {
    if (name.empty()) return std::nullopt;
    // The reentrant form: connects run on several threads, and getservbyname's result lives in
    // one static buffer that each call overwrites.
    std::vector<char> buffer(kFirstBufferSize);
    for (;;) {
        servent entry{};
        servent* found = nullptr;
        const int rc =
            getservbyname_r(name.c_str(), "tcp", &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < kLargestBufferSize) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) return std::nullopt;
        return ntohs(static_cast<std::uint16_t>(found->s_port));
    }
}

std::optional<long> PortTextNumber(const std::string& text) {
    long value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') ++first;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || first == last) return std::nullopt;
    return value;
}

std::uint16_t ResolvePort(const std::string& text) {
    // A service name has a letter in it, so plain digits are a number: no need to read the
    // services file for them, which a run of many readers would do for every row.
    const bool digitsOnly =
        !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    if (!digitsOnly) {
        if (const auto service = ServicePort(text)) return *service;
    }
    const std::optional<long> number = PortTextNumber(text);
    if (!number) throw ConversionError("'" + text + "' is not a valid integer value");
    // A number that no TCP port carries would wrap onto another reader's port.
    if (!IsPortNumber(*number)) throw ConversionError("'" + text + "' is not a valid port number");
    return static_cast<std::uint16_t>(*number);
}

}  // namespace cardlink
