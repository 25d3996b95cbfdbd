// Runs setup work one flow at a time.
//
// The page may accept a folder or credentials while a flow runs (and start-up may
// have started one). Two flows over one data folder would start two Navidromes and
// open two tunnels, one never stopped. So work asked for while a flow runs waits:
// when the running flow ends, the waiting work runs once, reading the settings as
// they are then. A folder outranks credentials, since the whole flow includes the
// credentials leg.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace sonwick {

class FlowQueue {
 public:
  enum class Work { None, Creds, Setup };
  using Runner = std::function<void(Work)>;

  // Set once, before any request.
  void setRunner(Runner r) { runner_ = std::move(r); }
  // Starts the work on a task of its own, or queues it behind the running flow.
  void request(Work w);
  // Blocks until no flow runs and none waits (for tests and benchmarks).
  void waitIdle();
  // Whether a flow runs or waits now.
  [[nodiscard]] bool busy();
  // The work the latest flow ran (running now, or ended); None before the first.
  // A failure the view shows is that flow's, so "Try again" runs this again.
  [[nodiscard]] Work lastRun();

 private:
  void loop(Work first);

  Runner runner_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool running_ = false;
  Work pending_ = Work::None;
  Work last_ = Work::None;
};

}  // namespace sonwick
