#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace batch {

// The site database's connection belongs to one thread, the run's site database thread. The
// run and its jobs, on other threads, reach it through here: the work is carried out on that
// thread, one piece of work at a time, and the caller waits for its result. Errors travel back
// and are raised in the caller. Because every write goes through one thread, a look-up and the
// insert after it see no other job's write in between.
class DatabaseGate {
  public:
    // `home` lives on the database's thread, which must keep processing events while jobs run.
    explicit DatabaseGate(QObject* home) : home_(home) {}

    bool OnHomeThread() const { return QThread::currentThread() == home_->thread(); }

    // Has `work` carried out on the database's thread later, without waiting for it.
    template <typename F>
    void Post(F&& work) {
        QMetaObject::invokeMethod(home_, std::forward<F>(work), Qt::QueuedConnection);
    }

    template <typename F>
    auto Call(F&& work) -> std::invoke_result_t<F&> {
        using Result = std::invoke_result_t<F&>;
        if (QThread::currentThread() == home_->thread()) return work();
        std::exception_ptr error;
        if constexpr (std::is_void_v<Result>) {
            QMetaObject::invokeMethod(
                home_,
                [&] {
                    try {
                        work();
                    } catch (...) {
                        error = std::current_exception();
                    }
                },
                Qt::BlockingQueuedConnection);
            if (error) std::rethrow_exception(error);
        } else {
            std::optional<Result> result;
            QMetaObject::invokeMethod(
                home_,
                [&] {
                    try {
                        result.emplace(work());
                    } catch (...) {
                        error = std::current_exception();
                    }
                },
                Qt::BlockingQueuedConnection);
            if (error) std::rethrow_exception(error);
            return std::move(*result);
        }
    }

  private:
    QObject* home_;
};

}  // namespace batch
