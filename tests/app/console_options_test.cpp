// The console scan as a user runs it: names that try to rewrite the terminal,
// the options --infected, --json, --exclude and --files-from, folders the
// user may not read, and a relative scan inside a system folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "ai/model.h"
#include "ai/model_writer.h"
#include "av/signature_db.h"
#include "platform/encoding.h"
#include "platform/json_text.h"
#include "platform/sha256.h"
#include "support/test_support.h"
#include "support/zip_writer.h"

namespace {

// Runs the built program as a child with AV_DATA_DIR pointing at a temporary data folder, so each
// test starts with only the feed written in SetUp.
class ConsoleScan : public ::testing::Test {
 protected:
  // A feed newer than the shipped one that does not list EICAR, so the
  // built-in signature names it.
  void SetUp() override {
    // The feed's one entry is the digest of the text "unrelated", which matches no file these
    // tests scan.
    data.write("signatures.avsg",
               av::encode_signature_feed(4102444800ULL, {{sha256(as_bytes(std::string("unrelated"))), "Test.Other"}}));
  }
  // The program and --scan come first, then the test's arguments in their given order.
  test::RunResult scan(std::vector<std::string> args) {
    args.insert(args.begin(), {KAV_EXE, "--scan"});
    return test::run(args, {"AV_DATA_DIR=" + data.path()});
  }
  // Splits at each '\n'; text after the last newline is dropped, so "a\nb\n" and "a\nb" give
  // {"a","b"} and {"a"}, and "" gives no lines.
  static std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    for (std::size_t end; (end = out.find('\n', pos)) != std::string::npos; pos = end + 1)
      lines.push_back(out.substr(pos, end - pos));
    return lines;
  }
  test::TempDir data, files;
};

