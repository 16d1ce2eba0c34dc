// Every vector position has a readable name in its group, and the bin a name
// says a string falls into is the bin the extractor counts it in.
#include "ember/feature_names.h"

#include <gtest/gtest.h>

#include <set>

#include "ember/features.h"
#include "platform/file_system.h"

namespace {

TEST(FeatureNames, EveryIndexHasItsGroupAndAName) {
  std::set<std::string> names;
  std::size_t previous_group_start = 0;
  std::string previous_group;
  // Groups occupy contiguous runs of positions, and index_in_group restarts at 0 at the start of
  // each run.
  for (std::size_t i = 0; i < ember::kFeatureCount; ++i) {
    const ember::FeatureName n = ember::feature_name(i);
    ASSERT_FALSE(std::string(n.group).empty()) << i;
    ASSERT_FALSE(n.name.empty()) << i;
    if (n.group != previous_group) {
      EXPECT_EQ(n.index_in_group, 0u) << i;
      previous_group = n.group;
      previous_group_start = i;
    }
    EXPECT_EQ(n.index_in_group, i - previous_group_start) << i;
    names.insert(std::string(n.group) + "/" + n.name);
  }
  // The set size equals kFeatureCount only if no two positions share a group-and-name pair.
  EXPECT_EQ(names.size(), ember::kFeatureCount) << "two positions share a name";
  // One past the last position gives an empty group.
  EXPECT_STREQ(ember::feature_name(ember::kFeatureCount).group, "");

  struct Case {
    std::size_t index;
    const char* group;
    const char* name;
  } cases[] = {
      {0, "General", "file size"},
      {7 + 0x41, "Byte histogram", "share of byte 0x41"},
      {ember::kStringsOffset + 100 + 45, "Strings", "strings matching \"http://\""},
      {ember::kHeaderOffset, "Header", "TimeDateStamp"},
      {ember::kHeaderOffset + 73, "Header", "DOS e_lfanew"},
      {ember::kSectionsOffset + 223, "Sections", "overlay entropy"},
      {ember::kImportsOffset + 258, "Imports", "imported function hash bin 0"},
      {ember::kDataDirectoriesOffset + 2 * 4 + 1, "Data directories", "data directory SECURITY VirtualAddress"},
      {ember::kAuthenticodeOffset + 7, "Authenticode", "countersignature time minus TimeDateStamp"},
      {ember::kWarningsOffset, "Parser warnings", "parser warning \"AddressOfEntryPoint lies outside the sections' boundaries...\""},
      {ember::kFeatureCount - 1, "Parser warnings", "distinct warning kinds"},
  };
  for (const Case& c : cases) {
    const ember::FeatureName n = ember::feature_name(c.index);
    EXPECT_STREQ(n.group, c.group) << c.index;
    EXPECT_EQ(n.name, c.name) << c.index;
  }
}

TEST(FeatureNames, HashedBinIsWhereTheExtractorCountsTheImport) {
  const std::string exe = read_whole_file(to_native(KAV_PE_FIXTURES "/app64.exe"));
  ASSERT_FALSE(exe.empty());
  ember::FeatureInfo info;
  const std::vector<float> v = ember::extract_features(as_bytes(exe), &info);
  ASSERT_GT(info.imports.size(), 5u);
  for (const std::string& key : info.imports) {
    int sign = 0;
    // The same 1024 bins the extractor uses; the sign must be +1 or -1.
    const std::size_t bin = ember::hashed_bin(key, 1024, &sign);
    ASSERT_LT(bin, 1024u);
    EXPECT_TRUE(sign == 1 || sign == -1);
    // The import bins start at kImportsOffset + 258, where "imported function hash bin 0" sits,
    // and every import's bin must hold at least one count.
    EXPECT_GE(v[ember::kImportsOffset + 258 + bin], 1.0f) << key;
  }
}

}  // namespace
