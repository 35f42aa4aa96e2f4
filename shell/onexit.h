#pragma once

#include <utility>

namespace shell {

// Runs a cleanup on every way out of a scope, errors included.
template <typename F>
class OnExit {
  public:
    explicit OnExit(F f) : f_(std::move(f)) {}
    ~OnExit() { f_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

  private:
    F f_;
};

}  // namespace shell
