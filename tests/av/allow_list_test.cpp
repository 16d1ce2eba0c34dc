// The user's allow-list: read defensively, shared between processes through
// its file, and honoured by the scanner for detected content only.
#include "av/allow_list.h"

#include <gtest/gtest.h>

#include "ai/detector.h"
#include "av/scanner.h"
#include "av/signature_db.h"
#include "support/test_support.h"

namespace {

// A 64-character lower-case hex digest; the cases show that upper-case and short digests are
// rejected.
const std::string kDigest(64, 'a');

// Each case states how many entries survive reading. Any malformed element, an out-of-range time
// or an over-size file drops the content it affects, and a repeated digest is kept once.
TEST(AllowList, KeepsOnlyWellFormedEntriesOfWhatItReads) {
  test::TempDir dir;
  const std::string file = dir.file("allowed.json");
  struct Case {
    const char* name;
    std::string text;
    std::size_t kept;
  } cases[] = {
      {"not JSON", "{{{", 0},
      {"an object, not a list", R"({"sha256": ")" + kDigest + R"("})", 0},
      {"one good entry", R"([{"sha256": ")" + kDigest + R"(", "path": "/x", "name": "N", "allowed_at": 5}])", 1},
      {"upper-case digest", R"([{"sha256": ")" + std::string(64, 'A') + R"("}])", 0},
      {"short digest", R"([{"sha256": "abc"}])", 0},
      {"wrong types", R"([{"sha256": ")" + kDigest + R"(", "path": 7}, {"sha256": 1}, "x", null])", 0},
      {"huge time", R"([{"sha256": ")" + kDigest + R"(", "allowed_at": 18446744073709551615}])", 0},
      {"repeated digest", R"([{"sha256": ")" + kDigest + R"("}, {"sha256": ")" + kDigest + R"("}])", 1},
      {"too large to read", std::string(av::AllowList::kMaxFileBytes + 1, ' ') + "[]", 0},
  };
  for (const Case& c : cases) {
    // Every case rewrites the same file and builds a new list, so nothing carries over between
    // cases.
    ASSERT_TRUE(write_file_atomic(file, c.text));
    av::AllowList list(file);
    EXPECT_EQ(list.list().size(), c.kept) << c.name;
    // contains must agree with the kept count: the digest is found only when its one entry
    // survived.
    EXPECT_EQ(list.contains(kDigest), c.kept == 1) << c.name;
  }
  av::AllowList list(file);
  // add checks the digest format too, and refuses the entry without changing the list.
  EXPECT_FALSE(list.add({"not a digest", "/x", "N", 1}));
  EXPECT_TRUE(list.add({kDigest, "/x", "N", 1}));
  const auto items = list.list();
  ASSERT_EQ(items.size(), 1u);
  // item_json writes the four fields under these keys, with the time as a number.
  EXPECT_EQ(av::AllowList::item_json(items[0]), (Json{{"sha256", kDigest}, {"path", "/x"}, {"name", "N"}, {"allowed_at", 1}}));
}

TEST(AllowList, ChangesMadeByAnotherProcessAreSeen) {
  test::TempDir dir;
  av::AllowList app(dir.file("allowed.json")), service(dir.file("allowed.json"));
  // contains_cached answers from memory: false is a known absence, and std::nullopt means the file
  // changed since the last read.
  EXPECT_EQ(service.contains_cached(kDigest), false);
  ASSERT_TRUE(app.add({kDigest, "/home/u/tool.exe", "Win64/AI.Malicious", 1}));
  // Without reading, the service can only say that it must read again.
  EXPECT_EQ(service.contains_cached(kDigest), std::nullopt);
  // contains reads the changed file again, after which the cached answer becomes true.
  EXPECT_TRUE(service.contains(kDigest));
  EXPECT_EQ(service.contains_cached(kDigest), true);
  av::AllowedItem removed;
  ASSERT_TRUE(app.remove(kDigest, &removed));
  EXPECT_EQ(removed.path, "/home/u/tool.exe");
  // Removing a digest that is not present returns false.
  EXPECT_FALSE(app.remove(kDigest));
  EXPECT_FALSE(service.contains(kDigest));
}

TEST(AllowList, TheScannerAnswersAllowedContentAsCleanAndSaysSo) {
  test::TempDir dir, data;
  auto scanner = std::make_shared<av::Scanner>(std::make_shared<av::SignatureDB>(), std::make_shared<ai::Detector>());
  auto allowed = std::make_shared<av::AllowList>(data.file("allowed.json"));
  scanner->set_allow_list(allowed);
  const std::string path = dir.write("eicar.com", test::eicar());
  const av::ScanResult first = scanner->scan_file(path);
  ASSERT_EQ(first.verdict, av::Verdict::Malware);
  ASSERT_TRUE(allowed->add({first.sha256, path, first.name, 1}));

  // The second scan comes from the cache, yet the allow-list turns the Malware verdict into Clean
  // and keeps the original detection name in detail.
  const av::ScanResult again = scanner->scan_file(path);  // from the cache
  EXPECT_EQ(again.verdict, av::Verdict::Clean);
  EXPECT_EQ(again.detail, "Allowed by the user (detected as " + first.name + ")");
  av::ScanResult cached;
  ASSERT_TRUE(scanner->cached_result(path, cached));
  EXPECT_EQ(cached.verdict, av::Verdict::Clean);
  // A clean file is untouched by the list.
  EXPECT_EQ(scanner->scan_file(dir.write("plain.txt", "hello")).detail, "");

  // Withdrawn by another process: the cache alone cannot answer any more, and
  // the next scan finds the content detected again.
  av::AllowList other(data.file("allowed.json"));
  ASSERT_TRUE(other.remove(first.sha256));
  // Once another process has changed the file, cached_result refuses to answer rather than return
  // a stale Clean.
  EXPECT_FALSE(scanner->cached_result(path, cached));
  EXPECT_EQ(scanner->scan_file(path).verdict, av::Verdict::Malware);
}

}  // namespace
