#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/named_mutex.h"
#include "support/test_support.h"

namespace {

TEST(NamedMutex, OneHolderAtATimeWithinAProcess) {
  test::TempDir dir;
  const std::string lock = dir.file("owner.lock");
  NamedMutex a, b;
  EXPECT_TRUE(a.try_claim(lock));
  EXPECT_TRUE(a.try_claim(lock));  // a holder counts as owner without claiming again
  EXPECT_FALSE(b.try_claim(lock));
  a.release();
  EXPECT_TRUE(b.try_claim(lock));
  EXPECT_FALSE(a.try_claim(dir.file("missing-folder/owner.lock")));
}

TEST(NamedMutex, AKilledOwnerReleasesIt) {
  test::TempDir dir;
  const std::string lock = dir.file("owner.lock");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NamedMutex m;
    const char ok = m.try_claim(lock) ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  NamedMutex mine;
  EXPECT_FALSE(mine.try_claim(lock));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(mine.try_claim(lock));
  close(ready[0]);
  close(ready[1]);
}

// Claims `lock` in a child that runs as the unprivileged user `nobody`;
// '1' claimed, '0' refused, 'u' refused because the marker cannot be opened.
char claim_as_nobody(const std::string& lock) {
  int result[2];
  if (pipe(result) != 0) return '?';
  const pid_t child = fork();
  if (child == 0) {
    char c = '?';
    if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0) {
      NamedMutex m;
      c = m.try_claim(lock) ? '1' : m.unusable().empty() ? '0' : 'u';
    }
    (void)!write(result[1], &c, 1);
    _exit(0);
  }
  char c = '?';
  if (read(result[0], &c, 1) != 1) c = '?';
  waitpid(child, nullptr, 0);
  close(result[0]);
  close(result[1]);
  return c;
}

// A lock file left by an administrator's run (owned by root, not writable by
// the user) still gives ownership; one that cannot be opened at all says so.
TEST(NamedMutex, ALockFileTheProcessCanOnlyReadStillGivesOwnership) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to claim as another user";
  test::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // the user can't create files here either
  const std::string lock = dir.file("owner.lock");
  NamedMutex root_run;
  ASSERT_TRUE(root_run.try_claim(lock));
  root_run.release();
  ASSERT_EQ(chmod(lock.c_str(), 0444), 0);
  EXPECT_EQ(claim_as_nobody(lock), '1');

  // Held by another process: refused, but the marker itself is usable.
  ASSERT_TRUE(root_run.try_claim(lock));
  EXPECT_EQ(claim_as_nobody(lock), '0');
  root_run.release();

  ASSERT_EQ(chmod(lock.c_str(), 0), 0);
  EXPECT_EQ(claim_as_nobody(lock), 'u');
  NamedMutex missing_folder;
  EXPECT_FALSE(missing_folder.try_claim(dir.file("missing/owner.lock")));
  EXPECT_NE(missing_folder.unusable().find("can't be opened"), std::string::npos) << missing_folder.unusable();
}

}  // namespace
