/*
 * Tests SettingsStore, which overlays settings.json on the default settings, validates each key,
 * and saves updates after backing up the previous bytes. When the file cannot be read, validated,
 * backed up or written safely, or has changed outside the store, the store goes read-only. From
 * then on it keeps applying changes in memory, never writes the file again, and reports a warning
 * made of a reason followed by kTail. Tests that need another user, a full disk or two competing
 * writers run the store in forked children and read back a text report. The usual order is
 * make_store, then load, then update, after which read_only(), warning() and current() are
 * checked.
 */
#include "core/settings_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "support/test_support.h"

namespace {

// Every warning is a reason followed by this text, so tests compare against reason + kTail.
const char kTail[] =
    ". The original file is preserved. Protection continues; settings changes apply only for this session. "
    "Repair settings.json or restore settings.json.backup, then restart to save changes.";

// Each store uses settings.json inside its own temp folder, starting from the library's defaults.
SettingsStore make_store(const test::TempDir& dir) {
  return SettingsStore(dir.file("settings.json"), SettingsStore::default_settings());
}

// rfind starting at position 0 can only match at the very start of s.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Runs `fn` in a forked child and returns what it reported ("" when it died).
std::string in_child(const std::function<std::string()>& fn) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  const pid_t pid = fork();
  // The child runs fn and exits with _exit, so its report reaches the parent only through the
  // pipe.
  if (pid == 0) {
    close(p[0]);
    const std::string report = fn();
    if (write(p[1], report.data(), report.size()) < 0) _exit(3);
    _exit(0);
  }
  // The parent closes its write end first, so the read ends when the child exits.
  close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(p[0]);
  int status = 0;
  // The exit status is ignored; a child that died returns whatever it wrote before, often nothing.
  waitpid(pid, &status, 0);
  return out;
}

// A two-space-indented dump; the tests expect the saved file to match this text byte for byte.
std::string text_of(const Json& j) { return j.dump(2); }

}  // namespace

TEST(SettingsStore, NoFileGivesDefaultsAndFirstUpdateCreatesItWithoutBackup) {
  test::TempDir dir;
  SettingsStore store = make_store(dir);
  const Json s = store.load();
  EXPECT_EQ(s, SettingsStore::default_settings());
  EXPECT_EQ(s["ai_threshold"], 0.8);
  // The default threshold must stay a floating-point number, not become an integer.
  EXPECT_TRUE(s["ai_threshold"].is_number_float());
  EXPECT_FALSE(store.read_only());
  EXPECT_EQ(store.warning(), "");
  const Json after = store.update({{"schedule", "daily"}});
  EXPECT_EQ(after["schedule"], "daily");
  EXPECT_FALSE(store.read_only()) << store.warning();
  // The first save writes exactly the two-space dump of the settings in effect.
  EXPECT_EQ(read_whole_file(dir.file("settings.json")), text_of(after));
  // No backup is made on the first save, since there were no earlier bytes to keep.
  EXPECT_FALSE(path_exists(dir.file("settings.json.backup")));
  // The next save backs up exactly the previous bytes.
  const std::string before = read_whole_file(dir.file("settings.json"));
  store.update({{"auto_update", false}});
  // The backup holds the previous save's bytes exactly.
  EXPECT_EQ(read_whole_file(dir.file("settings.json.backup")), before);
  EXPECT_EQ(*parse_json(read_whole_file(dir.file("settings.json"))), store.current());
}

