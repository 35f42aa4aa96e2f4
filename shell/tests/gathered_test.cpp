// Requests gathered into batches for a work thread: what comes while a batch is at work goes in
// the next one, each request gets its own answer, and a batch's error reaches all of its own.
#include "shell/gathered.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <vector>

namespace shell {
namespace {

// What each request was answered, or the error it got.
struct Told {
    std::vector<std::string> answers;
    int pending = 0;
};

Task<void> AskOne(Gathered<int, std::string>& gathered, int request, Told& told) {
    std::string answer;
    try {
        answer = co_await gathered.Ask(request);
    } catch (const std::exception& error) {
        answer = std::string("error: ") + error.what();
    }
    told.answers.push_back(std::to_string(request) + " " + answer);
    --told.pending;
}

void RunUntilAnswered(const Told& told) {
    QTimer guard;
    guard.setSingleShot(true);
    guard.start(5000);
    while (told.pending > 0 && guard.isActive()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

TEST(Gathered, RequestsThatComeWhileABatchIsAtWorkGoTogetherInTheNext) {
    QObject back;
    WorkThread thread(QStringLiteral("work"), &back);
    std::mutex mutex;
    std::vector<std::vector<int>> batches;
    std::counting_semaphore<2> hold(0);
    Gathered<int, std::string> gathered(thread, [&](const std::vector<int>& requests) {
        {
            const std::lock_guard lock(mutex);
            batches.push_back(requests);
        }
        // Batches of 1 and of 8 wait until the requests after them have come.
        if (requests.front() == 1 || requests.front() == 8) hold.acquire();
        std::vector<std::string> answers;
        for (int request : requests) {
            if (request == 5) throw std::runtime_error("site gone");
            answers.push_back(std::to_string(request * 10));
        }
        return answers;
    });
    Told told;
    std::vector<Task<void>> tasks;
    for (int request : {1, 2, 3, 4}) {
        tasks.push_back(AskOne(gathered, request, told));
        ++told.pending;
        tasks.back().Start([] {});
    }
    hold.release();
    RunUntilAnswered(told);
    // A batch that fails fails each of its requests, and the next one is still sent.
    for (int request : {8, 5, 6}) {
        tasks.push_back(AskOne(gathered, request, told));
        ++told.pending;
        tasks.back().Start([] {});
    }
    hold.release();
    RunUntilAnswered(told);
    tasks.push_back(AskOne(gathered, 7, told));
    ++told.pending;
    tasks.back().Start([] {});
    RunUntilAnswered(told);

    EXPECT_EQ(told.answers,
              (std::vector<std::string>{"1 10", "2 20", "3 30", "4 40", "8 80",
                                        "5 error: site gone", "6 error: site gone", "7 70"}));
    const std::lock_guard lock(mutex);
    EXPECT_EQ(batches, (std::vector<std::vector<int>>{{1}, {2, 3, 4}, {8}, {5, 6}, {7}}));
}

TEST(Gathered, ABatchTakesNoMoreThanItsMost) {
    QObject back;
    WorkThread thread(QStringLiteral("work"), &back);
    std::mutex mutex;
    std::vector<std::vector<int>> batches;
    std::binary_semaphore hold(0);
    Gathered<int, std::string> gathered(
        thread,
        [&](const std::vector<int>& requests) {
            {
                const std::lock_guard lock(mutex);
                batches.push_back(requests);
            }
            if (requests.front() == 1) hold.acquire();
            return std::vector<std::string>(requests.size(), "ok");
        },
        2);
    Told told;
    std::vector<Task<void>> tasks;
    for (int request : {1, 2, 3, 4, 5}) {
        tasks.push_back(AskOne(gathered, request, told));
        ++told.pending;
        tasks.back().Start([] {});
    }
    hold.release();
    RunUntilAnswered(told);
    EXPECT_EQ(told.answers,
              (std::vector<std::string>{"1 ok", "2 ok", "3 ok", "4 ok", "5 ok"}));
    const std::lock_guard lock(mutex);
    EXPECT_EQ(batches, (std::vector<std::vector<int>>{{1}, {2, 3}, {4, 5}}));
}

}  // namespace
}  // namespace shell
