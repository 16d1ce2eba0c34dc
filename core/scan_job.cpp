/*
 * Turns a scan type into root paths, drops roots another root's walk already covers, walks folders
 * while skipping exclusions, the quarantine and pseudo file systems, and passes each regular file
 * to the host's scan callback. Every change to the ScanJob record goes through host.with_job, so
 * counters, the current path and the found list change only inside that callback. Each run of
 * run_scan_job ends by setting the state, the finish time and an empty current path; a scheduled
 * run first quarantines and records its detections.
 */
#include "core/scan_job.h"

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/file_stream.h"
#include "platform/file_system.h"
#include "platform/known_folders.h"

// Each result counts as scanned whatever its verdict. A threat that is also an Error or incomplete
// raises both threats and errors. Samples stop at kMaxErrorSamples while errors keeps counting.
void ScanJob::add_result(const av::ScanResult& result) {
  ++scanned;
  current = result.path;
  if (result.is_threat()) {
    ++threats;
    found.push_back(result);
  }
  if (result.verdict == av::Verdict::Error || result.incomplete) {
    ++errors;
    if (error_samples.size() < kMaxErrorSamples) error_samples.push_back(result);
  }
}

// For problems that have no scan result: errors rises but scanned does not, and the sample is a
// synthetic Error result with ai_score -1.
void ScanJob::add_error(const std::string& path, const std::string& message) {
  av::ScanResult r;
  r.path = path;
  r.verdict = av::Verdict::Error;
  r.detail = message;
  r.ai_score = -1.0;
  ++errors;
  if (error_samples.size() < kMaxErrorSamples) error_samples.push_back(std::move(r));
}

Json ScanJob::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["type"] = type;
  j["state"] = state;
  j["current"] = current;
  j["scanned"] = scanned;
  j["threats"] = threats;
  j["errors"] = errors;
  j["started"] = started;
  j["finished"] = finished;
  Json f = Json::array();
  for (const av::ScanResult& r : found) f.push_back(av::to_json(r));
  j["found"] = std::move(f);
  Json e = Json::array();
  for (const av::ScanResult& r : error_samples) e.push_back(av::to_json(r));
  j["error_samples"] = std::move(e);
  return j;
}

// "custom" returns the caller's list as given, unsorted and with any duplicates. quick and
// scheduled use five known folders, leaving out any that resolve empty. Every other type scans "/"
// and "/dev/shm" where each is a folder.
std::vector<std::string> scan_targets(const std::string& type, const std::vector<std::string>& paths) {
  if (type == "custom") return paths;
  std::vector<std::string> targets;
  const auto add = [&](const NativePath& p) {
    if (!p.empty()) targets.push_back(from_native(p));
  };
  if (type == "quick" || type == "scheduled") {
    add(known_folder_path(KnownFolder::Temp));
    add(known_folder_path(KnownFolder::Profile));
    add(known_folder_path(KnownFolder::RoamingAppData));
    add(known_folder_path(KnownFolder::LocalAppData));
    add(known_folder_path(KnownFolder::Downloads));
  } else {
    // One tree holds every mounted file system; the walk leaves out the
    // kernel's pseudo file systems. /dev/shm is shared memory that programs
    // (and malware) drop files into, so it is scanned on its own.
    for (const char* root : {"/", "/dev/shm"}) {
      FileStatus st;
      if (file_status(root, st) && st.directory) targets.emplace_back(root);
    }
  }
  // Sorting then unique merges known folders that resolve to the same path into one target.
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return targets;
}

namespace {

// Matches /proc, /sys and /dev by name, and any folder on a pseudo file system whatever its name.
bool pseudo_folder(const NativePath& folder) {
  return folder == "/proc" || folder == "/sys" || folder == "/dev" || is_pseudo_file_system(folder);
}

}  // namespace

// An excluded root, or a root whose canonical path lies inside the quarantine, is not walked at
// all.
void walk_scan_folder(const std::string& folder, const ScanWalk& walk) {
  if (walk.excluded && walk.excluded(folder)) return;
  // The quarantine is recognised by what it is, not by how a path spells it:
  // a folder reached through any link or mount is the quarantine when it has
  // the quarantine folder's device and inode, and a target lies inside it when
  // its canonical path does, component by component.
  FileStatus quarantine;
  // Without an existing quarantine folder, descend skips the device and inode check and relies on
  // the other tests.
  bool have_quarantine = false;
  if (!walk.quarantine_dir.empty()) {
    const NativePath native = to_native(walk.quarantine_dir);
    have_quarantine = file_status(native, quarantine, /*follow=*/true) && quarantine.directory;
    NativePath quarantine_canonical, target_canonical;
    if (weakly_canonical_path(native, quarantine_canonical) &&
        weakly_canonical_path(to_native(folder), target_canonical) &&
        path_is_within(target_canonical, quarantine_canonical))
      return;
  }
  FolderWalk w;
  w.cancelled = walk.cancelled;
  // A subfolder is entered only when it is not excluded, not the quarantine by device and inode,
  // and not a pseudo folder.
  w.descend = [&](const NativePath& dir) {
    if (walk.excluded && walk.excluded(from_native(dir))) return false;
    FileStatus st;
    if (have_quarantine && file_status(dir, st, /*follow=*/false) && st.device == quarantine.device &&
        st.inode == quarantine.inode)
      return false;
    return !pseudo_folder(dir);
  };
  // Files are checked against exclusions as well, so a single excluded file is never reported.
  w.on_file = [&](const NativePath& file) {
    const std::string utf8 = from_native(file);
    if (walk.excluded && walk.excluded(utf8)) return;
    if (walk.on_file) walk.on_file(utf8);
  };
  w.on_error = [&](const NativePath& where, const std::string& message) {
    if (walk.on_error) walk.on_error(from_native(where), message);
  };
  walk_folder(to_native(folder), w);
}

