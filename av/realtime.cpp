/*
 * Runs real-time protection over a list of folders. `place` resolves each configured folder to its
 * canonical root, installs change watches and, when asked, an on-access guard, and bundles them
 * into one Placement. The watch thread turns change events into entries in `pending_`. The scan
 * thread scans each entry once it has been quiet for `kSettleMs` and reports detections through
 * `emit`. The guard's threads answer opens through `quick_open` and `decide_open`, and pass
 * refusals to the scan thread through `blocked_reports_`. `start`, `stop` and `refresh` hold
 * `life_mutex_`, and `placement_` changes only while the watch thread is joined.
 */
#include "av/realtime.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "av/scanner.h"
#include "core/data_directory.h"
#include "platform/bytes.h"
#include "platform/change_notifier.h"
#include "platform/clock.h"
#include "platform/file_stream.h"

namespace av {
namespace {

// Longest the scan thread sleeps between passes, even when no entry is waiting to settle.
constexpr std::int64_t kScanPassMs = 300;
// mtime granularity and clock skew allowance for the sweep after lost notifications.
constexpr std::int64_t kSweepMarginMs = 2000;
// When `scanned_` reaches this size it is emptied whole; after that, a sweep may scan files again
// that had not changed.
constexpr std::size_t kScannedMemory = 200000;
// When `blocked_seen_` reaches this size it is emptied whole, so a version refused earlier may be
// reported as blocked a second time.
constexpr std::size_t kBlockedMemory = 10000;

// Matches by whole path components. Root "/home/a" matches "/home/a" and "/home/a/x" but not
// "/home/ab". A root ending in '/' matches any path with that prefix. An empty root matches
// nothing.
bool under(const std::string& path, const std::string& root) {
  if (root.empty() || path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || root.back() == '/' || path[root.size()] == '/';
}

// For {"a", "b"} the result is "a" and "b", each in double quotes and joined by ", ". An empty
// list gives "".
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += "\"" + n + "\"";
  }
  return out;
}

}  // namespace

// Starts from the scan result's own JSON object and adds the two event flags to it.
Json to_json(const RealtimeEvent& e) {
  Json j = to_json(e.result);
  j["blocked"] = e.blocked;
  j["quarantined"] = e.quarantined;
  return j;
}

bool is_in_data_dir(const std::string& path, const std::string& data_directory) {
  return under(path, data_directory);
}

// The order is fixed: blocking, missing roots, the watch limit, then notification failure.
std::vector<std::string> Realtime::Health::lines() const {
  std::vector<std::string> out;
  if (!blocking_unavailable.empty())
    out.push_back("On-access blocking is unavailable (" + blocking_unavailable +
                  "); real-time protection detects and quarantines only.");
  if (missing_roots.size() == 1) {
    out.push_back("The watched folder \"" + missing_roots.front() +
                  "\" does not exist or cannot be opened; nothing there is protected until it is back.");
  } else if (!missing_roots.empty()) {
    // With 7 missing roots, the first 5 are named and ", and more" follows. With 3, all three are
    // named.
    const std::vector<std::string> named(missing_roots.begin(),
                                         missing_roots.begin() + std::min(missing_roots.size(), kMissingNamed));
    out.push_back(std::to_string(missing_roots.size()) + " watched folders do not exist or cannot be opened (" +
                  quoted_list(named) + (missing_roots.size() > named.size() ? ", and more" : "") +
                  "); nothing there is protected until they are back.");
  }
  // `unwatched_first` holds only the names the notifier reported, so the count can be larger than
  // the list.
  if (unwatched_count > 0)
    out.push_back("The system's limit on watched folders ran out (fs.inotify.max_user_watches): " +
                  std::to_string(unwatched_count) +
                  (unwatched_count == 1 ? " folder and everything below it is" : " folders and everything below them are") +
                  " not watched, among them " + quoted_list(unwatched_first) + ".");
  if (!notification_failed.empty()) out.push_back(notification_failed);
  return out;
}

Realtime::Realtime(std::shared_ptr<Scanner> scanner, QuarantineFn quarantine)
    : Realtime(std::move(scanner), std::move(quarantine), from_native(data_dir())) {}

