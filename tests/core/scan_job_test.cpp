/*
 * Tests the scan job: how it counts results and renders them as JSON, which targets each scan type
 * picks, and how run_scan_job walks those targets through a host. FakeHost provides that host. Its
 * scan callback looks up each file's own name in a verdict table, answers clean when the name is
 * absent, and logs every path it is given. Its quarantine and record_detection callbacks log what
 * the worker asked for, and job changes pass through with_job under the mutex. Each test builds a
 * FakeHost, calls run, and then checks the job's counters, its final state and those logs; tests
 * that need root or a private mount namespace either fork or skip.
 */
#include "core/scan_job.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "platform/file_stream.h"
#include "support/test_support.h"

namespace {

// Sets only path, verdict and incomplete. Malware results get a fixed signature name so that
// detections carry one; every other verdict gets an empty name.
av::ScanResult result_for(const std::string& path, av::Verdict v, bool incomplete = false) {
  av::ScanResult r;
  r.path = path;
  r.verdict = v;
  r.incomplete = incomplete;
  r.name = v == av::Verdict::Malware ? "Eicar-Test-Signature" : "";
  return r;
}

// A host whose scanner answers from a table (clean by default) and that
// remembers what the worker asked of it.
struct FakeHost {
  std::mutex mutex;
  // The job the worker fills in. Tests read it only after run returns, when no other thread still
  // holds the mutex.
  ScanJob job;
  std::atomic<bool> cancel{false};
  // Keyed by the file's own name, not its full path, so a test can mark a file wherever the walk
  // meets it.
  std::map<std::string, av::Verdict> verdicts;
  std::vector<std::string> scanned;
  std::vector<std::string> quarantined;
  // One entry per detection the worker recorded, paired with whether it was quarantined.
  std::vector<std::pair<std::string, bool>> recorded;
  // Read through the auto_quarantine callback on each call, so a test can switch quarantining off
  // for a whole run.
  bool auto_quarantine = true;
  // Runs inside each scan, after the verdict is chosen. The cancellation test raises the cancel
  // flag here, while the first file is still in hand.
  std::function<void()> after_scan;

  ScanJobHost host() {
    ScanJobHost h;
    // Every callback captures this, so the returned host must not outlive its FakeHost.
    h.scan = [this](const std::string& p) {
      scanned.push_back(p);
      const auto it = verdicts.find(file_name(p));
      av::ScanResult r = result_for(p, it == verdicts.end() ? av::Verdict::Clean : it->second);
      if (after_scan) after_scan();
      return r;
    };
    h.with_job = [this](const std::function<void(ScanJob&)>& change) {
      std::lock_guard<std::mutex> lock(mutex);
      change(job);
    };
    h.cancel = &cancel;
    h.auto_quarantine = [this] { return auto_quarantine; };
    h.quarantine = [this](const av::ScanResult& r) {
      quarantined.push_back(r.path);
      // A fixed quarantine id; the tests only check which paths were sent to quarantine.
      return std::string("0123456789abcdef01234567");
    };
    h.record_detection = [this](const av::ScanResult& r, bool q) { recorded.emplace_back(r.path, q); };
    return h;
  }
  // Starts the job as "scanning", so a final "done" or "cancelled" can only come from the worker.
  // An empty qdir means there is no quarantine folder to skip.
  void run(const std::string& type, const std::vector<std::string>& targets, const std::string& qdir = "") {
    job.state = "scanning";
    run_scan_job(type, targets, qdir, host());
  }
};

}  // namespace

