// On-access blocking: opens (and executions) of files at or below the guarded
// roots wait for a verdict before they may proceed. The roots' whole file
// systems are marked, so a folder created below a root is guarded the moment
// it exists, with no window between its creation and its first open.
//
// Every open on those file systems reaches the guard's reading thread, which
// answers an open of a file outside the roots at once, without asking anyone
// (and, for a file only the administrator can change, tells the kernel not to
// ask about it again). Opens made by this process itself are allowed at once.
// An open of a file inside the roots goes to `quick` on the reading thread
// and, when that cannot answer, to `decide` on one of the guard's worker
// threads; a true answer denies the open (the opener sees EPERM), false allows
// it. An open still undecided after the time bound is allowed, so no open ever
// waits longer than that; an open that arrives while the guard is swamped is
// allowed at once as well. Stopping the guard (or the process dying) allows
// everything still pending and removes every mark.
//
// Needs root and a kernel that grants permission events; otherwise `create`
// returns null and says why in one sentence.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/file_system.h"

struct AccessRequest {
  NativePath path;    // the file being opened, as the kernel names it now
  FileStatus file;    // the status of that very file (not of whatever the name leads to now)
  int fd = -1;        // the guard's own descriptor of the file, valid while the request is handled
  int pid = 0;        // the opening process
  bool exec = false;  // the open is for execution
};

// The whole content of the file being opened, read through the request's own
// descriptor (the name may lead elsewhere by now). False when it cannot be
// read in full or holds more than `limit` bytes.
bool read_opened_file(const AccessRequest& request, std::int64_t limit, Bytes& out);

class AccessGuard {
 public:
  using Decide = std::function<bool(const AccessRequest&)>;  // true: deny
  enum class Quick { Allow, Deny, Ask };
  // Answers on the thread that reads the requests, before any hand-off, when
  // the answer is known without work (a cached verdict). It must not block
  // and must not open files on guarded file systems; Ask passes the request
  // on to `decide`. May be empty.
  using QuickDecide = std::function<Quick(const AccessRequest&)>;

  static std::unique_ptr<AccessGuard> create(Decide decide, int answer_within_ms, std::string* why_not,
                                             QuickDecide quick = {});
  virtual ~AccessGuard() = default;

  // Guards every file at or below `roots` (absolute canonical folder paths,
  // compared by whole components). Called once, before opens may be denied.
  // False, with `error` saying why, when no root could be guarded.
  virtual bool guard(const std::vector<NativePath>& roots, std::string* error) = 0;
  // Allows everything pending, removes every mark and ends the guard's
  // threads. Idempotent.
  virtual void stop() = 0;
};
