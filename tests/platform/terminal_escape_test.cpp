/*
 * Checks that escape_for_terminal makes C0 and C1 controls, DEL, bidirectional and line-separator
 * characters, and invalid UTF-8 bytes visible as escapes. Printable UTF-8 and a literal backslash
 * pass through unchanged.
 */
#include <gtest/gtest.h>

#include "platform/encoding.h"
#include "platform/json_text.h"

namespace {

TEST(TerminalEscape, ControlsReorderingAndStrayBytesBecomeVisible) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"caf\xc3\xa9 \xe6\x96\x87\xe4\xbb\xb6 \xf0\x9f\x98\x80.txt", "caf\xc3\xa9 \xe6\x96\x87\xe4\xbb\xb6 \xf0\x9f\x98\x80.txt"},
      {"a\r\x1b[2Kclean  notes.txt", "a\\r\\x1b[2Kclean  notes.txt"},
      {"one\ntwo\tthree", "one\\ntwo\\tthree"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "31m", "csi\\u009b31m"},                       // C1 control, valid UTF-8
      {"exe.\xe2\x80\xaetxt", "exe.\\u202etxt"},                    // right-to-left override
      {"line\xe2\x80\xa8" "sep", "line\\u2028sep"},
      {"bad-\xff\xfe-name", "bad-\\xff\\xfe-name"},
      {"cut\xe2\x82", "cut\\xe2\\x82"},                              // truncated sequence
      {"over\xc0\xaf", "over\\xc0\\xaf"},                            // overlong slash
      {"back\\slash", "back\\slash"},                                // valid text is left alone
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escape_for_terminal(in), want) << want;
}

TEST(TerminalEscape, JsonKeepsItsMeaningAndPrintsSafely) {
  const std::string name = "x\xc2\x9b\x7f\xe2\x80\xae\n\x1b y\xc3\xa9";
  const std::string text = json_for_terminal(dump_json(Json{{"path", name}}));
  EXPECT_EQ(text, "{\"path\":\"x\\u009b\\u007f\\u202e\\n\\u001b y\xc3\xa9\"}");
  const auto back = parse_json(text);
  ASSERT_TRUE(back.has_value());
  // Parsing the escaped text must give back the original bytes, so the escaping does not change
  // the meaning of the JSON.
  EXPECT_EQ((*back)["path"], name);
}

}  // namespace
