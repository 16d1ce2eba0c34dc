/*
 * Checks the platform helpers against fixed expectations: hex conversion, random tokens, SHA-256
 * in one shot and in pieces, UTF-8 conversion and display, the millisecond clock, atomic file
 * writes, path joining and the recursive folder walk. Every file-system test works inside its own
 * test::TempDir, so no case sees another's files. The walk tests give FolderWalk callbacks that
 * record paths relative to the root, or error messages, and then compare what was recorded. The
 * test that must run as another user goes through test::as_nobody and skips when the process is
 * not root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "platform/clock.h"
#include "platform/encoding.h"
#include "platform/file_system.h"
#include "platform/random.h"
#include "platform/sha256.h"
#include "support/test_support.h"

namespace {

// Wraps a Digest in the ByteSpan that to_hex takes, so digests can be compared as text.
std::string hex_of(const Digest& d) { return to_hex(ByteSpan(d.data(), d.size())); }

TEST(Hex, LowerCaseHighNibbleFirstAndEmpty) {
  // 0xAB must come out as "ab", with the high nibble first and in lower case; an empty span gives
  // an empty string.
  const std::uint8_t b[] = {0xAB, 0x01, 0xF0};
  EXPECT_EQ(to_hex(ByteSpan(b, 3)), "ab01f0");
  EXPECT_EQ(to_hex(ByteSpan()), "");
  Bytes back;
  // from_hex accepts upper and mixed case. "abc" is refused because an odd length leaves half a
  // byte, and "zz" is refused because it holds no hex digits.
  ASSERT_TRUE(from_hex("AB01f0", back));
  EXPECT_EQ(back, Bytes(b, b + 3));
  EXPECT_FALSE(from_hex("abc", back));
  EXPECT_FALSE(from_hex("zz", back));
}

TEST(Random, HexTokensAreLowerHexOfTheRightLength) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    // Each of the 12 random bytes becomes two hex characters, so 24 are expected.
    const std::string t = random_hex(12);
    ASSERT_EQ(t.size(), 24u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(t);
  }
  // Fifty distinct tokens of 96 bits each are expected; a repeat would point to a generator that
  // returns the same value.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Sha256, KnownVectors) {
  // Digests of the empty input and of "abc" are compared with fixed hex strings.
  EXPECT_EQ(hex_of(sha256(as_bytes(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_of(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, StreamingInAnyPiecesMatchesOneShot) {
  std::string data(1000, '\0');
  // The product keeps only its low 8 bits, so i = 2 gives 269 and stores 13; this gives varied
  // bytes with no run of repeats.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  const Digest whole = sha256(as_bytes(data));
  // These sizes fall on both sides of the 64-byte block, so update must handle partial blocks of
  // many shapes. A size of 0 feeds one byte at a time, with empty updates in between.
  for (std::size_t piece : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 999u}) {
    Sha256 h;
    std::size_t pos = 0;
    h.update(data.data(), 0);
    while (pos < data.size()) {
      // max(piece, 1) keeps a size of 0 from stalling the loop, and the min clips the last piece,
      // so 999 feeds 999 bytes and then 1.
      const std::size_t n = std::min(std::max<std::size_t>(piece, 1), data.size() - pos);
      h.update(data.data() + pos, n);
      // An empty update between pieces must leave the buffered partial block untouched.
      if (piece == 0) h.update(data.data() + pos, 0);
      pos += n;
    }
    EXPECT_EQ(h.finish(), whole) << "piece size " << piece;
  }
}

TEST(Utf8, MalformedBecomesReplacementAndNeverFails) {
  // A lone invalid byte, and a three-byte sequence cut off after two bytes, each turn into exactly
  // one U+FFFD.
  EXPECT_EQ(utf8_to_wide("a\xff" "b"), std::wstring(L"a\uFFFDb"));
  EXPECT_EQ(utf8_to_wide("\xe2\x82"), std::wstring(L"\uFFFD"));
  EXPECT_EQ(wide_to_utf8(L"\u00e9\U0001F600"), "\xc3\xa9\xf0\x9f\x98\x80");
  // The explicit length keeps the embedded NUL, which must survive the round trip.
  EXPECT_EQ(wide_to_utf8(utf8_to_wide(std::string("x\0y", 3))), std::string("x\0y", 3));
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // an encoded surrogate
  // display_utf8 replaces the stray byte with the UTF-8 form of U+FFFD.
  EXPECT_EQ(display_utf8("a\xc0z"), "a\xef\xbf\xbdz");
}

TEST(Clock, NowIsMillisecondsSinceEpoch) {
  const auto t = now_ms();
  // Together the bounds reject a count of seconds, which is about 1000 times too small, and a
  // count of microseconds, which is far above the upper bound.
  EXPECT_GT(t, 1700000000000LL);
  EXPECT_LT(t, 4102444800000LL);
}

// Lists, without recursing, the entries whose name contains ".tmp-"; callers pass the folder that
// holds the target, since that is where write_file_atomic's temporaries are checked for.
std::vector<std::string> temp_leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().string());
  return out;
}

TEST(WriteFileAtomic, EmptyContentNewFoldersAndReplace) {
  test::TempDir dir;
  const std::string target = dir.file("a/b/c/doc.json");
  // Empty content must still create the file, and the missing folders a/b/c with it.
  ASSERT_TRUE(write_file_atomic(target, std::string_view()));
  FileStatus st;
  ASSERT_TRUE(file_status(target, st));
  EXPECT_EQ(st.size, 0);
  // A second write replaces the whole content, not just its first bytes.
  ASSERT_TRUE(write_file_atomic(target, std::string_view("new content")));
  EXPECT_EQ(read_whole_file(target), "new content");
  EXPECT_TRUE(temp_leftovers(dir.file("a/b/c")).empty());
}

TEST(WriteFileAtomic, FailedRenameKeepsTargetAndLeavesNoTemporary) {
  test::TempDir dir;
  // A folder in the target's place cannot be replaced by a file.
  const std::string target = dir.file("occupied");
  ASSERT_TRUE(create_directories(target));
  // The write must fail, leave the folder in place, and remove its temporary file.
  EXPECT_FALSE(write_file_atomic(target, std::string_view("x")));
  EXPECT_TRUE(is_real_directory(target));
  EXPECT_TRUE(temp_leftovers(dir.path()).empty());
}

TEST(WriteFileAtomic, UnwritableParentFails) {
  test::TempDir dir;
  dir.write("file", "x");
  // The parent "folder" is a regular file.
  EXPECT_FALSE(write_file_atomic(dir.file("file/child"), std::string_view("y")));
  // Nothing can be created under a regular file, and the failed write must leave that file's
  // content as it was.
  EXPECT_EQ(read_whole_file(dir.file("file")), "x");
}

TEST(Paths, JoinParentAndName) {
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  // A trailing slash on the parent is not doubled, an absolute name replaces the parent, and an
  // empty parent returns the name unchanged.
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  EXPECT_EQ(join_path("/a", "/abs"), "/abs");
  EXPECT_EQ(join_path("", "rel"), "rel");
  EXPECT_EQ(parent_path("/a/b"), "/a");
  // A top-level absolute path has "/" as its parent, and a bare relative name has an empty parent.
  EXPECT_EQ(parent_path("/a"), "/");
  EXPECT_EQ(parent_path("a"), "");
  EXPECT_EQ(file_name("/a/b.txt"), "b.txt");
}

TEST(FolderWalk, DepthFirstSkipsLinksToFoldersAndReportsFiles) {
  test::TempDir dir;
  dir.write("top.txt", "1");
  dir.write("sub/inner.txt", "2");
  dir.write("sub/deeper/leaf.txt", "3");
  dir.write("skip/hidden.txt", "4");
  // The tree includes a link to a folder, a link to a file, a dangling link and a FIFO.
  ASSERT_EQ(symlink(dir.file("sub").c_str(), dir.file("link-to-sub").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("top.txt").c_str(), dir.file("link-to-file").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("missing").c_str(), dir.file("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  std::vector<std::string> files, errors;
  FolderWalk walk;
  walk.descend = [&](const NativePath& p) { return file_name(p) != "skip"; };
  // Removing the root and its separator leaves relative paths such as "sub/inner.txt".
  walk.on_file = [&](const NativePath& p) { files.push_back(p.substr(dir.path().size() + 1)); };
  walk.on_error = [&](const NativePath& p, const std::string& m) { errors.push_back(p + ": " + m); };
  walk_folder(dir.path(), walk);
  // Sorting keeps the check from depending on the order in which the directory lists its entries.
  std::sort(files.begin(), files.end());
  // The expected list holds no "link-to-sub/…" entries, because links to folders are not followed.
  // The file link is reported like a file. The dangling link, the FIFO and anything under "skip"
  // (pruned by descend) are not listed.
  EXPECT_EQ(files, (std::vector<std::string>{"link-to-file", "sub/deeper/leaf.txt", "sub/inner.txt", "top.txt"}));
  EXPECT_TRUE(errors.empty());
}

TEST(FolderWalk, MissingRootIsReportedAndCancelStops) {
  std::vector<std::string> errors;
  FolderWalk walk;
  walk.on_error = [&](const NativePath&, const std::string& m) { errors.push_back(m); };
  walk_folder("/nonexistent-kav-folder", walk);
  ASSERT_EQ(errors.size(), 1u);
  // rfind(prefix, 0) == 0 tests whether the message starts with the prefix.
  EXPECT_EQ(errors[0].rfind("Couldn't read folder: ", 0), 0u);

  test::TempDir dir;
  for (int i = 0; i < 10; ++i) dir.write("f" + std::to_string(i), "x");
  int seen = 0;
  FolderWalk cancel;
  cancel.cancelled = [&] { return seen >= 3; };
  cancel.on_file = [&](const NativePath&) { ++seen; };
  walk_folder(dir.path(), cancel);
  // Exactly 3 of the 10 files means the walk checks cancelled between files and stops as soon as
  // it returns true.
  EXPECT_EQ(seen, 3);
}

TEST(FileNames, BytesThatAreNotUtf8RoundTrip) {
  test::TempDir dir;
  // 0xff and 0xfe cannot appear in UTF-8, so the name only survives if to_native and from_native
  // keep its bytes exactly.
  const std::string odd = dir.file(std::string("bad-\xff\xfe-name.txt"));
  ASSERT_TRUE(write_file_atomic(to_native(odd), std::string_view("payload")));
  EXPECT_EQ(read_whole_file(to_native(from_native(to_native(odd)))), "payload");
  std::vector<std::string> files;
  FolderWalk walk;
  walk.on_file = [&](const NativePath& p) { files.push_back(from_native(p)); };
  walk_folder(dir.path(), walk);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], odd);
}

}  // namespace

namespace {

TEST(FolderWalk, WhatCannotBeReadIsReportedAndDanglingLinksAreNot) {
  test::TempDir dir;
  dir.write("open/seen.txt", "1");
  dir.write("locked/hidden.txt", "2");
  dir.write("locked/inner/deeper.txt", "3");
  ASSERT_EQ(symlink(dir.file("locked/hidden.txt").c_str(), dir.file("open/link-into-locked").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("missing").c_str(), dir.file("open/dangling").c_str()), 0);
  // The link points at its own relative name, so following it would loop.
  ASSERT_EQ(symlink("loop", dir.file("open/loop").c_str()), 0);
  // With the root at 0755 and "locked" at 0700, the other user can enter "open" but not "locked".
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.file("locked").c_str(), 0700), 0);
  const auto walked = test::as_nobody([&] {
    std::string log;
    FolderWalk walk;
    walk.on_file = [&](const NativePath& p) { log += "file " + p.substr(dir.path().size() + 1) + "\n"; };
    walk.on_error = [&](const NativePath& p, const std::string& m) {
      log += "error " + p.substr(dir.path().size() + 1) + ": " + m + "\n";
    };
    walk_folder(dir.path(), walk);
    return log;
  });
  // as_nobody returns no value when the process is not root.
  if (!walked) GTEST_SKIP() << "needs root to walk as another user";
  EXPECT_NE(walked->find("file open/seen.txt\n"), std::string::npos) << *walked;
  // The walk reports the unreadable folder and the link whose target cannot be inspected. It says
  // nothing about the dangling link or the self-loop, and nothing under "locked" is reached.
  EXPECT_NE(walked->find("error locked: Couldn't read folder: Permission denied\n"), std::string::npos) << *walked;
  EXPECT_NE(walked->find("error open/link-into-locked: Couldn't inspect path: Permission denied\n"), std::string::npos)
      << *walked;
  EXPECT_EQ(walked->find("dangling"), std::string::npos) << *walked;
  EXPECT_EQ(walked->find("loop"), std::string::npos) << *walked;
  EXPECT_EQ(walked->find("hidden.txt"), std::string::npos) << *walked;
}

}  // namespace
