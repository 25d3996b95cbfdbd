#include "platform_darwin/desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#else
#include <sys/auxv.h>
#endif

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/unique_fd.h"

extern char** environ;

namespace sonwick {
namespace {

// The dialog prints the POSIX path of the chosen folder, ending in "/", and exits
// non-zero when the user cancels.
constexpr std::string_view kPickFolderScript =
    "POSIX path of (choose folder with prompt \"Where is your music?\")";

constexpr const char* kInstalledName = "Sonwick Server";
constexpr const char* kAgentFileName = "sonwick.server.plist";
constexpr const char* kMsgNoExecutable = "cannot find executable path";
constexpr const char* kMsgNoHome = "$HOME is not defined";

std::string exitStatusMessage(int code) {
  if (code < 0) return "signal: killed";
  return "exit status " + std::to_string(code);
}

struct Remembered {
  bool done = false;
  std::string exe;
  Result<std::string> cwd = fail("getcwd: not remembered");
};

Remembered& remembered() {
  static Remembered r;
  return r;
}

std::string executablePathFromSystem() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  buf.resize(buf.find('\0') == std::string::npos ? buf.size() : buf.find('\0'));
  return buf;
#else
  // The path given to execve, before any link in it is resolved, unlike
  // /proc/self/exe.
  const auto* p = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  return p ? std::string(p) : std::string();
#endif
}

Result<std::string> workingDirectory() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return failErrno("getwd", errno);
  return std::string(cwd.get());
}

// Character data of the agent file: the three characters XML gives meaning to.
std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// ---- launchctl ----------------------------------------------------------------

Result<CommandOutput> launchctl(std::vector<std::string> args) {
  return runCommand(Command{"launchctl", std::move(args), Command::Output::Pipe});
}

Status launchctlLoad(const std::string& plist) {
  auto ran = launchctl({"load", plist});
  if (!ran) return std::unexpected(ran.error());
  if (ran->exitCode != 0) return fail(exitStatusMessage(ran->exitCode));
  return {};
}

// launchd runs the agent's program with XPC_SERVICE_NAME set to the label.
bool runByTheAgent() {
  const char* name = std::getenv("XPC_SERVICE_NAME");
  return name && std::string_view(name) == kAgentLabel;
}

