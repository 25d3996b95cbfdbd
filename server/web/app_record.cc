#include "web/app_record.h"

namespace sonwick {

void serverApp::setUI(const std::function<void(uiState&)>& update) {
  std::lock_guard lk(mu);
  update(ui);
}

uiState serverApp::snapshot() const {
  std::lock_guard lk(mu);
  return ui;
}

void serverApp::saveLocked() const {
  (void)saveState(data, state);
}

}  // namespace sonwick
