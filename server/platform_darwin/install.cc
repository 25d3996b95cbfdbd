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

Result<std::string> installSelf(const std::string& dataDir) { return installSelf(dataDir, startPaths()); }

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
  const std::string fresh = target + ".new";
  if (auto r = writeFileInPlace(fresh, *bytes, 0700); !r) return std::unexpected(r.error());
  // A ".new" left behind by an interrupted copy keeps its old mode when emptied;
  // the agent needs the copy executable.
  if (::chmod(fresh.c_str(), 0700) != 0) return failErrno("chmod " + fresh, errno);
  // rename replaces the old copy in one step, so the agent, which may start it at
  // any moment, always finds a program there; an instance running the old copy
  // keeps its file until it ends.
  if (::rename(fresh.c_str(), target.c_str()) != 0) return failErrno("rename " + fresh + " " + target, errno);
  return target;
}

}  // namespace sonwick
