// The command line: options are matched exactly and case-sensitively, left to
// right; --version and --help/-h act the moment they are reached. Like
// --gui-smoke-test, --exclude and --files-from take the next argument as their
// value whatever it looks like; one standing last has no value and is ignored.
#pragma once

#include <string>
#include <vector>

struct CommandLine {
  bool browser = false;
  bool scan = false;
  bool service = false;
  bool quarantine = false;
  bool update = false;
  bool infected = false;                // console scan: list only threats and errors
  bool json = false;                    // console scan: JSON objects instead of lines
  std::vector<std::string> excludes;    // console scan: --exclude patterns in order
  std::vector<std::string> files_from;  // console scan: --files-from lists in order
  std::string smoke_report;        // empty: no self-test requested
  std::vector<std::string> paths;  // non-option arguments in order
};

enum class ParseOutcome { Run, PrintVersion, PrintHelp, MissingReport };

// Parses args (args[0], the program name, is never interpreted).
ParseOutcome parse_command_line(const std::vector<std::string>& args, CommandLine& out);

extern const char* const kProgramVersion;  // "1.0.14"
extern const char* const kProductName;     // "Keltharon Antivirus"
// The help text, header line included.
std::string help_text();
