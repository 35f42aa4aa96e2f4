#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <netinet/in.h>

#include "porttext.h"

namespace cardlink {

// A thin blocking TCP client over the OS sockets. Failures show as return values, never as
// exceptions, except for a port text that does not convert.
class TcpClient {
  public:
    static constexpr int kConnectTimeoutMs = 20000;

    // Why the last Connect failed.
    enum class Failure { None, NameNotFound, Refused, NoAnswer, Cancelled, Other };

    TcpClient() = default;
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;
    ~TcpClient();

    // Resolves host (dotted IPv4 as it is, anything else by name lookup) and port (ResolvePort)
    // and connects, giving up after `timeoutMs`, or as soon as `cancelled` says so (it is asked
    // every 100 ms while the connect waits). Throws ConversionError for a bad port text.
    bool Connect(const std::string& host, const std::string& port,
                 int timeoutMs = kConnectTimeoutMs, const std::function<bool()>& cancelled = {});
    // The same without waiting, for a thread that serves many links: Pending means the connect
    // goes on and the descriptor turns writable when it is decided; FinishConnect then tells
    // how. Throws ConversionError for a bad port text.
    enum class Step { Connected, Pending, Failed };
    Step StartConnect(const std::string& host, const std::string& port);
    // The same to an address already looked up, for a host whose look-ups must not hold it up.
    Step StartConnectTo(const in_addr& address, std::uint16_t port);
    Step FinishConnect();
    // Gives a pending connect up, as a connect that found no answer.
    void AbandonConnect();
    Failure LastFailure() const { return failure_; }
    // The system's word for a failure of the kind Other.
    int LastErrno() const { return errno_; }
    // Why the last connect failed, in a few words: "name not found", "connection refused",
    // "no answer in 20 s" (for a connect given `timeoutMs`); empty after one that succeeded.
    std::string FailureText(int timeoutMs) const;
    // Counts the last connect as failed for a reason found outside: a name not found, a
    // connect that took too long.
    void SetFailure(Failure failure);
    // Shuts the connection down both ways and closes the socket.
    void Close();
    bool Connected() const { return connected_; }
    int Descriptor() const { return fd_; }

    // True only when at least one byte can be read now: readable, no error, and a one-byte
    // peek returns a byte. False on time-out, on error and once the peer has closed.
    bool WaitForData(int timeoutMs) const;
    // True when the peer has closed its side or the socket has failed: a read would return
    // nothing ever again.
    bool PeerGone() const;
    long Receive(std::uint8_t* buffer, std::size_t size);
    // Reads what is there without waiting: the count, 0 once the peer has closed, -1 with
    // errno EAGAIN when nothing is waiting.
    long ReceiveWaiting(std::uint8_t* buffer, std::size_t size);
    long Send(const std::uint8_t* bytes, std::size_t size);

  private:
    Step Established();
    Step Fail(Failure failure, int error = 0);

    int fd_ = -1;
    int blockingFlags_ = 0;
    bool connected_ = false;
    Failure failure_ = Failure::None;
    int errno_ = 0;
};

// Looks a host text up: a dotted IPv4 address as it is, anything else by name, which may take
// the system's resolver a long time. False when the name is not found; `why` then gets the
// resolver's reason, when asked for.
bool LookUpHost(const std::string& host, in_addr& address, std::string* why = nullptr);
// A dotted IPv4 address, which needs no look-up.
bool IsDottedAddress(const std::string& host, in_addr& address);

// Raises this process's soft limit of open files to its hard limit, since many links at once
// hold a descriptor each (the usual soft limit, 1024, is far too low for a thousand). Returns
// the limit in force, -1 for none.
long RaiseOpenFileLimit();

}  // namespace cardlink
