// The console scanner: one line per file, an optional quarantine of each
// detection, a summary, and the exit status 0 (nothing found), 1 (threats)
// or 2 (only scan errors, or no paths).
//
// Everything printed that comes from a file system, an archive or the
// signature feed (paths, member names, detection names, details) is escaped
// for the terminal (escape_for_terminal), so no name can move the cursor, end
// a line early or rewrite what was printed before it.
//
// Additions that leave the default output untouched when not asked for:
// - `infected_only`: clean files are not listed; threats, errors (a clean
//   file whose scan was incomplete counts as one) and the summary are.
// - `json`: instead of lines, one compact JSON object per file: the ten
//   ScanResult keys, plus "path_hex" (and "inner_hex") holding the exact bytes
//   in lower-case hex whenever the path (or member name) is not valid UTF-8 and
//   "path" therefore shows U+FFFD in their place, plus "quarantined" (bool) for
//   a threat when quarantining was asked for. A folder the walk could not read
//   is an object of the same shape with verdict "error". The last object is
//   {"summary": {"scanned", "threats", "errors", "status"}}.
// - `excludes`: patterns (path_pattern.h) matched against each whole path as
//   it is reported; a matching file is not scanned, a matching folder not
//   entered.
// - `files_from`: files listing one path per line ("-" is standard input),
//   read as they are scanned after the path arguments; empty lines are
//   skipped. A list that cannot be read is a scan error.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

class ProtectionController;

struct ConsoleScanOptions {
  bool quarantine = false;
  bool infected_only = false;
  bool json = false;
  std::vector<std::string> excludes;
  std::vector<std::string> files_from;
};

int run_console_scan(ProtectionController& controller, const std::vector<std::string>& paths,
                     const ConsoleScanOptions& options, std::FILE* out = stdout, std::FILE* err = stderr,
                     std::FILE* in = stdin);
