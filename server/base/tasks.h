// Long-lived tasks joined by their owner, with a bounded wait at the end.
//
// std::jthread would do the joining, but neither libc++ 16 nor the Apple libc++ we
// build against has it (nor std::stop_token). Each task tells its end here, so the
// owner can wait for all of them up to a deadline and join those that ended: a task
// stuck in a long request must not hold the program's end hostage.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace sonwick {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  // Joins every task: whoever destroys the owner has asked them to stop first.
  ~Tasks() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // Runs `fn` on a thread of its own.
  void start(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    ++running_;
    threads_.emplace_back([this, fn = std::move(fn)] {
      fn();
      std::lock_guard done(mu_);
      --running_;
      ended_.notify_all();
    });
  }

  // Waits until every task has returned or the deadline passes. True (and every
  // thread joined) when all returned; false leaves the ones still running as they
  // are, for a caller that ends the process anyway.
  [[nodiscard]] bool joinAll(std::chrono::steady_clock::time_point deadline) {
    {
      std::unique_lock lk(mu_);
      if (!ended_.wait_until(lk, deadline, [&] { return running_ == 0; })) return false;
    }
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable ended_;
  size_t running_ = 0;
  std::list<std::thread> threads_;  // a list: starting one never moves the others
};

}  // namespace sonwick
