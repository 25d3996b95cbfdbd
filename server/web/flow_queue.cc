#include "web/flow_queue.h"

#include <thread>

namespace sonwick {

void FlowQueue::request(Work w) {
  std::lock_guard lk(mu_);
  if (running_) {
    if (w > pending_) pending_ = w;
    return;
  }
  running_ = true;
  last_ = w;
  std::thread([this, w] { loop(w); }).detach();
}

void FlowQueue::loop(Work first) {
  Work w = first;
  for (;;) {
    if (runner_) runner_(w);
    std::lock_guard lk(mu_);
    if (pending_ == Work::None) {
      running_ = false;
      idle_.notify_all();
      return;
    }
    w = pending_;
    last_ = w;
    pending_ = Work::None;
  }
}

bool FlowQueue::busy() {
  std::lock_guard lk(mu_);
  return running_;
}

FlowQueue::Work FlowQueue::lastRun() {
  std::lock_guard lk(mu_);
  return last_;
}

void FlowQueue::waitIdle() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return !running_; });
}

}  // namespace sonwick
