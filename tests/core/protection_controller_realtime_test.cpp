// The controller's side of real-time protection: the watcher it owns, the
// detections it records, and the protection state built from them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "api/state_document.h"
#include "av/quarantine.h"
#include "av/realtime.h"
#include "core/protection_controller.h"
#include "support/test_support.h"

namespace {

// Keeps the controller's data directory out of the user's own.
const test::TempDir& data_folder() {
  // A function-local static creates the folder once, on the first call, and each test calls this
  // before it builds a controller.
  static const test::TempDir dir;
  // Overwrite 0 keeps a data folder that the caller already chose.
  setenv("AV_DATA_DIR", dir.path().c_str(), 0);
  return dir;
}

// Builds a Suspicious detection without a watcher, with the path set on both the event and its
// result, so that record_detection can be fed directly.
av::RealtimeEvent event_for(const std::string& path) {
  av::RealtimeEvent e;
  e.path = path;
  e.result.path = path;
  e.result.verdict = av::Verdict::Suspicious;
  return e;
}

// A one-shot start leaves the watcher off, so the test configures and starts the watcher itself.
TEST(ProtectionControllerRealtime, AWatchedDetectionReachesTheProtectionState) {
  data_folder();
  ProtectionController controller;
  controller.start(false, /*one_shot=*/true);
  EXPECT_FALSE(controller.watcher()->running) << "a one-shot run never watches";
  Json state = controller.protection_state();
  EXPECT_EQ(state["realtime"], false);
  EXPECT_EQ(state["mode"], "off");
  EXPECT_EQ(state["blocking"], false);
  EXPECT_TRUE(state["recent"].empty());

  test::TempDir watched;
  // With blocking turned off before start, the expected mode is "watch" and the detection is
  // expected to have blocked false.
  controller.watcher()->try_blocking = false;
  controller.watcher()->set_paths({watched.path()});
  ASSERT_TRUE(controller.watcher()->start());
  const std::string target = watched.file("eicar.com");
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string body = test::eicar();
  ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  ::close(fd);

  // The detection arrives from the watcher rather than from this thread, so the test polls every
  // 50 ms for up to 3 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (controller.protection_state()["recent"].empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  state = controller.protection_state();
  ASSERT_EQ(state["recent"].size(), 1u) << state.dump();
  const Json& e = state["recent"][0];
  EXPECT_EQ(e["path"], target);
  EXPECT_EQ(e["verdict"], "malware");
  EXPECT_EQ(e["blocked"], false);
  // Only the type of quarantined is checked, not its value.
  EXPECT_TRUE(e["quarantined"].is_boolean());
  EXPECT_EQ(state["realtime"], true);
  EXPECT_EQ(state["mode"], "watch");
  // The page reads the same detections from the state document.
  const Json doc = state_document(controller);
  EXPECT_EQ(doc["protection"]["recent"], state["recent"]) << doc.dump();
  // After stop, the mode reads "off" again.
  controller.stop();
  EXPECT_EQ(controller.protection_state()["mode"], "off");
}

// 105 detections go in. The test expects newest first, so /f/104 is at the front, and expects /f/0
// to /f/4 to have been dropped, which leaves /f/5 at the back.
TEST(ProtectionControllerRealtime, RecentDetectionsKeepTheNewestHundred) {
  data_folder();
  ProtectionController controller;
  for (int i = 0; i < 105; ++i) controller.record_detection(event_for("/f/" + std::to_string(i)));
  const Json recent = controller.protection_state()["recent"];
  ASSERT_EQ(recent.size(), 100u);
  EXPECT_EQ(recent.front()["path"], "/f/104");
  EXPECT_EQ(recent.back()["path"], "/f/5");
  EXPECT_EQ(recent.front().size(), 12u);  // the scan result's ten keys plus blocked and quarantined
}

// A service start makes this controller the owner. The expected mode depends on whether the
// watcher managed to block.
TEST(ProtectionControllerRealtime, AServiceStartRunsTheWatcherAndStopEndsIt) {
  data_folder();
  ProtectionController controller;
  controller.start(/*is_service=*/true, /*one_shot=*/false);
  ASSERT_TRUE(controller.owner());
  EXPECT_TRUE(controller.watcher()->running);
  const Json state = controller.protection_state();
  EXPECT_EQ(state["owner"], "self");
  EXPECT_EQ(state["mode"], controller.watcher()->blocking ? "block" : "watch");
  controller.stop();
  EXPECT_FALSE(controller.watcher()->running);
}

void write_file(const std::string& path, const std::string& body) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  ::close(fd);
}

