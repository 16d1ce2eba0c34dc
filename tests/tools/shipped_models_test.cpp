// The shipped models leave benign software alone where users keep it: outside
// the system folders, so the trust exemption cannot hide a false positive.
// Statically linked programs, the C library and a sample of the system's ELF
// libraries, copied into a temporary folder, score below the suspicious
// threshold and scan clean; the held-out benign files of the corpus never
// reach the malware threshold; and a PE's build timestamp alone moves no score
// by more than 0.05. Every file the tests need comes from a package that
// tools/install-deps.sh installs; a file missing fails the test with its
// name, so a machine without them cannot pass on a handful of files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "ai/detector.h"
#include "support/test_support.h"

namespace {

constexpr double kSuspiciousThreshold = 0.55;
constexpr double kMalwareThreshold = 0.8;

std::shared_ptr<ai::Detector> shipped_detector() {
  auto detector = std::make_shared<ai::Detector>();
  std::string log;
  EXPECT_EQ(detector->load(to_native(std::string(KAV_BINARY_DIR) + "/models"), &log), 5) << log;
  EXPECT_TRUE(detector->ready()) << log;
  return detector;
}

bool is_elf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

// Every `step`-th regular ELF file named like a shared library in the folder
// (sorted, so the sample is the same on every machine with the same packages).
std::vector<std::string> library_sample(const std::string& folder, std::size_t count) {
  std::vector<std::string> all;
  std::vector<DirEntry> entries;
  if (!list_directory(to_native(folder), entries)) return all;
  for (const DirEntry& e : entries) {
    const std::string path = folder + "/" + e.name;
    FileStatus st;
    if (e.name.find(".so") == std::string::npos || !file_status(to_native(path), st, false) || !st.regular) continue;
    if (is_elf(path)) all.push_back(path);
  }
  std::sort(all.begin(), all.end());
  if (all.size() <= count) return all;
  std::vector<std::string> pick;
  for (std::size_t i = 0; i < count; ++i) pick.push_back(all[i * all.size() / count]);
  return pick;
}

// Scores every file and copies it into `dir`/files; returns the copies made.
// A file scoring at or above `limit` fails the test with its name and model.
std::size_t score_and_copy(const ai::Detector& detector, const std::vector<std::string>& files,
                           const test::TempDir& dir, double limit, const char* what) {
  std::size_t copied = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string bytes = read_whole_file(to_native(files[i]));
    EXPECT_GE(bytes.size(), 4u) << files[i] << " could not be read";
    if (bytes.size() < 4) continue;
    const ai::DetectorResult r = detector.score(as_bytes(bytes));
    const int kind = static_cast<int>(r.info.kind);
    EXPECT_TRUE(r.valid || kind < 1 || kind > 6) << files[i] << " of kind " << kind << " was not scored";
    if (r.valid) {
      EXPECT_LT(r.score, limit) << what << " " << files[i] << " scored by " << r.model;
    }
    dir.write("files/" + std::to_string(i) + "_" + file_name(to_native(files[i])), bytes);
    ++copied;
  }
  return copied;
}

// The console scan of the copies: no threat, no error.
void expect_clean_scan(const test::TempDir& dir, std::size_t files) {
  const auto run = test::run({KAV_EXE, "--scan", dir.file("files")}, {"AV_DATA_DIR=" + dir.file("data")}, 600000);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("0 threat(s) found, 0 scan error(s)."), std::string::npos) << run.out;
  std::size_t clean = 0;
  for (std::size_t at = run.out.find("clean "); at != std::string::npos; at = run.out.find("\nclean ", at + 1)) ++clean;
  EXPECT_EQ(clean, files) << run.out;
}

TEST(ShippedModels, StaticProgramsAndLibraryCopiesScanClean) {
  const auto detector = shipped_detector();
  test::TempDir dir;
  std::vector<std::string> files;

  // Hello worlds linked every way a C program is linked.
  ASSERT_TRUE(test::have_tool("gcc")) << "gcc is needed (build-essential, tools/install-deps.sh)";
  dir.write("src/hello.c", "#include <stdio.h>\nint main(void) { puts(\"Hello, world!\"); return 0; }\n");
  for (const char* mode : {"-static", "-static-pie", "-pie"}) {
    const std::string out = dir.file(std::string("src/hello") + mode);
    ASSERT_EQ(test::sh("gcc -O2 " + std::string(mode) + " " + dir.file("src/hello.c") + " -o " + out), 0) << mode;
    files.push_back(out);
  }
  // Statically linked programs Debian ships, and the C library itself.
  std::vector<std::string> missing;
  for (const char* p : {"/bin/sash", "/bin/busybox", "/usr/lib/x86_64-linux-gnu/libc.so.6"}) {
    if (path_exists(to_native(p))) files.push_back(p);
    else missing.push_back(p);
  }
  EXPECT_TRUE(missing.empty()) << "not installed (run tools/install-deps.sh): " << testing::PrintToString(missing);
  // A sample of the system's ELF libraries.
  const auto libraries = library_sample("/usr/lib/x86_64-linux-gnu", 150);
  EXPECT_GE(libraries.size(), 100u);
  files.insert(files.end(), libraries.begin(), libraries.end());

  const std::size_t copied = score_and_copy(*detector, files, dir, kSuspiciousThreshold, "benign");
  ASSERT_EQ(copied, files.size());
  expect_clean_scan(dir, copied);
}

