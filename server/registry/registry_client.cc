#include "registry/registry_client.h"

#include "state/state.h"

namespace sonwick {

registryClient::registryClient(std::string_view registry, std::chrono::milliseconds timeout)
    : base_(registry.empty() ? std::string(defaultRegistry()) : std::string(registry)), timeout_(timeout) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

}  // namespace sonwick
