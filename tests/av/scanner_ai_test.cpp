// The scanner's AI step over a real detector loaded from a temporary model folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

#include "ai/detector.h"
#include "ai/model.h"
#include "ai/model_writer.h"
#include "av/scanner.h"
#include "support/test_support.h"

namespace {

// A general detection model whose every score is sigmoid(leaf).
std::shared_ptr<ai::Detector> detector_scoring(const test::TempDir& models, double leaf, const std::string& file = "general.avm") {
  ai::Model m;
  m.objective = "binary sigmoid:1";
  // EXPECT_TRUE rather than ASSERT_TRUE because gtest's ASSERT macros can only be used in
  // functions returning void, and this one returns the detector. The file name picks which scans
  // use the model: the default general.avm scores an ELF file, while a folder holding only pe.avm
  // leaves it unscored.
  m.max_feature_idx = 2567;
  ai::Tree t;
  t.num_leaves = 1;
  t.leaf_value = {leaf};
  m.trees = {t};
  EXPECT_TRUE(ai::save_model(m, models.file(file), ai::ModelFormat::Binary));
  auto d = std::make_shared<ai::Detector>();
  d->load(models.path());
  return d;
}

// 207 bytes in all: a 7-byte header followed by 200 filler bytes, which the tests expect the
// scanner to type as "ELF".
const std::string kElf = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(200, 'x');

// One threshold pair, with the verdict, name and detail expected when the score is fixed at 0.5.
struct ThresholdCase {
  double malicious, suspicious;
  av::Verdict verdict;
  const char* name;
  const char* detail;
};

TEST(ScannerAi, ThresholdsAreAtOrAbove) {
  test::TempDir models, files;
  av::Scanner scanner(nullptr, detector_scoring(models, 0.0));  // every score is exactly 0.5
  const std::string path = files.write("prog", kElf);
  // At a score of exactly 0.5, a malicious threshold of 0.5 gives malware, so the comparison is
  // at-or-above. A suspicious threshold of 0.5 gives suspicious, and 0.5000001, just above the
  // score, gives clean with an empty name and detail.
  const ThresholdCase cases[] = {
      {0.5, 0.3, av::Verdict::Malware, "ELF/AI.Malicious", "AI model, 50% confident this is malware"},
      {0.9, 0.5, av::Verdict::Suspicious, "ELF/AI.Suspicious", "AI model flagged this as suspicious (50%)"},
      {0.9, 0.5000001, av::Verdict::Clean, "", ""},
  };
  for (const ThresholdCase& c : cases) {
    av::ScanOptions o;
    o.ai_malicious = c.malicious;
    o.ai_suspicious = c.suspicious;
    // set_options empties the result cache, so each case is scanned afresh rather than returning
    // the previous case's verdict for the same file.
    scanner.set_options(o);
    const av::ScanResult r = scanner.scan_file(path);
    EXPECT_EQ(r.verdict, c.verdict) << c.malicious << " " << c.suspicious;
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.detail, c.detail);
    // The raw score is reported whatever the verdict; an exact compare holds because sigmoid(0) is
    // exactly 0.5.
    EXPECT_EQ(r.ai_score, 0.5);
    EXPECT_EQ(r.file_type, "ELF");
  }
}

TEST(ScannerAi, DefaultThresholdsAndRounding) {
  test::TempDir models, files;
  const std::string path = files.write("doc.pdf", "%PDF-1.4\n%%EOF\n");
  // sigmoid(log(0.93 / 0.07)) = 0.93 up to rounding: malware at the default 0.8.
  av::Scanner high(nullptr, detector_scoring(models, std::log(0.93 / 0.07)));
  av::ScanResult r = high.scan_file(path);
  EXPECT_EQ(r.verdict, av::Verdict::Malware);
  EXPECT_EQ(r.name, "PDF/AI.Malicious");
  EXPECT_EQ(r.detail, "AI model, 93% confident this is malware");
  // A fresh folder gives the second detector its own general.avm instead of reusing the first
  // folder.
  test::TempDir models2;
  // The leaf log(1.5) ≈ 0.405 scores 0.6, below the default malicious 0.8 yet enough for
  // suspicious, shown as 60%.
  av::Scanner mid(nullptr, detector_scoring(models2, std::log(0.6 / 0.4)));
  r = mid.scan_file(path);
  EXPECT_EQ(r.verdict, av::Verdict::Suspicious);
  EXPECT_EQ(r.detail, "AI model flagged this as suspicious (60%)");
}

TEST(ScannerAi, NaNScoreMeetsNeitherThreshold) {
  test::TempDir models, files;
  // Every comparison with NaN is false, so neither threshold is met and the verdict is clean. The
  // score is still reported, and isnan is needed because NaN never equals itself.
  av::Scanner scanner(nullptr, detector_scoring(models, std::nan("")));
  const av::ScanResult r = scanner.scan_file(files.write("prog", kElf));
  EXPECT_EQ(r.verdict, av::Verdict::Clean);
  EXPECT_TRUE(std::isnan(r.ai_score));
  EXPECT_EQ(r.file_type, "ELF");
}

