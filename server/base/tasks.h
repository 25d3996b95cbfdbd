// Tasks joined by their owner, with a bounded wait at the end.
//
// std::jthread would do the joining, but neither libc++ 16 nor the Apple libc++ we
// build against has it (nor std::stop_token). Each task tells its end here, so the
// owner can wait for all of them up to a deadline and join those that ended: a task
// stuck in a long request must not hold the program's end hostage. Tasks that ended
// are joined as new ones start, so an owner that starts one per event (a restart, a
// child to reap) holds only the ones still running.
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
    for (auto& t : tasks_) {
      if (t.thread.joinable()) t.thread.join();
    }
  }

  // Runs `fn` on a thread of its own. A task may start others.
  void start(std::function<void()> fn) {
    joinEnded();
    {
      std::lock_guard lk(mu_);
      Task& task = tasks_.emplace_back();
      ++running_;
      // The new thread marks its end under the lock, which is held here until its
      // record is complete.
      task.thread = std::thread([this, &task, fn = std::move(fn)] {
        fn();
        std::lock_guard done(mu_);
        task.ended = true;
        --running_;
        ended_.notify_all();
      });
    }
  }

  // Waits until every task has returned or the deadline passes. True (and every
  // thread joined) when all returned; false leaves the ones still running as they
  // are, for a caller that ends the process anyway.
  [[nodiscard]] bool joinAll(std::chrono::steady_clock::time_point deadline) {
    std::list<Task> all;
    {
      std::unique_lock lk(mu_);
      if (!ended_.wait_until(lk, deadline, [&] { return running_ == 0; })) return false;
      all.splice(all.end(), tasks_);
    }
    for (auto& t : all) t.thread.join();
    return true;
  }

  // Joins the tasks that have returned, leaving the others running.
  void joinEnded() {
    std::list<Task> ended;
    {
      std::lock_guard lk(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto here = it++;
        if (here->ended) ended.splice(ended.end(), tasks_, here);
      }
    }
    // They have returned from their work or are about to: joining them takes no
    // time. Never the caller's own, which is still running.
    for (auto& t : ended) t.thread.join();
  }

  // How many tasks have not returned yet.
  [[nodiscard]] size_t running() const {
    std::lock_guard lk(mu_);
    return running_;
  }

 private:
  struct Task {
    std::thread thread;
    bool ended = false;
  };
  mutable std::mutex mu_;
  std::condition_variable ended_;
  size_t running_ = 0;
  std::list<Task> tasks_;  // a list: starting one never moves the others
};

// The tasks that follow a child process of this program (its reaper, a tunnel
// client's reader): each ends when its child does. Never destroyed: a Navidrome we
// started is left running at the end, and its reaper with it until the exit.
Tasks& childTasks();

}  // namespace sonwick