// When canonicalisation fails, `data_dir_canonical_` stays empty and matches nothing, so only the
// configured form is excluded.
Realtime::Realtime(std::shared_ptr<Scanner> scanner, QuarantineFn quarantine, std::string data_directory)
    : scanner_(std::move(scanner)), quarantine_(std::move(quarantine)), data_dir_(std::move(data_directory)) {
  NativePath canonical;
  if (!data_dir_.empty() && weakly_canonical_path(to_native(data_dir_), canonical))
    data_dir_canonical_ = from_native(canonical);
}

Realtime::~Realtime() { stop(); }

void Realtime::set_paths(const std::vector<std::string>& folders) {
  std::lock_guard lock(folders_mutex_);
  folders_ = folders;
}

std::vector<std::string> Realtime::paths() const {
  std::lock_guard lock(folders_mutex_);
  return folders_;
}

std::string Realtime::mode() const {
  // Reads two separate atomics, so a concurrent start or stop can make the answer briefly stale.
  if (!running) return "off";
  return blocking ? "block" : "watch";
}

// `health_` does not track `running` or `blocking`, so both are overlaid from the atomics on the
// copy.
Realtime::Health Realtime::health() const {
  std::lock_guard lock(health_mutex_);
  Health h = health_;
  h.running = running;
  h.blocking = blocking;
  return h;
}

std::string Realtime::notice() const {
  std::string out;
  for (const std::string& line : health().lines()) {
    if (!out.empty()) out += "\n";
    out += line;
  }
  return out;
}

std::size_t Realtime::watch_count() const { return watch_count_; }

// Checks both forms, so a path is excluded whether it arrives through the configured data
// directory or through its canonical location.
bool Realtime::excluded(const std::string& path) const {
  return is_in_data_dir(path, data_dir_) || is_in_data_dir(path, data_dir_canonical_);
}

// A folder that is empty, cannot be canonicalised, or is not a directory keeps an empty canonical
// path and zero device and inode. Root equality compares all four fields, and `refresh` relies on
// that to notice a root that was replaced.
std::vector<Realtime::Root> Realtime::resolve(const std::vector<std::string>& folders) const {
  std::vector<Root> roots;
  for (const std::string& f : folders) {
    Root root;
    root.configured = f;
    NativePath canonical;
    FileStatus st;
    if (!f.empty() && canonical_path(to_native(f), canonical) && file_status(canonical, st) && st.directory) {
      root.canonical = from_native(canonical);
      root.device = st.device;
      root.inode = st.inode;
    }
    roots.push_back(std::move(root));
  }
  return roots;
}

// Watches first, so nothing written after this returns is missed; then the
// guard over the roots that are watched.
std::unique_ptr<Realtime::Placement> Realtime::place(const std::vector<std::string>& folders) {
  // The Placement owns its notifier and guard, so destroying it tears down both.
  auto p = std::make_unique<Placement>();
  p->folders = folders;
  p->roots = resolve(folders);
  std::string error;
  // When the notifier cannot be created, the reason goes into health. Roots that exist are still
  // listed as watched, so the guard can still be tried.
  p->notifier = ChangeNotifier::create(&error, watch_cap);
  if (!p->notifier) p->health.notification_failed = error;
  std::vector<ChangeEvent> ignored;
  // Events produced while the trees are added land in `ignored` and are dropped. Two configured
  // folders that resolve to the same canonical root are watched once.
  for (const Root& root : p->roots) {
    if (!root.canonical.empty() && p->notifier && !p->notifier->add_tree(to_native(root.canonical), ignored))
      p->health.missing_roots.push_back(root.configured);
    else if (root.canonical.empty())
      p->health.missing_roots.push_back(root.configured);
    else if (std::find(p->watched.begin(), p->watched.end(), root.canonical) == p->watched.end())
      p->watched.push_back(root.canonical);
  }
  if (p->notifier) {
    p->health.unwatched_count = p->notifier->unwatched_count();
    for (const NativePath& f : p->notifier->unwatched_first()) p->health.unwatched_first.push_back(from_native(f));
  }

  // The guard is only tried when at least one root is watched; otherwise `blocking_unavailable`
  // stays empty.
  if (try_blocking && !p->watched.empty()) {
    std::string why;
    // `quick_open` answers from the cache on the reading thread. `decide_open` runs on a worker
    // when the file has to be read, bounded by `kAnswerWithinMs`.
    p->guard = AccessGuard::create([this](const AccessRequest& r) { return decide_open(r); }, kAnswerWithinMs, &why,
                                   [this](const AccessRequest& r) { return quick_open(r); });
    if (p->guard) {
      std::vector<NativePath> roots;
      for (const std::string& r : p->watched) roots.push_back(to_native(r));
      // A guard that cannot cover the roots is stopped and dropped, so blocking stays off and the
      // reason is recorded.
      if (!p->guard->guard(roots, &why)) {
        p->guard->stop();
        p->guard.reset();
        why = "the kernel refused fanotify permission events on the watched folders: " + why;
      }
    }
    if (!p->guard) p->health.blocking_unavailable = why;
  }
  return p;
}

