/*
 * Checks ember::extract_features and its helpers against hand-worked values and plain reference
 * readings; the extractor turns a byte string into 2568 floats. As these tests index the vector,
 * 0–6 hold the general values (size, entropy, PE flag, first four bytes). Then come the byte
 * histogram (7–262), a 16×16 byte-entropy table (263–518), the strings group (519–695) and the PE
 * groups from 696 on, all zero for a non-PE input. Within the strings group, offsets 0–2 are
 * count, mean and total length, 3–98 the printable-byte distribution, 99 its entropy and 100
 * onward the pattern counters. The optional FeatureInfo receives entropy, kind, PE flag and
 * section count. Randomized tests use fixed mt19937 seeds, so every run sees the same inputs.
 */
#include "ember/features.h"
#include "ember/feature_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <cmath>
#include <random>
#include <string>

#include "ember/feature_hasher.h"

namespace {

// Runs the extractor on the string's bytes; info stays null unless a test wants the side values.
std::vector<float> features_of(const std::string& s, ember::FeatureInfo* info = nullptr) {
  return ember::extract_features(as_bytes(s), info);
}

// Byte i is i mod 256, so each full 256-byte block holds every byte value once and every high
// nibble 16 times; ramp(512) therefore has an entropy of exactly 8 bits.
std::string ramp(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i & 0xFF);
  return s;
}

TEST(Features, HundredByteTextFile) {
  std::string text;
  while (text.size() < 100) text += "hello world ";
  // Nine 12-byte units make 108 bytes; cutting to 100 keeps 8 whole units plus "hell", giving
  // counts h 9, e 9, l 26, o 16, space 16, w 8, r 8, d 8.
  text.resize(100);
  ember::FeatureInfo info;
  // Kind and section_count start at non-default values so the checks at the end prove the
  // extractor overwrites them.
  info.kind = ember::FileKind::PDF;  // overwritten
  info.section_count = 7;
  const auto v = features_of(text, &info);
  ASSERT_EQ(v.size(), 2568u);
  // General: size, entropy, not PE, first four bytes.
  EXPECT_EQ(v[0], 100.0f);
  double h = 0;
  // "helo wrd" lists each distinct byte of the text once, so this sums -p log2 p over all eight
  // values present; the float feature is compared loosely and the double in info tightly.
  for (const char c : std::string("helo wrd")) {
    const double n = static_cast<double>(std::count(text.begin(), text.end(), c));
    h -= n / 100 * std::log2(n / 100);
  }
  EXPECT_NEAR(v[1], h, 1e-6);
  EXPECT_NEAR(info.entropy, h, 1e-12);
  EXPECT_EQ(v[2], 0.0f);
  EXPECT_EQ(v[3], 'h');
  EXPECT_EQ(v[4], 'e');
  EXPECT_EQ(v[5], 'l');
  EXPECT_EQ(v[6], 'l');
  // Byte histogram: 8 units of "hello world " and "hell" hold 26 'l'.
  EXPECT_FLOAT_EQ(v[7 + 'l'], 26.0f / 100.0f);
  EXPECT_EQ(v[7 + 'z'], 0.0f);
  // One window over the whole file, denominator 2048: a low entropy row.
  float table_sum = 0;
  // The table is scaled by its total, so the 100 counted bytes of one short window still sum to 1.
  for (int i = 0; i < 256; ++i) table_sum += v[263 + i];
  EXPECT_FLOAT_EQ(table_sum, 1.0f);
  // With 2048 as the denominator the probabilities need not sum to 1: D ≈ 0.163 + 0.055 + 0.055 ≈
  // 0.27, and 4 × 0.27 ≈ 1.09 rounds down to row 1.
  const int low_entropy_row = 1;  // nibbles 6, 7, 2 = 68, 16, 16 of 2048: int(4 * D) = 1
  EXPECT_GT(v[263 + 16 * low_entropy_row + 6], 0.0f);
  // Every PE group is zero.
  for (std::size_t i = 696; i < 2568; ++i) ASSERT_EQ(v[i], 0.0f) << i;
  EXPECT_FALSE(info.is_pe);
  // For a non-PE input the side values are reset: kind Other and section_count 0 instead of the 7
  // set above.
  EXPECT_EQ(info.kind, ember::FileKind::Other);
  EXPECT_EQ(info.section_count, 0);
}

