/*
 * Runs the console scan. run_console_scan feeds each path argument, then each --files-from list,
 * into one ConsoleScan, which scans files through the controller, prints a line or JSON object per
 * result and counts scanned files, threats and errors. Folders are walked by the controller with
 * this object's callbacks for each file, each unreadable place and each exclusion test, so
 * excluded folders are never entered. finish prints the summary and returns the exit status.
 */
#include "app/console_scan.h"

#include <cerrno>

#include "app/path_pattern.h"
#include "av/scan_result.h"
#include "core/protection_controller.h"
#include "platform/encoding.h"
#include "platform/file_system.h"

namespace {

// Longest line accepted from a list of paths; far beyond any path the system
// can open, and the bound on what one line costs in memory.
constexpr std::size_t kMaxListLine = 65536;

class ConsoleScan {
 public:
  ConsoleScan(ProtectionController& controller, const ConsoleScanOptions& options, std::FILE* out)
      : controller_(controller), options_(options), out_(out) {}

  // A file stands for itself; a folder for the files its walk finds.
  void scan_argument(const std::string& arg) {
    // An excluded argument is dropped before any file-system check, so it is neither scanned nor
    // counted.
    if (excluded(arg)) return;
    FileStatus st;
    // The status follows symbolic links, so a link to a folder is walked. A path whose status
    // cannot be read goes to scan_file, which reports whatever scan_path returns.
    if (file_status(to_native(arg), st, /*follow=*/true) && st.directory) {
      controller_.walk_files(
          arg, [&](const std::string& file) { scan_file(file); },
          [&](const std::string& where, const std::string& message) { walk_error(where, message); },
          [&](const std::string& path) { return excluded(path); });
    } else {
      scan_file(arg);
    }
  }

  void scan_list(const std::string& list, std::FILE* in) {
    // "-" reads from `in`, which is never closed here; any other name is opened in binary mode so
    // its bytes pass unchanged.
    std::FILE* f = list == "-" ? in : std::fopen(list.c_str(), "rb");
    if (f == nullptr) {
      walk_error(list, "Couldn't read the list of paths: " + error_text(errno));
      return;
    }
    std::string line;
    bool overlong = false;
    for (;;) {
      const int c = std::fgetc(f);
      if (c != EOF && c != '\n') {
        // Bytes past the limit are dropped, but the line is still read to its end. One long line
        // therefore costs at most kMaxListLine bytes and is reported as a single error rather than
        // scanned cut short.
        if (line.size() < kMaxListLine) line.push_back(static_cast<char>(c));
        else overlong = true;
        continue;
      }
      // A line ends at "\n" or at end of file, so a last line without a newline is still scanned;
      // a "\r" before "\n" stays part of the path.
      if (overlong) walk_error(list, "The list of paths holds a line longer than 65536 bytes.");
      else if (!line.empty()) scan_argument(line);
      line.clear();
      overlong = false;
      if (c == EOF) break;
    }
    if (std::ferror(f)) walk_error(list, "Couldn't read the list of paths: " + error_text(errno));
    if (f != in) std::fclose(f);
  }

  int finish() {
    // Threats outrank errors: one threat and five errors give 1, no threats and any error give 2,
    // and otherwise the status is 0.
    const int status = threats_ > 0 ? 1 : errors_ > 0 ? 2 : 0;
    if (options_.json) {
      const Json summary{{"scanned", scanned_}, {"threats", threats_}, {"errors", errors_}, {"status", status}};
      std::fprintf(out_, "%s\n", dump_json(Json{{"summary", summary}}).c_str());
    } else {
      std::fprintf(out_, "%llu threat(s) found, %llu scan error(s).\n", threats_, errors_);
      if (errors_ > 0) std::fputs("Scan incomplete: some files could not be fully scanned.\n", out_);
    }
    std::fflush(out_);
    return status;
  }

 private:
  bool excluded(const std::string& path) const {
    for (const std::string& pattern : options_.excludes)
      if (path_pattern_match(pattern, path)) return true;
    return false;
  }