// Returns true even when no folder could be watched; what failed is in `health`.
bool Realtime::start() {
  std::lock_guard life(life_mutex_);
  if (running) return true;
  {
    std::lock_guard lock(blocked_mutex_);
    blocked_seen_.clear();
  }
  // No thread touches `scanned_` here: the scan thread is not running while `running` is false.
  scanned_.clear();
  placement_ = place(paths());
  blocking = placement_->guard != nullptr;
  {
    std::lock_guard lock(health_mutex_);
    health_ = placement_->health;
    watched_roots_ = placement_->watched;
  }
  watch_count_ = placement_->notifier ? placement_->notifier->watch_count() : 0;
  // Sets the starting point of the first sweep after lost notifications.
  last_clean_wall_ms_ = now_ms();
  // Set before the threads are created, so neither loop exits at once.
  running = true;
  scan_thread_ = std::thread([this] { scan_loop(); });
  start_watch_thread();
  return true;
}

void Realtime::stop() {
  std::lock_guard life(life_mutex_);
  // The exchange makes a second stop, including the one in the destructor, a no-op.
  if (!running.exchange(false)) return;
  // The guard first: pending opens are allowed before anything else winds down.
  if (placement_->guard) placement_->guard->stop();
  stop_watch_thread();
  // Wakes a scan thread sleeping on the condition variable so it sees `running` false and exits.
  queue_cv_.notify_all();
  if (scan_thread_.joinable()) scan_thread_.join();
  placement_.reset();
  blocking = false;
  watch_count_ = 0;
  {
    std::lock_guard lock(health_mutex_);
    health_ = Health{};
    watched_roots_.clear();
  }
  // Entries added by guard callbacks or `recheck` between the join and this point are dropped here
  // as well.
  std::lock_guard lock(queue_mutex_);
  pending_.clear();
  blocked_reports_.clear();
}

bool Realtime::refresh() {
  std::lock_guard life(life_mutex_);
  if (!running) return false;
  const std::vector<std::string> folders = paths();
  // A root deleted and created again may get the same inode number back; the
  // watch thread notices that the old watch went away.
  if (folders == placement_->folders && !roots_lost_ && resolve(folders) == placement_->roots) return false;
  // The new watches and guard exist before the old ones stop, so for a while both cover the roots
  // and no change falls between them.
  std::unique_ptr<Placement> next = place(folders);
  stop_watch_thread();
  // A root that came back (or another folder now stands at its path) holds
  // files that arrived while nothing watched it.
  std::vector<std::string> returned;
  // Example: a root missing at the last placement now has a canonical path, so the two Roots
  // differ and the root is swept. So is one whose old watch went away.
  for (const Root& now : next->roots) {
    if (now.canonical.empty()) continue;
    for (const Root& before : placement_->roots) {
      const bool lost = placement_->notifier && !placement_->notifier->watching(to_native(now.canonical));
      if (before.configured == now.configured && (!(before == now) || lost)) returned.push_back(now.canonical);
    }
  }
  // Changes the old watches saw but the watch thread had not taken yet.
  if (placement_->notifier) {
    std::vector<ChangeEvent> events;
    // A zero timeout drains what is already queued without blocking. An overflow here sweeps over
    // the old placement's roots, since the swap has not happened yet.
    placement_->notifier->wait(0, events);
    take_events(events);
  }
  // After the swap, `next` holds the old placement; it is destroyed when `refresh` returns.
  std::swap(placement_, next);
  blocking = placement_->guard != nullptr;
  {
    std::lock_guard lock(health_mutex_);
    health_ = placement_->health;
    watched_roots_ = placement_->watched;
  }
  watch_count_ = placement_->notifier ? placement_->notifier->watch_count() : 0;
  start_watch_thread();
  if (next->guard) next->guard->stop();  // the new guard is already answering
  // The smallest mtime bound takes every regular file. `recovered` false means even files whose
  // size and mtime match `scanned_` are scanned.
  for (const std::string& root : returned) enqueue_below(root, std::numeric_limits<std::int64_t>::min(), /*recovered=*/false);
  return true;
}