TEST(Features, ShortInputsAndEmpty) {
  // "ab" fills only two of the four leading-byte slots; the others stay 0, and 'a' is half of a
  // 2-byte histogram.
  const auto v = features_of("ab");
  EXPECT_EQ(v[0], 2.0f);
  EXPECT_EQ(v[3], 'a');
  EXPECT_EQ(v[4], 'b');
  EXPECT_EQ(v[5], 0.0f);
  EXPECT_EQ(v[6], 0.0f);
  EXPECT_FLOAT_EQ(v[7 + 'a'], 0.5f);
  ember::FeatureInfo info;
  // An empty span still yields the full-length vector, with size, entropy and info.entropy all 0.
  const auto e = ember::extract_features(ByteSpan(), &info);
  ASSERT_EQ(e.size(), 2568u);
  EXPECT_EQ(e[0], 0.0f);
  EXPECT_EQ(e[1], 0.0f);
  EXPECT_TRUE(std::isnan(e[7]));  // 0/0 in the byte histogram
  EXPECT_EQ(info.entropy, 0.0);
}

TEST(Features, ByteEntropyWindows) {
  // All 'a' (nibble 6) in one short window: p = 100/2048, D ~ 0.21 -> row 0.
  auto v = features_of(std::string(100, 'a'));
  // Every counted byte falls in column 6 of row 0, so after scaling that single cell is 1.
  EXPECT_FLOAT_EQ(v[263 + 6], 1.0f);
  // 4095 bytes: windows at 0 and 1024 only, both with every nibble 128 times
  // (D = 4 -> 16, clamped to row 15); the zero tail is never in a window.
  std::string s = ramp(3072) + std::string(1023, '\0');
  v = features_of(s);
  for (int k = 0; k < 16; ++k) EXPECT_FLOAT_EQ(v[263 + 16 * 15 + k], 1.0f / 16) << k;
  // 4096 bytes: a third window at 2048 holds 1024 zeros: nibble 0 = 1088 of 2048.
  s.push_back('\0');
  v = features_of(s);
  // The third window's nibble 0 has p = 1088/2048 and the other fifteen p = 1/32. That gives D ≈
  // 0.48 + 15 × 5/32 ≈ 2.83, so it goes to row int(4 × 2.83) = 11. Row 15 keeps only the first two
  // windows, whose nibble 0 counts 128 + 128 = 256 of the three windows' 6144 bytes.
  EXPECT_FLOAT_EQ(v[263 + 16 * 15], 256.0f / 6144.0f);
  float other_rows = 0;
  for (int i = 0; i < 16 * 15; ++i) other_rows += v[263 + i];
  // Rows 0–14 hold exactly the third window's 2048 bytes.
  EXPECT_FLOAT_EQ(other_rows, 2048.0f / 6144.0f);
  // 2048 bytes exactly: one window at 0.
  v = features_of(ramp(2048));
  for (int k = 0; k < 16; ++k) EXPECT_FLOAT_EQ(v[263 + 16 * 15 + k], 1.0f / 16);
}

TEST(Features, StringCountsAndDistribution) {
  // Splitting the literals keeps the hex escapes apart: written as "\x01ab", 'a' and 'b' would be
  // read as more hex digits of the escape.
  const std::string s = std::string("abcde\x01") + "ab\x01" + "abcdefg" + "\x80" + "ZZZZ\x7F";
  const auto v = features_of(s);
  const float* g = v.data() + 519;
  // "abcde", "abcdefg" and "ZZZZ\x7F" (0x7F is printable); "ab" is too short.
  EXPECT_EQ(g[0], 3.0f);
  // The mean length is total over count: 17/3.
  EXPECT_FLOAT_EQ(g[1], 17.0f / 3.0f);
  EXPECT_EQ(g[2], 17.0f);
  EXPECT_FLOAT_EQ(g[3 + ('a' - 0x20)], 2.0f / 17.0f);
  EXPECT_FLOAT_EQ(g[3 + ('Z' - 0x20)], 4.0f / 17.0f);
  EXPECT_FLOAT_EQ(g[3 + (0x7F - 0x20)], 1.0f / 17.0f);
  double h = 0;
  // Counts of each printable byte over the 17 string bytes: a–e twice each, f and g once, Z four
  // times, 0x7F once.
  for (const double c : {2, 2, 2, 2, 2, 1, 1, 4, 1}) h -= c / 17 * std::log2(c / 17);
  EXPECT_NEAR(g[99], h, 1e-6);
  // The explicit length 6 and the split literal give bytes 01 02 03 'a' 'b' 01. The only run,
  // "ab", is too short, so all 177 strings features, mean and entropy included, must be exactly 0.
  const auto none = features_of(std::string("\x01\x02\x03" "ab\x01", 6));
  for (int i = 0; i < 177; ++i) EXPECT_EQ(none[519 + i], 0.0f) << i;
}

