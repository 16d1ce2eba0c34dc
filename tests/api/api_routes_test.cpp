// The routes against the real server: what each answers and what it changes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ai/detector.h"
#include "api/api_fixture.h"
#include "api/state_document.h"
#include "app/command_line.h"
#include "core/signature_updater.h"

namespace {

using test::HttpReply;

// Adds a scan-polling helper to the shared API fixture, whose server, controller and request
// helpers every test below uses.
class ApiRoutes : public test::ApiFixture {
 protected:
  // Polls GET /api/scan every 50 ms, up to 600 times (about 30 seconds), and returns the last job
  // document seen, which can still say "scanning" if the limit ran out.
  Json wait_for_scan_end() {
    Json job;
    for (int i = 0; i < 600; ++i) {
      job = json_of(call("GET", "/api/scan"));
      // A job with no state key counts as ended, because the default "" is not "scanning".
      if (job.value("state", "") != "scanning") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return job;
  }
};

TEST_F(ApiRoutes, PageIsServedUnchangedWithItsSecurityHeaders) {
  // No token is needed for the page, and localhost names the server as well.
  const HttpReply r = test::send_raw(port_, test::make_request("GET", "/", "localhost:" + std::to_string(port_)));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  // The policy is compared as one exact string, so any change to the header the server sends must
  // be matched here.
  EXPECT_EQ(r.header("content-security-policy"),
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' "
            "data:; connect-src 'self'");
  // Compared byte for byte with the page file in the source tree, so the server sends it without
  // rewriting.
  EXPECT_EQ(r.body, test::read_text(KAV_SOURCE_DIR "/api/page.html"));
  // Element ids the page must contain; a missing one is named in the failure.
  for (const char* id : {"id=\"ver\"", "id=\"aiState\"", "id=\"modelCount\"", "id=\"sigCount\"", "id=\"v-home\"",
                         "id=\"v-scan\"", "id=\"v-quarantine\"", "id=\"v-settings\""}) {
    EXPECT_NE(r.body.find(id), std::string::npos) << id;
  }
}

TEST_F(ApiRoutes, StateDocumentHasItsEightKeysInOrder) {
  // An empty X-AV-Token header lets the "t" parameter speak.
  const HttpReply r = test::send_raw(
      port_, test::make_request("GET", "/api/state?t=" + server_->token(), host_, "X-AV-Token: \r\n"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The body must begin with the elevated key and end with the version, which fixes the first and
  // last keys of the written document.
  EXPECT_EQ(r.body.rfind("{\"elevated\":", 0), 0u) << r.body;
  EXPECT_NE(r.body.find(",\"version\":\"1.0.14\"}"), std::string::npos);
  const Json doc = json_of(r);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.size(), 8u);
  EXPECT_EQ(doc["platform"], "linux");
  // elevated is true exactly when the test runs with effective uid 0.
  EXPECT_EQ(doc["elevated"], ::geteuid() == 0);
  EXPECT_EQ(doc["server"], kSiteBaseUrl);
  EXPECT_EQ(doc["version"], kProgramVersion);
  EXPECT_EQ(doc["settings"], controller_->settings_json());
  EXPECT_EQ(doc["settings_persistence"], (Json{{"read_only", false}, {"warning", ""}}));
  // Only the presence of the protection keys is checked here; two of their values are checked
  // below.
  for (const char* k : {"realtime", "mode", "blocking", "owner", "ai_ready", "models", "recent"}) {
    EXPECT_TRUE(doc["protection"].contains(k)) << k;
  }
  EXPECT_EQ(doc["updates"], controller_->updates_state());
  // A one-shot controller owns nothing and watches nothing.
  EXPECT_EQ(doc["protection"]["realtime"], false);
  EXPECT_EQ(doc["protection"]["mode"], "off");
  // Calling state_document directly gives the same platform as the route.
  EXPECT_EQ(state_document(*controller_)["platform"], "linux");
}

// The engine route carries the model loader's log line by line; the state
// document does not grow for it. This controller's folder has no models.
TEST_F(ApiRoutes, EngineRouteShowsTheModelLoaderLog) {
  const HttpReply r = call("GET", "/api/engine");
  ASSERT_EQ(r.status, 200);
  const Json doc = json_of(r);
  ASSERT_TRUE(doc.is_object()) << r.body;
  std::vector<std::string> keys;
  // The expected list is alphabetical, so this checks both the set of keys and the order the Json
  // type iterates them in.
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ai_ready", "model_folder", "model_log", "models", "signatures_count",
                                            "signatures_version", "version"}));
  EXPECT_EQ(doc["version"], kProgramVersion);
  EXPECT_EQ(doc["ai_ready"], controller_->detector()->ready());
  ASSERT_TRUE(doc["model_log"].is_array());
  std::string joined;
  // Putting a newline after each array element must rebuild the controller's log exactly, so the
  // route splits at newlines without losing or adding a line.
  for (const Json& line : doc["model_log"]) joined += line.get<std::string>() + "\n";
  EXPECT_EQ(joined, controller_->model_log());
  EXPECT_FALSE(joined.empty());
  // The loader's log names the model folder the route reports.
  EXPECT_NE(joined.find(doc["model_folder"].get<std::string>()), std::string::npos) << joined;
  // The state document still has its eight keys; the engine request below, sent with no token
  // header, is refused with 403.
  EXPECT_EQ(json_of(call("GET", "/api/state")).size(), 8u);
  // Behind the guard like every other route.
  EXPECT_EQ(test::send_raw(port_, test::make_request("GET", "/api/engine", host_, "")).status, 403);
}

