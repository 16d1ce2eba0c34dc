#include "av/realtime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "ai/detector.h"
#include "av/scanner.h"
#include "av/signature_db.h"
#include "platform/clock.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Everything the watcher reported, with the times it happened.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<av::RealtimeEvent> events;
  std::vector<std::int64_t> event_ms;
  std::map<std::string, int> scans;
  std::map<std::string, std::int64_t> first_scan_ms;
  std::map<std::string, std::int64_t> scanned_size;
  std::vector<std::string> quarantined;

  // Waits until `done` holds (checked under the lock) or `timeout_ms` passes.
  bool wait(const std::function<bool()>& done, int timeout_ms) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
  }
};

class RealtimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scanner_ = std::make_shared<av::Scanner>(std::make_shared<av::SignatureDB>(), std::make_shared<ai::Detector>());
  }
  void TearDown() override {
    if (rt_) rt_->stop();
  }

  // A watcher over `folders`; the quarantine stand-in moves the file into the
  // data directory, where the watcher must not look.
  av::Realtime& make(const std::vector<std::string>& folders, bool blocking = false) {
    rt_ = std::make_unique<av::Realtime>(
        scanner_,
        [this](const NativePath& path, const av::ScanResult& r) -> std::string {
          if (r.verdict != av::Verdict::Malware) return "";
          const std::string id = std::to_string(next_id_++);
          create_directories(data_.file("q"));
          if (::rename(path.c_str(), data_.file("q/" + id).c_str()) != 0) return "";
          std::lock_guard lock(rec_.m);
          rec_.quarantined.push_back(from_native(path));
          return id;
        },
        data_.path());
    rt_->try_blocking = blocking;
    rt_->set_paths(folders);
    rt_->callback = [this](const av::RealtimeEvent& e) {
      std::lock_guard lock(rec_.m);
      rec_.events.push_back(e);
      rec_.event_ms.push_back(monotonic_ms());
      rec_.cv.notify_all();
    };
    rt_->on_scanned = [this](const std::string& path, const av::ScanResult& r) {
      std::lock_guard lock(rec_.m);
      if (rec_.scans[path]++ == 0) rec_.first_scan_ms[path] = monotonic_ms();
      rec_.scanned_size[path] = r.size;
      rec_.cv.notify_all();
    };
    return *rt_;
  }

  int scans_of(const std::string& path) {
    std::lock_guard lock(rec_.m);
    const auto it = rec_.scans.find(path);
    return it == rec_.scans.end() ? 0 : it->second;
  }
  std::size_t event_count() {
    std::lock_guard lock(rec_.m);
    return rec_.events.size();
  }

  test::TempDir watched_;
  test::TempDir data_;
  std::shared_ptr<av::Scanner> scanner_;
  std::unique_ptr<av::Realtime> rt_;
  Recorder rec_;
  int next_id_ = 1;
};