// Runs are found 64 bytes at a time; a plain byte-by-byte count must agree
// for runs of every length at every offset, across block edges.
TEST(Features, StringRunsAgreeWithAByteByByteCount) {
  std::mt19937 rng(5);
  for (int round = 0; round < 400; ++round) {
    // Lengths of 0–699 and a printable share of 30–99% give runs that start and end on both sides
    // of 64-byte edges.
    const std::size_t n = rng() % 700;
    const unsigned printable_percent = 30 + rng() % 70;
    std::string s(n, '\0');
    // Non-printable bytes are split between control bytes 0–31 and high bytes 0x80–0xFF; both end
    // a run.
    for (char& c : s) c = static_cast<char>(rng() % 100 < printable_percent ? 0x20 + rng() % 96 : (rng() % 2 ? rng() % 32 : 0x80 + rng() % 128));
    std::size_t count = 0, total = 0, run = 0;
    std::vector<std::size_t> bins(96, 0);
    // The loop goes one past the end so that a run reaching the last byte is still closed and
    // counted.
    for (std::size_t i = 0; i <= n; ++i) {
      const unsigned char c = i < n ? static_cast<unsigned char>(s[i]) : 0;
      if (i < n && c >= 0x20 && c <= 0x7F) {
        ++run;
        continue;
      }
      // Runs of at least five bytes count; shorter runs are dropped whole, their bytes included.
      if (run >= 5) {
        ++count;
        total += run;
        for (std::size_t k = i - run; k < i; ++k) ++bins[static_cast<unsigned char>(s[k]) - 0x20];
      }
      run = 0;
    }
    const auto v = features_of(s);
    ASSERT_EQ(v[519], static_cast<float>(count)) << round;
    ASSERT_EQ(v[521], static_cast<float>(total)) << round;
    for (std::size_t k = 0; k < 96; ++k) {
      // The reference ratio is formed in double and rounded to float, and must be 0 when no run
      // counts.
      ASSERT_FLOAT_EQ(v[522 + k], total ? static_cast<float>(static_cast<double>(bins[k]) / static_cast<double>(total)) : 0.0f) << round;
    }
  }
}

// Row of the Strings group's pattern counters by label.
int row(const std::string& label) {
  // Compares the exact "strings matching \"label\"" feature name of each pattern row, counting
  // from kStringPatternsIndex inside the strings group.
  for (std::size_t i = 0; i < ember::kStringPatternCount; ++i) {
    if (ember::feature_name(ember::kStringsOffset + ember::kStringPatternsIndex + i).name ==
        "strings matching \"" + label + "\"")
      return static_cast<int>(i);
  }
  // A missing label records a failure but returns 0 so the rest of the test still runs.
  ADD_FAILURE() << "no row " << label;
  return 0;
}

struct PatternCase {
  std::string text;
  std::vector<std::string> rows;  // labels that must count 1
  // Labels that must count 0.
  std::vector<std::string> not_rows;
};

