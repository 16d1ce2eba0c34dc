#include "app/path_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PathPattern, WholePathMatches) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"*/node_modules", "/home/u/app/node_modules", true},
      {"*/node_modules", "/home/u/app/node_modules/x.js", false},
      {"*/node_modules/*", "/home/u/app/node_modules/x.js", true},
      {"*.log", "/var/tmp/a/b.log", true},
      {"*.log", "/var/tmp/a/b.log.gz", false},
      {"/tmp/?.txt", "/tmp/a.txt", true},
      {"/tmp/?.txt", "/tmp/ab.txt", false},
      {"/tmp/[abc]*", "/tmp/banana", true},
      {"/tmp/[!abc]*", "/tmp/banana", false},
      {"/tmp/[^abc]*", "/tmp/zebra", true},
      {"/tmp/[a-c]x", "/tmp/bx", true},
      {"/tmp/[a-c]x", "/tmp/dx", false},
      {"/tmp/[]]x", "/tmp/]x", true},
      {"/tmp/[*]", "/tmp/*", true},
      {"/tmp/[*]", "/tmp/a", false},
      {"/tmp/[unclosed", "/tmp/[unclosed", true},
      {"", "", true},
      {"*", "", true},
      {"**a**b", "xxaxxb", true},
      {"a*b*c", "abxc", true},
      {"a*b*c", "acb", false},
      {"/home/*/secret", "/home/u/secret", true},
      {"bad-\xff*", "bad-\xff\xfe", true},
  };
  for (const Case& c : cases) EXPECT_EQ(path_pattern_match(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

TEST(PathPattern, ManyStarsOverALongPathStayQuick) {
  const std::string path(4096, 'a');
  // The pattern is "*a", then 63 more stars, then "b" (66 characters). The 4096-character path
  // holds no "b", so every way of splitting the stars fails. Only the gtest run itself bounds the
  // time; no explicit limit is set.
  const std::string pattern = std::string(64, '*').replace(1, 0, "a") + "b";  // never matches
  EXPECT_FALSE(path_pattern_match(pattern, path));
}

}  // namespace
