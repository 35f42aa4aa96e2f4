#include "cardlink/tcpclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "cardlink/tests/closed_port.h"

using namespace cardlink;

namespace {

// A listening socket on 127.0.0.1 that accepts only when told to.
class Listener {
  public:
    explicit Listener(int backlog = 8) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(fd_, backlog) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() {
        if (accepted_ >= 0) ::close(accepted_);
        Close();
    }

    std::string Port() const { return std::to_string(port_); }
    int Accept() { return accepted_ = ::accept(fd_, nullptr, nullptr); }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    int accepted_ = -1;
    std::uint16_t port_ = 0;
};

TEST(TcpClient, ConnectsToAListeningPort) {
    Listener listener;
    TcpClient client;
    EXPECT_TRUE(client.Connect("127.0.0.1", listener.Port()));
    EXPECT_TRUE(client.Connected());
    client.Close();
    EXPECT_FALSE(client.Connected());
}

TEST(TcpClient, HostNamesAreLookedUp) {
    Listener listener;
    TcpClient client;
    EXPECT_TRUE(client.Connect("localhost", listener.Port()));
}

TEST(TcpClient, RefusedConnectFailsWithoutRaising) {
    TcpClient client;
    const testpeer::ClosedPort closed;
    EXPECT_FALSE(client.Connect("127.0.0.1", closed.Text()));
    EXPECT_FALSE(client.Connected());
}

TEST(TcpClient, BadPortTextRaisesAndLeavesTheConnectionAsItWas) {
    Listener listener;
    TcpClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.Port()));
    EXPECT_THROW(client.Connect("127.0.0.1", "reader-port"), ConversionError);
    EXPECT_TRUE(client.Connected());
}

// A full accept queue makes the system drop further connection requests unanswered, as a host
// that drops packets does; the connect must give up by its own time limit.
TEST(TcpClient, ConnectGivesUpWhenNoAnswerComes) {
    Listener listener(0);
    TcpClient first;
    ASSERT_TRUE(first.Connect("127.0.0.1", listener.Port()));  // fills the queue
    TcpClient second;
    EXPECT_FALSE(second.Connect("127.0.0.1", listener.Port(), 300));
    EXPECT_FALSE(second.Connected());
}

// Started without waiting: a listening port is decided once the descriptor turns writable, a
// closed one at once or then, and a full accept queue stays pending until given up.
TEST(TcpClient, ConnectStartedWithoutWaiting) {
    using Step = TcpClient::Step;
    const auto settle = [](TcpClient& client, Step step) {
        for (int i = 0; step == Step::Pending && i < 50; ++i) {
            pollfd p{client.Descriptor(), POLLOUT, 0};
            ::poll(&p, 1, 20);
            step = client.FinishConnect();
        }
        return step;
    };
    Listener listener;
    TcpClient open;
    EXPECT_EQ(settle(open, open.StartConnect("127.0.0.1", listener.Port())), Step::Connected);
    EXPECT_TRUE(open.Connected());

    TcpClient refused;
    const testpeer::ClosedPort closed;
    EXPECT_EQ(settle(refused, refused.StartConnect("127.0.0.1", closed.Text())), Step::Failed);
    EXPECT_EQ(refused.LastFailure(), TcpClient::Failure::Refused);

    Listener full(0);
    TcpClient first;
    ASSERT_TRUE(first.Connect("127.0.0.1", full.Port()));
    TcpClient unanswered;
    EXPECT_EQ(settle(unanswered, unanswered.StartConnect("127.0.0.1", full.Port())), Step::Pending);
    unanswered.AbandonConnect();
    EXPECT_FALSE(unanswered.Connected());
    EXPECT_EQ(unanswered.LastFailure(), TcpClient::Failure::NoAnswer);
    EXPECT_EQ(unanswered.Descriptor(), -1);
}

TEST(TcpClient, WaitForDataSeesBytesAndNotAClosedPeer) {
    Listener listener;
    TcpClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.Port()));
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);

    EXPECT_FALSE(client.WaitForData(0));
    EXPECT_FALSE(client.PeerGone());

    const std::uint8_t bytes[] = {0xE6, 0x02};
    ASSERT_EQ(::send(peer, bytes, sizeof bytes, 0), 2);
    EXPECT_TRUE(client.WaitForData(2000));
    ::shutdown(peer, SHUT_WR);
    // Data still waiting reads as data; once it is read, the closed peer reads as nothing.
    EXPECT_TRUE(client.WaitForData(0));
    std::uint8_t buffer[16];
    EXPECT_EQ(client.Receive(buffer, sizeof buffer), 2);
    EXPECT_FALSE(client.WaitForData(100));
    EXPECT_TRUE(client.PeerGone());
    EXPECT_TRUE(client.Connected());
}

TEST(TcpClient, SendAndReceiveOnAClosedClientFail) {
    TcpClient client;
    std::uint8_t byte = 0;
    EXPECT_EQ(client.Send(&byte, 1), -1);
    EXPECT_EQ(client.Receive(&byte, 1), -1);
    EXPECT_FALSE(client.WaitForData(0));
}

}  // namespace