TEST(ScanJob, AccountingCountsThreatsErrorsAndKeepsTwentySamples) {
  ScanJob job;
  // All 25 results are counted as errors, but only the first 20 are kept as samples, which is why
  // the last sample is /e19 rather than /e24.
  for (int i = 0; i < 25; ++i) job.add_result(result_for("/e" + std::to_string(i), av::Verdict::Error));
  EXPECT_EQ(job.errors, 25);
  ASSERT_EQ(job.error_samples.size(), 20u);
  EXPECT_EQ(job.error_samples.back().path, "/e19");
  // An incomplete malware result still counts as a threat and is listed first in found.
  job.add_result(result_for("/zip", av::Verdict::Malware, /*incomplete=*/true));
  job.add_result(result_for("/sus", av::Verdict::Suspicious));
  job.add_result(result_for("/ok", av::Verdict::Clean));
  // A folder error goes through add_error rather than add_result.
  job.add_error("/dir", "Couldn't read folder: Permission denied");
  // scanned is 28, the 25 failed results plus the three results above, so add_error is not counted
  // as scanned. errors is 27: the 25 failed results, this folder error, and one more from the
  // three results above.
  EXPECT_EQ(job.scanned, 28);
  EXPECT_EQ(job.threats, 2);
  EXPECT_EQ(job.errors, 27);
  // current is the last result's path; add_error leaves it unchanged.
  EXPECT_EQ(job.current, "/ok");
  ASSERT_EQ(job.found.size(), 2u);
  EXPECT_EQ(job.found[0].path, "/zip");
  const Json j = job.to_json();
  for (const char* key : {"id", "type", "state", "current", "scanned", "threats", "errors", "started", "finished",
                          "found", "error_samples"})
    EXPECT_TRUE(j.contains(key)) << key;
  // Exactly these eleven keys, so any new JSON field must also be added to this list.
  EXPECT_EQ(j.size(), 11u);
  EXPECT_EQ(j["found"][1]["verdict"], "suspicious");
  // The JSON carries only the 20 kept samples, even though errors is 27.
  EXPECT_EQ(j["error_samples"].size(), 20u);
}

TEST(ScanJob, TargetsPerType) {
  // Custom targets come back exactly as given, in their order and with duplicates kept.
  EXPECT_EQ(scan_targets("custom", {"/b", "/a", "/b"}), (std::vector<std::string>{"/b", "/a", "/b"}));
  EXPECT_TRUE(scan_targets("custom", {}).empty());

  test::TempDir dir;
  // Points every variable the quick scan reads into the temp folder so its result is predictable.
  // TMPDIR repeats HOME to show that a repeated folder is listed once.
  const std::map<std::string, std::string> env = {{"HOME", dir.file("home")},
                                                  {"TMPDIR", dir.file("home")},  // a duplicate
                                                  {"XDG_CONFIG_HOME", dir.file("cfg")},
                                                  {"XDG_DATA_HOME", dir.file("data")}};
  // Original values are saved and restored afterwards so later tests see the real environment.
  std::map<std::string, std::string> saved;
  for (const auto& [k, v] : env) {
    if (const char* old = getenv(k.c_str())) saved[k] = old;
    setenv(k.c_str(), v.c_str(), 1);
  }
  // The quick scan ignores the targets it is passed.
  const std::vector<std::string> quick = scan_targets("quick", {"/ignored"});
  const std::vector<std::string> scheduled = scan_targets("scheduled", {});
  for (const auto& [k, v] : env) {
    if (saved.count(k)) setenv(k.c_str(), saved[k].c_str(), 1);
    else unsetenv(k.c_str());
  }
  // Sorted, with the TMPDIR duplicate folded into "home" and Downloads added below home.
  const std::vector<std::string> expected{dir.file("cfg"), dir.file("data"), dir.file("home"),
                                          dir.file("home/Downloads")};
  EXPECT_EQ(quick, expected);
  // A scheduled scan uses the same folder list as a quick scan.
  EXPECT_EQ(scheduled, expected);

  // A full scan walks the one root; /dev/shm comes in on its own because /dev is skipped.
  for (const char* type : {"full", "anything"}) {
    const std::vector<std::string> full = scan_targets(type, {});
    ASSERT_FALSE(full.empty());
    EXPECT_EQ(full[0], "/");
    for (const std::string& t : full) EXPECT_TRUE(t == "/" || t == "/dev/shm") << t;
  }
}

