/*
 * Appends batches to a file on a thread of the sink's own and answers on the thread that context_
 * belongs to. Send leaves the joined lines in a State shared with that thread and wakes it; Loop
 * takes them, writes and syncs them, then queues the answer. The batch number ties an answer to
 * its batch, so that one overtaken by Send or Abort goes nowhere. Start has to run before anything
 * is written; Stop or the destructor ends the thread and joins it.
 */
#include "filesink.h"

#include <fcntl.h>
#include <unistd.h>
#include <QFile>
#include <QMetaObject>
#include <QPointer>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

namespace sitefeed {

// Owned jointly by the sink, the thread and each queued answer, so it lasts as long as the last of
// them.
struct FileSink::State {
    explicit State(QString file) : path(std::move(file)) {}

    const QString path;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool reopen = false;
    // The lines of the batch to write, and what to call with the answer.
    std::optional<QByteArray> lines;
    std::function<void(const SendResult&)> done;
    quint64 sent = 0;  // a batch's number: an answer to a batch given up is dropped
    QPointer<QObject> context;
};

FileSink::FileSink(QString path) : state_(std::make_shared<State>(std::move(path))) {
    state_->context = &context_;
}

FileSink::~FileSink() {
    {
        const std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->wake.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

void FileSink::Start() {
    thread_ = std::thread(&FileSink::Loop, state_);
}

void FileSink::Send(const Batch& batch, std::function<void(const SendResult&)> done) {
    QByteArray lines;
    for (const Item& item : batch.items) {
        lines += item.json;
        lines += '\n';
    }
    const std::lock_guard lock(state_->mutex);
    ++state_->sent;
    state_->lines = std::move(lines);
    // Runs on the context's thread, not on Loop's. up_ is set before done, so code called from
    // done already sees the new Up().
    state_->done = [this, done = std::move(done)](const SendResult& result) {
        up_ = result.kind == SendResult::Kind::Delivered;
        done(result);
    };
    state_->wake.notify_one();
}

void FileSink::Abort() {
    const std::lock_guard lock(state_->mutex);
    // Lines that Loop has not taken yet are never written; lines it has taken may still reach the
    // file, but their answer no longer matches the number.
    ++state_->sent;
    state_->lines.reset();
    state_->done = nullptr;
}

void FileSink::Stop(std::function<void()> stopped) {
    {
        const std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->wake.notify_all();
    }
    // The lock is released before the join, because Loop needs it to see the flag. The wait lasts
    // as long as the write and sync under way; lines still waiting are not written, as Loop tests
    // stopping first.
    if (thread_.joinable()) thread_.join();
    stopped();
}

void FileSink::Reopen() {
    const std::lock_guard lock(state_->mutex);
    // No wake here: Loop reads the flag together with the next batch.
    state_->reopen = true;
}

void FileSink::Loop(const std::shared_ptr<State>& state) {
    State& s = *state;
    int fd = -1;
    for (;;) {
        QByteArray lines;
        quint64 number = 0;
        bool reopen = false;
        {
            std::unique_lock lock(s.mutex);
            s.wake.wait(lock, [&s] { return s.stopping || s.lines.has_value(); });
            if (s.stopping) break;
            lines = std::move(*s.lines);
            // A moved-from optional still holds a value, so without the reset the next wait would
            // end at once.
            s.lines.reset();
            number = s.sent;
            reopen = s.reopen;
            s.reopen = false;
        }
        if (reopen && fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        SendResult result;
        result.kind = SendResult::Kind::Delivered;
        const auto fail = [&](const char* doing) {
            result.kind = SendResult::Kind::Retry;
            result.reason = FailureReason::File;
            result.error = QStringLiteral("cannot %1 %2: %3")
                               .arg(QLatin1String(doing), s.path,
                                    QString::fromLocal8Bit(std::strerror(errno)));
        };
        if (fd < 0) {
            fd = ::open(QFile::encodeName(s.path).constData(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
            if (fd < 0) fail("open");
        }
        if (fd >= 0) {
            const char* data = lines.constData();
            qsizetype left = lines.size();
            while (left > 0) {
                const ssize_t written = ::write(fd, data, static_cast<std::size_t>(left));
                // Interrupted before a byte was written: the same bytes are tried again. A short
                // write goes on where it stopped: 60 of 100 bytes written leaves 40.
                if (written < 0 && errno == EINTR) continue;
                if (written < 0) break;
                data += written;
                left -= written;
            }
            if (left > 0) {
                fail("write to");
            } else if (::fsync(fd) != 0) {
                fail("sync");
            }
            if (result.kind != SendResult::Kind::Delivered) {
                // Opened again for the next try: a file moved or a disk full may be mended.
                ::close(fd);
                fd = -1;
            }
        }
        std::function<void(const SendResult&)> done;
        QPointer<QObject> context;
        {
            const std::lock_guard lock(s.mutex);
            if (number != s.sent || !s.done) continue;
            done = s.done;
            context = s.context;
        }
        if (!context) continue;
        QMetaObject::invokeMethod(
            context.data(),
            [state, number, done, result] {
                {
                    const std::lock_guard lock(state->mutex);
                    // Tested a second time, since Send or Abort may run between the queuing and
                    // this call. The lock ends before done, so that done can call Send, which
                    // takes it.
                    if (number != state->sent) return;
                }
                done(result);
            },
            Qt::QueuedConnection);
    }
    if (fd >= 0) ::close(fd);
}

}  // namespace sitefeed