// Keeps the original spellings and order. Targets that cannot be canonicalised or statted are
// always kept, so run_scan_job can report them. A later duplicate of the same canonical path is
// dropped.
std::vector<std::string> without_nested_targets(const std::vector<std::string>& targets,
                                                const std::string& quarantine_dir) {
  // Canonical form of each target that exists; the first target of each canonical folder.
  std::vector<NativePath> canonical(targets.size());
  std::unordered_map<NativePath, std::size_t> first_at;
  std::unordered_map<NativePath, bool> is_folder;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    FileStatus st;
    if (!canonical_path(to_native(targets[i]), canonical[i]) || !file_status(canonical[i], st)) {
      canonical[i].clear();
      continue;
    }
    first_at.emplace(canonical[i], i);
    is_folder[canonical[i]] = st.directory;
  }
  const auto walk_skips = [&](const NativePath& folder) {
    const std::string utf8 = from_native(folder);
    return pseudo_folder(folder) ||
           (!quarantine_dir.empty() && utf8.compare(0, quarantine_dir.size(), quarantine_dir) == 0);
  };
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    bool covered = false;
    if (!canonical[i].empty()) {
      covered = first_at[canonical[i]] < i;
      // An ancestor that is itself a target covers this one, unless its walk
      // would pass over a folder on the way down.
      bool skipped = walk_skips(canonical[i]);
      // skipped holds whether the target or a folder between it and `at` would be passed over.
      // Example: with "/" and "/dev/shm" both targets, "/dev" is a pseudo folder, so the walk of
      // "/" never reaches /dev/shm and both are kept. By contrast, $HOME/Downloads is dropped
      // under $HOME.
      for (NativePath at = canonical[i]; !covered && at != "/" && !at.empty();) {
        at = parent_path(at);
        if (const auto f = is_folder.find(at); f != is_folder.end() && f->second && !skipped) covered = true;
        skipped = skipped || walk_skips(at);
      }
    }
    if (!covered) kept.push_back(targets[i]);
  }
  return kept;
}

void run_scan_job(const std::string& type, const std::vector<std::string>& all_targets,
                  const std::string& quarantine_dir, const ScanJobHost& host) {
  // Overlapping targets ($HOME and $HOME/Downloads) would scan and list the
  // same files twice, the second time as already gone from quarantine.
  const std::vector<std::string> targets = without_nested_targets(all_targets, quarantine_dir);
  const auto cancelled = [&] { return host.cancel && host.cancel->load(); };
  const auto scan_one = [&](const std::string& path) {
    // Setting current before the scan lets a status poll show a file that takes long to scan.
    host.with_job([&](ScanJob& job) { job.current = path; });
    const av::ScanResult r = host.scan(path);
    host.with_job([&](ScanJob& job) { job.add_result(r); });
  };
  const auto report = [&](const std::string& path, const std::string& message) {
    host.with_job([&](ScanJob& job) { job.add_error(path, message); });
  };
  // The check uses all_targets, so an empty selection gives one error with an empty path, while a
  // selection that is merely deduplicated does not.
  if (all_targets.empty()) report("", "No paths were selected for scanning.");
  ScanWalk walk;
  walk.quarantine_dir = quarantine_dir;
  walk.cancelled = cancelled;
  walk.on_file = scan_one;
  walk.on_error = report;
  for (const std::string& target : targets) {
    if (cancelled()) break;
    FileStatus st;
    int err = 0;
    // follow=true, so a link target is scanned as what it points to.
    const bool ok = file_status(to_native(target), st, /*follow=*/true, &err);
    if (ok && st.regular) {
      scan_one(target);
    } else if (ok && st.directory) {
      walk_scan_folder(target, walk);
    } else if (type == "custom") {
      report(target, ok ? "The path is not a regular file or folder." : error_text(err));
    } else if (!ok && err != ENOENT) {
      report(target, error_text(err));
    }
  }
  // found is copied inside with_job, then quarantine and record_detection run outside it. Only
  // Malware is auto-quarantined, and only when auto_quarantine returns true. Every found result is
  // recorded, with quarantined false when a callback is missing.
  if (type == "scheduled") {
    std::vector<av::ScanResult> found;
    host.with_job([&](ScanJob& job) { found = job.found; });
    for (const av::ScanResult& r : found) {
      bool quarantined = false;
      if (r.verdict == av::Verdict::Malware && host.auto_quarantine && host.auto_quarantine() && host.quarantine)
        quarantined = !host.quarantine(r).empty();
      if (host.record_detection) host.record_detection(r, quarantined);
    }
  }
  // Cancellation is read once, so a cancel that arrives after the last file still marks the job
  // "cancelled".
  const bool was_cancelled = cancelled();
  host.with_job([&](ScanJob& job) {
    job.state = was_cancelled ? "cancelled" : "done";
    job.finished = now_ms();
    job.current.clear();
  });
}
