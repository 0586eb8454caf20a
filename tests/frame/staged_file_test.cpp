#include "frame/staged_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frame/tqstuff.h"
#include "platform/tqpath.h"
#include "tests/support/test_support.h"

namespace {

constexpr char kTarget[] = "/tolvane/dev/table.csv";

// A loader that reads the target as it finds it and answers a set result.
struct Judge {
  int32_t result = 0;
  std::vector<std::string> seen;
  dfwtest::TempRoot* root = nullptr;
};

int32_t judge(void* context) {
  Judge* j = static_cast<Judge*>(context);
  j->seen.push_back(j->root->exists(kTarget) ? j->root->read(kTarget) : "<none>");
  // The second look (after a refusal) always accepts the previous file.
  return j->seen.size() == 1 ? j->result : 0;
}

class StagedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    staged_file_init(&f);
    tqstuffWriteTq();
  }
  void TearDown() override {
    staged_file_rollback(&f);
    tqstuffProtectTq();
  }
  bool leftovers(const char* target = kTarget) {
    return root.exists(std::string(target) + STAGED_FILE_SUFFIX) ||
           root.exists(std::string(target) + STAGED_FILE_KEPT_SUFFIX);
  }
  dfwtest::TempRoot root;
  staged_file f;
};

// How a transfer ends, and what the target and the loader show afterwards.
TEST_F(StagedFile, EndsOfATransfer) {
  enum End { kCommit, kRollback };
  struct Row {
    const char* name;
    const char* old;  // null: no previous target
    End end;
    bool withLoader;
    int32_t loaderResult;
    int32_t result;
    const char* after;  // null: no target
    std::vector<std::string> seen;
  } rows[] = {
      {"new file", nullptr, kCommit, false, 0, 0, "new", {}},
      {"replaces", "old", kCommit, false, 0, 0, "new", {}},
      {"cancel in the middle", "old", kRollback, false, 0, -200, "old", {}},
      {"cancel, no old", nullptr, kRollback, false, 0, -200, nullptr, {}},
      {"loader accepts", "old", kCommit, true, 0, 0, "new", {"new"}},
      {"loader refuses: old back and loaded again", "old", kCommit, true, -231, -231, "old", {"new", "old"}},
      {"loader refuses, no old", nullptr, kCommit, true, -222, -222, nullptr, {"new"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    root.remove(kTarget);
    if (r.old) root.write(kTarget, r.old);
    Judge j{r.loaderResult, {}, &root};
    ASSERT_EQ(staged_file_begin(&f, kTarget), 0);
    EXPECT_TRUE(root.exists(std::string(kTarget) + STAGED_FILE_SUFFIX));
    EXPECT_EQ(staged_file_write(&f, "ne", 2), 0);
    // Until the commit the target is untouched.
    EXPECT_EQ(root.exists(kTarget) ? root.read(kTarget) : "<none>", r.old ? r.old : "<none>");
    EXPECT_EQ(staged_file_write(&f, "w", 1), 0);
    int32_t result = -200;
    if (r.end == kCommit)
      result = staged_file_commit(&f, r.withLoader ? judge : nullptr, &j);
    else
      staged_file_rollback(&f);
    EXPECT_EQ(result, r.result);
    EXPECT_FALSE(staged_file_active(&f));
    EXPECT_EQ(root.exists(kTarget), r.after != nullptr);
    if (r.after) {
      EXPECT_EQ(root.read(kTarget), r.after);
    }
    EXPECT_EQ(j.seen, r.seen);
    EXPECT_FALSE(leftovers());
  }
}

TEST_F(StagedFile, CommittedFileIsMode0644) {
  const mode_t saved = ::umask(077);
  ASSERT_EQ(staged_file_begin(&f, kTarget), 0);
  ::umask(saved);
  ASSERT_EQ(staged_file_commit(&f, nullptr, nullptr), 0);
  struct stat st;
  ASSERT_EQ(::stat(root.host(kTarget).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Paths that are never staged: begin fails and creates nothing.
TEST_F(StagedFile, RefusedTargets) {
  root.write("/tolvane/dev/real", "x");
  ASSERT_EQ(::symlink(root.host("/tolvane/dev").c_str(), root.host("/tolvane/cust/link").c_str()), 0);
  ASSERT_EQ(::symlink(root.host("/tolvane/dev/real").c_str(), root.host("/tolvane/dev/alias").c_str()), 0);
  const std::string tooLong = "/tolvane/dev/" + std::string(STAGED_FILE_NAME_SIZE, 'a');
  const char* rows[] = {
      "relative/file",
      "/tolvane/dev/../dev/x",
      "/tolvane/cust/link/x",       // through a symlinked directory
      "/tolvane/dev/alias",         // the target itself a symlink
      "/tolvane/dev/real/x",        // a file used as a directory
      "/tolvane/dev",               // a directory
      "/home/x",                    // outside every area
      "/root/sub/x",                // below the area's depth
      "/tolvane/a/b/c/d/x",         // below the area's depth
      "/tolvane/temp/nodir/x",      // a directory that does not exist
      tooLong.c_str(),
  };
  for (const char* target : rows) {
    SCOPED_TRACE(target);
    EXPECT_EQ(staged_file_begin(&f, target), STAGED_FILE_FAILED);
    EXPECT_FALSE(staged_file_active(&f));
  }
  EXPECT_EQ(root.read("/tolvane/dev/real"), "x");
  EXPECT_FALSE(root.exists("/tolvane/dev/alias.part"));
}

// A file system that is not write-enabled: neither begin nor the rename of a
// commit gets through, and the previous target stays.
TEST_F(StagedFile, TargetNotWritable) {
  root.write(kTarget, "old");
  tqstuffProtectTq();
  EXPECT_EQ(staged_file_begin(&f, kTarget), STAGED_FILE_FAILED);
  tqstuffWriteTq();
  ASSERT_EQ(staged_file_begin(&f, kTarget), 0);
  ASSERT_EQ(staged_file_write(&f, "new", 3), 0);
  tqstuffProtectTq();
  Judge j{0, {}, &root};
  EXPECT_EQ(staged_file_commit(&f, judge, &j), STAGED_FILE_FAILED);
  tqstuffWriteTq();
  EXPECT_TRUE(j.seen.empty());
  EXPECT_EQ(root.read(kTarget), "old");
  EXPECT_FALSE(leftovers());
}

TEST_F(StagedFile, OneTransferPerRecord) {
  ASSERT_EQ(staged_file_begin(&f, kTarget), 0);
  EXPECT_EQ(staged_file_begin(&f, "/tolvane/dev/other"), STAGED_FILE_FAILED);
  staged_file_rollback(&f);
  EXPECT_EQ(staged_file_write(&f, "x", 1), STAGED_FILE_FAILED);
  EXPECT_EQ(staged_file_commit(&f, nullptr, nullptr), STAGED_FILE_FAILED);
  EXPECT_FALSE(root.exists(kTarget));
}

// A stale staging file from an earlier attempt does not block a new one.
TEST_F(StagedFile, StaleStagingFileReplaced) {
  root.write(std::string(kTarget) + STAGED_FILE_SUFFIX, "stale");
  ASSERT_EQ(staged_file_begin(&f, kTarget), 0);
  ASSERT_EQ(staged_file_write(&f, "fresh", 5), 0);
  ASSERT_EQ(staged_file_commit(&f, nullptr, nullptr), 0);
  EXPECT_EQ(root.read(kTarget), "fresh");
}

// What a termination leaves is cleaned at start-up: staging files go, a
// target whose loader never judged it gives way to the kept previous one.
TEST_F(StagedFile, SweepAfterTermination) {
  tqstuffProtectTq();
  struct Row {
    const char* path;
    const char* content;
  } before[] = {
      {"/tolvane/dev/calibration.csv.part", "half"},
      {"/tolvane/cust/list/l1.part", "half"},
      {"/tolvane/dev/lut.csv", "unjudged"},
      {"/tolvane/dev/lut.csv.part.old", "judged"},
      {"/root/kandelwisp.tar.part", "half"},
      {"/etc/network/interfaces.part", "half"},
      {"/tolvane/dev/keep.old", "not ours"},
      {"/tolvane/dev/keep.partial", "not ours"},
  };
  for (const Row& r : before) root.write(r.path, r.content);
  EXPECT_EQ(staged_file_sweep(), 5);
  for (const char* gone : {"/tolvane/dev/calibration.csv.part", "/tolvane/cust/list/l1.part",
                           "/tolvane/dev/lut.csv.part.old", "/root/kandelwisp.tar.part",
                           "/etc/network/interfaces.part"}) {
    EXPECT_FALSE(root.exists(gone)) << gone;
  }
  EXPECT_EQ(root.read("/tolvane/dev/lut.csv"), "judged");
  EXPECT_EQ(root.read("/tolvane/dev/keep.old"), "not ours");
  EXPECT_EQ(root.read("/tolvane/dev/keep.partial"), "not ours");
  EXPECT_EQ(staged_file_sweep(), 0);
  tqstuffWriteTq();
}

}  // namespace
