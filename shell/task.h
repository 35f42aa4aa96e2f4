#pragma once

// Coroutines on a thread's event loop. A Task is a piece of work that reads top to bottom and
// waits without blocking: each `co_await` suspends it until what it waits for is there, and the
// loop goes on meanwhile with every other task and link. Nothing here owns a thread or a timer:
// the waits are the operations' own, ended through callbacks that the loop calls.
//
// The compiler of Debian 12 (GCC 12) gets these uses of co_await wrong, and
// scripts/check-coroutines (a test) refuses them:
// - a co_await in the condition of an if, while, for or switch, or after && or || or ?: the
//   awaited task is destroyed before its result is read. Await into a variable first:
//       const bool locked = co_await LockReader();
//       if (!locked) ...
// - a lambda expression inside the operand of a co_await: the lambda is destroyed twice, and
//   one that holds anything that owns memory frees it twice. Name the lambda first:
//       auto work = [this, keys] { ... };
//       co_await site.Run(std::move(work));
// - a braced temporary inside the operand (`Ask(Leaving{reader, served})`): the same. Name it
//   first, as a lambda.

#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace shell {

template <typename T = void>
class Task;

namespace detail {

struct TaskPromiseBase {
    // Who awaits the task, or, for a task started on its own, whom to tell that it ended.
    std::coroutine_handle<> continuation;
    std::function<void()> whenDone;
    std::exception_ptr error;

    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <typename Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> ended) noexcept {
            TaskPromiseBase& promise = ended.promise();
            if (promise.continuation) return promise.continuation;
            // Moved out first: the one told may destroy the task, and this frame with it.
            if (std::function<void()> notify = std::move(promise.whenDone)) notify();
            return std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename T>
struct TaskPromise : TaskPromiseBase {
    std::optional<T> value;
    Task<T> get_return_object();
    template <typename U>
    void return_value(U&& result) {
        value.emplace(std::forward<U>(result));
    }
    T TakeResult() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
    Task<void> get_return_object();
    void return_void() noexcept {}
    void TakeResult() {
        if (error) std::rethrow_exception(error);
    }
};

}  // namespace detail

// A coroutine that starts when it is awaited (or started on its own) and hands its result, or
// its error, to whoever awaits it.
template <typename T>
class [[nodiscard]] Task {
  public:
    using promise_type = detail::TaskPromise<T>;

    Task() = default;
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    ~Task() {
        if (handle_) handle_.destroy();
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    bool await_ready() const noexcept { return !handle_ || handle_.done(); }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle_.promise().continuation = awaiting;
        return handle_;
    }
    T await_resume() { return handle_.promise().TakeResult(); }

    // Runs the task on its own up to its first wait; `whenDone` is called, from the loop, once
    // it has ended. The task must be kept until then; `whenDone` may destroy it.
    void Start(std::function<void()> whenDone) {
        handle_.promise().whenDone = std::move(whenDone);
        handle_.resume();
    }
    bool Done() const { return handle_ && handle_.done(); }
    // What a task that has ended gave, or its error raised.
    T Result() { return handle_.promise().TakeResult(); }

  private:
    friend struct detail::TaskPromise<T>;
    explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}

    std::coroutine_handle<promise_type> handle_;
};

namespace detail {

template <typename T>
Task<T> TaskPromise<T>::get_return_object() {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

// What a wait ends with: a value, or nothing for a wait that only ends.
struct Nothing {};
template <typename T>
using WaitValue = std::conditional_t<std::is_void_v<T>, Nothing, T>;

}  // namespace detail

// Waits for an operation that tells its end through a callback. `start` is given the function
// that ends the wait (with the value, for a wait that gives one); it may call it at once, or
// later from the loop, once. A wait whose coroutine has gone meanwhile ends nothing.
template <typename T = void>
class CallbackWait {
  public:
    using Value = detail::WaitValue<T>;
    using Finish = std::conditional_t<std::is_void_v<T>, std::function<void()>,
                                      std::function<void(Value)>>;

    explicit CallbackWait(std::function<void(Finish)> start)
        : start_(std::move(start)), state_(std::make_shared<State>()) {}

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> waiting) {
        state_->waiting = waiting;
        start_(MakeFinish(state_));
        if (state_->value) return false;
        state_->suspended = true;
        return true;
    }
    T await_resume() {
        if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
    }

  private:
    struct State {
        std::coroutine_handle<> waiting;
        std::optional<Value> value;
        bool suspended = false;
    };

    static void End(const std::weak_ptr<State>& weak, Value value) {
        const std::shared_ptr<State> state = weak.lock();
        if (!state || state->value) return;
        state->value.emplace(std::move(value));
        if (state->suspended) state->waiting.resume();
    }

    static Finish MakeFinish(const std::shared_ptr<State>& state) {
        std::weak_ptr<State> weak = state;
        if constexpr (std::is_void_v<T>) {
            return [weak] { End(weak, detail::Nothing{}); };
        } else {
            return [weak](Value value) { End(weak, std::move(value)); };
        }
    }

    std::function<void(Finish)> start_;
    // Kept by the waiting coroutine's frame alone: when the frame goes, late ends find nothing.
    std::shared_ptr<State> state_;
};

// Waits `ms` on the thread's loop.
inline CallbackWait<void> Sleep(int ms) {
    return CallbackWait<void>([ms](std::function<void()> finish) {
        QTimer::singleShot(ms, Qt::PreciseTimer, std::move(finish));
    });
}

// Runs `work` on the thread of `home` (a site database's thread, say) and resumes the waiting
// coroutine on the thread of `back` once it is done, with its result or its error. The waiting
// thread's loop goes on meanwhile. Both objects must outlive the call; the waiting coroutine
// need not.
template <typename F>
auto CallOn(QObject* home, QObject* back, F work) -> Task<std::invoke_result_t<F&>> {
    using Result = std::invoke_result_t<F&>;
    struct Outcome {
        std::optional<detail::WaitValue<Result>> value;
        std::exception_ptr error;
    };
    auto start = [home, back, work = std::move(work)](std::function<void(Outcome)> finish) mutable {
            QMetaObject::invokeMethod(
                home,
                [work = std::move(work), finish = std::move(finish), back]() mutable {
                    Outcome done;
                    try {
                        if constexpr (std::is_void_v<Result>) {
                            work();
                            done.value.emplace();
                        } else {
                            done.value.emplace(work());
                        }
                    } catch (...) {
                        done.error = std::current_exception();
                    }
                    QMetaObject::invokeMethod(
                        back,
                        [finish = std::move(finish), done = std::move(done)]() mutable {
                            finish(std::move(done));
                        },
                        Qt::QueuedConnection);
                },
                Qt::QueuedConnection);
    };
    Outcome outcome = co_await CallbackWait<Outcome>(std::move(start));
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<Result>) co_return std::move(*outcome.value);
}

}  // namespace shell
