// A stand-in for the system's name lookup, loaded into a program under test with LD_PRELOAD:
// the one name in TEST_RESOLVE_NAME resolves as TEST_RESOLVE_ADDRESS does. It lets a test give
// a reader a host text that no name service would accept, such as one holding quotes.
#include <dlfcn.h>
#include <netdb.h>
#include <cstdlib>
#include <cstring>

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
    using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (next == nullptr) return EAI_FAIL;
    const char* name = std::getenv("TEST_RESOLVE_NAME");
    const char* address = std::getenv("TEST_RESOLVE_ADDRESS");
    if (node != nullptr && name != nullptr && address != nullptr && std::strcmp(node, name) == 0) {
        node = address;
    }
    return next(node, service, hints, result);
}
