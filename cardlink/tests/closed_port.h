#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace testpeer {

// A port of 127.0.0.1 held for a test by a socket bound to it that never listens, for as long
// as the object lives: a connect to it is refused, and the system hands the port to nobody
// else meanwhile. A port found free and let go again is free for whatever runs beside the
// test (a simulator, a server) to take, and then to answer on.
//
// Shared: a program told the number that binds it with SO_REUSEADDR, as the simulator and Qt's
// listeners do, may listen on it beside the holder; anything else is still kept off.
class ClosedPort {
  public:
    enum class Sharing { None, Shared };

    // `port` 0: a free one. Throws when the port cannot be bound.
    explicit ClosedPort(Sharing sharing = Sharing::None, std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = sharing == Sharing::Shared ? 1 : 0;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("cannot hold a port on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
    }
    ~ClosedPort() { ::close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string Text() const { return std::to_string(port_); }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace testpeer