TEST_F(ApiRoutes, SettingsChangeValidEntriesOnlyAndPersist) {
  // ai_enabled is a valid boolean and is applied; scan_archives is given a string, so that entry
  // is dropped and the old value true stays.
  Json reply = json_of(call("POST", "/api/settings", "{\"ai_enabled\":false,\"scan_archives\":\"no\"}"));
  EXPECT_EQ(reply["ai_enabled"], false);
  EXPECT_EQ(reply["scan_archives"], true);
  EXPECT_EQ(reply, controller_->settings_json());
  // The change is also written to settings.json in the data folder.
  const auto saved = parse_json(test::read_text(data_.file("settings.json")));
  ASSERT_TRUE(saved.has_value()) << test::read_text(data_.file("settings.json"));
  EXPECT_EQ((*saved)["ai_enabled"], false);
  // Text outside ASCII goes out as UTF-8, not as escapes.
  const HttpReply folders = call("POST", "/api/settings", "{\"watch_paths\":[\"/tmp/d\u00e9j\u00e0 vu\"]}");
  EXPECT_NE(folders.body.find("\"watch_paths\":[\"/tmp/d\xc3\xa9j\xc3\xa0 vu\"]"), std::string::npos) << folders.body;
  reply = json_of(folders);
  // A body that is not JSON leaves everything as it was.
  const HttpReply r = call("POST", "/api/settings", "ai_enabled=true");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r), reply);
  // The protection switch is a settings change; an empty body means on.
  EXPECT_EQ(call("POST", "/api/protection", "{\"realtime\":false}").status, 200);
  EXPECT_EQ(controller_->settings_json()["realtime"], false);
  // With no body the route turns realtime back on and answers with the protection block, which
  // carries mode and owner.
  const Json block = json_of(call("POST", "/api/protection"));
  EXPECT_EQ(controller_->settings_json()["realtime"], true);
  EXPECT_TRUE(block.contains("mode") && block.contains("owner"));
}

TEST_F(ApiRoutes, CustomScanFindsTheThreatWhichIsQuarantinedAndRestored) {
  // A custom scan of the one victim file under the fixture's file folder.
  const Json started = json_of(call("POST", "/api/scan", "{\"type\":\"custom\",\"paths\":[\"" + files_.path() + "/victim\"]}"));
  ASSERT_EQ(started.value("id", "").size(), 16u);
  const Json job = wait_for_scan_end();
  EXPECT_EQ(job["id"], started["id"]);
  EXPECT_EQ(job["state"], "done");
  // One file scanned, one threat, reported as malware under its path.
  EXPECT_EQ(job["scanned"], 1);
  EXPECT_EQ(job["threats"], 1);
  ASSERT_EQ(job["found"].size(), 1u);
  EXPECT_EQ(job["found"][0]["path"], victim_);
  EXPECT_EQ(job["found"][0]["verdict"], "malware");

  // Only a path: the default action quarantines.
  const Json q = json_of(call("POST", "/api/threat", "{\"path\":\"" + victim_ + "\"}"));
  EXPECT_EQ(q.value("ok", false), true);
  const std::string id = q.value("id", "");
  EXPECT_EQ(id.size(), 24u);
  EXPECT_FALSE(path_exists(to_native(victim_)));
  const Json list = json_of(call("GET", "/api/quarantine"));
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["original_path"], victim_);

  // The restore route ignores its body; the reply carries ok and an empty error.
  EXPECT_EQ(json_of(call("POST", "/api/quarantine/" + id + "/restore", "{\"ignored\":1}")),
            (Json{{"ok", true}, {"error", ""}}));
  // The restored file has its original EICAR content back, and the quarantine list is empty again.
  EXPECT_EQ(test::read_text(victim_), test::eicar());
  EXPECT_EQ(json_of(call("GET", "/api/quarantine")), Json::array());

  // Ignore drops the path from the job's list; delete removes the file.
  EXPECT_EQ(json_of(call("POST", "/api/threat", "{\"path\":\"" + victim_ + "\",\"action\":\"ignore\"}")), (Json{{"ok", true}}));
  EXPECT_EQ(json_of(call("GET", "/api/scan"))["found"], Json::array());
  // Delete answers ok with an empty error and removes the file.
  EXPECT_EQ(json_of(call("POST", "/api/threat", "{\"path\":\"" + victim_ + "\",\"action\":\"delete\"}")),
            (Json{{"ok", true}, {"error", ""}}));
  EXPECT_FALSE(path_exists(to_native(victim_)));
  // A second delete of a file that no longer exists gives ok false; the default true makes a reply
  // without ok fail too.
  EXPECT_EQ(json_of(call("POST", "/api/threat", "{\"path\":\"" + victim_ + "\",\"action\":\"delete\"}")).value("ok", true), false);
}