TEST(ScanJob, WorkerReportsTargetsItCannotScan) {
  test::TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // Each case lists the errors expected as (path, detail) pairs, in order.
  struct Case {
    const char* type;
    std::vector<std::string> targets;
    std::vector<std::pair<std::string, std::string>> errors;  // path, detail
  } cases[] = {
      {"custom", {}, {{"", "No paths were selected for scanning."}}},
      {"quick", {}, {{"", "No paths were selected for scanning."}}},
      {"custom", {dir.file("missing")}, {{dir.file("missing"), "No such file or directory"}}},
      {"custom", {dir.file("fifo")}, {{dir.file("fifo"), "The path is not a regular file or folder."}}},
      {"quick", {dir.file("missing"), dir.file("fifo")}, {}},
      {"custom", {dir.file("fifo/x")}, {{dir.file("fifo/x"), "Not a directory"}}},
      {"quick", {dir.file("fifo/x")}, {{dir.file("fifo/x"), "Not a directory"}}},
  };
  // A fresh FakeHost per case, so counts never carry over between cases.
  for (const Case& c : cases) {
    FakeHost h;
    h.run(c.type, c.targets);
    // Even when nothing is scanned, the job ends "done" with a finish time set.
    EXPECT_EQ(h.job.state, "done");
    // Across the cases: an empty list gives one error with an empty path; custom reports missing
    // and non-regular targets while quick drops them silently; a path through a non-folder is
    // reported by both types.
    EXPECT_EQ(h.job.scanned, 0);
    EXPECT_GT(h.job.finished, 0);
    EXPECT_EQ(h.job.errors, static_cast<std::int64_t>(c.errors.size())) << c.type;
    ASSERT_EQ(h.job.error_samples.size(), c.errors.size()) << c.type;
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      EXPECT_EQ(h.job.error_samples[i].path, c.errors[i].first);
      EXPECT_EQ(h.job.error_samples[i].detail, c.errors[i].second);
      EXPECT_EQ(h.job.error_samples[i].verdict, av::Verdict::Error);
      // Error samples carry an ai_score of -1.
      EXPECT_EQ(h.job.error_samples[i].ai_score, -1.0);
    }
  }
}

TEST(ScanJob, WalkSkipsTheQuarantineAndFollowsNoFolderLinks) {
  test::TempDir dir;
  dir.write("root/a.txt", "a");
  dir.write("root/sub/b.txt", "b");
  dir.write("root/quarantine/files/x.qf", "payload");
  dir.write("outside/c.txt", "c");
  // The folder link must not be followed. The file link is scanned under the link's own path, as
  // the expected list shows.
  symlink(dir.file("outside").c_str(), dir.file("root/link-to-folder").c_str());
  symlink(dir.file("outside/c.txt").c_str(), dir.file("root/link-to-file").c_str());
  FakeHost h;
  // The quarantine folder is given both inside root and as a target of its own, and neither is
  // walked.
  h.run("custom", {dir.file("root"), dir.file("root/quarantine")}, dir.file("root/quarantine"));
  std::vector<std::string> seen = h.scanned;
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{dir.file("root/a.txt"), dir.file("root/link-to-file"),
                                            dir.file("root/sub/b.txt")}));
  EXPECT_EQ(h.job.scanned, 3);
  EXPECT_EQ(h.job.errors, 0);
}

// The quarantine is known by what it is, not by how its path is spelled:
// neighbours whose names merely begin like it are scanned, and reaching it
// through a link (the data directory's own path, or a target) changes nothing.
TEST(ScanJob, TheQuarantineIsRecognisedAsAFolderNotAsAPrefix) {
  // Two neighbouring folders have names beginning with "quarantine" but must still be scanned.
  test::TempDir dir;
  dir.write("real/data/quarantine/files/x.qf", "payload");
  dir.write("real/data/quarantine2/a.txt", "a");
  dir.write("real/data/quarantine_old/b.txt", "b");
  dir.write("real/data/settings.json", "{}");
  ASSERT_EQ(symlink(dir.file("real/data").c_str(), dir.file("data-link").c_str()), 0);
  struct Case {
    std::string quarantine_dir;
    std::vector<std::string> targets;
  };
  // Cases 2 and 3 reach the data folder through data-link. Case 4 targets only paths at or inside
  // the quarantine, so nothing at all is scanned.
  const Case cases[] = {
      {dir.file("real/data/quarantine"), {dir.file("real")}},
      {dir.file("data-link/quarantine"), {dir.file("real")}},   // the data directory reached through a link
      {dir.file("real/data/quarantine"), {dir.file("data-link/")}},
      {dir.file("data-link/quarantine"), {dir.file("real/data/quarantine/files"), dir.file("data-link/quarantine")}},
  };
  for (const Case& c : cases) {
    FakeHost h;
    h.run("custom", c.targets, c.quarantine_dir);
    std::vector<std::string> seen;
    for (const std::string& p : h.scanned) seen.push_back(file_name(p));
    std::sort(seen.begin(), seen.end());
    // Only the two-target case expects nothing; every other case expects the three files beside
    // the quarantine folder.
    const std::vector<std::string> want =
        c.targets.size() == 2 ? std::vector<std::string>{} : std::vector<std::string>{"a.txt", "b.txt", "settings.json"};
    EXPECT_EQ(seen, want) << c.quarantine_dir << " " << c.targets[0];
    EXPECT_EQ(h.job.errors, 0);
  }
}