// Runs argv to its end. Only async-signal-safe calls: it runs in a forked copy of
// a process that may have other threads.
void runAndWait(const char* program, char* const argv[]) {
  pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid == 0) {
    ::execve(program, argv, environ);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Unloads and loads the agent from a process of its own, detached from ours. Used
// when the caller is the agent's own process: the unload ends it, so it can be
// neither the one that waits for the unload nor the one that loads afterwards.
Status reloadDetached(const std::string& plist) {
  auto program = lookPath("launchctl");
  if (!program) return std::unexpected(program.error());
  // Everything the helper needs is built before the fork.
  std::string unloadWord = "unload", loadWord = "load", plistArg = plist, name = "launchctl";
  char* unloadArgv[] = {name.data(), unloadWord.data(), plistArg.data(), nullptr};
  char* loadArgv[] = {name.data(), loadWord.data(), plistArg.data(), nullptr};
  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) return failErrno("open /dev/null", errno);

  pid_t middle = ::fork();
  if (middle < 0) return failErrno("fork", errno);
  if (middle == 0) {
    // A session of its own, so that ending the agent's process group spares it;
    // the middle process exits at once so the helper is nobody's child of ours.
    ::setsid();
    pid_t helper = ::fork();
    if (helper != 0) ::_exit(helper < 0 ? 1 : 0);
    ::dup2(devNull.get(), STDIN_FILENO);
    ::dup2(devNull.get(), STDOUT_FILENO);
    ::dup2(devNull.get(), STDERR_FILENO);
#if defined(__APPLE__)
    for (int fd = 3, end = ::getdtablesize(); fd < end; ++fd) ::close(fd);
#else
    ::close_range(3, ~0U, 0);
#endif
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
    runAndWait(program->c_str(), unloadArgv);
    runAndWait(program->c_str(), loadArgv);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("fork: helper not started");
  return {};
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

Result<std::string> pickFolder() {
  Command cmd{"osascript", {"-e", std::string(kPickFolderScript)}, Command::Output::Pipe};
  // No deadline: the user may take as long as they like in the dialog.
  auto ran = runCommand(std::move(cmd));
  if (!ran) return std::unexpected(ran.error());
  if (ran->exitCode != 0) return fail(exitStatusMessage(ran->exitCode));
  return std::string(trimSpace(ran->output));
}

void openBrowser(const std::string& address) {
  auto started = Process::start(Command{"open", {address}});
  // Nobody waits for the opener, so it must still be reaped when it ends; a missing
  // opener leaves the user with the address we print.
  if (started) started->process.reapWhenDone();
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
  const std::string fresh = target + ".new";
  if (auto r = writeFileInPlace(fresh, *bytes, 0700); !r) return std::unexpected(r.error());
  // A ".new" left behind by an interrupted copy keeps its old mode when emptied;
  // the agent needs the copy executable.
  if (::chmod(fresh.c_str(), 0700) != 0) return failErrno("chmod " + fresh, errno);
  // Removing the old copy first is safe for an instance running it: its file lives
  // on until that instance ends.
  ::unlink(target.c_str());
  if (::rename(fresh.c_str(), target.c_str()) != 0) return failErrno("rename " + fresh + " " + target, errno);
  return target;
}

std::string agentPlist(const std::string& exe) {
  const auto slash = exe.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : cleanPath(exe.substr(0, slash + 1));
  std::string p;
  p += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  p += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  p += "<plist version=\"1.0\"><dict>\n";
  p += "  <key>Label</key><string>";
  p += kAgentLabel;
  p += "</string>\n";
  p += "  <key>ProgramArguments</key><array><string>" + xmlEscape(exe) +
       "</string><string>--headless</string></array>\n";
  p += "  <key>RunAtLoad</key><true/>\n";
  p += "  <key>KeepAlive</key><true/>\n";
  p += "  <key>WorkingDirectory</key><string>" + xmlEscape(dir) + "</string>\n";
  p += "</dict></plist>\n";
  return p;
}

// Registering the agent again must not end the process that registers it, must not
// leave the agent unregistered, and must not end a running instance that nothing
// replaces. Unloading ends the agent's running instance and loading starts a new
// one (RunAtLoad), so:
//  - a loaded agent whose file is unchanged is left alone: the usual case, every
//    start at login and every second copy;
//  - an agent that is not loaded is just loaded;
//  - a loaded agent whose file changed is reloaded so that its running instance is
//    replaced by one of the new definition. From any other process we unload and
//    load in turn, and should the load be refused, put the old file back and load
//    that again. From the agent's own process the unload would end us before the
//    load, so a detached helper process does both and the service manager starts
//    the replacement.
Status enableAutostart(const std::string& exe) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail(kMsgNoHome);
  const std::string agents = joinPath(home, "Library", "LaunchAgents");
  if (auto r = makeDirs(agents, 0755); !r) return r;
  const std::string plist = joinPath(agents, kAgentFileName);

  const std::string wanted = agentPlist(exe);
  auto onDisk = readFileIfExists(plist);
  const std::optional<std::string> previous = onDisk ? *onDisk : std::nullopt;
  const bool changed = previous != wanted;
  if (changed) {
    if (auto r = writeFileInPlace(plist, wanted, 0644); !r) return r;
  }

  auto listed = launchctl({"list", kAgentLabel});
  if (!listed) return std::unexpected(listed.error());
  const bool loaded = listed->exitCode == 0;
  if (!loaded) return launchctlLoad(plist);
  if (!changed) return {};
  if (runByTheAgent()) return reloadDetached(plist);

  (void)launchctl({"unload", plist});  // fails harmlessly when it is already gone
  auto loadedNew = launchctlLoad(plist);
  if (!loadedNew && previous) {
    // The old instance is gone; bring back what ran before rather than nothing.
    if (writeFileInPlace(plist, *previous, 0644)) (void)launchctlLoad(plist);
  }
  return loadedNew;
}

}  // namespace sonwick
