// Coroutines on an event loop: a task's steps in order, values and errors handed up, waits
// ended later by the loop, ended at once, or never (their coroutine gone first), and work done
// on another thread.
#include "shell/task.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <stdexcept>
#include <string>
#include <vector>

namespace shell {
namespace {

// Ends after `ms` from the loop.
CallbackWait<int> Later(int ms, int value) {
    // `finish` is copied into the timer's callback, as this function has returned long before the
    // timer fires.
    return CallbackWait<int>([ms, value](std::function<void(int)> finish) {
        QTimer::singleShot(ms, [finish, value] { finish(value); });
    });
}

// `steps` is held by reference across the wait, so it must outlive the task.
Task<int> Add(std::vector<std::string>& steps, int a) {
    steps.push_back("add waits");
    const int b = co_await Later(5, 2);
    steps.push_back("add resumed");
    co_return a + b;
}

// Waits first, so that the error is raised after a resumption from the loop. The promise stores
// it, and it is thrown again at the co_await in Outer.
Task<int> Fails() {
    co_await Later(1, 0);
    throw std::runtime_error("no reply");
}

Task<void> Outer(std::vector<std::string>& steps, int& result, std::string& error) {
    steps.push_back("outer begins");
    result = co_await Add(steps, 40);
    try {
        co_await Fails();
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    // Ended at once: no suspension at all.
    const int at = co_await CallbackWait<int>([](std::function<void(int)> finish) { finish(7); });
    // Add gave 40 + 2 = 42, and the wait that ended at once gives 7, which makes the 49 expected
    // below.
    result += at;
    steps.push_back("outer ends");
}

// Runs the loop until `task` has ended, or a second has passed.
template <typename T>
void RunUntilDone(Task<T>& task) {
    bool done = false;
    task.Start([&done] { done = true; });
    // The timer also wakes processEvents, which would otherwise block for good if the task never
    // ended and no other event came.
    QTimer guard;
    guard.setSingleShot(true);
    guard.start(1000);
    while (!done && guard.isActive()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

TEST(Task, RunsItsStepsInOrderAndHandsValuesAndErrorsUp) {
    std::vector<std::string> steps;
    int result = 0;
    std::string error;
    Task<void> task = Outer(steps, result, error);
    // Calling Outer only creates the suspended frame; its body has not run yet.
    EXPECT_TRUE(steps.empty()) << "a task starts only when started or awaited";
    RunUntilDone(task);
    ASSERT_TRUE(task.Done());
    EXPECT_EQ(steps, (std::vector<std::string>{"outer begins", "add waits", "add resumed",
                                               "outer ends"}));
    EXPECT_EQ(result, 49);
    EXPECT_EQ(error, "no reply");
}

TEST(Task, AWaitEndedAfterItsCoroutineWentEndsNothing) {
    std::function<void(int)> finishLater;
    bool resumed = false;
    {
        // The closure is named and declared before the task because the coroutine reaches its
        // captures through the closure, which must live as long as the frame.
        auto waits = [&]() -> Task<void> {
            co_await CallbackWait<int>([&](std::function<void(int)> finish) { finishLater = finish; });
            resumed = true;
        };
        Task<void> task = waits();
        // Runs up to the wait, which stores its `finish` outside the coroutine and stays
        // suspended.
        task.Start([] {});
        ASSERT_TRUE(finishLater);
    }
    // The task's frame went with the block, and the wait's state with it. `finishLater` holds only
    // a weak pointer, so the call finds no state and resumes nothing.
    finishLater(1);
    EXPECT_FALSE(resumed);
}

TEST(Task, CallOnRunsOnTheOtherThreadAndResumesOnTheLoop) {
    QThread other;
    QObject home;
    // Work posted to `home` runs on the thread it belongs to, while `back` stays on the test's
    // thread, whose loop resumes the coroutine.
    home.moveToThread(&other);
    other.start();
    QObject back;
    Qt::HANDLE workThread = nullptr;
    Qt::HANDLE resumedOn = nullptr;
    std::string error;
    auto calls = [&]() -> Task<int> {
        const int value = co_await CallOn(&home, &back, [&] {
            workThread = QThread::currentThreadId();
            return 42;
        });
        resumedOn = QThread::currentThreadId();
        try {
            // The error is caught on the other thread, carried back as an exception_ptr and thrown
            // again here, on the loop's thread.
            co_await CallOn(&home, &back, [] { throw std::runtime_error("site gone"); });
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        co_return value;
    };
    Task<int> task = calls();
    RunUntilDone(task);
    // The thread must have finished before its QThread is destroyed, which is fatal while it runs.
    other.quit();
    other.wait();
    ASSERT_TRUE(task.Done());
    EXPECT_EQ(task.Result(), 42);
    EXPECT_NE(workThread, QThread::currentThreadId());
    EXPECT_EQ(resumedOn, QThread::currentThreadId());
    EXPECT_EQ(error, "site gone");
}

}  // namespace
}  // namespace shell
