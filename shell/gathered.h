#pragma once

// Requests of many coroutines to a work thread, handed over in batches: what comes while one
// batch is at work goes together in the next. A thousand readers that start at once make a
// few batches of claims, each one transaction on the site's thread, rather than a thousand
// hand-overs and commits.
#include <QMetaObject>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "shell/task.h"
#include "shell/workthread.h"

namespace shell {

template <typename In, typename Out>
class Gathered {
  public:
    // Runs on the work thread with the requests of one batch, in the order they came, and
    // answers each of them, in the same order. What it raises is raised to every one of them.
    using Work = std::function<std::vector<Out>(const std::vector<In>&)>;

    // Used on the loop of `thread`'s Back(). A batch takes up to `most` requests, so that the
    // first ones are answered while the others are still at work.
    Gathered(WorkThread& thread, Work work, std::size_t most = SIZE_MAX)
        : state_(std::make_shared<State>(thread, std::move(work), most)) {}
    // A batch at work still answers its requests; the ones that wait are never sent.
    ~Gathered() { state_->closed = true; }
    Gathered(const Gathered&) = delete;
    Gathered& operator=(const Gathered&) = delete;

    // Sent at once when no batch is at work, else with the next one.
    Task<Out> Ask(In request) {
        auto start = [state = state_, request](std::function<void(Answer)> finish) {
            state->waiting.push_back({request, std::move(finish)});
            if (!state->atWork) Send(state);
        };
        Answer answer = co_await CallbackWait<Answer>(std::move(start));
        if (answer.error) std::rethrow_exception(answer.error);
        co_return std::move(*answer.value);
    }

  private:
    struct Answer {
        std::optional<Out> value;
        std::exception_ptr error;
    };
    struct Waiting {
        In request;
        std::function<void(Answer)> finish;
    };
    // Read and changed on the loop's thread; the work thread calls `work` alone.
    struct State {
        State(WorkThread& on, Work toDo, std::size_t atMost)
            : thread(on), work(std::move(toDo)), most(atMost) {}
        WorkThread& thread;
        Work work;
        std::size_t most;
        std::vector<Waiting> waiting;
        bool atWork = false;
        // Set where the object goes, which may be the work thread once nothing waits.
        std::atomic<bool> closed = false;
    };

    static void Send(const std::shared_ptr<State>& state) {
        if (state->closed || state->waiting.empty()) return;
        state->atWork = true;
        std::vector<Waiting> batch;
        if (state->waiting.size() <= state->most) {
            batch = std::exchange(state->waiting, {});
        } else {
            const auto end = state->waiting.begin() + static_cast<std::ptrdiff_t>(state->most);
            batch.assign(std::make_move_iterator(state->waiting.begin()),
                         std::make_move_iterator(end));
            state->waiting.erase(state->waiting.begin(), end);
        }
        std::vector<In> requests;
        requests.reserve(batch.size());
        for (const Waiting& waiting : batch) requests.push_back(waiting.request);
        state->thread.Post([state, batch = std::move(batch),
                            requests = std::move(requests)]() mutable {
            std::vector<Out> answers;
            std::exception_ptr error;
            try {
                answers = state->work(requests);
                if (answers.size() != requests.size()) {
                    throw std::logic_error("a batch's work did not answer each request");
                }
            } catch (...) {
                error = std::current_exception();
            }
            QMetaObject::invokeMethod(
                state->thread.Back(),
                [state, batch = std::move(batch), answers = std::move(answers), error]() mutable {
                    for (std::size_t i = 0; i < batch.size(); ++i) {
                        if (error) {
                            batch[i].finish(Answer{std::nullopt, error});
                        } else {
                            batch[i].finish(Answer{std::move(answers[i]), nullptr});
                        }
                    }
                    state->atWork = false;
                    Send(state);
                },
                Qt::QueuedConnection);
        });
    }

    std::shared_ptr<State> state_;
};

}  // namespace shell
