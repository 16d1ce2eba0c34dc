// The inspection tool explains a score with the shipped models: kind, model,
// score, the contributions, what the PE parser and the Authenticode parser
// saw; names from a hostile file reach the terminal escaped.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

#include "support/test_support.h"

namespace {

TEST(ModelInspect, ExplainsAPeAndAnElfFile) {
  test::TempDir dir;
  ASSERT_TRUE(test::have_tool("x86_64-w64-mingw32-gcc"));
  dir.write("hello.c", "#include <stdio.h>\nint main(void) { puts(\"Hello\"); return 0; }\n");
  // The file name carries a terminal escape sequence.
  const std::string exe = dir.file("he\x1b[2Jllo.exe");
  ASSERT_EQ(test::sh("x86_64-w64-mingw32-gcc -O2 " + dir.file("hello.c") + " -o '" + exe + "'"), 0);
  ASSERT_EQ(test::sh("gcc -O2 -static " + dir.file("hello.c") + " -o " + dir.file("hello")), 0);
  const auto r = test::run({KAV_MODEL_INSPECT, "--models", std::string(KAV_BINARY_DIR) + "/models", "--top", "5", exe,
                            dir.file("hello"), dir.file("hello.c")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string& o = r.out;
  EXPECT_EQ(o.find('\x1b'), std::string::npos);
  EXPECT_NE(o.find("he\\x1b[2Jllo.exe"), std::string::npos) << o;
  for (const char* text : {"loaded win64 [Win64] trees=", "kind Win64 (PE parsed)", "model win64, score ",
                           "top contributions", "PE parser:", "Machine 0x8664, Magic 0x20b", "sections (",
                           "\".text\"", "imports: ", "libraries, ", "warnings (", "Authenticode:",
                           "parse error (or no certificate table)    1", "signers: none",
                           "kind ELF", "model elf, score ", "PE parser: not a PE (", "kind Other",
                           "model: none applies (the detector examines PE, ELF, APK and PDF files only)"})
    EXPECT_NE(o.find(text), std::string::npos) << text << "\n" << o;
  // Five contributions per scored file, each line with group, value, index and name.
  std::size_t rows = 0;
  std::istringstream lines(o);
  for (std::string l; std::getline(lines, l);) {
    const std::size_t at = l.find_first_not_of(' ');
    if (at != std::string::npos && at + 1 < l.size() && (l[at] == '+' || l[at] == '-') && std::isdigit(l[at + 1])) ++rows;
  }
  EXPECT_EQ(rows, 10u) << o;

  // A file over the scanner's content limit is named, not read.
  ASSERT_EQ(test::sh("truncate -s 600M " + dir.file("huge.bin")), 0);
  const auto huge = test::run({KAV_MODEL_INSPECT, "--models", dir.path(), dir.file("huge.bin")}, {}, 20000);
  EXPECT_EQ(huge.status, 0);
  EXPECT_NE(huge.out.find("size 629145600 bytes: not scored, scans do not score files over 512 MiB"), std::string::npos)
      << huge.out;

  const auto missing = test::run({KAV_MODEL_INSPECT, "--models", dir.path(), dir.file("nothing-here")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("cannot read"), std::string::npos) << missing.out;
  EXPECT_EQ(test::run({KAV_MODEL_INSPECT}).status, 2);
}

}  // namespace
