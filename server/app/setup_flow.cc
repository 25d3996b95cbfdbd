// The setup flow: from a chosen music folder to a running Navidrome with a known
// account (the music-server leg), then to a published tunnel and a pairing code
// (the tunnel and pairing leg). Flows run one at a time (FlowQueue); each reports
// only through the view.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/app.h"
#include "base/files.h"
#include "base/strings.h"
#include "detect/detect.h"
#include "navidrome/download.h"
#include "navidrome/navidrome.h"
#include "state/state.h"
#include "tunnel/funnel.h"
#include "tunnel/quick_tunnel.h"
#include "web/pair_bits.h"

namespace sonwick {
namespace {

using namespace std::chrono_literals;

// What the page shows.
constexpr const char* kStepNames[] = {"Looking for Tailscale, Navidrome and cloudflared", "Getting Navidrome ready",
                                      "Opening a secure address", "Making your pairing QR"};
constexpr const char* kMsgSettingUp = "Setting things up…";
constexpr const char* kMsgFinishing = "Finishing setup…";
constexpr const char* kMsgOpening = "Opening a secure address…";
constexpr const char* kErrNavidromeNotReady =
    "Couldn't get Navidrome ready. Check this computer's internet and try again.";
constexpr const char* kErrConfig = "Couldn't write Navidrome's settings.";
constexpr const char* kErrStart = "Couldn't start Navidrome.";
constexpr const char* kErrNotAnswering = "Navidrome started but isn't answering yet. Wait a moment and try again.";
constexpr const char* kErrPassword = "Couldn't make a sign-in password.";
constexpr const char* kErrSignIn = "Couldn't create the Sonwick sign-in.";
constexpr const char* kErrTunnelAfterFunnel =
    "Couldn't open a secure address. If you use Tailscale, open it and try again. Otherwise check this "
    "computer's internet.";
constexpr const char* kErrTunnelNoClient = "Couldn't open a secure address. Check this computer's internet and try again.";
constexpr const char* kErrTunnelStart = "Couldn't open a secure address.";
constexpr const char* kErrNoAddressYet =
    "The secure link started but hasn't published an address yet. Try again in a moment.";
constexpr const char* kErrNeedCreds = "Enter your Navidrome username and password to finish the QR.";
constexpr const char* kErrOtherProgram = "Another program is using port %d.";
constexpr const char* kErrHasAccount = "Navidrome on this computer already has an account. Enter it here.";

constexpr auto kNavidromeWait = 45s;
constexpr auto kPsLimit = 3s;
constexpr const char* kNavidromePidFile = "navidrome.pid";  // written by recordNavidrome
constexpr auto kQuickAddressWait = 25s;
constexpr auto kQuickAddressPoll = 300ms;

std::string binDir(const serverApp& app) { return joinPath(app.data, "bin"); }
std::string navidromeBase(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// `why`, when given, replaces the page's usual reason for asking (a Navidrome
// that was already running).
void askForAccount(serverApp& app, const char* why = "") {
  app.setUI([why](uiState& v) {
    v.Phase = kPhaseCreds;
    v.ExistingNavidrome = true;
    v.Error = why;
  });
}

// Stops tunnels that no longer serve, outside the application lock.
void stopAll(std::initializer_list<std::shared_ptr<tunnel>> tunnels) {
  for (const auto& t : tunnels)
    if (t) t->Stop();
}

}  // namespace

// A quick tunnel's change callback. While the leg that started the tunnel is still
// waiting for its first address, the leg itself registers and shows it: handling
// it here as well would race the leg and could paint "ready" or "creds" over the
// leg's own failure. Afterwards the callback handles each new address of the
// current tunnel, and the first address of a tunnel whose leg gave up waiting (that
// tunnel then becomes the current one). A replaced tunnel is stopped, and an
// address still in its pipes is ignored. `self` is filled under the application
// lock once the record exists.
tunnel::Callback quickTunnelCallback(serverApp& app, std::shared_ptr<std::weak_ptr<tunnel>> self) {
  return [&app, self](const std::string& url) {
    std::shared_ptr<tunnel> replaced;
    {
      std::lock_guard lk(app.mu);
      auto me = self->lock();
      if (!me || (me != app.tun && me != app.lateTun)) return;
      if (me == app.lateTun) {
        replaced = std::exchange(app.tun, me);
        app.lateTun.reset();
        app.state.TunnelKind = me->Kind();
      }
    }
    stopAll({replaced});
    onTunnelURL(app, url);
  };
}

namespace {

// Navidrome's first-account endpoint belongs to whoever calls it first. Before an
// adopted Navidrome (one that may have no account yet, say after an earlier flow
// failed before making it) is put on a public address, claim it with the saved
// account. Any outcome goes on as before.
void claimAdoptedNavidrome(const serverApp& app, int port) {
  std::string user, pass;
  bool adopted;
  {
    std::lock_guard lk(app.mu);
    adopted = app.state.ExistingNav;
    user = app.state.User;
    pass = app.state.Pass;
  }
  if (!adopted || user.empty() || pass.empty()) return;
  (void)createNavidromeAdmin(navidromeBase(port), user, pass);
}

// Whether a command line is Navidrome run on our configuration file, as
// startNavidrome runs it ("<program> -c <config>").
bool runsOurConfig(std::string_view args, const std::string& config) {
  return trimSpace(args).ends_with(" -c " + config);
}

// A Navidrome on our configuration that was never written down: the copy that
// started it was ended between starting it and writing its pid down (a synced
// write, so it takes a moment). Only the copy holding the data folder's lock runs
// a flow, so a process on our configuration file is ours. "-ww" gives each command
// line whole: without it ps cuts them to the width in COLUMNS (which a terminal may
// export to us), and the configuration's path, deep in Application Support, falls
// past the cut.
pid_t unrecordedNavidrome(const std::string& config) {
  Command ps{"ps", {"-A", "-ww", "-o", "pid=,args="}, Command::Output::Pipe};
  auto ran = runCommand(std::move(ps), Clock::now() + kPsLimit);
  if (!ran || ran->exitCode != 0) return 0;
  std::string_view rest = ran->output;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = trimSpace(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const size_t gap = line.find(' ');
    if (gap == std::string_view::npos || !runsOurConfig(line.substr(gap), config)) continue;
    const long pid = std::strtol(std::string(line.substr(0, gap)).c_str(), nullptr, 10);
    if (pid > 0) return static_cast<pid_t>(pid);
  }
  return 0;
}

// The Navidrome we start is written down in the data folder (recordNavidrome),
// so that a later run of the program knows it for its own: a copy killed while its
// Navidrome was still starting would otherwise, once started again, find the port
// silent and start a second Navidrome on the same data folder. Whether that
// Navidrome, or one on our configuration never written down, is still running. A
// pid alone could by now belong to any other process, so its command line must
// name our configuration file too.
bool ourNavidromeRuns(const serverApp& app, const std::string& config) {
  const std::string pidFile = joinPath(app.data, kNavidromePidFile);
  auto text = readFileIfExists(pidFile, 64);
  if (text && *text) {
    long pid = std::strtol((*text)->c_str(), nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0) {
      Command ps{"ps", {"-ww", "-p", std::to_string(pid), "-o", "args="}, Command::Output::Pipe};
      auto ran = runCommand(std::move(ps), Clock::now() + kPsLimit);
      if (ran && ran->exitCode == 0 && runsOurConfig(ran->output, config)) return true;
    }
    ::unlink(pidFile.c_str());
  }
  const pid_t found = unrecordedNavidrome(config);
  if (found == 0) return false;
  recordNavidrome(app, found);
  return true;
}

}  // namespace

void runSetup(serverApp& app) {
  // 1.
  app.setUI([](uiState& v) {
    v.Phase = kPhaseWorking;
    v.Message = kMsgSettingUp;
    v.Steps.assign(std::begin(kStepNames), std::end(kStepNames));
    v.Step = 0;
    v.Error.clear();
  });
  // 2.
  const std::string bin = binDir(app);
  const std::string navData = joinPath(app.data, "navidrome-data");
  (void)makeDirs(bin, 0700);
  (void)makeDirs(navData, 0700);
  // 3.
  std::string music;
  int port;
  {
    std::lock_guard lk(app.mu);
    music = app.state.MusicFolder;
    port = app.state.NavidromePort;
  }
  // 4-6.
  Found found = detectTools(bin, port);
  {
    std::lock_guard lk(app.mu);
    app.found = found;
  }
  app.setUI([&](uiState& v) {
    v.Step = 1;
    v.ExistingNavidrome = found.NavidromeRunning;
    v.UsingTailscale = !found.Tailscale.empty();
  });

  const std::string config = joinPath(app.data, "navidrome.toml");
  // Ours from an earlier run, answering or still starting: neither adopted as
  // someone else's nor started a second time.
  const bool oursRuns = ourNavidromeRuns(app, config);

  // 7. Something answers on the port: adopt it, if it is Navidrome. Anything else
  // there would be handed the saved password and put on a public address.
  if (found.NavidromeRunning && !oursRuns) {
    if (!isNavidrome(navidromeBase(port))) return fail(app, withCode(kErrOtherProgram, port));
    bool noPass;
    {
      std::lock_guard lk(app.mu);
      app.state.ExistingNav = true;
      noPass = app.state.Pass.empty();
      app.saveLocked();
    }
    if (noPass) return askForAccount(app);
    return continueTunnelAndPair(app);
  }

  // 8-10. Ready, configure and start our own.
  if (!oursRuns) {
    auto program = ensureNavidrome(found, app.allowDL, bin);
    if (!program) return fail(app, kErrNavidromeNotReady);
    if (!writeNavidromeConfig(config, music, navData, port)) return fail(app, kErrConfig);
    auto proc = startNavidrome(*program, config);
    if (!proc) return fail(app, kErrStart);
    recordNavidrome(app, proc->pid());
    {
      std::lock_guard lk(app.mu);
      app.navCmd = *proc;
    }
    superviseNavidrome(app, *program, config, *proc);
  }
  // 11.
  {
    std::lock_guard lk(app.mu);
    app.state.ExistingNav = false;
  }
  // 12. Left running on failure: the next flow adopts it.
  const std::string base = navidromeBase(port);
  if (!waitHTTP(base + "/rest/ping.view?f=json&v=1.16.1&c=Sonwick", kNavidromeWait)) {
    return fail(app, kErrNotAnswering);
  }
  // 13. A password, made and saved before it is used, so it is never lost.
  std::string user, pass;
  bool hadPass;
  {
    std::unique_lock lk(app.mu);
    user = app.state.User;
    hadPass = !app.state.Pass.empty();
    if (!hadPass) {
      auto secret = randomSecret(18);
      if (!secret) {
        lk.unlock();
        return fail(app, kErrPassword);
      }
      app.state.Pass = *secret;
      app.saveLocked();
    }
    pass = app.state.Pass;
  }
  // 14-15.
  auto made = createNavidromeAdmin(base, user, pass);
  if (!made) {
    if (!made.error().is(errNavidromeHasUser)) return fail(app, kErrSignIn);
    if (!hadPass) {
      {
        std::lock_guard lk(app.mu);
        app.state.Pass.clear();
        app.saveLocked();
      }
      // Our own Navidrome, started on a data folder where someone made an account.
      return askForAccount(app, kErrHasAccount);
    }
  }
  continueTunnelAndPair(app);
}

void continueTunnelAndPair(serverApp& app) {
  // 1.
  app.setUI([](uiState& v) {
    v.Phase = kPhaseWorking;
    v.Message = kMsgOpening;
    v.Step = 2;
  });
  // 2. Discovery runs under the lock here, when nothing is known yet.
  Found found;
  int port;
  {
    std::lock_guard lk(app.mu);
    port = app.state.NavidromePort;
    if (!app.found.anyPath()) app.found = detectTools(binDir(app), port);
    found = app.found;
  }
  claimAdoptedNavidrome(app, port);

  // 3. A stub, else a funnel, else a quick tunnel.
  std::shared_ptr<tunnel> tun;
  bool funnelFailed = false;
  if (!app.stubURL.empty()) {
    tun = std::make_shared<tunnel>("quick", app.stubURL);
  } else if (!found.Tailscale.empty()) {
    auto f = startFunnel(found.Tailscale, port);
    if (f) {
      tun = *f;
    } else {
      funnelFailed = true;
    }
  }
  if (!tun) {
    auto cloudflared = ensureCloudflared(found, app.allowDL, binDir(app));
    if (!cloudflared) return fail(app, funnelFailed ? kErrTunnelAfterFunnel : kErrTunnelNoClient);
    auto self = std::make_shared<std::weak_ptr<tunnel>>();
    auto quick =
        startQuickTunnel(*cloudflared, port, quickTunnelCallback(app, self), std::chrono::seconds(20),
                         supervisedTunnelHooks(app, *cloudflared, port));
    if (!quick) return fail(app, kErrTunnelStart);
    tun = *quick;
    {
      std::lock_guard lk(app.mu);
      *self = tun;
    }
    const auto deadline = Clock::now() + kQuickAddressWait;
    while (tun->URL().empty() && Clock::now() < deadline) std::this_thread::sleep_for(kQuickAddressPoll);
    // Given up: the tunnel keeps running as the late one, so that its address, when
    // it comes, still leads to "ready". Checked under the lock, so an address that
    // arrives meanwhile is seen either here or by the callback.
    std::shared_ptr<tunnel> olderLate;
    bool late = false;
    {
      std::lock_guard lk(app.mu);
      if (tun->URL().empty()) {
        late = true;
        olderLate = std::exchange(app.lateTun, tun);
      }
    }
    if (late) {
      stopAll({olderLate});
      return fail(app, kErrNoAddressYet);
    }
  }

  // 4. The new tunnel replaces the old, which is stopped.
  std::shared_ptr<tunnel> replaced, late;
  {
    std::lock_guard lk(app.mu);
    if (app.tun != tun) replaced = std::exchange(app.tun, tun);
    if (app.lateTun != tun) late = app.lateTun;
    app.lateTun.reset();
    app.state.TunnelKind = tun->Kind();
  }
  stopAll({replaced, late});

  // 5-6.
  if (auto r = ensureRegistered(app, tun->URL()); !r) return fail(app, r.error().message());
  markReady(app);
}

void afterCreds(serverApp& app) {
  app.setUI([](uiState& v) {
    v.Phase = kPhaseWorking;
    v.Message = kMsgFinishing;
    v.Error.clear();
  });
  continueTunnelAndPair(app);
}

void onTunnelURL(serverApp& app, const std::string& url) {
  (void)ensureRegistered(app, url);
  markReady(app);
}

void markReady(serverApp& app) {
  auto bits = pairBits(app);
  if (!bits || bits->code.empty()) {
    app.setUI([](uiState& v) {
      v.Phase = kPhaseCreds;
      v.Error = kErrNeedCreds;
      // The last code holds the credentials being replaced.
      v.Code.clear();
      v.QR.clear();
    });
    return;
  }
  app.setUI([&](uiState& v) {
    // The update runs under the application lock, so the settings are read with it.
    v.Phase = kPhaseReady;
    v.Error.clear();
    v.Code = bits->code;
    v.QR = bits->qr;
    v.TunnelKind = app.state.TunnelKind;
    v.Address = app.tun ? app.tun->URL() : "";
    if (v.Address.empty()) v.Address = app.state.LastURL;
    v.MusicFolder = app.state.MusicFolder;
    v.ExistingNavidrome = app.state.ExistingNav;
    v.UsingTailscale = !app.found.Tailscale.empty();
  });
}

void stopTunnels(serverApp& app) {
  std::vector<std::shared_ptr<tunnel>> all;
  {
    std::lock_guard lk(app.mu);
    all = {app.tun, app.lateTun};
    // Also a client still waiting for its first address, which neither holds yet.
    for (const auto& w : app.liveTunnels)
      if (auto t = w.lock()) all.push_back(t);
  }
  for (const auto& t : all)
    if (t) t->Stop();
}

}  // namespace sonwick