TEST_F(ApiRoutes, EmptyScanBodyStartsAQuickScanAndCancelAnswersAtOnce) {
  // An empty body starts a scan whose type, checked after it ends, is quick.
  const Json started = json_of(call("POST", "/api/scan"));
  ASSERT_EQ(started.value("id", "").size(), 16u);
  // Cancel answers ok at once, without waiting for the scan to stop.
  EXPECT_EQ(json_of(call("POST", "/api/scan/cancel")), (Json{{"ok", true}}));
  const Json job = wait_for_scan_end();
  EXPECT_EQ(job["type"], "quick");
  // Only "no longer scanning" is required, since the scan may have ended before the cancel reached
  // it.
  EXPECT_NE(job["state"], "scanning");
  // Cancelling with nothing running is still the ok reply.
  EXPECT_EQ(json_of(call("POST", "/api/scan/cancel")), (Json{{"ok", true}}));
}

TEST_F(ApiRoutes, FailedUpdateAnswers400AndKeepsTheSignatures) {
  UpdaterConfig config = default_updater_config();
  // Nothing answers at port 1 on the loopback address, so the download fails, and the time limit
  // keeps the test bounded.
  config.url = "https://127.0.0.1:1/antivirus/signatures.avsg";
  config.time_limit_seconds = 10;
  controller_->use_update_config(config);
  // The update state before the call must equal the state after it, so a failed update changes
  // nothing.
  const Json before = controller_->updates_state();
  const HttpReply r = call("POST", "/api/update");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("cache-control"), "no-store");
  const Json body = json_of(r);
  ASSERT_TRUE(body.is_object());
  // The failure body has exactly one key, a non-empty error.
  EXPECT_EQ(body.size(), 1u);
  EXPECT_FALSE(body.value("error", "").empty());
  EXPECT_EQ(controller_->updates_state(), before);
}

TEST_F(ApiRoutes, OpenFollowsOnlyAddressesOnTheSite) {
  // A stand-in opener on PATH records what it is asked to open.
  test::TempDir bin;
  const std::string log = bin.file("opened.txt");
  // The script appends its first argument as a line to the log file.
  bin.write("xdg-open", "#!/bin/sh\necho \"$1\" >> '" + log + "'\n");
  ASSERT_EQ(::chmod(bin.file("xdg-open").c_str(), 0755), 0);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The folder is put first on PATH, so the opener the server starts is this script.
  setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
  const std::string base = kSiteBaseUrl;
  // Only the last address, a path on the site, may be opened; the bare site address, a host that
  // merely begins with the site's, a file URL and the empty string must not be.
  for (const std::string& url : {std::string("https://evil.example/"), base, base + ".evil.example/x", std::string("file:///etc/passwd"),
                                 std::string(""), base + "/antivirus/help"}) {
    // Every call answers ok true whether or not the address is opened, so only the log shows what
    // was followed.
    const HttpReply r = call("POST", "/api/open", Json{{"url", url}}.dump());
    EXPECT_EQ(json_of(r), (Json{{"ok", true}})) << url << " " << r.status << " " << r.body;
  }
  // Waits up to 5 seconds for the first line, then 300 ms more, so a late line from a refused
  // address would still appear.
  for (int i = 0; i < 100 && test::read_text(log).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // PATH is put back before the check, so a failed expectation leaves the environment as it was.
  setenv("PATH", old_path.c_str(), 1);
  // Exactly one line: the help address.
  EXPECT_EQ(test::read_text(log), base + "/antivirus/help\n");
}

TEST_F(ApiRoutes, QuitSetsTheFlag) {
  EXPECT_FALSE(quit_.load());
  EXPECT_EQ(json_of(call("POST", "/api/quit")), (Json{{"ok", true}}));
  // The route sets the fixture's quit flag, which was clear before.
  EXPECT_TRUE(quit_.load());
}

}  // namespace