// The cases show the rules: realtime takes booleans only; ai_threshold takes numbers from 0 to 1,
// integers included; schedule is matched case-sensitively; last_scheduled_scan takes non-negative
// integers that fit (the largest 64-bit unsigned value is rejected); watch_paths is an array of
// strings; unknown keys accept any value.
TEST(SettingsStore, Validation) {
  test::TempDir dir;
  SettingsStore store = make_store(dir);
  struct Case {
    const char* key;
    Json value;
    bool valid;
  } cases[] = {
      {"realtime", true, true},
      {"realtime", "yes", false},
      {"realtime", 1, false},
      {"ai_threshold", 1, true},
      {"ai_threshold", 0, true},
      {"ai_threshold", 0.55, true},
      {"ai_threshold", 1.5, false},
      {"ai_threshold", -0.1, false},
      {"ai_threshold", "0.5", false},
      {"schedule", "daily", true},
      {"schedule", "off", true},
      {"schedule", "Daily", false},
      {"schedule", "monthly", false},
      {"last_scheduled_scan", 0, true},
      {"last_scheduled_scan", 1796880315390LL, true},
      {"last_scheduled_scan", 18446744073709551615ULL, false},
      {"last_scheduled_scan", -5, false},
      {"last_scheduled_scan", 1.5, false},
      {"watch_paths", Json::array(), true},
      {"watch_paths", Json::array({"/home/a", "/srv"}), true},
      {"watch_paths", Json::array({"/home/a", 3}), false},
      {"watch_paths", "/home/a", false},
      {"something_new", Json::array({1, "x"}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(store.validate(c.key, c.value), c.valid) << c.key << " = " << c.value.dump();
  // NaN is rejected even though it compares as neither below 0 nor above 1.
  Json nan_value = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(store.validate("ai_threshold", nan_value));
}

TEST(SettingsStore, UnusableFilesGoReadOnlyAndAreNeverRewritten) {
  // Nesting past the JSON depth bound under keys nobody reads: once parsed,
  // copying or saving such a tree would recurse once per level.
  const std::string deep = "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  // A valid realtime value next to 5000 levels of nesting under an unknown key; the whole file is
  // still refused as invalid JSON.
  const std::string deep_value = "{\"realtime\": false, \"y\": " + std::string(5000, '[') + std::string(5000, ']') + "}";
  struct Case {
    const char* content;
    const char* reason;
    const char* key;  // a key whose value in effect is checked
    Json in_effect;
  } cases[] = {
      {"[]", "Your settings file contains invalid JSON", "ai_threshold", 0.8},
      {"not json {", "Your settings file contains invalid JSON", "schedule", "weekly"},
      {"", "Your settings file contains invalid JSON", "realtime", true},
      {"{\"ai_threshold\": 1.5}", "Some saved settings could not be read safely", "ai_threshold", 0.8},
      {"{\"schedule\": \"Daily\"}", "Some saved settings could not be read safely", "schedule", "weekly"},
      {"{\"last_scheduled_scan\": -5}", "Some saved settings could not be read safely", "last_scheduled_scan", 0},
      {"{\"last_scheduled_scan\": 1.5}", "Some saved settings could not be read safely", "last_scheduled_scan", 0},
      {"{\"realtime\": \"yes\", \"auto_update\": false}", "Some saved settings could not be read safely",
       "auto_update", false},
      {"{\"watch_paths\": [\"/a\", 1]}", "Some saved settings could not be read safely", "realtime", true},
      {deep.c_str(), "Your settings file contains invalid JSON", "realtime", true},
      {deep_value.c_str(), "Your settings file contains invalid JSON", "realtime", true},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    dir.write("settings.json", c.content);
    SettingsStore store = make_store(dir);
    const Json s = store.load();
    EXPECT_TRUE(store.read_only()) << c.content;
    EXPECT_EQ(store.warning(), std::string(c.reason) + kTail) << c.content;
    // Whatever could not be read safely falls back to its default, such as 0.8 for ai_threshold.
    EXPECT_EQ(s[c.key], c.in_effect) << c.content;
    // Changes keep applying in memory; the file stays as the user left it.
    const Json after = store.update({{"schedule", "off"}});
    EXPECT_EQ(after["schedule"], "off");
    // The file keeps the user's exact bytes and no backup is created.
    EXPECT_EQ(read_whole_file(dir.file("settings.json")), c.content);
    EXPECT_FALSE(path_exists(dir.file("settings.json.backup"))) << c.content;
    // Reloading while read-only does not touch the disk or the settings in effect.
    dir.write("settings.json", "{}");
    // The reload ignores the new "{}" on disk and keeps the in-memory "off".
    EXPECT_EQ(store.load()["schedule"], "off");
  }
}

TEST(SettingsStore, ValidFileKeepsUnknownKeysAndPatchesSkipBadValues) {
  test::TempDir dir;
  dir.write("settings.json", "{\"ai_threshold\": 1, \"future_key\": {\"x\": [1, 2]}, \"schedule\": \"daily\"}");
  SettingsStore store = make_store(dir);
  const Json s = store.load();
  EXPECT_FALSE(store.read_only()) << store.warning();
  // A valid integer 1 is kept as written, not converted.
  EXPECT_EQ(s["ai_threshold"], 1);
  EXPECT_EQ(s["future_key"]["x"][1], 2);
  EXPECT_EQ(s["realtime"], true);
  // "yes" is rejected and skipped, while the other two keys are applied.
  const Json after = store.update({{"realtime", "yes"}, {"schedule", "off"}, {"added_later", "v"}});
  EXPECT_EQ(after["realtime"], true);
  EXPECT_EQ(after["schedule"], "off");
  const Json on_disk = *parse_json(read_whole_file(dir.file("settings.json")));
  EXPECT_EQ(on_disk["added_later"], "v");
  EXPECT_EQ(on_disk["future_key"]["x"][0], 1);
  EXPECT_EQ(on_disk, after);
  // A patch that is not an object changes nothing but still saves.
  EXPECT_EQ(store.update(Json::array({1})), after);
  EXPECT_FALSE(store.read_only());
}

TEST(SettingsStore, SizeLimitIsFourMebibytes) {
  for (std::size_t extra : {0u, 1u}) {
    test::TempDir dir;
    const std::string head = "{\"pad\": \"";
    const std::string tail = "\"}";
    // 4194304 bytes is 4 MiB. extra=0 makes the file exactly that size and loads; extra=1 makes it
    // one byte over, and it is refused as unreadable.
    const std::string content = head + std::string(4194304 - head.size() - tail.size() + extra, 'x') + tail;
    dir.write("settings.json", content);
    SettingsStore store = make_store(dir);
    store.load();
    if (extra == 0) {
      EXPECT_FALSE(store.read_only()) << store.warning();
      EXPECT_EQ(store.current()["pad"].get<std::string>().size(), 4194304 - head.size() - tail.size());
    } else {
      EXPECT_EQ(store.warning(), std::string("Your settings file could not be read") + kTail);
    }
  }
}

TEST(SettingsStore, NotARegularFileCannotBeRead) {
  test::TempDir dir;
  // A folder named settings.json cannot be read as a file, so the defaults stay in effect.
  create_directories(dir.file("settings.json"));
  SettingsStore store = make_store(dir);
  store.load();
  EXPECT_EQ(store.warning(), std::string("Your settings file could not be read") + kTail);
  EXPECT_EQ(store.current(), SettingsStore::default_settings());
}

TEST(SettingsStore, HandEditBetweenLoadAndSaveIsKept) {
  for (const char* edit : {"{\"schedule\": \"off\"}", "{\"schedule\": \"weekly\"}", ""}) {
    test::TempDir dir;
    dir.write("settings.json", "{\"schedule\": \"weekly\"}");
    SettingsStore store = make_store(dir);
    store.load();
    // "weekly" rewritten with the same bytes still counts: the file was written after it was read.
    if (*edit) {
      // A short pause so the rewrite happens after the load, even when it writes the same bytes.
      usleep(2000);
      dir.write("settings.json", edit);
    } else {
      // Deleting the file also counts as an outside change.
      remove_file(dir.file("settings.json"));
    }
    const Json after = store.update({{"auto_update", false}});
    EXPECT_EQ(after["auto_update"], false);
    EXPECT_EQ(store.warning(), std::string("Your settings file changed outside this app") + kTail) << edit;
    // The file stays exactly as edited (or absent, which reads as empty), and no backup is made.
    EXPECT_EQ(read_whole_file(dir.file("settings.json")), edit);
    EXPECT_FALSE(path_exists(dir.file("settings.json.backup")));
  }
}

TEST(SettingsStore, StringsThatAreNotUtf8AreNeverWritten) {
  test::TempDir dir;
  SettingsStore store = make_store(dir);
  store.load();
  store.update({{"schedule", "daily"}});
  const std::string before = read_whole_file(dir.file("settings.json"));
  // \xff is not valid UTF-8. The value is kept in memory, but the file keeps its previous bytes.
  const Json after = store.update({{"watch_paths", Json::array({std::string("/home/\xff")})}});
  EXPECT_EQ(after["watch_paths"][0], std::string("/home/\xff"));
  EXPECT_EQ(store.warning(), std::string("Your settings could not be saved safely") + kTail);
  EXPECT_EQ(read_whole_file(dir.file("settings.json")), before);
}

TEST(SettingsStore, ReadOnlyFolder) {
  // Root writes anywhere, so the store runs in a child that has dropped to "nobody".
  struct Case {
    bool file_exists;
    const char* reason;
  } cases[] = {
      {true, "A safe backup of your settings could not be saved"},
      {false, "Your settings could not be saved"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string original = "{\"schedule\": \"daily\"}";
    if (c.file_exists) dir.write("settings.json", original);
    // A 0555 folder forbids creating files, so no backup or new file can be made there.
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    const std::string report = in_child([&]() -> std::string {
      // Root can write anywhere, so the child drops its supplementary groups and then its group
      // and user ids before opening the store.
      if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                             setresuid(65534, 65534, 65534) != 0))
        return "couldn't drop privileges";
      SettingsStore store = make_store(dir);
      store.load();
      if (store.read_only()) return "read-only after load: " + store.warning();
      const Json after = store.update({{"auto_update", false}});
      if (after["auto_update"] != false) return "the change was not kept in memory";
      return store.warning();
    });
    // Write permission is restored so the temp folder can be cleaned up.
    chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(report, std::string(c.reason) + kTail);
    if (c.file_exists) {
      EXPECT_EQ(read_whole_file(dir.file("settings.json")), original);
    } else {
      EXPECT_FALSE(path_exists(dir.file("settings.json")));
    }
    std::vector<DirEntry> entries;
    list_directory(dir.path(), entries);
    // Nothing is left behind: the folder holds only the original file, or is empty.
    EXPECT_EQ(entries.size(), c.file_exists ? 1u : 0u);
  }
}

TEST(SettingsStore, FullDisk) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  struct Case {
    bool file_exists;
    const char* reason;
  } cases[] = {
      {true, "A safe backup of your settings could not be saved"},
      {false, "Your settings could not be saved"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string report = in_child([&]() -> std::string {
      // A private mount namespace: the tmpfs disappears with the child.
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0)
        return "SKIP: mounting a tmpfs is not permitted here";
      // The padding gives the original file enough size to take real space on the tmpfs.
      const std::string original = "{\"schedule\": \"daily\", \"pad\": \"" + std::string(3000, 'p') + "\"}";
      if (c.file_exists && !write_file_atomic(dir.file("settings.json"), original)) return "setup write failed";
      SettingsStore store = make_store(dir);
      store.load();
      if (store.read_only()) return "read-only after load";
      // Fill the file system to the last byte.
      const int fd = open(dir.file("filler").c_str(), O_WRONLY | O_CREAT, 0600);
      const std::string block(4096, 'f');
      while (write(fd, block.data(), block.size()) > 0) {
      }
      // Single bytes after the 4096-byte blocks use up the last partial block.
      while (write(fd, "f", 1) > 0) {
      }
      close(fd);
      const Json after = store.update({{"auto_update", false}});
      if (after["auto_update"] != false) return "the change was not kept in memory";
      if (c.file_exists && read_whole_file(dir.file("settings.json")) != original) return "settings.json was changed";
      if (!c.file_exists && path_exists(dir.file("settings.json"))) return "a settings.json appeared";
      std::vector<DirEntry> entries;
      list_directory(dir.path(), entries);
      // Only the filler and the untouched original may remain, with no temporary or backup file.
      for (const DirEntry& e : entries)
        if (e.name != "filler" && e.name != "settings.json") return "left behind: " + e.name;
      // Space comes back, but the store stays read-only for the rest of the run.
      remove_file(dir.file("filler"));
      // Once read-only, the store never writes again, even after space returns.
      store.update({{"schedule", "off"}});
      if (c.file_exists && read_whole_file(dir.file("settings.json")) != original) return "written after read-only";
      if (!c.file_exists && path_exists(dir.file("settings.json"))) return "written after read-only";
      return store.warning();
    });
    if (starts_with(report, "SKIP:")) GTEST_SKIP() << report;
    EXPECT_EQ(report, std::string(c.reason) + kTail);
  }
}

TEST(SettingsStore, TwoProcessesSavingAtOnceNeverLoseAChangeSilently) {
  test::TempDir dir;
  dir.write("settings.json", "{}");
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  int results[2][2];
  pid_t pids[2];
  for (int w = 0; w < 2; ++w) {
    ASSERT_EQ(pipe(results[w]), 0);
    pids[w] = fork();
    if (pids[w] == 0) {
      close(go[1]);
      SettingsStore store = make_store(dir);
      store.load();
      char c;
      // Each child blocks here; the parent's two bytes release both at once.
      if (read(go[0], &c, 1) != 1) _exit(3);  // both start saving together
      // Up to 60 saves each, stopping as soon as the store turns read-only.
      for (int i = 0; i < 60 && !store.read_only(); ++i) store.update({{"writer", w}, {"n", i}});
      // The report is "ro" or "rw", then the warning, then the settings in effect.
      const std::string report = (store.read_only() ? "ro\n" : "rw\n") + store.warning() + "\n" +
                                 store.current().dump(2);
      if (write(results[w][1], report.data(), report.size()) < 0) _exit(3);
      _exit(0);
    }
    close(results[w][1]);
  }
  close(go[0]);
  ASSERT_EQ(write(go[1], "gg", 2), 2);
  close(go[1]);
  // Meanwhile the file is only ever a whole document.
  int done = 0, torn = 0;
  while (done < 2) {
    const std::string text = read_whole_file(dir.file("settings.json"));
    // An empty read is allowed; any non-empty text that fails to parse counts as a torn file.
    if (!text.empty() && !parse_json(text)) ++torn;
    int status;
    done = 0;
    // A child counts as done once it has been reaped or no longer exists.
    for (pid_t p : pids) done += waitpid(p, &status, WNOHANG) == p || kill(p, 0) != 0;
  }
  EXPECT_EQ(torn, 0);
  std::string reports[2];
  for (int w = 0; w < 2; ++w) {
    char buf[8192];
    for (ssize_t n; (n = read(results[w][0], buf, sizeof buf)) > 0;) reports[w].append(buf, static_cast<std::size_t>(n));
    close(results[w][0]);
    waitpid(pids[w], nullptr, 0);
  }
  const std::string final_text = read_whole_file(dir.file("settings.json"));
  ASSERT_TRUE(parse_json(final_text)) << final_text;
  int writable = 0;
  for (const std::string& r : reports) {
    ASSERT_GE(r.size(), 3u);
    // The body is everything after the warning line.
    const std::string body = r.substr(r.find('\n', 3) + 1);
    if (starts_with(r, "rw\n")) {
      // A process that never warned has its last change on disk.
      ++writable;
      // A child that never warned has its last state on disk, byte for byte.
      EXPECT_EQ(final_text, body);
    } else {
      const std::string warning = r.substr(3, r.find('\n', 3) - 3);
      EXPECT_TRUE(starts_with(warning, "Your settings file changed outside this app") ||
                  starts_with(warning, "Your settings file changed while saving"))
          << warning;
    }
  }
  // At most one child can finish without a warning.
  EXPECT_LE(writable, 1);
}