  void scan_file(const std::string& path) {
    ++scanned_;
    const av::ScanResult r = controller_.scan_path(path);
    // A threat whose scan was incomplete counts as both an error and a threat.
    if (r.verdict == av::Verdict::Error || r.incomplete) ++errors_;
    if (r.is_threat()) ++threats_;
    if (r.is_threat()) {
      const bool asked = options_.quarantine;
      bool quarantined = false;
      if (!options_.json) print_text(path, r);
      // Quarantine right after the detection's line, before the next file.
      if (asked) quarantined = !controller_.quarantine_path(path).empty();
      if (options_.json) {
        print_json(r, asked ? &quarantined : nullptr);
      } else if (asked) {
        std::fputs(quarantined ? "  quarantined\n" : "  (could not quarantine)\n", out_);
      }
    } else if (!options_.infected_only || r.verdict == av::Verdict::Error || r.incomplete) {
      if (options_.json) print_json(r, nullptr);
      else print_text(path, r);
    }
    std::fflush(out_);
  }

  // A folder or list the walk could not read: reported like a file that could
  // not be scanned, so the summary and the exit status never hide it.
  void walk_error(const std::string& where, const std::string& message) {
    ++errors_;
    av::ScanResult r;
    r.path = where;
    r.verdict = av::Verdict::Error;
    r.detail = message;
    if (options_.json) print_json(r, nullptr);
    else print_text(where, r);
    std::fflush(out_);
  }

  void print_text(const std::string& path, const av::ScanResult& r) {
    const std::string p = escape_for_terminal(path);
    switch (r.verdict) {
      case av::Verdict::Malware:
      case av::Verdict::Suspicious:
        std::fprintf(out_, "%s  %s  [%s] %s\n", r.verdict == av::Verdict::Malware ? "MALWARE" : "SUSPICIOUS",
                     p.c_str(), escape_for_terminal(r.name).c_str(), escape_for_terminal(r.detail).c_str());
        if (r.incomplete) std::fputs("  Archive scan incomplete: some contents could not be checked.\n", out_);
        break;
      case av::Verdict::Error:
        std::fprintf(out_, "ERROR  %s", p.c_str());
        if (!r.inner.empty()) std::fprintf(out_, "  (archive member: %s)", escape_for_terminal(r.inner).c_str());
        std::fprintf(out_, "  %s\n",
                     r.detail.empty() ? "The file could not be fully scanned." : escape_for_terminal(r.detail).c_str());
        break;
      default:
        std::fprintf(out_, "clean  %s\n", p.c_str());
        if (r.incomplete) std::fputs("  Scan incomplete: some contents could not be checked.\n", out_);
        break;
    }
  }

  void print_json(const av::ScanResult& r, const bool* quarantined) {
    Json j = av::to_json(r);
    // "path" replaces bytes that are not UTF-8; the hex form keeps them exact.
    if (!is_valid_utf8(r.path)) j["path_hex"] = to_hex(as_bytes(r.path));
    if (!is_valid_utf8(r.inner)) j["inner_hex"] = to_hex(as_bytes(r.inner));
    if (quarantined != nullptr) j["quarantined"] = *quarantined;
    std::fprintf(out_, "%s\n", json_for_terminal(dump_json(j)).c_str());
  }

  ProtectionController& controller_;
  // options_ is a reference, so the options given to the constructor must outlive this object, as
  // they do in run_console_scan.
  const ConsoleScanOptions& options_;
  std::FILE* out_;
  // unsigned long long matches the %llu format used in finish.
  unsigned long long scanned_ = 0;
  unsigned long long threats_ = 0;
  unsigned long long errors_ = 0;
};

}  // namespace

int run_console_scan(ProtectionController& controller, const std::vector<std::string>& paths,
                     const ConsoleScanOptions& options, std::FILE* out, std::FILE* err, std::FILE* in) {
  // Returns 2 without creating a ConsoleScan, so no summary is printed; --files-from alone is
  // enough to proceed.
  if (paths.empty() && options.files_from.empty()) {
    std::fputs("No paths supplied. Use --scan PATH... to scan files or folders.\n", err);
    return 2;
  }
  ConsoleScan scan(controller, options, out);
  for (const std::string& arg : paths) scan.scan_argument(arg);
  for (const std::string& list : options.files_from) scan.scan_list(list, in);
  return scan.finish();
}
