// A name lookup for programs under test, loaded with LD_PRELOAD, that never leaves the machine:
// a host text listed in ROBUSTNESS_HOSTS ("name=address" entries separated by newlines)
// resolves to its address, a dotted IPv4 address is taken as it is, and every other name is
// unknown at once. Test sites can then list readers by odd names (quotes, very long texts,
// names under .invalid) without a single query reaching a name server. A name listed as
// "name=hang" plays a name server that never answers: its look-up does not return.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

// The address listed for `name`, or an empty string.
std::string ListedAddress(std::string_view name) {
    const char* table = std::getenv("ROBUSTNESS_HOSTS");
    if (table == nullptr) return {};
    std::string_view rest(table);
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view entry = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const std::size_t split = entry.rfind('=');
        if (split != std::string_view::npos && entry.substr(0, split) == name) {
            return std::string(entry.substr(split + 1));
        }
    }
    return {};
}

bool IsDottedAddress(const char* node) {
    in_addr address{};
    return inet_pton(AF_INET, node, &address) == 1;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
    static const auto next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (next == nullptr) return EAI_FAIL;
    if (node == nullptr || IsDottedAddress(node)) return next(node, service, hints, result);
    const std::string address = ListedAddress(node);
    if (address.empty()) return EAI_NONAME;
    if (address == "hang") {
        for (;;) ::pause();
    }
    return next(address.c_str(), service, hints, result);
}
