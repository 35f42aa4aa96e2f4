/*
 * Runs one IPv4 TCP connection over the socket calls, and also looks hosts up and raises the
 * open-file limit. A connect starts non-blocking in StartConnectTo and is decided by
 * FinishConnect; Connect drives that pair in a loop, and a caller with many links can drive it
 * itself. Established puts the socket back into blocking mode, while Fail closes it and keeps the
 * reason that FailureText words. The transfer methods look at fd_ alone, which is -1 whenever no
 * socket is open.
 */
#include "tcpclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cardlink {

bool IsDottedAddress(const std::string& host, in_addr& address) {
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

bool LookUpHost(const std::string& host, in_addr& address, std::string* why) {
    if (IsDottedAddress(host, address)) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status == 0 && found != nullptr) {
        // The hints ask for AF_INET, which makes the cast to sockaddr_in valid. The first result
        // is taken, and copied before the list is freed.
        address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
        return true;
    }
    if (found != nullptr) freeaddrinfo(found);
    if (why) *why = status == 0 ? "no address" : gai_strerror(status);
    return false;
}

namespace {

// Gives 0 on time-out, a negative value on error, otherwise the returned events. These can hold
// POLLERR, POLLHUP or POLLNVAL unasked, so a non-zero result alone does not mean the wanted event
// came.
int PollFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return rc;
    return p.revents;
}

}  // namespace

long RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // If the system refuses, limit keeps the value read before, so the return still tells the
        // limit in force.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

TcpClient::~TcpClient() {
    Close();
}

bool TcpClient::Connect(const std::string& host, const std::string& port, int timeoutMs,
                        const std::function<bool()>& cancelled) {
    Step step = StartConnect(host, port);
    // Waited in slices, so that a run that is told to stop need not wait the whole time.
    constexpr int kSliceMs = 100;
    int waited = 0;
    while (step == Step::Pending) {
        if (cancelled && cancelled()) {
            Fail(Failure::Cancelled);
            return false;
        }
        // waited adds up the slices asked for, not clock time: 250 ms gives waits of 100, 100 and
        // 50. Cancellation is asked first, so it wins over a time-out reached in the same round.
        if (waited >= timeoutMs) {
            AbandonConnect();
            return false;
        }
        const int slice = std::min(kSliceMs, timeoutMs - waited);
        const int ready = PollFor(fd_, POLLOUT, slice);
        waited += slice;
        if (ready != 0) step = FinishConnect();
    }
    return step == Step::Connected;
}

TcpClient::Step TcpClient::StartConnect(const std::string& host, const std::string& port) {
    // Converted before Close, so a port text that throws leaves the present connection and the
    // last failure as they were.
    const std::uint16_t portNumber = ResolvePort(port);
    Close();
    failure_ = Failure::None;
    errno_ = 0;
    in_addr address{};
    if (!LookUpHost(host, address)) return Fail(Failure::NameNotFound);
    return StartConnectTo(address, portNumber);
}

TcpClient::Step TcpClient::StartConnectTo(const in_addr& address, std::uint16_t portNumber) {
    Close();
    failure_ = Failure::None;
    errno_ = 0;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Fail(Failure::Other, errno);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(portNumber);
    peer.sin_addr = address;

    // Connect without blocking so that a host that drops packets costs the caller's time-out,
    // not the system's minutes of SYN retries.
    blockingFlags_ = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, blockingFlags_ | O_NONBLOCK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) return Established();
    if (errno != EINPROGRESS) {
        return Fail(errno == ECONNREFUSED ? Failure::Refused : Failure::Other, errno);
    }
    return Step::Pending;
}

TcpClient::Step TcpClient::FinishConnect() {
    // Without a socket the reason recorded earlier stays, so asking again after a failure does not
    // erase it.
    if (fd_ < 0) return Step::Failed;
    if (connected_) return Step::Connected;
    const int ready = PollFor(fd_, POLLOUT, 0);
    if (ready == 0) return Step::Pending;
    if (ready < 0) return Fail(Failure::Other, errno);
    int error = 0;
    socklen_t size = sizeof error;
    // Writable means only that the connect is decided; SO_ERROR tells how, with 0 for success. The
    // system's own ETIMEDOUT counts as NoAnswer, like a connect the caller abandoned.
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
        return Fail(error == ECONNREFUSED ? Failure::Refused
                    : error == ETIMEDOUT  ? Failure::NoAnswer
                                          : Failure::Other,
                    error);
    }
    return Established();
}

