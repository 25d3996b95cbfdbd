#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "test_support.h"

namespace sonwick {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(LookPath, FindsExecutablesTheWayAShellDoes) {
  TempDir t;
  testing::writeText(t / "one/tool", "#!/bin/sh\n", 0755);
  testing::writeText(t / "two/tool", "#!/bin/sh\n", 0755);
  testing::writeText(t / "one/plain", "x", 0644);
  testing::writeText(t / "two/plain", "#!/bin/sh\n", 0755);
  ::setenv("PATH", (t.path() + "/one:" + t.path() + "/two").c_str(), 1);
  EXPECT_EQ(lookPath("tool").value(), t / "one/tool");
  EXPECT_EQ(lookPath("plain").value(), t / "two/plain");  // not executable is skipped
  EXPECT_FALSE(lookPath("absent"));
  const std::string saved = std::filesystem::current_path();
  ::setenv("PATH", "relative-dir", 1);
  std::filesystem::current_path(t.path());
  testing::writeText(t / "relative-dir/tool", "#!/bin/sh\n", 0755);
  EXPECT_FALSE(lookPath("tool"));  // only findable relative to the working folder
  std::filesystem::current_path(saved);  // the folder goes away with the test
  ::setenv("PATH", "/usr/bin:/bin", 1);
}

TEST(RunCommand, CollectsOutputWithNoShellInvolved) {
  auto r = runCommand({"printf", {"%s|", "a b", "$HOME", ";echo no"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "a b|$HOME|;echo no|");
  EXPECT_EQ(r->exitCode, 0);

  auto both = runCommand({"sh", {"-c", "echo out; echo err >&2; exit 3"}, Command::Output::Pipe,
                          Command::Output::Pipe, true});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->output, "out\nerr\n");
  EXPECT_EQ(both->exitCode, 3);
  EXPECT_FALSE(runCommand({"/no/such/program", {}}));
}

TEST(RunCommand, ADeadlineKillsTheCommandAndWhatItStarted) {
  auto start = Clock::now();
  auto r = runCommand({"sh", {"-c", "echo begun; sleep 30 & sleep 30"}}, Clock::now() + 300ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->output, "begun\n");
  EXPECT_LT(Clock::now() - start, 5s);
  // A deadline already past runs nothing.
  EXPECT_FALSE(runCommand({"true", {}}, Clock::now() - 1ms));
}

TEST(Process, StdinIsEmptyAndNoDescriptorLeaks) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);  // not close-on-exec: must still not reach the child
  auto r = runCommand({"sh", {"-c", "cat; ls /proc/self/fd | wc -l"}});
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(r);
  // stdin, stdout, stderr and the descriptor ls opens for the listing.
  EXPECT_EQ(std::stoi(r->output), 4);
}

TEST(Process, KillAndWaitFromSeveralHoldersAndReapInBackground) {
  auto s = Process::start({"sleep", {"30"}});
  ASSERT_TRUE(s);
  Process copy = s->process;
  std::thread waiter([&] { EXPECT_EQ(copy.wait(), -1); });
  s->process.kill();
  EXPECT_EQ(s->process.wait(), -1);
  waiter.join();
  EXPECT_TRUE(copy.reaped());
  s->process.kill();  // after the reap: nothing is sent

  auto quick = Process::start({"true", {}});
  ASSERT_TRUE(quick);
  quick->process.reapWhenDone();
  EXPECT_TRUE(testing::eventually([&] { return quick->process.reaped(); }));
  int status;
  EXPECT_EQ(::waitpid(quick->process.pid(), &status, WNOHANG), -1);  // no zombie left
}

}  // namespace
}  // namespace sonwick