TEST(Features, StringPatternTable) {
  // 61 letters and digits (0–8 only). The base64string cases append endings to it: "9/" and "999/"
  // count, while "/" or "9" alone do not.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz012345678";
  const std::vector<PatternCase> cases = {
      {"ip 10.0.0.1 here", {"ipv4_addr"}, {}},
      {"ip 10.0.0.256 x", {}, {"ipv4_addr"}},
      {"ver 1.2.3 x", {}, {"ipv4_addr"}},
      {"n 1234.1.1.1 x", {}, {"ipv4_addr"}},
      {"a10.0.0.1 x", {}, {"ipv4_addr"}},
      {"10.0.0.1.5", {"ipv4_addr"}, {}},
      {"addr fe80::1", {"ipv6_addr"}, {}},
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", {"ipv6_addr"}, {}},
      {"xx:1:2 ", {"ipv6_addr"}, {}},
      {"aa:bb:cc:dd:ee:ff", {"mac_addr", "email_addr"}, {}},
      {"AA-BB-CC-DD-EE-FF", {"mac_addr", "email_addr"}, {}},
      {"AA-BB:CC-DD:EE-FF", {"mac_addr", "email_addr"}, {}},
      {"AA-BB-CC-DD-EE-FFF", {}, {"mac_addr", "email_addr"}},
      {"see http://example.com", {"url", "http://"}, {}},
      {"see HTTP://example.com", {"http://"}, {"url"}},
      {"xhttp://example.com", {"http://"}, {"url"}},
      {"http:// spaced", {"http://"}, {"url"}},
      {"go ftp://host", {"url", "ftp"}, {}},
      {"C:/Windows", {"file_path"}, {}},
      {"xC:/Windows", {}, {"file_path"}},
      {"C:\\Windows", {}, {"file_path"}},
      {"HKEY_LOCAL_MACHINE", {"registry_key"}, {}},
      {"at HKLM\\Soft", {"registry_key"}, {}},
      {"xHKCU\\Soft", {}, {"registry_key"}},
      {"1A1zP1eP5QGefi2DMPTfTL5SLmv7Divf", {"btc_wallet"}, {}},
      {"3" + std::string(25, 'z'), {"btc_wallet"}, {}},
      {"x1" + std::string(25, 'Z') + "!", {"btc_wallet"}, {}},
      {"1" + std::string(24, 'z'), {}, {"btc_wallet"}},
      {"1" + std::string(24, 'z') + "l", {}, {"btc_wallet"}},
      {"3" + std::string(12, 'z') + "0" + std::string(12, 'z'), {}, {"btc_wallet"}},
      {"click here", {}, {".click("}},
      {"x.click()", {".click("}, {}},
      {"onClick=go()", {"onlick", ".click("}, {}},
      {alphabet + "9/", {"base64string"}, {}},
      {alphabet + "999/", {"base64string"}, {}},
      {alphabet + "/", {}, {"base64string"}},
      {alphabet + "9", {}, {"base64string"}},
      {"PowerShell -enc", {"powershell", "shell"}, {}},
      {"CRYPT32", {}, {"crypt"}},
      {"CryptAcquire", {}, {"crypt"}},
      {"libcrypto", {"crypt"}, {}},
      {"!This program cannot be run", {"dos_msg"}, {}},
      {"!This programs", {}, {"dos_msg"}},
      {"Invoke-Expression $x", {"Invoke-Expression"}, {"Invoke-Command"}},
      {"GET /index.html HTTP/1.1", {"get", "html", "http"}, {"post"}},
      {"User-Agent: x", {"useragent"}, {}},
      {"/usr/bin/env", {"/usr/", "/bin/"}, {"/tmp/"}},
      {"<SCRIPT src=", {"<script"}, {}},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Each \x01 ends a run, so the case text forms exactly one string; the next assertion fails
    // the case if the text itself holds a break.
    const auto v = features_of("\x01" + c.text + "\x01");
    ASSERT_EQ(v[519], 1.0f);
    // The pattern counters begin 100 floats into the strings group.
    const float* p = v.data() + 519 + 100;
    for (const std::string& r : c.rows) EXPECT_EQ(p[row(r)], 1.0f) << r;
    for (const std::string& r : c.not_rows) EXPECT_EQ(p[row(r)], 0.0f) << r;
    // In every case the mac_addr and email_addr counters hold the same value.
    EXPECT_EQ(p[row("mac_addr")], p[row("email_addr")]);
  }
  // A string counts once per pattern; each string counts on its own.
  const auto v = features_of("cache cache cache\x01" "no cache\x01" "nothing");
  EXPECT_EQ(v[519 + 100 + row("cache")], 2.0f);
}

