#include "socketwatch.h"

#include <sys/epoll.h>
#include <unistd.h>
#include <QSocketNotifier>
#include <array>
#include <cerrno>

namespace cardlink {

namespace {

// Each event carries its socket and the generation of the watch it was made for, so that an
// event of a socket unwatched (and perhaps reused) earlier in the same round is recognised.
std::uint64_t Tag(int socket, std::uint32_t generation) {
    return static_cast<std::uint64_t>(generation) << 32 | static_cast<std::uint32_t>(socket);
}

}  // namespace

SocketWatch::SocketWatch(QObject* parent) : QObject(parent) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(epoll_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &SocketWatch::OnReady);
}

SocketWatch::~SocketWatch() {
    notifier_.reset();
    if (epoll_ >= 0) ::close(epoll_);
}

bool SocketWatch::Watch(int socket, Interest interest, Handler handler) {
    thread_.Check("a loop's socket watch");
    if (epoll_ < 0 || socket < 0) return false;
    const std::uint32_t generation = nextGeneration_++;
    epoll_event event{};
    event.events = interest == Interest::Read ? EPOLLIN : EPOLLOUT;
    event.data.u64 = Tag(socket, generation);
    const bool known = entries_.count(socket) != 0;
    int rc = ::epoll_ctl(epoll_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &event);
    // A socket closed while watched has left epoll by itself, and its number may be back.
    if (rc != 0 && known && errno == ENOENT)
        rc = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &event);
    if (rc != 0) return false;
    entries_[socket] = {generation, std::move(handler)};
    return true;
}

void SocketWatch::Unwatch(int socket) {
    thread_.Check("a loop's socket watch");
    const auto found = entries_.find(socket);
    if (found == entries_.end()) return;
    // Fails only for a socket closed already, which epoll has dropped by itself.
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, socket, nullptr);
    entries_.erase(found);
}

void SocketWatch::OnReady() {
    constexpr int kBatch = 256;
    std::array<epoll_event, kBatch> events;
    int count;
    do {
        count = ::epoll_wait(epoll_, events.data(), kBatch, 0);
    } while (count < 0 && errno == EINTR);
    for (int i = 0; i < count; ++i) {
        const int socket = static_cast<int>(events[i].data.u64 & 0xFFFFFFFFu);
        const auto generation = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
        const auto found = entries_.find(socket);
        if (found == entries_.end() || found->second.generation != generation) continue;
        // A copy: the handler may unwatch its socket, which drops the stored one.
        const Handler handler = found->second.handler;
        handler();
    }
}

}  // namespace cardlink
