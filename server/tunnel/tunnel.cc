#include "tunnel/tunnel.h"

namespace sonwick {

std::string tunnel::URL() const {
  std::lock_guard lk(mu_);
  return url_;
}

void tunnel::setURL(const std::string& url) {
  std::string before;
  {
    std::lock_guard lk(mu_);
    before = url_;
    url_ = url;
  }
  // Called outside the lock: the callback takes the application lock, and the
  // tunnel's lock is always the inner one.
  if (!url.empty() && url != before && onChange_) onChange_(url);
}

void tunnel::Stop() const {
  stopped_ = true;
  if (cancel_) cancel_();
  if (cmd_) cmd_->kill();
}

}  // namespace sonwick
