#include "platform/access_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/test_support.h"

namespace {

// Opens happen in a child process: the guard answers this process's own
// opens without asking, and a fault cannot hang the test binary.
test::RunResult cat_in_child(const std::string& path) { return test::run({"/bin/cat", path}, {}, 10000); }

TEST(AccessGuard, DecisionDecidesAndOwnOpensAreNotAsked) {
  test::TempDir dir;
  const std::string bad = dir.write("refuse.me", "a");
  const std::string good = dir.write("allow.me", "b");
  std::atomic<int> asked{0};
  std::string why;
  auto guard = AccessGuard::create(
      [&](const AccessRequest& r) {
        ++asked;
        return r.path == bad;
      },
      2000, &why);
  if (!guard) GTEST_SKIP() << "on-access blocking unavailable: " << why;
  std::string err;
  ASSERT_TRUE(guard->guard({dir.path()}, &err)) << err;

  EXPECT_EQ(read_whole_file(bad), "a");  // this process: allowed, never asked
  EXPECT_EQ(asked.load(), 0);
  const test::RunResult refused = cat_in_child(bad);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("Operation not permitted"), std::string::npos) << refused.err;
  const test::RunResult allowed = cat_in_child(good);
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(allowed.out, "b");
  EXPECT_GE(asked.load(), 2);
  guard->stop();
  guard->stop();  // idempotent
  EXPECT_EQ(cat_in_child(bad).status, 0) << "a stopped guard still refuses";
}

TEST(AccessGuard, AnOpenNeverWaitsLongerThanTheBound) {
  test::TempDir dir;
  const std::string file = dir.write("slow.txt", "eventually");
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::string why;
  auto guard = AccessGuard::create(
      [&](const AccessRequest&) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });  // a verdict that never comes in time
        return true;
      },
      300, &why);
  if (!guard) GTEST_SKIP() << "on-access blocking unavailable: " << why;
  ASSERT_TRUE(guard->guard({dir.path()}, nullptr));
  const auto t0 = std::chrono::steady_clock::now();
  const test::RunResult r = cat_in_child(file);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 0) << r.err;  // allowed when the bound ran out
  EXPECT_EQ(r.out, "eventually");
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  guard->stop();
}

// The whole tree below a root is guarded, folders created after the guard
// included, from their first open; nothing outside the roots is asked about.
TEST(AccessGuard, EveryFolderBelowARootIsGuardedAndNothingElseIsAsked) {
  test::TempDir dir, outside;
  const std::string inner = dir.write("sub/inner.txt", "inner");
  const std::string elsewhere = outside.write("free.txt", "free");
  std::mutex m;
  std::vector<std::string> asked;
  std::string why;
  auto guard = AccessGuard::create(
      [&](const AccessRequest& r) {
        std::lock_guard lock(m);
        asked.push_back(r.path);
        return r.file.size > 0;  // the creating open of an empty file goes through
      },
      2000, &why);
  if (!guard) GTEST_SKIP() << "on-access blocking unavailable: " << why;
  ASSERT_TRUE(guard->guard({dir.path()}, nullptr));
  EXPECT_NE(cat_in_child(inner).status, 0);
  // Created after the guard, opened at once by the process that created it.
  const test::RunResult fresh = test::run(
      {"/bin/sh", "-c", "mkdir -p \"$0/new/deeper\" && echo x > \"$0/new/deeper/f\" && cat \"$0/new/deeper/f\"", dir.path()},
      {}, 10000);
  EXPECT_NE(fresh.status, 0) << fresh.out;
  EXPECT_NE(fresh.err.find("Operation not permitted"), std::string::npos) << fresh.err;
  EXPECT_EQ(cat_in_child(elsewhere).status, 0);
  // A folder whose name merely begins with the root's is outside it.
  test::TempDir sibling_parent;
  const std::string root = sibling_parent.file("root");
  const std::string look_alike = sibling_parent.write("root2/f.txt", "not inside");
  create_directories(root);
  auto second = AccessGuard::create([](const AccessRequest&) { return true; }, 2000, &why);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->guard({root}, nullptr));
  EXPECT_EQ(cat_in_child(look_alike).status, 0);
  second->stop();
  guard->stop();
  std::lock_guard lock(m);
  for (const std::string& p : asked) EXPECT_EQ(p.rfind(dir.path() + "/", 0), 0u) << p << " was asked about";

  std::string err;
  auto third = AccessGuard::create([](const AccessRequest&) { return true; }, 2000, &why);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->guard({dir.file("missing")}, &err));
  EXPECT_FALSE(err.empty());
}

// The file being judged is read through the guard's own descriptor, so the
// content is that of the file opened even when its name has moved on.
TEST(AccessGuard, TheOpenedFileIsReadThroughItsDescriptor) {
  test::TempDir dir;
  const std::string path = dir.write("f.bin", "original content");
  std::mutex m;
  std::string seen, status;
  std::string why;
  auto guard = AccessGuard::create(
      [&](const AccessRequest& r) {
        Bytes content;
        std::lock_guard lock(m);
        if (read_opened_file(r, 1024, content)) seen.assign(content.begin(), content.end());
        Bytes small;
        status = read_opened_file(r, 4, small) ? "read past the limit" : "limit kept";
        return false;
      },
      2000, &why);
  if (!guard) GTEST_SKIP() << "on-access blocking unavailable: " << why;
  ASSERT_TRUE(guard->guard({dir.path()}, nullptr));
  EXPECT_EQ(cat_in_child(path).out, "original content");
  guard->stop();
  std::lock_guard lock(m);
  EXPECT_EQ(seen, "original content");
  EXPECT_EQ(status, "limit kept");
}

}  // namespace