// A plain reading of the needle, url, path and registry rules, one string at
// a time, against the extractor's single pass on strings built from pieces
// that make the rules fire (and nearly fire) often.
TEST(Features, PatternCountersAgreeWithAPlainReading) {
  // These needles are matched in the lower-cased string and paired by index with labels_lower,
  // whose names can differ from the needle ("ftp:" is "ftp", "onclick" is "onlick").
  const std::vector<std::string> needles_lower = {
      "<script", "base64", "cache", "certificate", "clipboard", "command", "connect", "cookie", "create", "debug",
      "decode", "delete", "desktop", "directory", "disk", "download", "encode", "enum", "environment", "exit", "file",
      "ftp:", "get /", "hidden", "hostname", "html", "http/", "http://", "https://", "install", "internet",
      "javascript", "keyboard", "memory", "module", "mutex", "onclick", "password", "post /", "powershell",
      "privilege", "process", "remote", "resource", "security", "service", "shell", "snapshot", "system", "thread",
      "token", "user-agent", "wallet", "window"};
  const std::vector<std::string> labels_lower = {
      "<script", "base64", "cache", "certificate", "clipboard", "command", "connect", "cookie", "create", "debug",
      "decode", "delete", "desktop", "directory", "disk", "download", "encode", "enum", "environment", "exit", "file",
      "ftp", "get", "hidden", "hostname", "html", "http", "http://", "https://", "install", "internet", "javascript",
      "keyboard", "memory", "module", "mutex", "onlick", "password", "post", "powershell", "privilege", "process",
      "remote", "resource", "security", "service", "shell", "snapshot", "system", "thread", "token", "useragent",
      "wallet", "window"};
  // These are matched case-sensitively in the text as written; the last one is labelled "dos_msg"
  // in raw_labels.
  const std::vector<std::string> raw = {"/EmbeddedFile", "/FlateDecode", "/URI", "/bin/", "/dev/", "/proc/", "/tmp/",
                                        "/usr/", "Invoke-Command", "Invoke-Expression", "Start-process", "crypt",
                                        "!This program "};
  // The pieces combine into near misses: mixed-case schemes and drives, "exi" followed by "t", and
  // word characters that remove a boundary.
  const std::vector<std::string> pieces = {"http://", "HTTP://", "https://", "ftp://", "x", "_", " ", "/", ":", "C:/",
                                           "c:/", "HKEY_", "HKLM", "hkcu", "HKCU", "click", "Click", "cache", "CACHE",
                                           "crypt", "Crypt", "/usr/", "/USR/", "get /", "GET /", "a", "9", "ion",
                                           "!This program ", "Invoke-Command", "base64", "token", "exi", "t"};
  auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::string str;
    const int n = 2 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) str += pieces[rng() % pieces.size()];
    // Padding keeps every built string at the five-byte minimum, so exactly one string is
    // extracted.
    if (str.size() < 5) str += "     ";
    std::string low = str;
    // ASCII-only lower-casing; every needle is ASCII.
    for (char& c : low) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    const std::size_t L = str.size();
    // A boundary at i is where the word-ness of the bytes on either side differs; outside the
    // string counts as non-word, so positions 0 and L are boundaries before or after a word byte.
    auto boundary = [&](std::size_t i) { return (i > 0 && is_word(str[i - 1])) != (i < L && is_word(str[i])); };
    std::map<std::string, bool> expect;
    for (std::size_t k = 0; k < needles_lower.size(); ++k) expect[labels_lower[k]] = low.find(needles_lower[k]) != std::string::npos;
    const std::vector<std::string> raw_labels = {"/EmbeddedFile", "/FlateDecode", "/URI", "/bin/", "/dev/", "/proc/", "/tmp/",
                                                 "/usr/", "Invoke-Command", "Invoke-Expression", "Start-process", "crypt", "dos_msg"};
    for (std::size_t k = 0; k < raw.size(); ++k) expect[raw_labels[k]] = str.find(raw[k]) != std::string::npos;
    // The expected rule for ".click(": "click" in any case anywhere except at position 0, in a
    // string of at least 6 bytes.
    expect[".click("] = L >= 6 && low.find("click", 1) != std::string::npos;
    bool url = false, path = false, reg = false;
    const std::string url_chars = "!#$&'()*+,-.0123456789:;=?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]_abcdefghijklmnopqrstuvwxyz~";
    for (std::size_t i = 0; i < L; ++i) {
      if (!boundary(i)) continue;
      // The URL schemes must match in lower case at a boundary and be followed by at least one URL
      // character.
      for (const std::string pre : {"http://", "https://", "ftp://"}) {
        if (str.compare(i, pre.size(), pre) == 0 && i + pre.size() < L && url_chars.find(str[i + pre.size()]) != std::string::npos) url = true;
      }
      // Drive paths need upper-case "C:/" at a boundary; the registry roots "HKEY_", "HKLM" and
      // "HKCU" likewise.
      if (i + 3 <= L && str.compare(i, 3, "C:/") == 0) path = true;
      for (const std::string pre : {"HKEY_", "HKLM", "HKCU"}) reg = reg || str.compare(i, pre.size(), pre) == 0;
    }
    expect["url"] = url;
    expect["file_path"] = path;
    expect["registry_key"] = reg;
    const auto v = features_of("\x01" + str + "\x01");
    ASSERT_EQ(v[519], 1.0f) << str;
    // Every label in expect is checked, the false ones included, so a count that should not be
    // there also fails.
    for (const auto& [label, want] : expect) {
      EXPECT_EQ(v[519 + 100 + row(label)], want ? 1.0f : 0.0f) << label << " in [" << str << "]";
    }
  }
}

