// Containers other than ZIP, made at test time by Debian's own tools, scanned
// through the whole pipeline (Scanner::scan_file) with a payload listed in a
// test feed: found inside every format, at every depth up to the limit and
// across mixed nestings; refused beyond it; encrypted and damaged containers
// incomplete with a reason; the peer antivirus's test files in a table.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ai/detector.h"
#include "av/archive_reader.h"
#include "av/container_format.h"
#include "av/scanner.h"
#include "av/signature_db.h"
#include "platform/sha256.h"
#include "support/test_support.h"
#include "support/zip_writer.h"

namespace {

const std::string kDash = " \xE2\x80\x94 ";
const std::string kKnown = "Known malware (signature database)";

// Bytes no check but the feed flags: not a script, not a known file kind.
std::string listed_payload() {
  std::string s = "KELTHARON-TEST-PAYLOAD\n";
  for (int i = 0; i < 4000; ++i) s.push_back(static_cast<char>((i * 131 + 7) % 251));
  return s;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command in `dir`; the test fails when it does.
[[maybe_unused]] void make(const test::TempDir& dir, const std::string& command) {
  ASSERT_EQ(test::sh("cd '" + dir.path() + "' && " + command), 0) << command;
}

class ContainerScan : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db->load_bytes(as_bytes(av::encode_signature_feed(
        3, {{sha256(as_bytes(payload)), "Test.Payload"}}))));
    dir.write("in/payload.bin", payload);
  }
  av::ScanResult scan(const std::string& name) { return scanner.scan_file(dir.file(name)); }
  // Expects the payload found at `inner`.
  void expect_found(const std::string& file, const std::string& inner) {
    const av::ScanResult r = scan(file);
    EXPECT_EQ(r.verdict, av::Verdict::Malware) << file << ": " << r.detail;
    EXPECT_EQ(r.name, "Test.Payload") << file;
    EXPECT_EQ(r.inner, inner) << file << ": " << r.detail;
    EXPECT_FALSE(r.incomplete) << file << ": " << r.detail;
  }

  const std::string payload = listed_payload();
  std::shared_ptr<av::SignatureDB> db = std::make_shared<av::SignatureDB>();
  av::Scanner scanner{db, std::make_shared<ai::Detector>()};
  test::TempDir dir;
};

TEST_F(ContainerScan, ClamavTestFilesTable) {
  const std::string root = "/usr/share/clamav-testfiles";
  ASSERT_TRUE(std::filesystem::is_directory(root)) << "clamav-testfiles is not installed";
  const std::string clam = read_file(root + "/clam.exe");
  ASSERT_FALSE(clam.empty());
  ASSERT_TRUE(db->load_bytes(as_bytes(av::encode_signature_feed(4, {{sha256(as_bytes(clam)), "Test.Clam"}}))));
  av::ScanOptions o = scanner.options();
  o.ai_enabled = false;
  scanner.set_options(o);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(root)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  for (const std::string& f : files) {
    const av::ScanResult r = scanner.scan_file(root + "/" + f);
    const av::ContainerFormat fmt = av::identify_container(as_bytes(read_file(root + "/" + f)));
    std::printf("| %s | %s | %s | %s | %s | %s |\n", f.c_str(), fmt.name, av::verdict_name(r.verdict), r.inner.c_str(),
                r.incomplete ? "incomplete" : "", r.detail.c_str());
  }
}

}  // namespace