std::string TcpClient::FailureText(int timeoutMs) const {
    switch (failure_) {
        case Failure::None:
            return {};
        case Failure::NameNotFound:
            return "name not found";
        case Failure::Refused:
            return "connection refused";
        case Failure::NoAnswer: {
            char seconds[32];
            // %g drops trailing zeros: 20000 ms reads as 20 and 1500 ms as 1.5.
            std::snprintf(seconds, sizeof seconds, "%g", timeoutMs / 1000.0);
            return std::string("no answer in ") + seconds + " s";
        }
        case Failure::Cancelled:
            return "given up";
        case Failure::Other:
            break;
    }
    std::string text = std::strerror(errno_);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void TcpClient::SetFailure(Failure failure) {
    Fail(failure);
}

void TcpClient::AbandonConnect() {
    // An established connection is left alone, so a time-out that comes just after success does
    // not close it.
    if (connected_) return;
    Fail(Failure::NoAnswer);
}

TcpClient::Step TcpClient::Established() {
    fcntl(fd_, F_SETFL, blockingFlags_);
    // Every request is one send; do not let it wait for the ACK of the one before.
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connected_ = true;
    return Step::Connected;
}

// The error comes in by value, so the close below cannot change it through errno. An open socket
// is closed whatever its state, so SetFailure drops a live connection too.
TcpClient::Step TcpClient::Fail(Failure failure, int error) {
    failure_ = failure;
    errno_ = error;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    connected_ = false;
    return Step::Failed;
}

// Keeps failure_ and errno_, so the reason stays readable afterwards; a second call does nothing.
void TcpClient::Close() {
    if (fd_ < 0) return;
    if (connected_) ::shutdown(fd_, SHUT_RDWR);
    connected_ = false;
    ::close(fd_);
    fd_ = -1;
}

bool TcpClient::WaitForData(int timeoutMs) const {
    if (fd_ < 0) return false;
    const int revents = PollFor(fd_, POLLIN | POLLPRI, timeoutMs);
    if (revents <= 0 || (revents & (POLLERR | POLLNVAL | POLLPRI))) return false;
    // A hang-up passes, since bytes sent before it may still be unread; the peek decides.
    if (!(revents & (POLLIN | POLLHUP))) return false;
    std::uint8_t byte;
    ssize_t rc;
    do {
        rc = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (rc < 0 && errno == EINTR);
    return rc == 1;
}

bool TcpClient::PeerGone() const {
    if (fd_ < 0) return true;
    const int revents = PollFor(fd_, POLLIN, 0);
    if (revents <= 0) return false;
    if (revents & (POLLERR | POLLNVAL)) return true;
    std::uint8_t byte;
    const ssize_t rc = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Zero is an orderly close; the three errno values tell nothing about the peer. Unread bytes
    // make the peek return 1, so a peer that closed after sending counts as present until they are
    // read.
    return rc == 0 || (rc < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

long TcpClient::Receive(std::uint8_t* buffer, std::size_t size) {
    if (fd_ < 0) return -1;
    ssize_t rc;
    do {
        rc = ::recv(fd_, buffer, size, 0);
    } while (rc < 0 && errno == EINTR);
    return static_cast<long>(rc);
}

long TcpClient::ReceiveWaiting(std::uint8_t* buffer, std::size_t size) {
    if (fd_ < 0) return -1;
    ssize_t rc;
    do {
        rc = ::recv(fd_, buffer, size, MSG_DONTWAIT);
    } while (rc < 0 && errno == EINTR);
    return static_cast<long>(rc);
}

long TcpClient::Send(const std::uint8_t* bytes, std::size_t size) {
    if (fd_ < 0) return -1;
    // MSG_NOSIGNAL: a reader that went away must not kill the process with SIGPIPE.
    ssize_t rc;
    // EINTR comes only when nothing was sent, so the retry repeats no bytes. The count may be less
    // than size if a signal arrives part-way.
    do {
        rc = ::send(fd_, bytes, size, MSG_NOSIGNAL);
    } while (rc < 0 && errno == EINTR);
    return static_cast<long>(rc);
}

}  // namespace cardlink