// Many strings of one file are matched together; each string's counters
// must still be its own. Every counter of the file is the sum of what each
// string alone gives, for strings of very different lengths (so that one
// ends while others are under way) with needles, addresses and btc starts
// at their first and last bytes, more strings than one batch holds, and the
// last string running to the end of the input.
TEST(Features, CountersOfManyStringsAreTheSumsOfEachString) {
  const std::vector<std::string> pieces = {
      "password", "Cache", "C:/", "HKEY_", "http://a", "10.0.0.1", "fe80::1", "aa:bb:cc:dd:ee:ff", "AA-BB-CC-DD-EE-FF",
      "1A1zP1eP5QGefi2DMPTfTL5SLmv7Divf", "Invoke-Command", "/usr/", "click", "x", " ", ".", ":", "-", "3", "word",
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/", "the quick brown fox jumps over the lazy dog "};
  std::mt19937 rng(5);
  for (int round = 0; round < 4; ++round) {
    std::vector<std::string> strings;
    std::string file;
    for (int k = 0; k < 300; ++k) {
      std::string str;
      // Every seventh string takes up to 40 pieces and the others up to 4, so long strings stay
      // open while many short ones end.
      const int n = 1 + static_cast<int>(rng() % (k % 7 == 0 ? 40 : 4));
      for (int p = 0; p < n; ++p) str += pieces[rng() % pieces.size()];
      // "xxxxx" pads short strings to the five-byte minimum.
      if (str.size() < 5) str += "xxxxx";
      strings.push_back(str);
      file += str;
      // '\n' and '\x01' are both below 0x20 and end a string. On odd rounds the last string gets
      // no separator and runs to the end of the input.
      if (round % 2 == 0 || k + 1 < 300) file += static_cast<char>(rng() % 2 ? '\n' : '\x01');
    }
    const auto v = features_of(file);
    // Every piece is printable, so the separators alone split the file into exactly the 300 built
    // strings.
    ASSERT_EQ(v[519], 300.0f);
    // The 77 pattern counters follow the first 100 strings features and end at offset 696, where
    // the PE groups begin.
    std::vector<double> sums(77, 0.0);
    for (const std::string& str : strings) {
      const auto one = features_of(str);
      ASSERT_EQ(one[519], 1.0f) << str;
      // Sums are kept in double; the file's float counter must equal each sum exactly.
      for (std::size_t r = 0; r < 77; ++r) sums[r] += one[519 + 100 + r];
    }
    for (std::size_t r = 0; r < 77; ++r) EXPECT_EQ(v[519 + 100 + r], static_cast<float>(sums[r])) << "row " << r << " round " << round;
  }
}

// "%PDF-" is found at offsets 1000 and 1019 but not 1020, so its five bytes must end within the
// first 1024. "%PDF" without the dash is not PDF. A PK header alone with only one of
// AndroidManifest.xml and classes.dex stays Other.
TEST(Features, FileKinds) {
  struct Case {
    std::string bytes;
    ember::FileKind kind;
  } cases[] = {
      {"\x7f" "ELF\x02\x01", ember::FileKind::ELF},
      {"PK\x03\x04 AndroidManifest.xml ... classes.dex", ember::FileKind::APK},
      {"PK\x03\x04 %PDF- classes.dex", ember::FileKind::Other},
      {"PK\x03\x04 AndroidManifest.xml", ember::FileKind::Other},
      {"%PDF-1.7", ember::FileKind::PDF},
      {"%PDF", ember::FileKind::Other},
      {std::string(1000, ' ') + "%PDF-1.4", ember::FileKind::PDF},
      {std::string(1019, ' ') + "%PDF-1.4", ember::FileKind::PDF},
      {std::string(1020, ' ') + "%PDF-1.4", ember::FileKind::Other},
      {"MZ\x90\x00", ember::FileKind::Other},
      {"", ember::FileKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    ember::FeatureInfo info;
    features_of(c.bytes, &info);
    EXPECT_EQ(info.kind, c.kind);
    // non_pe_kind called directly must agree with the kind the extractor reports.
    EXPECT_EQ(ember::non_pe_kind(as_bytes(c.bytes)), c.kind);
  }
  EXPECT_STREQ(ember::file_kind_name(ember::FileKind::DotNet), ".NET");
  // An enum value outside the named ones maps to "Other".
  EXPECT_STREQ(ember::file_kind_name(static_cast<ember::FileKind>(9)), "Other");
}

TEST(Features, HelpersKnownValues) {
  // These are known 32-bit MurmurHash3 outputs; the empty input hashes to 0.
  EXPECT_EQ(ember::murmur3_32(""), 0u);
  EXPECT_EQ(ember::murmur3_32("hello"), 0x248bfa47u);
  EXPECT_EQ(ember::murmur3_32("The quick brown fox jumps over the lazy dog"), 0x2e4ff723u);
  EXPECT_EQ(ember::murmur3_32("foo"), 0xf6a5c420u);
  ember::FeatureHasher signed_hasher(10, true), plain(10, false);
  // 0xf6a5c420 read as a signed 32-bit value is -156908512; its magnitude ends in 2, which is the
  // bin of 10 the test expects.
  signed_hasher.add("foo", 2.0);  // h = -156908512: bin 2, weight negated
  plain.add("foo", 2.0);
  signed_hasher.add("", 1.0);     // hash 0: bin 0, positive
  signed_hasher.add("hello", 0.0);
  EXPECT_EQ(signed_hasher.bins()[2], -2.0);
  EXPECT_EQ(plain.bins()[2], 2.0);
  EXPECT_EQ(signed_hasher.bins()[0], 1.0);
  EXPECT_EQ(signed_hasher.bins()[1], 0.0);  // "hello" 613153351 -> bin 1, weight 0 ignored
  std::vector<float> ones(256, 1.0f);
  // 256 ones and 1 + … + 300 = 300·301/2 = 45150 are exact in float and double, so any order of
  // partial sums must give them exactly.
  EXPECT_EQ(ember::pairwise_sum(ones), 256.0f);
  std::vector<double> ramp_values;
  for (int i = 1; i <= 300; ++i) ramp_values.push_back(i);
  EXPECT_EQ(ember::pairwise_sum(ramp_values), 45150.0);
  EXPECT_EQ(ember::byte_entropy(ByteSpan()), 0.0);
  const std::string r = ramp(512);
  // ramp(512) holds each of the 256 values twice, giving log2 256 = 8 bits; "aabb" has two equally
  // likely bytes, giving 1 bit.
  EXPECT_NEAR(ember::byte_entropy(as_bytes(r)), 8.0, 1e-12);
  EXPECT_NEAR(ember::byte_entropy(as_bytes("aabb")), 1.0, 1e-15);
}

// Inputs built to make a careless matcher rescan: the scan stays linear.
TEST(Features, AdversarialInputsStayLinear) {
  // 8 MiB of each repeated unit. Every unit is printable, so the whole input is one string, full
  // of partial numbers, MAC-like pairs, dotted groups and base64 runs.
  const std::size_t n = 8u << 20;
  for (const std::string& unit : {std::string("1"), std::string("aa:"), std::string("0."), std::string("a"),
                                  std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")}) {
    std::string s;
    while (s.size() < n) s += unit;
    const auto t0 = std::chrono::steady_clock::now();
    const auto v = features_of(s);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(v[519], 1.0f);
    EXPECT_LT(secs, 5.0) << unit;  // linear: well under a second on this machine
  }
}

}  // namespace
