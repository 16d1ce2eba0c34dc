// The corpus generator leaks nothing about when it ran: the same seed writes
// the same bytes in two runs seconds apart, so no linker's build time (which
// would differ between the runs) survives in a PE header, and the PE
// timestamps of one build's variants are drawn, not shared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "support/test_support.h"

namespace {

std::vector<std::string> files_under(const std::string& root) {
  std::vector<std::string> out;
  FolderWalk walk;
  walk.on_file = [&](const NativePath& f) { out.push_back(from_native(f)); };
  walk_folder(to_native(root), walk);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MakeStandins, SameSeedSameBytesAndNoBuildTimeInPeHeaders) {
  ASSERT_TRUE(test::have_tool("x86_64-w64-mingw32-gcc") && test::have_tool("python3"));
  test::TempDir dir;
  const std::string script = std::string(KAV_SOURCE_DIR) + "/tools/make_standins.py";
  for (const char* out : {"a", "b"}) {
    const auto r = test::run({"/usr/bin/env", "python3", script, dir.file(out), "--seed", "7", "--pe-bases", "1",
                              "--elf-bases", "0", "--pdfs", "2", "--variants", "3"},
                             {}, 240000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  const auto a = files_under(dir.file("a")), b = files_under(dir.file("b"));
  ASSERT_EQ(a.size(), 2u * 2 * 3 + 2 * 2);  // 2 archs x 2 classes x 3 variants, and 4 documents
  std::map<std::string, std::set<std::uint32_t>> stamps;  // per build folder
  std::size_t pe = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::string x = read_whole_file(to_native(a[i]));
    EXPECT_TRUE(x == read_whole_file(to_native(b[i]))) << a[i] << " differs between the runs";
    if (x.size() < 0x40 || x.compare(0, 2, "MZ") != 0) continue;
    std::uint32_t lfanew = 0, stamp = 0;
    std::memcpy(&lfanew, x.data() + 0x3C, 4);
    ASSERT_LE(std::size_t{lfanew} + 12, x.size());
    std::memcpy(&stamp, x.data() + lfanew + 8, 4);
    stamps[from_native(parent_path(to_native(a[i])))].insert(stamp);
    ++pe;
  }
  ASSERT_EQ(stamps.size(), 4u);
  for (const auto& [build, set] : stamps) EXPECT_GT(set.size(), 1u) << build << ": its variants share one timestamp";
  EXPECT_EQ(pe, 12u);
}

}  // namespace