TEST(ScanJob, FoldersTheUserCannotReadAreErrorSamples) {
  test::TempDir dir;
  dir.write("scan/open.txt", "a");
  dir.write("scan/locked/eicar.com", test::eicar());
  // The temp folder is opened to all users so another user can reach scan/, while locked stays
  // readable by its owner only.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.file("scan/locked").c_str(), 0700), 0);
  // as_nobody runs the scan as another user and returns an empty result when it cannot, which
  // leads to the skip below.
  const auto report = test::as_nobody([&] {
    FakeHost h;
    h.run("custom", {dir.file("scan")});
    std::string out = std::to_string(h.job.scanned) + " " + std::to_string(h.job.errors) + "\n";
    for (const av::ScanResult& r : h.job.error_samples) out += r.path + ": " + r.detail + "\n";
    return out;
  });
  if (!report) GTEST_SKIP() << "needs root to scan as another user";
  // open.txt is the only file scanned. The locked folder is the single error, with its detail, and
  // the file inside it is never reached.
  EXPECT_EQ(*report, "1 1\n" + dir.file("scan/locked") + ": Couldn't read folder: Permission denied\n");
}

TEST(ScanJob, WalkLeavesPseudoFileSystemsAlone) {
  EXPECT_TRUE(is_pseudo_file_system("/proc"));
  EXPECT_TRUE(is_pseudo_file_system("/sys"));
  EXPECT_FALSE(is_pseudo_file_system("/tmp"));
  if (geteuid() != 0) GTEST_SKIP() << "mounting proc below a test folder needs root";
  // A process file system mounted inside an ordinary folder, in a child's own mount namespace.
  test::TempDir dir;
  dir.write("tree/real.txt", "r");
  create_directories(dir.file("tree/mounted-proc"));
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The mount happens in a child so that the namespace change and the proc mount never affect the
  // test process.
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    std::string report;
    // Making / recursively private keeps the proc mount from propagating out of the child's
    // namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", dir.file("tree/mounted-proc").c_str(), "proc", 0, nullptr) != 0) {
      // Any setup failure is reported as "SKIP", and the parent turns that into a skipped test.
      report = "SKIP";
    } else {
      FakeHost h;
      h.run("custom", {dir.file("tree")});
      for (const auto& s : h.scanned) report += s + "\n";
    }
    // _exit ends the child without running the inherited exit handlers or test teardown.
    if (write(p[1], report.data(), report.size()) < 0) _exit(3);
    _exit(0);
  }
  // The parent closes its write end first, so the read loop sees end of file once the child exits.
  close(p[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(p[0]);
  waitpid(pid, nullptr, 0);
  if (out == "SKIP") GTEST_SKIP() << "mounting proc is not permitted here";
  // Only the ordinary file is scanned; nothing under the mounted proc is walked.
  EXPECT_EQ(out, dir.file("tree/real.txt") + "\n");
}

TEST(ScanJob, CancellationStopsTheWalkAndCountsTheFileInHand) {
  test::TempDir dir;
  for (int i = 0; i < 10; ++i) dir.write("many/f" + std::to_string(i), "x");
  FakeHost h;
  // Cancels during the first scan, after its verdict is already formed.
  h.after_scan = [&] { h.cancel = true; };
  h.run("custom", {dir.file("many"), dir.file("many")});
  EXPECT_EQ(h.job.state, "cancelled");
  // The file in hand when cancel was raised is still counted. The other nine files, and the
  // repeated target, are never walked.
  EXPECT_EQ(h.job.scanned, 1);
  // current is cleared once the job stops.
  EXPECT_EQ(h.job.current, "");
  EXPECT_GT(h.job.finished, 0);
}

TEST(ScanJob, OnlyScheduledScansQuarantineMalware) {
  test::TempDir dir;
  dir.write("d/evil.com", "x");
  dir.write("d/odd.ps1", "y");
  dir.write("d/fine.txt", "z");
  struct Case {
    const char* type;
    bool auto_quarantine;
    std::size_t quarantined;
    std::size_t recorded;
  } cases[] = {{"scheduled", true, 1, 2}, {"scheduled", false, 0, 2}, {"quick", true, 0, 0}, {"custom", true, 0, 0}};
  for (const Case& c : cases) {
    FakeHost h;
    // One malware and one suspicious file, so threats is 2 in every case; only the malware is
    // quarantined.
    h.verdicts = {{"evil.com", av::Verdict::Malware}, {"odd.ps1", av::Verdict::Suspicious}};
    h.auto_quarantine = c.auto_quarantine;
    h.run(c.type, {dir.file("d")});
    EXPECT_EQ(h.job.threats, 2) << c.type;
    EXPECT_EQ(h.quarantined.size(), c.quarantined) << c.type << c.auto_quarantine;
    if (c.quarantined) {
      EXPECT_EQ(h.quarantined[0], dir.file("d/evil.com"));
    }
    ASSERT_EQ(h.recorded.size(), c.recorded) << c.type;
    // A recorded detection is marked quarantined only for evil.com, and only in the case that
    // quarantines.
    for (const auto& [path, q] : h.recorded) EXPECT_EQ(q, c.quarantined > 0 && path == dir.file("d/evil.com"));
  }
}

// Overlapping targets ($HOME and $HOME/Downloads, a link to a folder already
// listed, the same file twice): every detected file is scanned, listed and
// recorded once, with its quarantine outcome.
TEST(ScanJob, OverlappingTargetsListEachDetectionOnce) {
  test::TempDir home, links;
  home.write("Downloads/evil.com", "x");
  home.write("notes.txt", "y");
  ASSERT_EQ(symlink(home.file("Downloads").c_str(), links.file("dl").c_str()), 0);
  FakeHost h;
  h.verdicts = {{"evil.com", av::Verdict::Malware}};
  // The six targets cover evil.com four times (Downloads, home twice, the link) and add a missing
  // path.
  h.run("scheduled", {home.file("Downloads"), home.path(), links.file("dl"), home.file("Downloads/evil.com"),
                      home.path(), home.file("missing")});
  EXPECT_EQ(h.job.threats, 1);
  ASSERT_EQ(h.job.found.size(), 1u);
  EXPECT_EQ(std::count(h.scanned.begin(), h.scanned.end(), home.file("Downloads/evil.com")), 1);
  // Two files, evil.com and notes.txt, each scanned once.
  EXPECT_EQ(h.job.scanned, 2);
  ASSERT_EQ(h.recorded.size(), 1u);
  EXPECT_TRUE(h.recorded[0].second);
  EXPECT_EQ(h.quarantined.size(), 1u);

  // What is kept: targets no other target covers, in their order; missing
  // ones stay for the report, and /dev/shm below the skipped /dev stays too.
  EXPECT_EQ(without_nested_targets({home.file("Downloads"), home.path(), home.file("missing")}, ""),
            (std::vector<std::string>{home.path(), home.file("missing")}));
  // /dev/shm is kept even though "/" covers it.
  EXPECT_EQ(without_nested_targets({"/", "/dev/shm"}, ""), (std::vector<std::string>{"/", "/dev/shm"}));
  // A folder below the quarantine folder is not walked as part of its parent.
  EXPECT_EQ(without_nested_targets({home.path(), home.file("Downloads")}, home.file("Downloads")),
            (std::vector<std::string>{home.path(), home.file("Downloads")}));
}
