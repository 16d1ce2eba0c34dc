// Real-time protection for a list of folder trees. Every file created,
// written, or moved in under a new name below a watched folder is scanned with
// the shared scanner once it has been quiet for 1.5 seconds, so a file written
// in pieces costs one scan after its last write. Detections (malware or
// suspicious) become RealtimeEvents handed to `callback`; with
// `auto_quarantine`, malware is moved into quarantine first.
//
// Watched folders are compared as canonical paths by whole components, so a
// folder given through a symbolic link is watched (and guarded) where it
// really is. Where the platform grants on-access blocking (root with fanotify
// permission events here), `start` also guards the watched trees, including
// folders created in them later: opening or executing malware there fails
// while the watcher runs, such a detection reports `blocked`, and `blocking`
// is set. A file that one open-time check and the scan thread both ask about
// is read once (the scanner shares one read per file version).
//
// `health` says what protection cannot do right now: blocking unavailable and
// why, watched folders that do not exist, folders left unwatched by the
// system's watch limit (with their count and the first few). `refresh`, run
// periodically by the owner, places the watches again when a watched folder
// vanished, was renamed or came back, or when the folder list changed; files
// waiting to settle are kept across it.
//
// Paths inside the data directory (the program's own files) are never scanned.
// `start`, `stop` and `refresh` are serialised against each other and must
// not be called from the callback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "av/scan_result.h"
#include "platform/access_guard.h"
#include "platform/file_system.h"
#include "platform/json_text.h"

class ChangeNotifier;
struct ChangeEvent;

namespace av {

class Scanner;

struct RealtimeEvent {
  std::string path;          // the file as notified
  ScanResult result;         // its scan result
  bool blocked = false;      // an open of the file was refused before it happened
  bool quarantined = false;  // the file was moved into quarantine
};

// The ScanResult's JSON object plus "blocked" and "quarantined".
Json to_json(const RealtimeEvent& e);

// True when `path` lies inside the data directory (a byte-prefix comparison
// that respects folder boundaries); an empty data directory matches nothing.
bool is_in_data_dir(const std::string& path, const std::string& data_directory);

class Realtime {
 public:
  // Moves one detected file into quarantine; the new item's id, or "" when
  // nothing was quarantined.
  using QuarantineFn = std::function<std::string(const NativePath& path, const ScanResult& result)>;

  // What protection cannot do right now; all empty when it does everything
  // it was asked to.
  struct Health {
    bool running = false;
    bool blocking = false;
    std::string blocking_unavailable;        // why not, when blocking was tried and failed
    std::vector<std::string> missing_roots;  // watched folders that do not exist or cannot be opened
    std::size_t unwatched_count = 0;         // folders left unwatched by the watch limit
    std::vector<std::string> unwatched_first;
    std::string notification_failed;         // change notification stopped working
    // One sentence per problem, blocking first.
    std::vector<std::string> lines() const;
  };

  // `quarantine` may be empty (no store: nothing is quarantined).
  // `data_directory` defaults to the program's data directory.
  Realtime(std::shared_ptr<Scanner> scanner, QuarantineFn quarantine);
  Realtime(std::shared_ptr<Scanner> scanner, QuarantineFn quarantine, std::string data_directory);
  ~Realtime();
  Realtime(const Realtime&) = delete;
  Realtime& operator=(const Realtime&) = delete;

  // Starts watching the current folder list unless already running; true.
  // The watches (and the guard) are in place when it returns.
  bool start();
  // Stops both threads (and the guard) and forgets pending paths.
  void stop();
  // Replaces the folder list; takes effect at the next start or refresh.
  void set_paths(const std::vector<std::string>& folders);
  std::vector<std::string> paths() const;
  // While running: places the watches and the guard again when the folder
  // list changed or a watched folder vanished, was renamed or came back since
  // they were placed. The new ones are in place before the old ones go, and
  // files waiting to settle stay queued. True when it placed them again.
  bool refresh();
  // "off", "block" or "watch".
  std::string mode() const;
  Health health() const;
  // The lines of `health`, joined by newlines; empty when all is well.
  std::string notice() const;
  // Folders watched for changes right now.
  std::size_t watch_count() const;
  // Queues `path` to be scanned again once it has settled, when it lies
  // below a watched folder and the watcher runs.
  void recheck(const std::string& path);