// The held-out benign files of the corpus (tools/model-holdout-benign.list,
// written by tools/make_models.sh): files of the packages every machine of the
// project installs. Up to kMaxFiles of them, spread over the list.
TEST(ShippedModels, HeldOutBenignFilesOutsideSystemFoldersAreNotMalware) {
  constexpr std::size_t kMaxFiles = 400;
  const auto detector = shipped_detector();
  std::ifstream in(std::string(KAV_SOURCE_DIR) + "/tools/model-holdout-benign.list");
  std::vector<std::string> all, present, missing;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') all.push_back(line);
  for (const auto& p : all) (path_exists(to_native(p)) ? present : missing).push_back(p);
  ASSERT_GE(all.size(), 500u) << "the held-out list is too short to say anything";
  // A machine without the project's packages must not pass on what is left.
  if (!missing.empty()) {
    std::string names;
    for (std::size_t i = 0; i < missing.size() && i < 20; ++i) names += "\n  " + missing[i];
    std::printf("[ held-out ] %zu of %zu listed files are not on this machine and were not checked:%s%s\n",
                missing.size(), all.size(), names.c_str(), missing.size() > 20 ? "\n  ..." : "");
  }
  ASSERT_GE(present.size() * 10, all.size() * 9)
      << missing.size() << " of " << all.size() << " held-out files are missing; run tools/install-deps.sh";
  std::vector<std::string> pick;
  for (std::size_t i = 0; i < std::min(kMaxFiles, present.size()); ++i)
    pick.push_back(present[i * present.size() / std::min(kMaxFiles, present.size())]);

  test::TempDir dir;
  const std::size_t copied = score_and_copy(*detector, pick, dir, kMalwareThreshold, "held-out benign");
  ASSERT_EQ(copied, pick.size());
  const auto run = test::run({KAV_EXE, "--scan", dir.file("files")}, {"AV_DATA_DIR=" + dir.file("data")}, 600000);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("MALWARE"), std::string::npos) << run.out;
}

// The PE header's build timestamp says when a file was linked, not what it
// does: rewriting it alone must not move a verdict.
TEST(ShippedModels, BuildTimestampMovesNoScoreByMoreThanFiveHundredths) {
  const auto detector = shipped_detector();
  test::TempDir dir;
  std::vector<std::string> images;
  // A mingw program with a ZIP appended, and the emulator's Windows programs and libraries.
  ASSERT_TRUE(test::have_tool("x86_64-w64-mingw32-gcc")) << "mingw-w64 is needed (tools/install-deps.sh)";
  dir.write("src/hello.c", "#include <stdio.h>\nint main(void) { puts(\"Hello, world!\"); return 0; }\n");
  ASSERT_EQ(test::sh("x86_64-w64-mingw32-gcc -O2 " + dir.file("src/hello.c") + " -o " + dir.file("src/hello.exe") +
                     " && cd " + dir.file("src") + " && zip -q hello.zip hello.c && cat hello.zip >> hello.exe"),
            0);
  images.push_back(dir.file("src/hello.exe"));
  ASSERT_EQ(test::sh("i686-w64-mingw32-gcc -O2 -s " + dir.file("src/hello.c") + " -o " + dir.file("src/hello32.exe")), 0);
  images.push_back(dir.file("src/hello32.exe"));
  // The emulator's 64-bit Windows programs and libraries (libwine) and the
  // cross compilers' 32- and 64-bit runtime DLLs (mingw-w64).
  struct Source {
    const char* folder;
    std::size_t want;
  };
  for (const Source& src : {Source{"/usr/lib/x86_64-linux-gnu/wine/x86_64-windows", 40},
                            Source{"/usr/lib/gcc/i686-w64-mingw32/12-posix", 6},
                            Source{"/usr/lib/gcc/x86_64-w64-mingw32/12-posix", 6}}) {
    std::vector<DirEntry> entries;
    std::vector<std::string> found;
    if (list_directory(to_native(src.folder), entries))
      for (const DirEntry& e : entries)
        if (e.regular && (e.name.ends_with(".exe") || e.name.ends_with(".dll")))
          found.push_back(std::string(src.folder) + "/" + e.name);
    std::sort(found.begin(), found.end());
    EXPECT_GE(found.size(), src.want) << src.folder << " (tools/install-deps.sh installs it)";
    const std::size_t n = std::min(src.want, found.size());
    for (std::size_t i = 0; i < n; ++i) images.push_back(found[i * found.size() / n]);
  }

  const std::uint32_t stamps[] = {0u, 946684800u, 1262304000u, 1672531200u, 1735689600u, 1767225600u, 2000000000u, 0xFFFFFFFFu};
  std::size_t checked = 0;
  for (const std::string& path : images) {
    std::string bytes = read_whole_file(to_native(path));
    ASSERT_GE(bytes.size(), 0x40u) << path;
    std::uint32_t lfanew = 0;
    std::memcpy(&lfanew, bytes.data() + 0x3C, 4);
    ASSERT_LE(std::size_t{lfanew} + 12, bytes.size()) << path;
    double low = 1.0, high = 0.0;
    for (const std::uint32_t stamp : stamps) {
      std::memcpy(bytes.data() + lfanew + 8, &stamp, 4);
      const ai::DetectorResult r = detector->score(as_bytes(bytes));
      ASSERT_TRUE(r.valid) << path;
      low = std::min(low, r.score);
      high = std::max(high, r.score);
    }
    EXPECT_LE(high - low, 0.05) << path << ": scores from " << low << " to " << high << " by the build timestamp alone";
    ++checked;
  }
  EXPECT_GE(checked, 50u);
}

}  // namespace