// Polls `done` every 50 ms for at most `ms`.
bool within(int ms, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// An entry counts only if both the path and the quarantined flag match, so a detection recorded
// with the other flag value does not satisfy the wait.
bool recent_has(const ProtectionController& c, const std::string& path, bool quarantined) {
  const Json state = c.protection_state();
  for (const Json& e : state["recent"])
    if (e["path"] == path && e["quarantined"] == quarantined) return true;
  return false;
}

// The owner's maintenance pass notices a watched folder that was deleted and
// created again, and watches it (files that arrived meanwhile included).
TEST(ProtectionControllerRealtime, ADeletedAndRecreatedRootIsProtectedAgainWithinTenSeconds) {
  data_folder();
  test::TempDir parent;
  const std::string root = parent.file("watched");
  create_directories(root);
  ProtectionController controller;
  // The settings are applied before start, so the watcher begins with this root.
  controller.update_settings(Json{{"watch_paths", Json::array({root})}});
  controller.start(/*is_service=*/true, /*one_shot=*/false);
  ASSERT_TRUE(controller.owner());
  ASSERT_TRUE(controller.watcher()->running);

  // The root disappears and comes back with a new subfolder, and the file lands inside that
  // subfolder, which the watcher never saw before.
  std::filesystem::remove_all(root);
  create_directories(root + "/fresh");
  // The 10 s limit is measured from the moment of recreation, not from the start of the test.
  const auto recreated = std::chrono::steady_clock::now();
  const std::string target = root + "/fresh/eicar.com";
  write_file(target, test::eicar());
  ASSERT_TRUE(within(10000, [&] { return recent_has(controller, target, true); }))
      << controller.protection_state()["recent"].dump();
  EXPECT_LT(std::chrono::steady_clock::now() - recreated, std::chrono::seconds(10));
  // Once the root is watched again, the summary must no longer report it as degraded.
  EXPECT_FALSE(controller.protection_summary()["degraded"]) << controller.protection_summary().dump();
  controller.stop();
}

// Restore and allow: the file stays in the watched folder; taking the
// allowance back lets the watcher quarantine it again.
TEST(ProtectionControllerRealtime, ARestoredAndAllowedFileStaysUntilTheAllowanceIsWithdrawn) {
  data_folder();
  test::TempDir watched;
  ProtectionController controller;
  controller.update_settings(Json{{"watch_paths", Json::array({watched.path()})}});
  controller.start(/*is_service=*/true, /*one_shot=*/false);
  ASSERT_TRUE(controller.owner());
  const std::string target = watched.file("tool.com");
  write_file(target, test::eicar());
  // A quarantined file is moved out of the watched folder, so it no longer exists at its path.
  ASSERT_TRUE(within(5000, [&] { return recent_has(controller, target, true); }));
  ASSERT_FALSE(path_exists(target));
  std::string id, sha;
  // The quarantine item is found by its original path, and its id and hash are kept for the
  // restore and the allowance.
  for (const av::QuarantineItem& item : controller.quarantine()->list())
    if (item.original_path == target) id = item.id, sha = item.sha256;
  ASSERT_FALSE(id.empty());

  // The restore puts the file back, and the allowance records both its hash and its path.
  EXPECT_EQ(controller.quarantine_action(id, "restore_and_allow"), (Json{{"ok", true}, {"error", ""}}));
  ASSERT_TRUE(path_exists(target));
  const Json allowed = controller.allowed_list();
  ASSERT_EQ(allowed.size(), 1u) << allowed.dump();
  EXPECT_EQ(allowed[0]["sha256"], sha);
  EXPECT_EQ(allowed[0]["path"], target);
  const av::ScanResult now = controller.scan_path(target);
  EXPECT_EQ(now.verdict, av::Verdict::Clean);
  // rfind with position 0 tests whether the detail starts with this text.
  EXPECT_EQ(now.detail.rfind("Allowed by the user", 0), 0u) << now.detail;
  // Opened by another process: allowed as well.
  if (controller.watcher()->blocking) {
    EXPECT_EQ(test::run({"/bin/cat", target}, {}, 10000).status, 0);
  }
  // Well past the settle time and a maintenance pass: still there.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_TRUE(path_exists(target));

  EXPECT_EQ(controller.remove_allowed(sha), (Json{{"ok", true}, {"error", ""}}));
  EXPECT_EQ(controller.allowed_list(), Json::array());
  // Once the allowance is removed, the watcher is expected to quarantine the file again within 5
  // s.
  EXPECT_TRUE(within(5000, [&] { return !path_exists(target); })) << "not quarantined again";
  // A second removal of the same hash fails, because nothing is allowed any more.
  EXPECT_EQ(controller.remove_allowed(sha)["ok"], false);
  EXPECT_EQ(controller.quarantine_action("0123456789abcdef01234567", "restore_and_allow")["error"], "Not found");
  controller.stop();
}

// What protection cannot do reaches one summary, and "degraded" follows it.
TEST(ProtectionControllerRealtime, TheSummaryNamesMissingFoldersAndUnwatchedOnes) {
  data_folder();
  test::TempDir present;
  for (const char* d : {"a", "b", "c"}) create_directories(present.file(d));
  ProtectionController controller;
  const std::string missing = present.file("not-there");
  controller.update_settings(Json{{"watch_paths", Json::array({present.path(), missing})}});
  // Set before start: the root plus a, b and c make four folders, and a cap of 2 leaves the two
  // that the summary counts as unwatched.
  controller.watcher()->watch_cap = 2;
  controller.start(/*is_service=*/true, /*one_shot=*/false);
  ASSERT_TRUE(controller.owner());
  const Json s = controller.protection_summary();
  EXPECT_EQ(s["degraded"], true) << s.dump();
  EXPECT_EQ(s["missing_roots"], Json::array({missing}));
  EXPECT_EQ(s["unwatched_count"], 2);
  EXPECT_EQ(s["unwatched_first"].size(), 2u);
  ASSERT_GE(s["problems"].size(), 2u);
  EXPECT_NE(s["problems"].dump().find("does not exist"), std::string::npos);
  // The heartbeat carries it to a process that does not own protection.
  controller.write_status();
  EXPECT_EQ(controller.read_status()["summary"]["missing_roots"], Json::array({missing}));
  // With the missing path dropped and realtime off, nothing is left to report.
  controller.update_settings(Json{{"watch_paths", Json::array({present.path()})}, {"realtime", false}});
  EXPECT_EQ(controller.protection_summary()["degraded"], false);
  controller.stop();
}

}  // namespace