void Realtime::start_watch_thread() {
  // `roots_lost_` belongs to the placement being watched, so it starts fresh.
  watch_stop_ = false;
  roots_lost_ = false;
  watch_thread_ = std::thread([this] { watch_loop(); });
}

void Realtime::stop_watch_thread() {
  watch_stop_ = true;
  // Makes a pending `wait` return at once instead of after its timeout.
  if (placement_ && placement_->notifier) placement_->notifier->wake();
  if (watch_thread_.joinable()) watch_thread_.join();
}

void Realtime::recheck(const std::string& path) {
  if (!running) return;
  bool watched = false;
  {
    std::lock_guard lock(health_mutex_);
    // Compared against canonical roots, so a path given through a symbolic link does not match.
    for (const std::string& root : watched_roots_) watched = watched || under(path, root);
  }
  if (watched) enqueue(path);
}

// Only File and Overflow events have an effect; other kinds are ignored.
void Realtime::take_events(const std::vector<ChangeEvent>& events) {
  bool lost = false;
  for (const ChangeEvent& e : events) {
    if (e.kind == ChangeEvent::Kind::File) enqueue(from_native(e.path));
    if (e.kind == ChangeEvent::Kind::Overflow) lost = true;
  }
  // After a loss, a sweep replaces advancing the clean time; the sweep advances it itself.
  if (lost) {
    enqueue_recent_after_overflow();
  } else {
    last_clean_wall_ms_ = now_ms();
  }
}

// The watch limit may run out (or free up) as folders come and go.
void Realtime::publish_counts() {
  // Called only from the watch loop, which has already checked that the notifier exists.
  ChangeNotifier& n = *placement_->notifier;
  watch_count_ = n.watch_count();
  const std::size_t unwatched = n.unwatched_count();
  std::lock_guard lock(health_mutex_);
  // The list of names is rebuilt only when the count changes.
  if (health_.unwatched_count == unwatched) return;
  health_.unwatched_count = unwatched;
  health_.unwatched_first.clear();
  for (const NativePath& f : n.unwatched_first()) health_.unwatched_first.push_back(from_native(f));
}