  // Set by the owner before `start`; called on the watcher's threads.
  std::function<void(const RealtimeEvent&)> callback;
  // Observes every file the scan thread scanned (whatever the verdict).
  std::function<void(const std::string& path, const ScanResult& result)> on_scanned;

  std::atomic<bool> running{false};
  std::atomic<bool> blocking{false};
  std::atomic<bool> auto_quarantine{true};
  // Whether `start` tries on-access blocking at all.
  std::atomic<bool> try_blocking{true};

  // Quiet time before a changed file is scanned, and the pending-path cap.
  static constexpr std::int64_t kSettleMs = 1500;
  static constexpr std::size_t kMaxPending = 50000;
  // Longest an open waits for the on-access verdict before it is allowed.
  static constexpr int kAnswerWithinMs = 5000;
  // Missing watched folders named in `health` (the rest are counted in the line).
  static constexpr std::size_t kMissingNamed = 5;

  // Test hook: limits the watcher to this many watched folders (0: the system's limit).
  std::size_t watch_cap = 0;

 private:
  // One watched folder as configured, and where it really is now.
  struct Root {
    std::string configured;
    std::string canonical;  // "" when it does not exist as a folder
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const Root&) const = default;
  };
  // One placement of the watches and the guard over the roots.
  struct Placement {
    std::vector<std::string> folders;
    std::vector<Root> roots;
    std::vector<std::string> watched;  // canonical roots that are watched
    std::unique_ptr<ChangeNotifier> notifier;
    std::unique_ptr<AccessGuard> guard;
    Health health;
  };

  std::vector<Root> resolve(const std::vector<std::string>& folders) const;
  std::unique_ptr<Placement> place(const std::vector<std::string>& folders);
  void start_watch_thread();
  void stop_watch_thread();
  void take_events(const std::vector<ChangeEvent>& events);
  void publish_counts();
  void watch_loop();
  void scan_loop();
  void enqueue(const std::string& path, bool recovered = false);
  void enqueue_recent_after_overflow();
  // Queues every regular file below `root` last written at or after `since_ns`.
  void enqueue_below(const std::string& root, std::int64_t since_ns, bool recovered);
  void emit(const std::string& path, const ScanResult& result, bool blocked);
  bool decide_open(const AccessRequest& request);
  AccessGuard::Quick quick_open(const AccessRequest& request);
  bool judged_here(const AccessRequest& request) const;
  bool refuse_if_malware(const std::string& path, const FileVersion& version, const ScanResult& result);
  bool excluded(const std::string& path) const;

  std::shared_ptr<Scanner> scanner_;
  QuarantineFn quarantine_;
  std::string data_dir_;
  std::string data_dir_canonical_;

  mutable std::mutex folders_mutex_;
  std::vector<std::string> folders_;

  std::mutex life_mutex_;                 // start, stop and refresh
  std::unique_ptr<Placement> placement_;  // swapped only while the watch thread is stopped
  std::atomic<bool> watch_stop_{false};
  std::atomic<bool> roots_lost_{false};  // a watched root's own watch went away

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  struct Pending {
    std::int64_t stamp = 0;  // monotonic ms of the latest notification
    bool recovered = false;  // found by the sweep after lost notifications
  };
  std::map<std::string, Pending> pending_;
  // Detections refused at open, waiting for the scan thread to report them.
  std::vector<std::pair<std::string, ScanResult>> blocked_reports_;
  // What the scan thread last scanned per path (size, mtime), so the sweep
  // after lost notifications does not scan unchanged files again.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> scanned_;
  std::int64_t last_clean_wall_ms_ = 0;  // watch thread: last read without loss

  mutable std::mutex health_mutex_;
  Health health_;
  std::vector<std::string> watched_roots_;  // canonical
  std::atomic<std::size_t> watch_count_{0};

  // File versions reported as blocked, so repeated opens report once.
  std::mutex blocked_mutex_;
  std::set<FileVersion> blocked_seen_;

  std::thread watch_thread_;
  std::thread scan_thread_;
};

}  // namespace av