void write_plain(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

TEST_F(RealtimeTest, EicarWrittenIntoAWatchedFolderIsQuarantinedWithinThreeSeconds) {
  av::Realtime& rt = make({watched_.path()});
  ASSERT_TRUE(rt.start());
  EXPECT_EQ(rt.mode(), "watch");
  const std::string target = watched_.file("sample.com");
  const std::int64_t written = monotonic_ms();
  write_plain(target, test::eicar());

  ASSERT_TRUE(rec_.wait([&] { return !rec_.events.empty(); }, 3000)) << "no detection within 3 s";
  std::lock_guard lock(rec_.m);
  EXPECT_LE(rec_.event_ms[0] - written, 3000);
  const av::RealtimeEvent& e = rec_.events[0];
  EXPECT_EQ(e.path, target);
  EXPECT_EQ(e.result.verdict, av::Verdict::Malware);
  EXPECT_TRUE(e.quarantined);
  EXPECT_FALSE(e.blocked);
  EXPECT_FALSE(path_exists(target));
  ASSERT_EQ(rec_.quarantined.size(), 1u);
  EXPECT_EQ(rec_.quarantined[0], target);
  // The payload moved into the data directory is never picked up again.
  EXPECT_EQ(rec_.events.size(), 1u);
}

TEST_F(RealtimeTest, BurstOfFiveThousandFilesIsScannedOnceEach) {
  constexpr int kFiles = 5000;
  av::Realtime& rt = make({watched_.path()});
  ASSERT_TRUE(rt.start());
  create_directories(watched_.file("a"));
  create_directories(watched_.file("b"));
  std::vector<std::string> paths;
  paths.reserve(kFiles);
  for (int i = 0; i < kFiles; ++i) paths.push_back(watched_.file((i % 2 ? "a/f" : "b/f") + std::to_string(i) + ".txt"));
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kFiles; ++i) write_plain(paths[i], "clean content " + std::to_string(i));
  const auto write_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // On a loaded machine the burst may take longer; what is checked below holds either way.
  std::printf("burst of %d files written in %lld ms\n", kFiles, static_cast<long long>(write_ms));
  RecordProperty("burst_write_ms", std::to_string(write_ms));

  ASSERT_TRUE(rec_.wait([&] { return rec_.scans.size() == static_cast<std::size_t>(kFiles); }, 20000))
      << "scanned " << rec_.scans.size() << " of " << kFiles;
  // Well past the settle time: nothing is scanned a second time.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  std::lock_guard lock(rec_.m);
  int missing = 0, twice = 0;
  for (const std::string& p : paths) {
    const auto it = rec_.scans.find(p);
    if (it == rec_.scans.end()) ++missing;
    else if (it->second != 1) ++twice;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(rec_.scans.size(), static_cast<std::size_t>(kFiles));
  EXPECT_TRUE(rec_.events.empty());
}

TEST_F(RealtimeTest, FileStillBeingWrittenIsScannedOnlyOnceItIsQuiet) {
  av::Realtime& rt = make({watched_.path()});
  ASSERT_TRUE(rt.start());
  const std::string target = watched_.file("download.part");
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Six bursts 0.5 s apart: the file is never quiet for 1.5 s until the last.
  std::int64_t last_write = 0;
  const std::string chunk(4096, 'x');
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    last_write = monotonic_ms();
    EXPECT_EQ(scans_of(target), 0) << "scanned while still being written (burst " << i << ")";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ::close(fd);
  ASSERT_TRUE(rec_.wait([&] { return rec_.scans.count(target) > 0; }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::lock_guard lock(rec_.m);
  EXPECT_GE(rec_.first_scan_ms[target] - last_write, av::Realtime::kSettleMs);
  EXPECT_EQ(rec_.scans[target], 1);
  EXPECT_EQ(rec_.scanned_size[target], 6 * 4096);
}

// Changes that must be scanned, and changes that must not be, each set up
// against a running watcher over `watched_` (data directory `data_`).
TEST_F(RealtimeTest, WhichChangesAreScanned) {
  test::TempDir outside;
  const std::string moved_src = outside.write("incoming.bin", "moved in");
  const std::string to_delete = watched_.write("old.txt", "present before the start");
  av::Realtime& rt = make({watched_.path(), watched_.file("does-not-exist"), data_.path()});
  ASSERT_TRUE(rt.start());

  // Scanned: a file moved in under a new name, one in a folder created after
  // the start (two levels deep), one placed inside a folder moved in whole.
  const std::string moved_dst = watched_.file("renamed.bin");
  ASSERT_EQ(::rename(moved_src.c_str(), moved_dst.c_str()), 0);
  create_directories(watched_.file("new/deeper"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string nested = watched_.file("new/deeper/late.txt");
  write_plain(nested, "late");
  const std::string tree_src = outside.write("tree/inner/carried.txt", "carried in");
  ASSERT_EQ(::rename(outside.file("tree").c_str(), watched_.file("tree").c_str()), 0);
  const std::string carried = watched_.file("tree/inner/carried.txt");
  // Not scanned: a deletion, and anything inside the data directory.
  ASSERT_EQ(::unlink(to_delete.c_str()), 0);
  write_plain(data_.file("settings.json"), "{}");

  ASSERT_TRUE(rec_.wait([&] { return rec_.scans.size() >= 3; }, 4000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  std::lock_guard lock(rec_.m);
  EXPECT_EQ(rec_.scans.count(moved_dst), 1u);
  EXPECT_EQ(rec_.scans.count(nested), 1u);
  EXPECT_EQ(rec_.scans.count(carried), 1u);
  EXPECT_EQ(rec_.scans.count(to_delete), 0u);
  EXPECT_EQ(rec_.scans.count(data_.file("settings.json")), 0u);
  EXPECT_EQ(rec_.scans.size(), 3u);
}

TEST_F(RealtimeTest, RemovedAndMovedAwaySubfoldersStopBeingWatched) {
  create_directories(watched_.file("keep"));
  create_directories(watched_.file("gone/child"));
  create_directories(watched_.file("away/child"));
  test::TempDir outside;
  av::Realtime& rt = make({watched_.path()});
  ASSERT_TRUE(rt.start());
  EXPECT_EQ(rt.watch_count(), 6u);  // root, keep, gone, gone/child, away, away/child

  fs::remove_all(watched_.file("gone"));
  ASSERT_EQ(::rename(watched_.file("away").c_str(), outside.file("away").c_str()), 0);
  for (int i = 0; i < 30 && rt.watch_count() != 2u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rt.watch_count(), 2u);
  // Changes in the folder that left are not reported under any path.
  write_plain(outside.file("away/child/after.txt"), "outside now");
  write_plain(watched_.file("keep/still.txt"), "inside");
  ASSERT_TRUE(rec_.wait([&] { return !rec_.scans.empty(); }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::lock_guard lock(rec_.m);
  EXPECT_EQ(rec_.scans.size(), 1u);
  EXPECT_EQ(rec_.scans.count(watched_.file("keep/still.txt")), 1u);
}

TEST_F(RealtimeTest, RunningOutOfWatchesIsReported) {
  for (const char* d : {"a", "b", "c", "d", "e"}) create_directories(watched_.file(d));
  av::Realtime& rt = make({watched_.path()});
  rt.watch_cap = 3;
  ASSERT_TRUE(rt.start());
  EXPECT_EQ(rt.watch_count(), 3u);
  EXPECT_NE(rt.notice().find("limit on watched folders ran out"), std::string::npos) << rt.notice();
  // A folder created later, beyond the limit, is reported as well.
  rt.stop();
  rt.watch_cap = 6;
  ASSERT_TRUE(rt.start());
  EXPECT_TRUE(rt.notice().empty()) << rt.notice();
  create_directories(watched_.file("f"));
  create_directories(watched_.file("g"));
  // The notice names the latest folder that could not be watched; "f" may be
  // reported first, so wait for "g".
  for (int i = 0; i < 30 && rt.notice().find(watched_.file("g")) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(rt.notice().find(watched_.file("g")), std::string::npos) << rt.notice();
}

TEST_F(RealtimeTest, FolderListAndModeFollowStartAndStop) {
  test::TempDir second;
  av::Realtime& rt = make({watched_.path()});
  EXPECT_EQ(rt.mode(), "off");
  ASSERT_TRUE(rt.start());
  EXPECT_TRUE(rt.start());  // already running: no second set of threads
  EXPECT_EQ(rt.mode(), "watch");
  rt.set_paths({second.path()});
  write_plain(second.file("ignored-until-restart.txt"), "x");
  write_plain(watched_.file("seen.txt"), "x");
  ASSERT_TRUE(rec_.wait([&] { return rec_.scans.count(watched_.file("seen.txt")) > 0; }, 3000));
  EXPECT_EQ(scans_of(second.file("ignored-until-restart.txt")), 0);
  rt.stop();
  EXPECT_EQ(rt.mode(), "off");
  EXPECT_FALSE(rt.running);

  ASSERT_TRUE(rt.start());
  write_plain(second.file("now-seen.txt"), "x");
  write_plain(watched_.file("no-longer.txt"), "x");
  ASSERT_TRUE(rec_.wait([&] { return rec_.scans.count(second.file("now-seen.txt")) > 0; }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(scans_of(watched_.file("no-longer.txt")), 0);
}

TEST_F(RealtimeTest, PendingPathsDoNotSurviveAStop) {
  av::Realtime& rt = make({watched_.path()});
  ASSERT_TRUE(rt.start());
  write_plain(watched_.file("pending.com"), test::eicar());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rt.stop();
  ASSERT_TRUE(rt.start());
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(event_count(), 0u);
  EXPECT_TRUE(path_exists(watched_.file("pending.com")));
}

// Opens from another process (a child, so a fault here cannot hang the test
// binary) while the watcher blocks: malware fails with EPERM, clean files open.
struct OpenOutcome {
  bool opened;
  std::string output;
};
OpenOutcome open_in_child(const std::vector<std::string>& argv) {
  const test::RunResult r = test::run(argv, {}, 10000);
  return {r.status == 0, r.status == 0 ? r.out : r.err};
}

TEST_F(RealtimeTest, BlockingRefusesMalwareOpensAndAllowsCleanOnes) {
  av::Realtime& rt = make({watched_.path()}, /*blocking=*/true);
  rt.auto_quarantine = false;  // keep the file, so that it can be opened again
  ASSERT_TRUE(rt.start());
  if (!rt.blocking) GTEST_SKIP() << "on-access blocking unavailable: " << rt.notice();
  EXPECT_EQ(rt.mode(), "block");
  EXPECT_TRUE(rt.notice().empty()) << rt.notice();

  create_directories(watched_.file("later"));  // created after the start: guarded once noticed
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string bad = watched_.file("later/eicar.com");
  const std::string good = watched_.file("notes.txt");
  write_plain(bad, test::eicar());
  write_plain(good, "nothing to see");
  ASSERT_EQ(::chmod(bad.c_str(), 0755), 0);

  struct Case {
    std::vector<std::string> argv;
    bool opens;
    std::string expect;  // in stdout when it opens, in stderr when refused
  } cases[] = {
      {{"/bin/cat", bad}, false, "Operation not permitted"},
      {{"/bin/cat", good}, true, "nothing to see"},
      {{"/bin/sh", "-c", bad}, false, "Operation not permitted"},  // execution
      {{"/bin/cat", bad}, false, "Operation not permitted"},     // every time, not just once
  };
  for (const Case& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    const OpenOutcome o = open_in_child(c.argv);
    EXPECT_EQ(o.opened, c.opens) << c.argv.back() << ": " << o.output;
    EXPECT_NE(o.output.find(c.expect), std::string::npos) << c.argv.back() << ": " << o.output;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  }
  // Reported once, as blocked, although it was refused three times and also
  // seen by the change watcher.
  ASSERT_TRUE(rec_.wait([&] { return !rec_.events.empty(); }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  std::lock_guard lock(rec_.m);
  ASSERT_EQ(rec_.events.size(), 1u);
  EXPECT_EQ(rec_.events[0].path, bad);
  EXPECT_TRUE(rec_.events[0].blocked);
  EXPECT_FALSE(rec_.events[0].quarantined);
  EXPECT_TRUE(path_exists(bad));
}

TEST_F(RealtimeTest, BlockedMalwareIsQuarantinedAtOnce) {
  av::Realtime& rt = make({watched_.path()}, /*blocking=*/true);
  ASSERT_TRUE(rt.start());
  if (!rt.blocking) GTEST_SKIP() << "on-access blocking unavailable: " << rt.notice();
  const std::string bad = watched_.file("eicar.txt");
  write_plain(bad, test::eicar());
  const std::int64_t t0 = monotonic_ms();
  EXPECT_FALSE(open_in_child({"/bin/cat", bad}).opened);
  ASSERT_TRUE(rec_.wait([&] { return !rec_.events.empty(); }, 3000));
  std::lock_guard lock(rec_.m);
  EXPECT_TRUE(rec_.events[0].blocked);
  EXPECT_TRUE(rec_.events[0].quarantined);
  // Well before the change watcher's settle time.
  EXPECT_LT(rec_.event_ms[0] - t0, av::Realtime::kSettleMs);
  EXPECT_FALSE(path_exists(bad));
}

// 100 times over: a brand-new folder two levels deep, EICAR copied into it
// and opened at once by the same shell. Every open is refused, although the
// folders exist only for microseconds before the open.
TEST_F(RealtimeTest, BrandNewFoldersAreBlockedFromTheirFirstOpen) {
  test::TempDir source;
  const std::string eicar = source.write("eicar.com", test::eicar());
  av::Realtime& rt = make({watched_.path()}, /*blocking=*/true);
  ASSERT_TRUE(rt.start());
  if (!rt.blocking) GTEST_SKIP() << "on-access blocking unavailable: " << rt.notice();
  const test::RunResult r = test::run(
      {"/bin/sh", "-c",
       "n=0; i=0; while [ $i -lt 100 ]; do d=\"$0/n$i/sub\"; mkdir -p \"$d\" && cp \"$1\" \"$d/e.com\" && "
       "{ cat \"$d/e.com\" >/dev/null 2>&1 || n=$((n+1)); }; i=$((i+1)); done; echo $n",
       watched_.path(), eicar},
      {}, 60000);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "100\n") << "opens refused out of 100";
}

// A watched folder configured through a symbolic link is watched and guarded
// where it really is: the kernel names files by their real path.
TEST_F(RealtimeTest, ARootGivenThroughALinkIsWatchedAndBlocked) {
  test::TempDir links;
  const std::string link = links.file("watched-link");
  ASSERT_EQ(::symlink(watched_.path().c_str(), link.c_str()), 0);
  av::Realtime& rt = make({link}, /*blocking=*/true);
  rt.auto_quarantine = false;
  ASSERT_TRUE(rt.start());
  EXPECT_TRUE(rt.health().missing_roots.empty()) << rt.notice();
  write_plain(watched_.file("eicar.com"), test::eicar());
  if (rt.blocking) {
    EXPECT_NE(test::run({"/bin/cat", link + "/eicar.com"}, {}, 10000).status, 0);
    EXPECT_NE(test::run({"/bin/cat", watched_.file("eicar.com")}, {}, 10000).status, 0);
  }
  ASSERT_TRUE(rec_.wait([&] { return !rec_.events.empty(); }, 4000));
  std::lock_guard lock(rec_.m);
  EXPECT_EQ(rec_.events[0].path, watched_.file("eicar.com"));
  EXPECT_EQ(rec_.events[0].blocked, rt.blocking.load());
}

// A watched folder that is deleted, renamed away or comes back is watched
// again by the next refresh; refreshing with nothing changed does nothing.
TEST_F(RealtimeTest, RefreshWatchesRootsAgainThatVanishedOrCameBack) {
  test::TempDir parent;
  const std::string root = parent.file("root");
  create_directories(root);
  av::Realtime& rt = make({root});
  ASSERT_TRUE(rt.start());
  EXPECT_FALSE(rt.refresh()) << "nothing changed";

  fs::remove_all(root);
  EXPECT_TRUE(rt.refresh());
  ASSERT_EQ(rt.health().missing_roots, std::vector<std::string>{root});
  EXPECT_NE(rt.notice().find("\"" + root + "\" does not exist"), std::string::npos) << rt.notice();
  create_directories(root);
  EXPECT_TRUE(rt.refresh());
  EXPECT_TRUE(rt.health().missing_roots.empty());
  write_plain(root + "/back.txt", "x");
  ASSERT_TRUE(rec_.wait([&] { return rec_.scans.count(root + "/back.txt") > 0; }, 3000));

  // Deleted and created again between two refreshes: the new folder may get
  // the old inode number, but the lost watch is noticed.
  fs::remove_all(root);
  create_directories(root);
  bool again = false;
  for (int i = 0; i < 60 && !again; ++i) {
    again = rt.refresh();
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(again);
  write_plain(root + "/again.txt", "x");
  ASSERT_TRUE(rec_.wait([&] { return rec_.scans.count(root + "/again.txt") > 0; }, 3000));

  // Renamed away, and another folder put in its place.
  ASSERT_EQ(::rename(root.c_str(), parent.file("old").c_str()), 0);
  create_directories(root);
  EXPECT_TRUE(rt.refresh());
  write_plain(root + "/new.txt", "x");
  write_plain(parent.file("old/stale.txt"), "x");
  ASSERT_TRUE(rec_.wait([&] { return rec_.scans.count(root + "/new.txt") > 0; }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard lock(rec_.m);
  EXPECT_EQ(rec_.scans.count(root + "/stale.txt"), 0u);
  EXPECT_EQ(rec_.scans.count(parent.file("old/stale.txt")), 0u);
}

// A file waiting to settle when the folder list changes is still scanned.
TEST_F(RealtimeTest, ChangingTheFoldersKeepsFilesWaitingToBeScanned) {
  test::TempDir second;
  av::Realtime& rt = make({watched_.path()});
  ASSERT_TRUE(rt.start());
  const std::string target = watched_.file("just-written.com");
  write_plain(target, test::eicar());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  rt.set_paths({second.path()});
  ASSERT_TRUE(rt.refresh());
  ASSERT_TRUE(rec_.wait([&] { return !rec_.events.empty(); }, 4000)) << "the pending file was dropped";
  std::lock_guard lock(rec_.m);
  EXPECT_EQ(rec_.events[0].path, target);
}

// Folders the watch limit leaves unwatched are counted in constant time each:
// 60,000 of them cost well under two seconds at start.
TEST_F(RealtimeTest, SixtyThousandUnwatchedFoldersStartQuickly) {
  constexpr int kFolders = 60000;
  // In memory where the machine has it: creating and removing 60,000 folders
  // on a disk costs far more than what is measured here.
  std::string tree = "/dev/shm/kav-unwatched-XXXXXX";
  if (::mkdtemp(tree.data()) == nullptr) tree = watched_.file("tree");
  struct Remove {
    std::string path;
    ~Remove() { fs::remove_all(path); }
  } remove{tree};
  create_directories(tree);
  for (int i = 0; i < kFolders; ++i) ASSERT_EQ(::mkdir((tree + "/d" + std::to_string(i)).c_str(), 0755), 0);
  av::Realtime& rt = make({tree});
  rt.watch_cap = 10;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(rt.start());
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(2));
  RecordProperty("start_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  const av::Realtime::Health h = rt.health();
  EXPECT_EQ(h.unwatched_count, static_cast<std::size_t>(kFolders - 9));
  EXPECT_EQ(h.unwatched_first.size(), 5u);
  const std::string notice = rt.notice();
  EXPECT_NE(notice.find(std::to_string(kFolders - 9) + " folders and everything below them are not watched"),
            std::string::npos)
      << notice.substr(0, 500);
  EXPECT_LT(notice.size(), 2000u);
  const auto t1 = std::chrono::steady_clock::now();
  rt.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(2));
}

// Peak resident memory of this process, in bytes (reset by `reset_peak`).
std::int64_t peak_rss() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  std::int64_t kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb * 1024;
}
bool reset_peak() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// A large file opened while the scan thread also takes it up: the check on
// open and the watcher share one read, so one copy of the file is in memory.
TEST_F(RealtimeTest, AFileCheckedOnOpenAndByTheWatcherIsReadOnce) {
  constexpr std::int64_t kSize = 400LL << 20;
  av::Realtime& rt = make({watched_.path()}, /*blocking=*/true);
  ASSERT_TRUE(rt.start());
  if (!rt.blocking) GTEST_SKIP() << "on-access blocking unavailable: " << rt.notice();
  const std::string big = watched_.file("big.bin");
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kSize), 0);  // sparse: the scan still holds all of it in memory
  ::close(fd);
  ASSERT_TRUE(reset_peak());
  const std::int64_t before = peak_rss();
  // The open's check starts just before the file settles, so the scan thread
  // asks for the same version while that check is reading it.
  std::this_thread::sleep_for(std::chrono::milliseconds(av::Realtime::kSettleMs - 300));
  const test::RunResult r = test::run({"/usr/bin/head", "-c", "1", big}, {}, 60000);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(rec_.wait([&] { return rec_.scans.count(big) > 0; }, 60000));
  const std::int64_t added = peak_rss() - before;
  RecordProperty("added_peak_mib", std::to_string(added >> 20));
  EXPECT_LT(added, kSize + kSize / 2) << "more than one copy of the file was held: " << (added >> 20) << " MiB";
  EXPECT_GT(added, kSize / 2) << "the file was never read whole";
}

TEST(RealtimeDataDir, PrefixRespectsFolderBoundaries) {
  struct Case {
    const char* path;
    const char* dir;
    bool inside;
  } cases[] = {
      {"/home/u/.config/AV/settings.json", "/home/u/.config/AV", true},
      {"/home/u/.config/AV", "/home/u/.config/AV", true},
      {"/home/u/.config/AV2/file", "/home/u/.config/AV", false},
      {"/home/u/.config/AV/x", "/home/u/.config/AV/", true},
      {"/anything", "", false},
      {"/home/u/.config/av/x", "/home/u/.config/AV", false},
  };
  for (const Case& c : cases) EXPECT_EQ(av::is_in_data_dir(c.path, c.dir), c.inside) << c.path << " in " << c.dir;
}

TEST(RealtimeEventJson, AddsBlockedAndQuarantinedToTheResult) {
  av::RealtimeEvent e;
  e.path = "/x/y";
  e.result.path = "/x/y";
  e.result.verdict = av::Verdict::Malware;
  e.blocked = true;
  const Json j = av::to_json(e);
  EXPECT_EQ(j.size(), 12u);
  EXPECT_EQ(j["verdict"], "malware");
  EXPECT_EQ(j["blocked"], true);
  EXPECT_EQ(j["quarantined"], false);
}

}  // namespace
