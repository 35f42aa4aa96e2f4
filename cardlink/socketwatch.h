#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "shell/threadbound.h"

class QSocketNotifier;

namespace cardlink {

// Watches many sockets for the thread's event loop through one epoll descriptor: the loop
// itself watches only that one, so a wake-up costs the same with a thousand links as with one,
// where a socket notifier per link would have the loop go over every socket each time.
// Level-triggered, like a socket notifier: a handler is called again while its socket stays
// ready. An error or hang-up counts as ready either way.
class SocketWatch : public QObject {
    Q_OBJECT

  public:
    enum class Interest { Read, Write };
    using Handler = std::function<void()>;

    explicit SocketWatch(QObject* parent = nullptr);
    ~SocketWatch() override;
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;

    // False when the system refuses (no epoll descriptor, a bad socket).
    bool Ok() const { return epoll_ >= 0; }

    // Calls `handler` whenever `socket` is ready for `interest`, replacing what was watched on
    // it before. False when the system refuses the socket.
    bool Watch(int socket, Interest interest, Handler handler);
    // Stops watching a socket; to be called before it is closed. A handler may unwatch its own
    // socket or any other.
    void Unwatch(int socket);

  private:
    void OnReady();

    shell::ThreadBound thread_;

    struct Entry {
        std::uint32_t generation;
        Handler handler;
    };

    int epoll_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unordered_map<int, Entry> entries_;
    std::uint32_t nextGeneration_ = 1;
};

}  // namespace cardlink