TEST_F(ConsoleScan, NamesFromDisksAndArchivesPrintEscaped) {
  // A name with a carriage return and an erase-line escape that would redraw the line as a clean
  // result.
  const std::string cr = files.write("d/a\r\x1b[2Kclean  notes.txt", test::eicar());
  // A name with a newline that would print a forged MALWARE line.
  const std::string nl = files.write("d/two\nMALWARE  lines.txt", "clean");
  // A name whose bytes are not valid UTF-8, printed as \x escapes.
  const std::string odd = files.write("d/bad-\xff\xfe.txt", "clean too");
  // A zip whose entry name holds a window-title escape ended by BEL, plus a newline and a carriage
  // return.
  const std::string box =
      files.write("d/box.zip", test::zip({{.name = "in\x1b]0;title\x07\nner\r.com", .data = test::eicar()}}));
  const auto r = scan({files.file("d")});
  // Status 1 because threats were found.
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string d = files.file("d/");
  EXPECT_NE(r.out.find("MALWARE  " + d + "a\\r\\x1b[2Kclean  notes.txt  [Eicar-Test-Signature] "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("clean  " + d + "two\\nMALWARE  lines.txt\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("clean  " + d + "bad-\\xff\\xfe.txt\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("MALWARE  " + box + "  [Eicar-Test-Signature] "), std::string::npos) << r.out;
  // The entry name inside the archive is printed escaped as well.
  EXPECT_NE(r.out.find("in\\x1b]0;title\\x07\\nner\\r.com"), std::string::npos) << r.out;
  // Nothing the terminal would act on, and one line per file plus the summary.
  EXPECT_EQ(r.out.find_first_of(std::string("\r\x1b\x07", 3)), std::string::npos) << r.out;
  // Four files and the summary make five lines, so the archive's entry is reported on the
  // archive's own line and no name breaks a line.
  EXPECT_EQ(lines_of(r.out).size(), 5u) << r.out;
}

TEST_F(ConsoleScan, InfectedListsOnlyThreatsErrorsAndTheSummary) {
  files.write("d/clean.txt", "nothing");
  const std::string evil = files.write("d/eicar.com", test::eicar());
  // The missing path yields an ERROR line, which --infected still prints.
  const auto r = scan({"--infected", files.file("d"), files.file("missing")});
  EXPECT_EQ(r.status, 1);
  // The clean file has no line; errors add the "Scan incomplete" line after the summary.
  EXPECT_EQ(r.out, "MALWARE  " + evil + "  [Eicar-Test-Signature] Matched a built-in signature\nERROR  " +
                       files.file("missing") +
                       "  Not a readable regular file\n1 threat(s) found, 1 scan error(s).\n"
                       "Scan incomplete: some files could not be fully scanned.\n");
  // --infected works after a path as well as before it.
  const auto quiet = scan({files.file("d/clean.txt"), "--infected"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "0 threat(s) found, 0 scan error(s).\n");
}

TEST_F(ConsoleScan, JsonGivesOneExactObjectPerFileAndASummary) {
  const std::string clean = files.write("d/clean.txt", "nothing");
  // A name with a byte that is not UTF-8 and an escape character, which must not reach the output
  // raw.
  const std::string odd = files.write("d/evil-\xff\x1b.com", test::eicar());
  const std::string missing = files.file("missing");
  const auto r = scan({"--json", "--quarantine", files.file("d"), missing});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  const std::vector<std::string> lines = lines_of(r.out);
  // Three files and the summary line.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  std::map<std::string, Json> by_path;
  // The last line is the summary and is read separately.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const auto j = parse_json(lines[i]);
    ASSERT_TRUE(j && j->is_object()) << lines[i];
    // path holds the name as displayed; where path_hex is present, it is decoded to the name's
    // exact bytes so results can be looked up by the real path.
    std::string raw = (*j)["path"];
    if (j->contains("path_hex")) {
      Bytes bytes;
      ASSERT_TRUE(from_hex((*j)["path_hex"].get<std::string>(), bytes));
      raw.assign(bytes.begin(), bytes.end());
    }
    by_path[raw] = *j;
  }
  ASSERT_EQ(by_path.count(odd), 1u) << r.out;
  const Json& threat = by_path[odd];
  for (const char* key : {"path", "inner", "verdict", "name", "detail", "ai_score", "sha256", "file_type", "size",
                          "incomplete", "path_hex", "quarantined"})
    EXPECT_TRUE(threat.contains(key)) << key;
  // Twelve keys: the ten a clean UTF-8 name gets, plus path_hex for the name that is not UTF-8 and
  // quarantined because --quarantine took it.
  EXPECT_EQ(threat.size(), 12u);
  EXPECT_EQ(threat["verdict"], "malware");
  EXPECT_EQ(threat["quarantined"], true);
  EXPECT_EQ(threat["path"], display_utf8(odd));
  // The threat was quarantined, so it is gone from disk.
  EXPECT_FALSE(path_exists(odd));
  ASSERT_EQ(by_path.count(clean), 1u);
  EXPECT_EQ(by_path[clean].size(), 10u);  // exactly the ten keys for a UTF-8 name
  EXPECT_EQ(by_path[clean]["verdict"], "clean");
  ASSERT_EQ(by_path.count(missing), 1u);
  EXPECT_EQ(by_path[missing]["verdict"], "error");
  EXPECT_EQ(by_path[missing]["detail"], "Not a readable regular file");
  const Json summary = parse_json(lines.back()).value_or(Json());
  // scanned counts the missing path too: 3 entries, 1 threat, 1 error, status 1.
  EXPECT_EQ(summary, (Json{{"summary", {{"scanned", 3}, {"threats", 1}, {"errors", 1}, {"status", 1}}}}));

  // The threat was quarantined in the run above, so only clean.txt is scanned here; --infected
  // then leaves just the summary, printed with its keys in alphabetical order.
  const auto infected = scan({"--json", "--infected", files.file("d")});
  EXPECT_EQ(infected.status, 0);
  EXPECT_EQ(infected.out, "{\"summary\":{\"errors\":0,\"scanned\":1,\"status\":0,\"threats\":0}}\n");
}

TEST_F(ConsoleScan, ExcludedFoldersAreNotEnteredAndExcludedFilesNotScanned) {
  files.write("d/node_modules/pkg/eicar.com", test::eicar());
  files.write("d/keep/debug.log", test::eicar());
  const std::string kept = files.write("d/keep/eicar.com", test::eicar());
  const std::string skipped_arg = files.write("other/eicar.com", test::eicar());
  const auto r = scan({"--exclude", "*/node_modules", files.file("d"), "--exclude", "*.[l]og", skipped_arg,
                       "--exclude", files.file("other/*")});
  EXPECT_EQ(r.status, 1);
  // Only the file in keep that no pattern matches is reported.
  EXPECT_EQ(r.out, "MALWARE  " + kept + "  [Eicar-Test-Signature] Matched a built-in signature\n"
                   "1 threat(s) found, 0 scan error(s).\n");
}

TEST_F(ConsoleScan, FilesFromReadsListsAndStandardInput) {
  const std::string evil = files.write("eicar.com", test::eicar());
  // A name starting with a dash, read from the list, is scanned as a path and not taken as an
  // option.
  const std::string clean = files.write("-dash.txt", "clean text");
  // The blank line is skipped, and the last line is read though it has no newline after it.
  const std::string list = files.write("list.txt", evil + "\n\n" + clean + "\n" + files.file("missing"));
  auto r = scan({"--files-from", list});
  EXPECT_EQ(r.status, 1);
  // Results follow the order of the list.
  EXPECT_EQ(r.out, "MALWARE  " + evil + "  [Eicar-Test-Signature] Matched a built-in signature\nclean  " + clean +
                       "\nERROR  " + files.file("missing") +
                       "  Not a readable regular file\n1 threat(s) found, 1 scan error(s).\n"
                       "Scan incomplete: some files could not be fully scanned.\n");
  // Standard input, after a path argument.
  r = test::run({"/bin/sh", "-c", "printf '%s\\n' \"$1\" | \"$0\" --scan \"$2\" --files-from -", KAV_EXE, evil, clean},
                {"AV_DATA_DIR=" + data.path()});
  // In that run $0 is the program, $1 evil and $2 clean: printf puts evil on standard input while
  // clean is a path argument, and clean is reported first.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "clean  " + clean + "\nMALWARE  " + evil +
                       "  [Eicar-Test-Signature] Matched a built-in signature\n1 threat(s) found, 0 scan error(s).\n");
  // A list that cannot be read is a scan error, and an empty one scans nothing.
  r = scan({"--files-from", files.file("no-list")});
  // An unreadable list is the only result, an error with the system's message, so the status is 2.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "ERROR  " + files.file("no-list") +
                       "  Couldn't read the list of paths: No such file or directory\n0 threat(s) found, 1 scan error(s).\n"
                       "Scan incomplete: some files could not be fully scanned.\n");
  // An empty list scans nothing: status 0 and no "Scan incomplete" line.
  r = scan({"--files-from", files.write("empty.txt", "")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0 threat(s) found, 0 scan error(s).\n");
}

TEST_F(ConsoleScan, AFolderTheUserCannotReadIsAnError) {
  // Root is needed so the scan can be run as a different user through setpriv.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to scan as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  files.write("tree/locked/eicar.com", test::eicar());
  const std::string open = files.write("tree/open.txt", "fine");
  // The temporary folder is made traversable by others, while locked, owned by root with mode
  // 0700, cannot be read by the scanning user.
  ASSERT_EQ(chmod(files.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(files.file("tree/locked").c_str(), 0700), 0);
  // The data folder is made writable for everyone so the unprivileged run can use it.
  ASSERT_EQ(chmod(data.path().c_str(), 0777), 0);
  // Runs the program under the uid and gid given, with no supplementary groups.
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                              KAV_EXE, "--scan"};
  const std::string tail = "Scan incomplete: some files could not be fully scanned.\n";
  auto argv = as_nobody;
  // The locked folder alone gives only an error and status 2.
  argv.push_back(files.file("tree/locked"));
  auto r = test::run(argv, {"AV_DATA_DIR=" + data.path()});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.out, "ERROR  " + files.file("tree/locked") + "  Couldn't read folder: Permission denied\n"
                   "0 threat(s) found, 1 scan error(s).\n" + tail);
  argv = as_nobody;
  // Scanning the parent reports the locked folder as an error and still scans open.txt beside it.
  argv.push_back(files.file("tree"));
  r = test::run(argv, {"AV_DATA_DIR=" + data.path()});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("ERROR  " + files.file("tree/locked") + "  Couldn't read folder: Permission denied\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("clean  " + open + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0 threat(s) found, 1 scan error(s).\n" + tail), std::string::npos) << r.out;
}

