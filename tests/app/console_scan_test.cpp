/*
 * Runs the built program's console scan with --quarantine on a temporary folder, then opens that
 * run's data folder quarantine directly through av::Quarantine to check what was stored. The first
 * test does this for a plain name and for one with bytes that are not UTF-8: it checks the printed
 * report, that a scan of the data folder finds no quarantined file, and that restoring gives back
 * the same SHA-256. The second test checks that a detection lying inside the quarantine folder is
 * reported but left in place, while another detection in the same run is taken.
 */
#include <gtest/gtest.h>

#include "av/quarantine.h"
#include "platform/encoding.h"
#include "platform/sha256.h"
#include "support/test_support.h"

namespace {

// Hex of the SHA-256 of the content, the same form the quarantine list reports in its sha256
// field, so the two can be compared as strings.
std::string digest_of(const std::string& content) {
  const Digest d = sha256(as_bytes(content));
  return to_hex(ByteSpan(d.data(), d.size()));
}

}  // namespace

TEST(ConsoleScanQuarantine, EicarIsQuarantinedAndRestoresWithTheSameDigest) {
  // Each name gets a fresh TempDir and so a fresh, empty data folder, which is why exactly one
  // quarantine item is expected per round.
  for (const std::string& name : {std::string("eicar.com"), std::string("eicar-\xff\xfe.com")}) {
    test::TempDir dir;
    const std::string data = dir.file("data");
    const std::string evil = dir.write("scan/" + name, test::eicar());
    const std::string clean = dir.write("scan/notes.txt", "nothing to see");
    // The digest is taken before the scan, so the restore check below compares against the file as
    // it was, not as quarantine stored it.
    const std::string before = digest_of(read_whole_file(evil));

    const test::RunResult r = test::run({KAV_EXE, "--scan", dir.file("scan"), "--quarantine"}, {"AV_DATA_DIR=" + data});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // A name that is not UTF-8 is shown escaped, and quarantined by its exact bytes.
    EXPECT_NE(r.out.find("MALWARE  " + escape_for_terminal(evil) +
                         "  [Eicar-Test-Signature] Known malware (signature database)\n"
                         "  quarantined\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("clean  " + clean + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 threat(s) found, 0 scan error(s).\n"), std::string::npos) << r.out;
    EXPECT_FALSE(path_exists(evil));

    // The data directory's own quarantine is never rescanned.
    const test::RunResult again = test::run({KAV_EXE, "--scan", data}, {"AV_DATA_DIR=" + data});
    // Status 0 means nothing was detected in the data folder, even though it holds the quarantined
    // EICAR copy.
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(again.out.find(".qf"), std::string::npos) << again.out;

    // Reads the same folder the child wrote, AV_DATA_DIR plus "/quarantine".
    av::Quarantine q(data + "/quarantine");
    const auto items = q.list();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].original_path, evil);
    EXPECT_EQ(items[0].sha256, before);
    std::string message;
    // restore fills message only to explain a failure, which is why it is printed when the
    // assertion fails.
    ASSERT_TRUE(q.restore(items[0].id, message)) << message;
    EXPECT_EQ(digest_of(read_whole_file(evil)), before);
    EXPECT_TRUE(q.list().empty());
  }
}

TEST(ConsoleScanQuarantine, SuspiciousAndUnquarantinableDetectionsAreReported) {
  test::TempDir dir;
  const std::string data = dir.file("data");
  const std::string evil = dir.write("scan/eicar.com", test::eicar());
  // A file inside the quarantine folder is detected but can never be taken.
  const std::string planted = dir.write("data/quarantine/eicar.com", test::eicar());
  // The missing path adds one scan error, yet the status stays 1 because threats were found.
  const test::RunResult r =
      test::run({KAV_EXE, "--scan", evil, planted, dir.file("missing"), "--quarantine"}, {"AV_DATA_DIR=" + data});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("MALWARE  " + planted + "  [Eicar-Test-Signature] Known malware (signature database)\n"
                       "  (could not quarantine)\n"),
            std::string::npos)
      << r.out;
  // Two threats: evil, which is taken, and planted, which is reported with "(could not
  // quarantine)" and stays on disk.
  EXPECT_NE(r.out.find("2 threat(s) found, 1 scan error(s).\n"), std::string::npos) << r.out;
  EXPECT_TRUE(path_exists(planted));
  EXPECT_FALSE(path_exists(evil));
}
