/*
 * Checks that parse_json and json_nests_too_deep enforce kMaxJsonDepth on arrays and objects
 * alike, including nesting under keys that are never read. It also checks that a document 100000
 * levels deep is refused within one second without the parser building it.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/json_text.h"

namespace {

// Wraps inner in depth openers and closers; for example, nested(2) is "[[]]" and nested(1,
// "{\"k\":", "}", "[1]") is {"k":[1]}.
std::string nested(int depth, const std::string& open = "[", const std::string& close = "]",
                   const std::string& inner = "") {
  std::string s;
  // Reserving the final length up front avoids repeated growth for very deep strings.
  s.reserve(static_cast<std::size_t>(depth) * (open.size() + close.size()) + inner.size());
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonDepth, DocumentsUpToTheBoundParseAndDeeperOnesAreRefused) {
  struct Case {
    std::string text;
    bool parses;
  };
  const Case cases[] = {
      {nested(kMaxJsonDepth), true},
      {nested(kMaxJsonDepth + 1), false},
      {nested(kMaxJsonDepth - 1, "{\"k\":", "}", "[1]"), true},  // objects and arrays count alike
      {nested(kMaxJsonDepth, "{\"k\":", "}", "[1]"), false},
      {"{\"a\":" + nested(kMaxJsonDepth + 1) + "}", false},      // deep under a key nobody reads
      {"[" + std::string(100000, '[') + "\"]]]\"" + "]", false},  // unterminated and deep
      {"{\"s\":\"" + std::string(1000, '[') + "\"}", true},     // brackets inside strings are text
      {"[1, 2", false},
      {"", false},
      {"7", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_json(c.text).has_value(), c.parses) << c.text.substr(0, 80);
    // Every accepted document must also pass the quick depth check, so the two checks agree on the
    // bound.
    if (c.parses) {
      EXPECT_FALSE(json_nests_too_deep(c.text));
    }
  }
}

TEST(JsonDepth, AHundredThousandLevelsCostNoTreeAndNoStack) {
  // Deep enough that building, copying or printing the tree would overflow the stack.
  const std::string deep = "{\"unknown\":" + nested(100000) + ",\"realtime\":true}";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(json_nests_too_deep(deep));
  EXPECT_FALSE(parse_json(deep).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
