// JSON nested far past any document the program writes, in the places another
// process or a hand edit can put it: every mode keeps running, the settings
// store falls back to read-only with its warning, a deep heartbeat counts as
// none, and a deep request body changes nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "api/raw_http.h"
#include "platform/json_text.h"
#include "platform/named_mutex.h"
#include "support/test_support.h"

namespace {

std::string deep_array(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const char kInvalid[] = "Your settings file contains invalid JSON";

class DeepJson : public ::testing::Test {
 protected:
  void SetUp() override { data.write("settings.json", "{\"realtime\": false, \"x\": " + deep_array(100000) + "}"); }
  std::vector<std::string> env() const { return {"AV_DATA_DIR=" + data.path(), "HOME=" + home.path()}; }
  test::TempDir data, home, files;
};

TEST_F(DeepJson, ConsoleScanAndUpdateRunOnTheSettingsInMemory) {
  const std::string clean = files.write("a.txt", "alpha");
  const auto scan = test::run({KAV_EXE, "--scan", clean}, env());
  EXPECT_EQ(scan.status, 0) << scan.err;
  EXPECT_EQ(scan.out, "clean  " + clean + "\n0 threat(s) found, 0 scan error(s).\n");

  // A copy of the program whose download tool fails at once: the update ends
  // with its message, not with a crash.
  const std::string exe = files.file("program/keltharon-antivirus");
  create_directories(files.file("program/tools"));
  std::filesystem::copy_file(KAV_EXE, exe);
  files.write("program/tools/curl", "#!/bin/sh\nexit 7\n");
  ASSERT_EQ(chmod(files.file("program/tools/curl").c_str(), 0755), 0);
  const auto update = test::run({exe, "--update"}, env(), 60000);
  EXPECT_EQ(update.status, 1) << update.out << update.err;
  EXPECT_FALSE(update.out.empty());
}

TEST_F(DeepJson, TheServiceRunsUntilSignalled) {
  test::Child child({KAV_EXE, "--service"}, env());
  std::string line;
  ASSERT_TRUE(child.read_line(line, 30000));
  EXPECT_EQ(line.rfind("Keltharon Antivirus protection service running (", 0), 0u) << line;
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(15000), 0);
}

TEST_F(DeepJson, TheAppShowsTheWarningIgnoresADeepHeartbeatAndRefusesADeepBody) {
  // Another process owns protection, so this one reads the heartbeat it left.
  NamedMutex owner;
  ASSERT_TRUE(owner.try_claim(to_native(data.file("KeltharonAntivirusRealtime.lock"))));
  data.write("rt_status.json", "{\"realtime\": true, \"mode\": \"block\", \"recent\": " + deep_array(50000) + "}");
  test::TempDir bin;
  bin.write("xdg-open", "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(chmod(bin.file("xdg-open").c_str(), 0755), 0);
  std::vector<std::string> e = env();
  e.push_back("PATH=" + bin.path() + ":/usr/bin:/bin");
  test::Child child({KAV_EXE, "--browser"}, e);
  std::string line;
  ASSERT_TRUE(child.read_line(line, 30000));
  const std::string head = "Keltharon Antivirus is running at http://127.0.0.1:";
  ASSERT_EQ(line.rfind(head, 0), 0u) << line;
  const int port = std::atoi(line.c_str() + head.size());
  const std::string token = line.substr(line.find("?t=") + 3);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    return test::send_raw(port, test::make_request(method, target, host, "X-AV-Token: " + token + "\r\n", body));
  };

  for (int round = 0; round < 2; ++round) {  // the heartbeat is read on every request
    const test::HttpReply state = call("GET", "/api/state");
    ASSERT_EQ(state.status, 200);
    const Json doc = parse_json(state.body).value_or(Json());
    EXPECT_EQ(doc["settings_persistence"]["read_only"], true);
    EXPECT_EQ(doc["settings_persistence"]["warning"].get<std::string>().rfind(kInvalid, 0), 0u);
    EXPECT_EQ(doc["settings"]["realtime"], true);  // the defaults are in effect
    EXPECT_EQ(doc["protection"]["owner"], "none");  // the deep heartbeat counts as none
  }

  const test::HttpReply refused = call("POST", "/api/settings", "{\"schedule\": \"off\", \"z\": " + deep_array(5000) + "}");
  EXPECT_EQ(refused.status, 500);
  const Json after = parse_json(call("GET", "/api/state").body).value_or(Json());
  EXPECT_EQ(after["settings"]["schedule"], "weekly");
  EXPECT_FALSE(after["settings"].contains("z"));

  EXPECT_EQ(call("POST", "/api/quit").status, 200);
  EXPECT_EQ(child.wait(15000), 0);
}

}  // namespace
