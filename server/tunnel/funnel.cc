#include "tunnel/funnel.h"

#include "tunnel/tunnel_url.h"

namespace sonwick {
namespace {

constexpr const char* kFunnelFailed =
    "couldn't start Tailscale Funnel. If it's the first time, open the link Tailscale prints, click Enable, "
    "then "
    "try again";
constexpr const char* kNoFunnelAddress = "no funnel address";

// Runs the publish command with its output thrown away (read and dropped, so an
// unfilled pipe cannot stall it): nothing it prints can matter. runCommand waits
// for its end or the deadline, whichever comes first, and kills a command still
// running then. Its exit, and a command that cannot start, are not looked at.
void publish(const std::string& tailscale, int port, Deadline deadline) {
  if (Clock::now() >= deadline) return;
  (void)runCommand(Command{tailscale, {"funnel", "--bg", std::to_string(port)}}, deadline, 0);
}

}  // namespace

Result<std::string> readFunnelURL(Deadline deadline, const std::string& tailscale) {
  static const std::vector<std::vector<std::string>> kReads = {
      {"funnel", "status"}, {"serve", "status"}, {"status"}};
  for (const auto& args : kReads) {
    Command cmd{tailscale, args};
    cmd.stderrToStdout = true;
    // A command that cannot start (or whose time has run out) has no text to
    // examine; the next one is tried, and fails the same way once time is up.
    auto out = runCommand(std::move(cmd), deadline);
    if (!out) continue;
    // Each command's text alone: an address is never pieced together across two.
    if (std::string url = parseTunnelURL(out->output); !url.empty()) return url;
  }
  return fail(kNoFunnelAddress);
}

Result<std::shared_ptr<tunnel>> startFunnel(const std::string& tailscale, int port,
                                            std::chrono::milliseconds limit) {
  // One limit for all four commands together, so the setup flow waits at most
  // this long however the client misbehaves.
  const Deadline deadline = Clock::now() + limit;
  publish(tailscale, port, deadline);
  auto url = readFunnelURL(deadline, tailscale);
  if (!url || url->empty()) return fail(kFunnelFailed);
  // The funnel lives on in the Tailscale client; the record has nothing to stop.
  return std::make_shared<tunnel>("funnel", *url);
}

}  // namespace sonwick