TEST(ScannerAi, ScriptKindIsReplacedOnlyWhenTheAiRuns) {
  test::TempDir models, files;
  av::Scanner scanner(nullptr, detector_scoring(models, 0.0));
  const std::string script = "#!/bin/sh\necho hello\n";
  const std::string path = files.write("run.sh", script);
  av::ScanResult r = scanner.scan_file(path);
  EXPECT_EQ(r.file_type, "Other");
  EXPECT_EQ(r.ai_score, -1.0);  // not examined: no score
  // With the AI step off, the same script is reported as "Shell" instead of "Other".
  av::ScanOptions off;
  off.ai_enabled = false;
  scanner.set_options(off);
  r = scanner.scan_file(path);
  EXPECT_EQ(r.file_type, "Shell");
}

TEST(ScannerAi, NoAiStepWithoutAKindOrGeneralModel) {
  test::TempDir models, files;
  // Only a pe.avm model is present, so an ELF file has neither a matching model nor a general one.
  // The AI step is skipped, even though leaf 5.0 would score about 0.993.
  av::Scanner scanner(nullptr, detector_scoring(models, 5.0, "pe.avm"));
  const av::ScanResult r = scanner.scan_file(files.write("prog", kElf));
  EXPECT_EQ(r.verdict, av::Verdict::Clean);
  EXPECT_EQ(r.file_type, "");
  EXPECT_EQ(r.ai_score, -1.0);
}

TEST(ScannerAi, SystemFileScoringHighStaysClean) {
  const std::string path = "/usr/bin/true";
  // The exemption depends on the dpkg checksum list for coreutils, so without it the expectations
  // below cannot hold.
  if (access("/var/lib/dpkg/info/coreutils.md5sums", R_OK) != 0 || access(path.c_str(), R_OK) != 0) {
    GTEST_SKIP() << "no Debian package database";
  }
  test::TempDir models;
  // Score 0.9 is above the default malicious 0.8, so only the system-file handling can keep the
  // verdict clean.
  av::Scanner scanner(nullptr, detector_scoring(models, std::log(0.9 / 0.1)));
  const av::ScanResult r = scanner.scan_file(path);
  EXPECT_EQ(r.verdict, av::Verdict::Clean);
  // Verified by the package database: signed, score kept. Otherwise it is
  // still an operating-system file: exempt, score dropped.
  if (r.detail.rfind("Signed by ", 0) == 0) {
    // NEAR rather than EQ: sigmoid(log 9) equals 0.9 only up to rounding.
    EXPECT_NEAR(r.ai_score, 0.9, 1e-12);
  } else {
    EXPECT_EQ(r.detail, "Operating-system file");
    EXPECT_EQ(r.ai_score, -1.0);
  }
}

}  // namespace

namespace {

// A system file scores high wherever the scan names it from: the verdict and
// its reason do not depend on the spelling of the path.
TEST(ScannerAi, EverySpellingOfASystemFileGetsTheSameVerdict) {
  const std::string folder = "/usr/lib/x86_64-linux-gnu";
  if (access((folder + "/libc.so.6").c_str(), R_OK) != 0) GTEST_SKIP() << "no " << folder << "/libc.so.6";
  test::TempDir models;
  av::Scanner scanner(nullptr, detector_scoring(models, std::log(0.9 / 0.1)));
  // chdir changes the working directory for the whole process, so the old one is saved and
  // restored at the end for later tests.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Relative spellings below resolve against this folder.
  ASSERT_EQ(chdir(folder.c_str()), 0);
  const av::ScanResult absolute = scanner.scan_file(folder + "/libc.so.6");
  EXPECT_EQ(absolute.verdict, av::Verdict::Clean);
  EXPECT_FALSE(absolute.detail.empty());
  // The bare name, ./, and a .. path all resolve to the same file from here. The /lib spelling
  // also reaches it on systems where /lib points to /usr/lib.
  for (const std::string& spelling : {std::string("libc.so.6"), std::string("./libc.so.6"),
                                      std::string("../x86_64-linux-gnu/libc.so.6"),
                                      std::string("/lib/x86_64-linux-gnu/libc.so.6")}) {
    const av::ScanResult r = scanner.scan_file(spelling);
    EXPECT_EQ(r.verdict, absolute.verdict) << spelling;
    EXPECT_EQ(r.detail, absolute.detail) << spelling;
    EXPECT_EQ(r.ai_score, absolute.ai_score) << spelling;
  }
  ASSERT_EQ(chdir(cwd), 0);
}

// Bytes whose source file is not known (read through some other descriptor)
// earn no exemption, even when their path names a system file.
TEST(ScannerAi, BytesWithoutTheirSourceFileAreNeverExempt) {
  test::TempDir models;
  av::Scanner scanner(nullptr, detector_scoring(models, std::log(0.9 / 0.1)));
  av::ScanResult r;
  r.path = "/usr/bin/true";
  av::ExtractionBudget budget;
  // Only the bytes are passed, with the scanner's own options and a fresh budget. No source file
  // reaches the scan, so the system path in r.path earns no exemption, and score 0.9 gives
  // malware.
  scanner.scan_buffer(as_bytes(kElf), r, scanner.options(), budget, 0, std::string());
  EXPECT_EQ(r.verdict, av::Verdict::Malware);
  EXPECT_EQ(r.name, "ELF/AI.Malicious");
}

}  // namespace
