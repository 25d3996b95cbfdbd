// Downloads seen from the application: their progress in the view, and the bin
// folder's programs kept current with the manifest.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "app/app.h"
#include "base/files.h"
#include "base/log.h"
#include "base/machine.h"
#include "detect/detect.h"
#include "navidrome/navidrome.h"

namespace sonwick {
namespace {

using namespace std::chrono_literals;

// The programs as the page and the log name them.
constexpr const char* kNavidromeShown = "Navidrome";
constexpr const char* kCloudflaredShown = "cloudflared";
// Log lines.
constexpr const char* kLogUpdated = "updated ";
constexpr const char* kLogNotUpdated = "couldn't update ";
constexpr const char* kNewDidNotAnswer = "the new program didn't answer; the old one runs again";

constexpr const char* kKeptSuffix = ".old";
constexpr auto kAnswerTry = 300ms;

const char* shownAs(std::string_view program) {
  return program == kNavidromeProgram ? kNavidromeShown : kCloudflaredShown;
}

// Whether the program the setup flow would use is the bin folder's: one the user
// installed (on PATH, from Homebrew, in /opt or /Applications) comes first, and is
// never touched; then ours is not worth a download either.
bool binCopyInUse(const std::string& bin, std::string_view program) {
  const std::string name(program);
  std::string found = lookCmd(name);
  if (found.empty()) {
    found = lookIn(program == kNavidromeProgram ? navidromeCandidates(bin) : cloudflaredCandidates(bin));
  }
  return found == joinPath(bin, name);
}

// Starts our Navidrome on `program` and waits until it answers on its port; false
// when it ends first, or does not answer in time.
bool startAndAnswer(serverApp& app, const std::string& program, const std::string& config, int port) {
  auto proc = startOurNavidrome(app, program, config);
  if (!proc) return false;
  const std::string ping = navidromeBase(port) + kNavidromePingPath;
  const auto deadline = Clock::now() + kNavidromeStartWait;
  while (Clock::now() < deadline && !app.stopping.load()) {
    // One that ended is not waited for to the limit.
    if (proc->reaped()) return false;
    if (waitHTTP(ping, kAnswerTry)) return true;
  }
  return false;
}

// Puts the staged program in the old one's place, and starts our Navidrome anew on
// it if it was running. Runs while no flow runs (FlowQueue::runExclusive), so that
// no flow starts, stops or adopts a Navidrome meanwhile and supervision holds off.
Status replaceNavidrome(serverApp& app, const std::string& bin, const std::string& staged) {
  const std::string program = joinPath(bin, kNavidromeProgram);
  const std::string kept = program + kKeptSuffix;
  const std::string config = navidromeConfigPath(app);
  // The old program stays under another name until the new one has answered, to be
  // put back should it not. A second link, so that "navidrome" is never missing.
  ::unlink(kept.c_str());
  if (::link(program.c_str(), kept.c_str()) != 0) return failErrno("keeping the old program", errno);
  if (::rename(staged.c_str(), program.c_str()) != 0) {
    const int err = errno;
    ::unlink(kept.c_str());
    return failErrno("putting the new program in place", err);
  }
  bool child;
  int port;
  {
    std::lock_guard lk(app.mu);
    child = app.navCmd.has_value();
    port = app.state.NavidromePort;
  }
  const pid_t recorded = child ? 0 : ourNavidromeRuns(app, config);
  if (!child && recorded == 0) {
    // Nothing of ours runs: the next start of it runs the new program.
    ::unlink(kept.c_str());
    return {};
  }
  stopOurNavidrome(app, recorded);
  if (startAndAnswer(app, program, config, port)) {
    ::unlink(kept.c_str());
    return {};
  }
  stopOurNavidrome(app, 0);
  ::rename(kept.c_str(), program.c_str());
  (void)startAndAnswer(app, program, config, port);
  return fail(kNewDidNotAnswer);
}

// The running client keeps its own file; the next one started runs the new one.
Status replaceCloudflared(const std::string& bin, const std::string& staged) {
  const std::string program = joinPath(bin, kCloudflaredProgram);
  if (::rename(staged.c_str(), program.c_str()) != 0)
    return failErrno("putting the new program in place", errno);
  return {};
}

void updateProgram(serverApp& app, const std::string& bin, std::string_view program, const Release& release) {
  if (app.stopping.load() || !updateDue(bin, program, release) || !binCopyInUse(bin, program)) return;
  const std::string what = std::string(shownAs(program)) + " to " + release.version;
  auto staged = [&] {
    DownloadShown shown(app, program);
    return stageUpdate(bin, program, release, shown.progress());
  }();
  if (!staged) return logLine(kLogNotUpdated + what + ": " + staged.error().message());

  Status replaced;
  if (program == kNavidromeProgram) {
    if (!app.flows.runExclusive([&] { replaced = replaceNavidrome(app, bin, *staged); })) {
      ::unlink(staged->c_str());  // the program is ending: the next start tries again
      return;
    }
  } else {
    replaced = replaceCloudflared(bin, *staged);
  }
  if (!replaced) {
    ::unlink(staged->c_str());
    return logLine(kLogNotUpdated + what + ": " + replaced.error().message());
  }
  // Only now: a record written before the program was in place and answering
  // would stop the next pass from trying again.
  if (auto r = recordVersion(bin, program, release.version); !r) {
    return logLine(kLogNotUpdated + what + ": " + r.error().message());
  }
  logLine(kLogUpdated + what);
}

}  // namespace

DownloadShown::DownloadShown(serverApp& app, std::string_view program)
    : app_(app), shownAs_(shownAs(program)) {}

DownloadShown::~DownloadShown() {
  if (!shown_) return;
  app_.setUI([this](uiState& v) {
    if (v.Download && v.Download->Program == shownAs_) v.Download.reset();
  });
}

Progress DownloadShown::progress() {
  return [this](uint64_t done, std::optional<uint64_t> total) {
    shown_ = true;
    uiState::DownloadProgress p{shownAs_, static_cast<int64_t>(done), std::nullopt};
    if (total) p.Total = static_cast<int64_t>(*total);
    app_.setUI([&p](uiState& v) { v.Download = std::move(p); });
  };
}

void updateDownloads(serverApp& app) {
  if (!app.allowDL) return;
  std::unique_lock one(app.updating, std::try_to_lock);
  if (!one.owns_lock()) return;  // a pass is under way already
  const std::string bin = binDir(app);
  const std::string arch = machineArch();
  updateProgram(app, bin, kNavidromeProgram, navidromeRelease(app.manifest, arch));
  updateProgram(app, bin, kCloudflaredProgram, cloudflaredRelease(app.manifest, arch));
}

}  // namespace sonwick