void Realtime::watch_loop() {
  // Taken once; this is valid because `placement_` is replaced only while this thread is joined.
  ChangeNotifier* notifier = placement_->notifier.get();
  std::vector<ChangeEvent> events;
  while (!watch_stop_) {
    events.clear();
    // A failed wait is treated as permanent: the failure is recorded and the thread idles until it
    // is stopped.
    if (!notifier || !notifier->wait(1000, events)) {
      if (notifier) {
        std::lock_guard lock(health_mutex_);
        health_.notification_failed =
            "Change notification failed; changed files are no longer noticed until protection restarts.";
      }
      // Nothing left to wait on: idle until stopped.
      while (!watch_stop_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return;
    }
    take_events(events);
    publish_counts();
    // `refresh` reads `roots_lost_` to place the watches again even when the folder list has not
    // changed.
    for (const std::string& root : placement_->watched)
      if (!notifier->watching(to_native(root))) roots_lost_ = true;
  }
}

// Notifications were lost: every file below the watched folders changed since
// the last complete read (with a margin) is queued again.
void Realtime::enqueue_recent_after_overflow() {
  // Example: if the last clean read was at 10,000 ms, files with an mtime of at least
  // 8,000,000,000 ns are queued.
  const std::int64_t since_ns = (last_clean_wall_ms_ - kSweepMarginMs) * 1000000;
  // Advanced before the walk, so the next overflow only covers time from here on.
  last_clean_wall_ms_ = now_ms();
  for (const std::string& root : placement_->watched) enqueue_below(root, since_ns, /*recovered=*/true);
}

void Realtime::enqueue_below(const std::string& root, std::int64_t since_ns, bool recovered) {
  FolderWalk walk;
  // A long walk ends early when the watcher or the watch thread is being stopped.
  walk.cancelled = [this] { return !running || watch_stop_; };
  // Excluded folders are not entered at all, so the data directory's tree is never walked.
  walk.descend = [this](const NativePath& dir) { return !excluded(from_native(dir)); };
  walk.on_file = [&](const NativePath& file) {
    FileStatus st;
    if (file_status(file, st, true) && st.mtime_ns >= since_ns) enqueue(from_native(file), recovered);
  };
  walk_folder(to_native(root), walk);
}

// Each notification pushes the stamp forward, so a file that keeps being written is scanned once
// it stops.
void Realtime::enqueue(const std::string& path, bool recovered) {
  if (excluded(path)) return;
  bool was_empty;
  {
    std::lock_guard lock(queue_mutex_);
    was_empty = pending_.empty();
    auto it = pending_.find(path);
    if (it == pending_.end()) {
      // A new path beyond the cap is dropped without notice; an existing path is still updated.
      if (pending_.size() >= kMaxPending) return;  // the scan thread must catch up first
      pending_.emplace(path, Pending{monotonic_ms(), recovered});
    } else {
      it->second.stamp = monotonic_ms();
      // Stays true only while every notification came from a sweep, so one real change forces a
      // full scan.
      it->second.recovered = it->second.recovered && recovered;
    }
  }
  // If the queue already held entries, the scan thread is already timed to wake for the earliest
  // one, which settles no later than this new one.
  if (was_empty) queue_cv_.notify_one();
}

void Realtime::scan_loop() {
  while (running) {
    std::vector<std::pair<std::string, bool>> due;
    std::vector<std::pair<std::string, ScanResult>> blocked;
    {
      std::unique_lock lock(queue_mutex_);
      // Sleep until the earliest entry settles (at most one pass interval).
      std::int64_t wait_ms = kScanPassMs;
      const std::int64_t now = monotonic_ms();
      // Example: an entry stamped at 1000 ms, with now at 2200 ms, gives 1000 + 1500 − 2200 = 300,
      // so the wait is 300 ms. A result of zero or less skips the wait.
      for (const auto& [path, p] : pending_) wait_ms = std::min(wait_ms, p.stamp + kSettleMs - now);
      // Blocked reports waiting to be sent skip the sleep, so a refusal is reported without delay.
      if (blocked_reports_.empty() && wait_ms > 0) queue_cv_.wait_for(lock, std::chrono::milliseconds(wait_ms));
      if (!running) break;
      const std::int64_t then = monotonic_ms();
      // Settled entries are taken out under the lock, and the scans run outside it, so `enqueue`
      // is not held up.
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (then - it->second.stamp >= kSettleMs) {
          due.emplace_back(it->first, it->second.recovered);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
      blocked.swap(blocked_reports_);
    }
    // Refusals are reported before settled files, each with `blocked` true. An exception from a
    // callback or from quarantine is swallowed.
    for (const auto& [path, result] : blocked) {
      try {
        emit(path, result, true);
      } catch (...) {
      }
    }
    for (const auto& [path, recovered] : due) {
      if (!running) break;
      try {
        if (excluded(path)) continue;
        FileStatus st;
        // Files that vanished or are no longer regular are dropped without a report.
        if (!file_status(to_native(path), st, true) || !st.regular) continue;
        const auto before = scanned_.find(path);
        // Sweep entries skip files whose size and mtime match the last scan; entries from real
        // notifications are scanned anyway.
        if (recovered && before != scanned_.end() && before->second == std::make_pair(st.size, st.mtime_ns)) continue;
        const ScanResult result = scanner_->scan_file(to_native(path));
        if (scanned_.size() >= kScannedMemory) scanned_.clear();
        scanned_[path] = {st.size, st.mtime_ns};
        if (on_scanned) on_scanned(path, result);
        if (!result.is_threat()) continue;
        // A file already refused at open has been reported; once is enough.
        FileStatus now;
        // If the file cannot be examined now, the detection is emitted anyway.
        if (file_status(to_native(path), now, true)) {
          std::lock_guard lock(blocked_mutex_);
          if (blocked_seen_.count(file_version(now))) continue;
        }
        emit(path, result, false);
      } catch (...) {
        // One file's failure never stops the watcher.
      }
    }
  }
}

void Realtime::emit(const std::string& path, const ScanResult& result, bool blocked) {
  RealtimeEvent event;
  event.path = path;
  event.result = result;
  event.blocked = blocked;
  // Quarantine is tried only for Malware. A quarantine function that returns an empty id leaves
  // `quarantined` false.
  if (auto_quarantine && result.verdict == Verdict::Malware && quarantine_) {
    event.quarantined = !quarantine_(to_native(path), result).empty();
  }
  // Runs on the scan thread, the only caller of `emit`.
  if (callback) callback(event);
}

// Whether an open needs a verdict: a regular file with content, outside the
// data directory. (The guard asks only about files below the watched roots.)
bool Realtime::judged_here(const AccessRequest& request) const {
  // Empty files get no verdict, so opening them is always allowed.
  return request.file.regular && request.file.size > 0 && !excluded(from_native(request.path));
}

// Refuses malware (suspicious files open; the scan thread reports them) and
// queues a blocked report the first time a given file version is refused.
bool Realtime::refuse_if_malware(const std::string& path, const FileVersion& version, const ScanResult& result) {
  // Only Malware is refused; the result false lets the open go on.
  if (result.verdict != Verdict::Malware) return false;
  bool first;
  {
    std::lock_guard lock(blocked_mutex_);
    if (blocked_seen_.size() >= kBlockedMemory) blocked_seen_.clear();
    // The insert tells whether this version was already recorded, so a file that is opened
    // repeatedly is reported once.
    first = blocked_seen_.insert(version).second;
  }
  if (first) {
    // Reported (and quarantined) by the scan thread, after this open is refused.
    std::lock_guard lock(queue_mutex_);
    blocked_reports_.emplace_back(path, result);
    queue_cv_.notify_one();
  }
  return true;
}

// On the guard's reading thread: a cached verdict for this very version of
// the file answers at once; anything that needs the file read is passed on.
AccessGuard::Quick Realtime::quick_open(const AccessRequest& request) {
  if (!judged_here(request)) return AccessGuard::Quick::Allow;
  const FileVersion version = file_version(request.file);
  ScanResult result;
  // On a cache miss the guard is told to ask, which hands the request to `decide_open` on a
  // worker.
  if (!scanner_->cached_result(request.path, version, result)) return AccessGuard::Quick::Ask;
  return refuse_if_malware(from_native(request.path), version, result) ? AccessGuard::Quick::Deny
                                                                       : AccessGuard::Quick::Allow;
}

// On a guard worker while another process waits in open().
bool Realtime::decide_open(const AccessRequest& request) {
  // The answer true means the open is refused.
  if (!judged_here(request)) return false;
  const std::string path = from_native(request.path);
  const FileVersion version = file_version(request.file);
  ScanResult result;
  FileStatus named;
  // Same device and inode: the name still leads to the file being opened, so the shared path scan
  // applies.
  if (file_status(request.path, named) && named.device == version.device && named.inode == version.inode) {
    // Shares the read (and the result) with the scan thread when both ask at once.
    result = scanner_->scan_file(request.path);
  } else {
    // The name now leads elsewhere: judge the very file being opened, through its descriptor.
    const ScanOptions options = scanner_->options();
    Bytes content;
    // When the opened file cannot be read, the open is allowed.
    if (!read_opened_file(request, options.max_content_bytes, content)) return false;
    result.path = path;
    result.size = static_cast<std::int64_t>(content.size());
    ExtractionBudget budget;
    // Scans the content in memory with a fresh extraction budget, then applies the allow list, as
    // the path scan's result would reflect.
    scanner_->scan_buffer(content, result, options, budget, 0, std::string());
    scanner_->apply_allow_list(result);
  }
  return refuse_if_malware(path, version, result);
}

}  // namespace av
