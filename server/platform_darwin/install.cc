// The installed copy: the program copied into the data folder, which the agent runs.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/files.h"
#include "platform_darwin/desktop.h"
#include "platform_darwin/start_path.h"

namespace sonwick {
namespace {

constexpr const char* kInstalledName = "Sonwick Server";
constexpr const char* kMsgNoExecutable = "cannot find executable path";

struct Remembered {
  bool done = false;
  std::string exe;
  Result<std::string> cwd = fail("getcwd: not remembered");
};

Remembered& remembered() {
  static Remembered r;
  return r;
}

Result<std::string> workingDirectory() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return failErrno("getwd", errno);
  return std::string(cwd.get());
}

}  // namespace

void rememberStartPaths(const char*) {
  auto& r = remembered();
  if (r.done) return;
  r.done = true;
  r.exe = executablePathFromSystem();
  r.cwd = workingDirectory();
}

StartPaths startPaths() {
  const auto& r = remembered();
  return StartPaths{r.exe, r.cwd};
}

Result<std::string> installSelf(const std::string& dataDir) {
  return installSelf(dataDir, startPaths());
}

Result<std::string> installSelf(const std::string& dataDir, const StartPaths& from) {
  if (from.exe.empty()) return fail(kMsgNoExecutable);
  std::string exe = from.exe;
  if (exe.front() != '/') {
    if (!from.cwd) return std::unexpected(from.cwd.error());
    std::string_view rel = exe;
    if (rel.starts_with("./")) rel.remove_prefix(2);
    exe = *from.cwd + "/" + std::string(rel);
  }

  const std::string target = joinPath(dataDir, kInstalledName);
  // exe is absolute by now; a copy that already runs from the target is left be.
  if (cleanPath(exe) == target) return target;

  auto bytes = readFile(exe);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto r = makeDirs(dataDir, 0700); !r) return std::unexpected(r.error());
  // Written beside it as "<target>.new" and renamed over it in one step, so the
  // agent, which may start it at any moment, always finds a whole program there;
  // an instance running the old copy keeps its file until it ends. A ".new" left by
  // an interrupted copy, or a link planted there, is replaced, never written through.
  auto fresh = AtomicFile::create(target, 0700, ".new");
  if (!fresh) return std::unexpected(fresh.error());
  if (auto r = fresh->write(*bytes); !r) return std::unexpected(r.error());
  if (auto r = fresh->commit(); !r) return std::unexpected(r.error());
  return target;
}

}  // namespace sonwick