// With a model that flags every file, a program in a system folder stays
// clean and in place whether it is named relatively or absolutely, while the
// same bytes elsewhere are quarantined.
TEST_F(ConsoleScan, ARelativeScanInASystemFolderQuarantinesNothing) {
  // Root is needed to create a folder under /usr/local/lib.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a folder under /usr/local/lib";
  test::TempDir program;
  // A copy of the program with a models folder beside it, which this run loads from.
  const std::string exe = program.file("keltharon-antivirus");
  std::filesystem::copy_file(KAV_EXE, exe);
  ai::Model m;
  m.objective = "binary sigmoid:1";
  m.max_feature_idx = 2567;
  ai::Tree t;
  t.num_leaves = 1;
  // One leaf with raw output log(0.95 / 0.05) = log 19, about 2.944, so the sigmoid gives 0.95 for
  // every file.
  t.leaf_value = {std::log(0.95 / 0.05)};
  m.trees = {t};
  create_directories(program.file("models"));
  ASSERT_TRUE(ai::save_model(m, program.file("models/general.avm"), ai::ModelFormat::Binary));

  // mkdtemp replaces the X characters with a unique suffix and creates the folder.
  char folder_template[] = "/usr/local/lib/kav-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder_template), nullptr);
  const std::string folder = folder_template;
  // 207 bytes: seven bytes that begin an ELF header, then 200 filler bytes.
  const std::string bytes = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(200, 'x');
  const std::string tool = folder + "/tool";
  ASSERT_TRUE(write_file_atomic(tool, bytes));
  // The same bytes outside the system folder; the run then names the system file bare, with "./",
  // through "../<folder>/" and absolutely, plus this copy, all with --quarantine.
  const std::string copy = files.write("tool", bytes);
  // One run, so the package database is read once.
  const auto r = test::run({"/bin/sh", "-c", "cd \"$1\" && exec \"$0\" --scan tool ./tool ../" + file_name(folder) +
                                                 "/tool \"$1/tool\" \"$2\" --quarantine",
                            exe, folder, copy},
                           {"AV_DATA_DIR=" + data.path()});
  // Whether the system file survived is noted before the folder is removed, and the removal comes
  // before any check, so a failure leaves nothing under /usr/local/lib.
  const bool kept = path_exists(tool);
  std::filesystem::remove_all(folder);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // Everything before the first MALWARE must be the four clean lines, each showing the name as it
  // was given.
  EXPECT_EQ(r.out.substr(0, r.out.find("MALWARE")), "clean  tool\nclean  ./tool\nclean  ../" + file_name(folder) +
                                                      "/tool\nclean  " + tool + "\n");
  EXPECT_TRUE(kept);
  // The copy outside is flagged under the model's name and quarantined, and is the only threat.
  EXPECT_NE(r.out.find("MALWARE  " + copy + "  [ELF/AI.Malicious] "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  quarantined\n1 threat(s) found, 0 scan error(s).\n"), std::string::npos) << r.out;
  EXPECT_FALSE(path_exists(copy));
}

}  // namespace
