#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace sonwick {
namespace {

using testing::TempDir;

TEST(Files, CleanPathResolvesLexically) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},
               {"/", "/"},
               {"a//b/", "a/b"},
               {"/a/./b/../c", "/a/c"},
               {"../x", "../x"},
               {"/../x", "/x"},
               {"a/../..", ".."},
               {"./", "."},
               {"/data//Sonwick Server/", "/data/Sonwick Server"}};
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(joinPath("", "Library", "Application Support"), "Library/Application Support");
  EXPECT_EQ(joinPath("/home/u/", "bin"), "/home/u/bin");
}

TEST(Files, MakeDirsCreatesParentsWithTheModeAndKeepsExistingOnes) {
  TempDir t;
  ::umask(022);
  ASSERT_TRUE(makeDirs(t / "a/b/c", 0700));
  EXPECT_EQ(testing::fileMode(t / "a"), 0700);
  EXPECT_EQ(testing::fileMode(t / "a/b/c"), 0700);
  ::chmod((t / "a").c_str(), 0755);
  ASSERT_TRUE(makeDirs(t / "a/b", 0700));
  EXPECT_EQ(testing::fileMode(t / "a"), 0755);
  testing::writeText(t / "file", "x");
  EXPECT_FALSE(makeDirs(t / "file", 0700));
  EXPECT_FALSE(makeDirs(t / "file/sub", 0700));
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir t;
  const std::string p = t / "state.json";
  testing::writeText(p + ".tmp", "stale and long", 0644);  // a crash's left-over
  ASSERT_TRUE(writeFileAtomic(p, "new", 0600));
  EXPECT_EQ(testing::readText(p), "new");
  EXPECT_EQ(testing::fileMode(p), 0600);
  EXPECT_FALSE(testing::exists(p + ".tmp"));
  EXPECT_FALSE(writeFileAtomic(t / "missing/x", "y", 0600));
}

// Someone who can write into the folder plants a link at the temporary name: the
// write must neither go through it nor leave it in place of the file.
TEST(Files, AtomicWriteNeverFollowsALinkAtTheTemporaryName) {
  TempDir t;
  const std::string p = t / "state.json";
  testing::writeText(t / "victim", "keep me", 0644);
  ASSERT_EQ(::symlink((t / "victim").c_str(), (p + ".tmp").c_str()), 0);
  ASSERT_TRUE(writeFileAtomic(p, "secret", 0600));
  EXPECT_EQ(testing::readText(t / "victim"), "keep me");
  EXPECT_EQ(testing::readText(p), "secret");
  struct stat st {};
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_FALSE(testing::exists(p + ".tmp"));
}

TEST(Files, AtomicFileIsRemovedUnlessCommitted) {
  TempDir t;
  const std::string p = t / "program";
  std::string tmp;
  {
    auto f = AtomicFile::create(p, 0700, ".new");
    ASSERT_TRUE(f);
    tmp = f->tempPath();
    EXPECT_EQ(tmp, p + ".new");
    ASSERT_TRUE(f->write("half"));
    EXPECT_EQ(testing::fileMode(tmp), 0700);
  }  // abandoned, as on any error path
  EXPECT_FALSE(testing::exists(tmp));
  EXPECT_FALSE(testing::exists(p));

  testing::writeText(p, "old");
  auto f = AtomicFile::create(p, 0700, ".new");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write("new"));
  EXPECT_EQ(testing::readText(p), "old");  // untouched until the commit
  ASSERT_TRUE(f->commit());
  EXPECT_EQ(testing::readText(p), "new");
  EXPECT_FALSE(testing::exists(tmp));
}

TEST(Files, ReadFileIfExistsTellsMissingFromUnreadable) {
  TempDir t;
  auto missing = readFileIfExists(t / "none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(makeDirs(t / "dir", 0700));
  EXPECT_FALSE(readFileIfExists(t / "dir"));  // a folder in its place is an error
}

}  // namespace
}  // namespace sonwick
