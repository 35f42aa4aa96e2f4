// Arbitrary byte streams sent by a peer on 127.0.0.1 to a real TReader, cut into arbitrary
// reads, with exchanges begun between reads: every read goes through Poll, the receive state
// machine and the frame dispatch, in packet mode while a reply is awaited and in event mode
// otherwise, including the clock setting that a clock request or power-up report starts from
// inside the poll. Host handlers check what the event decoding hands them.
//
// The link drains its input before every request until the reader has been quiet for 200 ms.
// Here nothing else is coming, so the harness makes those short waits return at once (poll is
// wrapped at link time); waits of other lengths, such as the connect, are left alone.
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "cardlink/commands.h"
#include "cardlink/frame.h"
#include "cardlink/logrecord.h"
#include "cardlink/treader.h"

using namespace cardlink;

extern "C" int __real_poll(pollfd* fds, nfds_t count, int timeoutMs);
extern "C" int __wrap_poll(pollfd* fds, nfds_t count, int timeoutMs) {
    if (timeoutMs > 0 && timeoutMs <= TReader::kDrainWaitMs) timeoutMs = 0;
    return __real_poll(fds, count, timeoutMs);
}

namespace {

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

int listener = -1;
std::uint16_t listenPort = 0;

void OpenListener() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Require(listener >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Require(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    Require(::listen(listener, 4) == 0);
    socklen_t size = sizeof address;
    Require(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0);
    listenPort = ntohs(address.sin_port);
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The reader's end of the connection. Closing it resets the connection, so that no socket of
// the millions of runs lingers in TIME_WAIT.
class Peer {
  public:
    Peer() : fd_(::accept(listener, nullptr, nullptr)) {
        Require(fd_ >= 0);
        // Each chunk goes out at once, not held back until the one before is acknowledged.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        FindLinkSocket();
    }
    ~Peer() {
        const linger reset{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd_);
    }
    // Sends the bytes and waits until all of them can be read at the link's end, so that the
    // link's next read takes exactly these bytes, however loopback delivery is timed.
    void Send(const std::vector<std::uint8_t>& bytes) {
        Require(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(bytes.size()));
        for (int spins = 0;; ++spins) {
            int waiting = 0;
            Require(::ioctl(linkFd_, FIONREAD, &waiting) == 0);
            if (waiting >= static_cast<int>(bytes.size())) return;
            Require(spins < 100000);
            pollfd readable{linkFd_, POLLIN, 0};
            __real_poll(&readable, 1, 1);
        }
    }
    // Throws away what the link sent (requests, heartbeats), so its buffers never fill.
    void DiscardInput() {
        std::array<std::uint8_t, 4096> scratch;
        while (::recv(fd_, scratch.data(), scratch.size(), MSG_DONTWAIT) > 0) {
        }
    }

  private:
    // The link's socket is this process's descriptor whose local address is the peer's
    // remote one.
    void FindLinkSocket() {
        sockaddr_in remote{};
        socklen_t size = sizeof remote;
        Require(::getpeername(fd_, reinterpret_cast<sockaddr*>(&remote), &size) == 0);
        for (int fd = 0; fd < 1024; ++fd) {
            sockaddr_in local{};
            size = sizeof local;
            if (fd != fd_ && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
                local.sin_family == AF_INET && SameAddress(local, remote)) {
                linkFd_ = fd;
                return;
            }
        }
        Require(false);
    }

    int fd_;
    int linkFd_ = -1;
};

// A reply the link accepted ends the exchange: a long frame or a short one of length 2..127
// whose bytes, length byte included, sum to 0.
void CheckAcceptedReply(const TReader& reader) {
    const int length = reader.FrameLength();
    Require(length == kPageReplyLength || (length >= 2 && length <= 127));
    std::uint8_t sum = 0;
    for (int i = 0; i < length; ++i) sum = static_cast<std::uint8_t>(sum + reader.FrameBuffer()[i]);
    Require(sum == 0);
    if (length != kPageReplyLength) return;
    for (int slot = 0; slot < kSlotsPerPage; ++slot) {
        TLogRecord rec;
        if (reader.SlotValid(slot) && reader.DecodeSlot(slot, rec)) {
            Require(rec.CardNo >= 0 && rec.CardNo <= 0xFFFFFF);
            Require(rec.Mode >= 0 && rec.Mode <= 2);
        }
    }
}

void InstallCheckingHandlers(TReader& reader) {
    reader.SetOnCardCode(
        [](bool, std::int32_t port, std::int32_t code, TDateTime stamp, std::int8_t) {
            Require(port == 1);
            Require(code > 0 && code <= 0xFFFFFF);
            Require(stamp >= 0);
        });
    reader.SetOnBypass([](std::int32_t, std::int32_t state) { Require(state == 0 || state == 1); });
    reader.SetOnPowerup([](std::int32_t) {});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);  // the packet timer needs an event dispatcher
    OpenListener();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    TReader reader;
    reader.SetID(1);
    reader.SetDesc(QStringLiteral("fuzz"));
    reader.SetRemoteHost(QStringLiteral("127.0.0.1"));
    reader.SetRemotePort(QString::number(listenPort));
    InstallCheckingHandlers(reader);
    Require(reader.Reconnect(false));
    Peer peer;

    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
            case 1: {
                const auto chunk =
                    input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange(1, 600));
                if (chunk.empty()) break;
                peer.Send(chunk);
                const bool awaited = reader.PktMode();
                reader.Poll();
                Require(!(reader.PktMode() && reader.PktGood()));
                if (awaited && reader.PktGood()) CheckAcceptedReply(reader);
                break;
            }
            case 2:
                reader.SendPacket(GetCapacityPayload());
                Require(reader.PktMode() && !reader.PktGood() && !reader.PktTimeout());
                break;
            case 3: {
                std::array<std::uint8_t, kFrameBufferSize> block{};
                block.fill(0xFF);
                reader.SendBlock(block, static_cast<std::uint16_t>(kLongPayloadSize));
                Require(reader.PktMode());
                break;
            }
        }
        peer.DiscardInput();
    }
    return 0;
}
