/*
 * Exercises av::Scanner with a signature database holding one feed entry and a detector that never
 * loads a model folder. gtest builds a new fixture for every test, so each one gets a fresh
 * database, scanner and temporary folder. Tests write files there, scan them, and check the
 * verdict, name, detail, hash, size and JSON form. Others check the result cache: changed options,
 * a newer feed version, or a replacement with the same size and time each force a rescan. The rest
 * cover paths that are not regular files, the content size limit, files that grow while read, and
 * names that are not UTF-8.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <fcntl.h>

#include <functional>

#include "ai/detector.h"
#include "av/scanner.h"
#include "av/signature_db.h"
#include "platform/encoding.h"
#include "platform/sha256.h"
#include "support/test_support.h"

namespace {

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::make_shared<av::SignatureDB>();
    const Digest listed = sha256(as_bytes(listed_content));
    // Feed version 100 maps the SHA-256 of listed_content to "Test.Listed". A later test loads
    // version 101 to show that cached results recorded under 100 are dropped.
    ASSERT_TRUE(db->load_bytes(as_bytes(av::encode_signature_feed(100, {{listed, "Test.Listed"}}))));
    // The detector is never loaded, so there is no AI step: results carry ai_score -1 and an empty
    // file_type.
    scanner = std::make_shared<av::Scanner>(db, std::make_shared<ai::Detector>());
  }
  std::shared_ptr<av::SignatureDB> db;
  std::shared_ptr<av::Scanner> scanner;
  test::TempDir dir;
  // 4096 bytes, well over the 1000-byte content limit used later, yet still caught by its hash.
  const std::string listed_content = std::string(4096, 'L');
};

TEST_F(ScannerTest, EicarIsABuiltInDetection) {
  const auto r = scanner->scan_file(dir.write("eicar.com", test::eicar()));
  EXPECT_EQ(r.verdict, av::Verdict::Malware);
  EXPECT_EQ(r.name, "Eicar-Test-Signature");
  EXPECT_EQ(r.detail, "Matched a built-in signature");
  EXPECT_EQ(r.sha256, to_hex(sha256(as_bytes(test::eicar()))));
  EXPECT_EQ(r.ai_score, -1.0);
  EXPECT_EQ(r.file_type, "");
  // 68 is the length of the EICAR test string.
  EXPECT_EQ(r.size, 68);
}

TEST_F(ScannerTest, FeedHitAndCleanFile) {
  auto r = scanner->scan_file(dir.write("listed.bin", listed_content));
  EXPECT_EQ(r.verdict, av::Verdict::Malware);
  EXPECT_EQ(r.name, "Test.Listed");
  EXPECT_EQ(r.detail, "Known malware (signature database)");
  r = scanner->scan_file(dir.write("plain.txt", "hello"));
  EXPECT_EQ(r.verdict, av::Verdict::Clean);
  EXPECT_EQ(r.detail, "");
  // A SHA-256 digest is 32 bytes, so its hex form is 64 characters.
  EXPECT_EQ(r.sha256.size(), 64u);
  const Json j = av::to_json(r);
  // to_json emits ten keys; the verdict is written in lowercase.
  EXPECT_EQ(j.size(), 10u);
  EXPECT_EQ(j["verdict"], "clean");
  EXPECT_EQ(j["size"], 5);
}

TEST_F(ScannerTest, ThingsThatAreNotRegularFilesAreErrors) {
  ASSERT_TRUE(create_directories(dir.file("folder")));
  ASSERT_EQ(symlink(dir.file("nothing").c_str(), dir.file("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = dir.file("sock");
  // sun_path has a fixed capacity, and the strcpy below would overrun it for a longer temp path.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A directory, a missing path, a dangling link, a fifo, a bound socket, a device and the empty
  // string all give an error. Each gets the same detail, and the path is echoed back exactly as
  // given.
  for (const std::string& p : {dir.file("folder"), dir.file("missing"), dir.file("dangling"), dir.file("fifo"), sock,
                               std::string("/dev/null"), std::string("")}) {
    const auto r = scanner->scan_file(p);
    EXPECT_EQ(r.verdict, av::Verdict::Error) << p;
    EXPECT_EQ(r.detail, "Not a readable regular file") << p;
    EXPECT_EQ(r.path, p);
  }
  close(s);
  // None of the seven error results entered the cache.
  EXPECT_EQ(scanner->cache_size(), 0u);  // errors are never cached
}

TEST_F(ScannerTest, LinkToARegularFileIsScannedAsThatFile) {
  dir.write("real.com", test::eicar());
  ASSERT_EQ(symlink(dir.file("real.com").c_str(), dir.file("link.com").c_str()), 0);
  // The link is followed for content, but the result keeps the link's own path.
  const auto r = scanner->scan_file(dir.file("link.com"));
  EXPECT_EQ(r.verdict, av::Verdict::Malware);
  EXPECT_EQ(r.path, dir.file("link.com"));
}

TEST_F(ScannerTest, FilesAboveTheContentLimitAreOnlyHashed) {
  av::ScanOptions o;
  // The 2068-byte file below is over the 1000-byte limit. It is only hashed, and the result is
  // Error rather than Clean, with the hash taken over the whole file.
  o.max_content_bytes = 1000;
  scanner->set_options(o);
  // The EICAR string is inside, but content is not examined past the limit.
  const std::string big = test::eicar() + std::string(2000, ' ');
  auto r = scanner->scan_file(dir.write("big.txt", big));
  EXPECT_EQ(r.verdict, av::Verdict::Error);
  EXPECT_EQ(r.detail, "Signature hash checked; content scan skipped because the file exceeds the size limit");
  EXPECT_EQ(r.sha256, to_hex(sha256(as_bytes(big))));
  // listed_content is also over the limit, but a hash hit still gives malware.
  r = scanner->scan_file(dir.write("listed.bin", listed_content));
  EXPECT_EQ(r.verdict, av::Verdict::Malware);
  EXPECT_EQ(r.name, "Test.Listed");
  o.max_content_bytes = -1;  // nothing is examined by content
  scanner->set_options(o);
  r = scanner->scan_file(dir.write("tiny.com", test::eicar()));
  // Even the 68-byte file is over a limit of -1, so a content-only detection becomes an error.
  EXPECT_EQ(r.verdict, av::Verdict::Error);
  EXPECT_NE(r.detail.find("size limit"), std::string::npos);
}

TEST_F(ScannerTest, AFileThatGrowsWhileReadIsAnError) {
  // Kernel status files report size 0 yet produce content: the read finds more
  // bytes than the size taken at the start.
  const auto r = scanner->scan_file("/proc/self/status");
  EXPECT_EQ(r.verdict, av::Verdict::Error);
  EXPECT_EQ(r.detail, "Couldn't read the complete file, or the file changed during scanning");
}

TEST_F(ScannerTest, UnchangedFilesComeFromTheCacheUntilOptionsChange) {
  const std::string path = dir.write("doc.txt", std::string(68, 'a'));
  EXPECT_EQ(scanner->scan_file(path).verdict, av::Verdict::Clean);
  EXPECT_EQ(scanner->cache_size(), 1u);
  av::ScanResult cached;
  // cached_result reads the cache without scanning and returns true on a hit.
  EXPECT_TRUE(scanner->cached_result(path, cached));
  EXPECT_EQ(scanner->scan_file(path).verdict, av::Verdict::Clean);
  // Setting options, even the same ones, empties the cache.
  scanner->set_options(scanner->options());
  EXPECT_EQ(scanner->cache_size(), 0u);
  EXPECT_FALSE(scanner->cached_result(path, cached));
  // A new feed version invalidates entries recorded under the old one.
  const std::string other = dir.write("other.bin", "other content");
  // Cached as clean under version 100. Version 101 lists its hash, so keeping the old entry would
  // leave the name empty.
  EXPECT_EQ(scanner->scan_file(other).verdict, av::Verdict::Clean);
  ASSERT_TRUE(db->load_bytes(as_bytes(av::encode_signature_feed(101, {{sha256(as_bytes("other content")), "New"}}))));
  EXPECT_EQ(scanner->scan_file(other).name, "New");
}

// Another file of the same size with the same last-write time is not the file
// that was scanned: written in place with its times put back, renamed over
// it, or unpacked by tar with preserved times, it is scanned afresh.
TEST_F(ScannerTest, ASameSizeSameTimeReplacementIsScannedAgain) {
  const std::string clean = std::string(68, 'a');
  // Overwrites the 68 clean bytes with the 68 EICAR bytes in the same inode, then restores the
  // recorded times.
  const auto write_in_place = [](const std::string& path, const timespec times[2]) {
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, test::eicar().data(), 68), 68);
    ASSERT_EQ(futimens(fd, times), 0);
    close(fd);
  };
  // A new inode with the same times is renamed into place.
  const auto rename_over = [&](const std::string& path, const timespec times[2]) {
    const std::string temp = dir.write("incoming.tmp", test::eicar());
    ASSERT_EQ(utimensat(AT_FDCWD, temp.c_str(), times, 0), 0);
    ASSERT_EQ(rename(temp.c_str(), path.c_str()), 0);
  };
  // The staged copy is archived and extracted over the original folder, and extraction restores
  // its recorded modification time.
  const auto tar_over = [&](const std::string& path, const timespec times[2]) {
    test::TempDir pack;
    const std::string staged = pack.write("doc.txt", test::eicar());
    ASSERT_EQ(utimensat(AT_FDCWD, staged.c_str(), times, 0), 0);
    ASSERT_EQ(test::sh("tar -C '" + pack.path() + "' -cf '" + pack.file("a.tar") + "' doc.txt && tar -C '" +
                       parent_path(path) + "' -xpf '" + pack.file("a.tar") + "'"),
              0);
  };
  const std::pair<const char*, std::function<void(const std::string&, const timespec[2])>> cases[] = {
      {"written in place", write_in_place}, {"renamed over", rename_over}, {"unpacked by tar", tar_over}};
  for (const auto& [how, replace] : cases) {
    // Rewriting doc.txt with clean bytes undoes the previous case's replacement.
    const std::string path = dir.write("doc.txt", clean);
    // Whole seconds, the precision tar keeps.
    const timespec whole[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), whole, 0), 0);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_EQ(scanner->scan_file(path).verdict, av::Verdict::Clean) << how;
    av::ScanResult cached;
    ASSERT_TRUE(scanner->cached_result(path, cached)) << how;
    // Access time first, then modification time, the order utimensat and futimens expect.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    replace(path, times);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // These prove the replacement matched size and modification time to the nanosecond, so the
    // rescan cannot come from either.
    ASSERT_EQ(after.st_size, before.st_size) << how;
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << how;
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << how;
    // The stale entry is gone before any new scan.
    EXPECT_FALSE(scanner->cached_result(path, cached)) << how;
    const av::ScanResult r = scanner->scan_file(path);
    EXPECT_EQ(r.verdict, av::Verdict::Malware) << how;
    EXPECT_EQ(r.name, "Eicar-Test-Signature") << how;
  }
}

TEST_F(ScannerTest, NamesThatAreNotUtf8AreScannedAndKeptExactly) {
  // The name's two leading bytes are not valid UTF-8.
  const std::string odd = dir.file(std::string("\xff\xfe-eicar.com"));
  ASSERT_TRUE(write_file_atomic(odd, test::eicar()));
  // The scan is given to_native(odd), yet r.path must equal the raw bytes of odd.
  const auto r = scanner->scan_file(to_native(odd));
  EXPECT_EQ(r.verdict, av::Verdict::Malware);
  EXPECT_EQ(r.path, odd);
  EXPECT_FALSE(dump_json(av::to_json(r)).empty());  // JSON output never throws on such names
}

}  // namespace
