#pragma once

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThread>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "shell/task.h"

namespace shell {

// A thread of its own for work that may wait long (a site database's statements), reached from
// an event loop without waiting: Run hands the work over and resumes the awaiting coroutine on
// the loop's thread once it is done. The work is carried out one piece at a time, in the order
// handed over. Call waits for the work instead, raising its errors in the caller: for setting
// up and tearing down, when the loop serves nothing yet or any more.
class WorkThread {
  public:
    // `back` lives on the thread of the loop that awaits the work, and outlives this object.
    WorkThread(const QString& name, QObject* back) : home_(new QObject), back_(back) {
        thread_.setObjectName(name);
        home_->moveToThread(&thread_);
        thread_.start();
    }
    // Finishes the work handed over, then ends the thread.
    ~WorkThread() {
        thread_.quit();
        thread_.wait();
        delete home_;
    }
    WorkThread(const WorkThread&) = delete;
    WorkThread& operator=(const WorkThread&) = delete;

    bool OnThread() const { return QThread::currentThread() == &thread_; }
    // The object whose thread the work runs on, and one of the loop's that awaits it.
    QObject* Home() const { return home_; }
    QObject* Back() const { return back_; }

    template <typename F>
    auto Run(F work) {
        return CallOn(home_, back_, std::move(work));
    }

    // Hands `work` over without waiting for it or its outcome.
    template <typename F>
    void Post(F work) {
        QMetaObject::invokeMethod(home_, std::move(work), Qt::QueuedConnection);
    }

    template <typename F>
    auto Call(F work) -> std::invoke_result_t<F&> {
        using Result = std::invoke_result_t<F&>;
        if (OnThread()) return work();
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
        QMetaObject::invokeMethod(
            home_,
            [&] {
                try {
                    if constexpr (std::is_void_v<Result>) {
                        work();
                        result.emplace(true);
                    } else {
                        result.emplace(work());
                    }
                } catch (...) {
                    error = std::current_exception();
                }
            },
            Qt::BlockingQueuedConnection);
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<Result>) return std::move(*result);
    }

  private:
    QThread thread_;
    QObject* home_;
    QObject* back_;
};

// An object that lives on a thread of its own (a site database's connection), made, used and
// destroyed there; the loop reaches it through Run, setting up and tearing down through Call.
template <typename T>
class Threaded {
  public:
    // `make` gives the object, on the thread; its errors are raised here.
    template <typename Make>
    Threaded(const QString& name, QObject* back, Make make) : thread_(name, back) {
        object_ = thread_.Call([&make] { return make(); });
    }
    ~Threaded() {
        thread_.Call([this] { object_.reset(); });
    }
    Threaded(const Threaded&) = delete;
    Threaded& operator=(const Threaded&) = delete;

    // `work(T&)` on the thread; the awaiting coroutine resumes on the loop with its result.
    template <typename F>
    auto Run(F work) {
        return thread_.Run([this, work = std::move(work)]() mutable { return work(*object_); });
    }
    template <typename F>
    auto Call(F work) {
        return thread_.Call([this, &work] { return work(*object_); });
    }
    WorkThread& Thread() { return thread_; }

  private:
    WorkThread thread_;
    std::unique_ptr<T> object_;
};

}  // namespace shell
