// fanotify permission events on the file systems (or, where the kernel
// refuses that, the mounts) that hold the guarded roots. Marking whole file
// systems leaves no window for a folder created after the marks: its files
// are guarded from their first open. The price is that every open on those
// file systems passes through the reading thread, so that thread answers an
// open outside the roots at once, touching nothing but /proc, and never
// waits on a lock held while a file is read. Files outside the roots that
// only root can change get an ignore mark (evictable where the kernel allows,
// so it never pins the file in memory), and later opens of them are not
// delivered at all; a user cannot change such a file, so whatever it holds
// when it is later moved into a guarded folder was put there by root.
// Worker threads run `decide` and answer. Each request is answered exactly
// once, by whichever comes first.
#include "platform/access_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/file_stream.h"
#include "platform/linux/stat_conversion.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 2;
constexpr std::size_t kMaxQueued = 4096;
// Scheduling priority (nice values) of the reading thread and the workers;
// only a process allowed to raise its priority (root) gets them.
constexpr int kReaderNice = -10;
constexpr int kWorkerNice = -5;

void raise_priority(int nice_value) {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice_value);
}

// Ignore marks kept before they are all dropped and gathered afresh; bounds
// the kernel memory the cache can take when marks cannot be evictable.
constexpr std::size_t kMaxIgnoreMarks = 32768;

struct Request {
  int fd = -1;
  AccessRequest request;
  Clock::time_point deadline;
  std::mutex mutex;
  bool answered = false;
  ~Request() {
    if (fd >= 0) ::close(fd);
  }
};

class FanotifyGuard final : public AccessGuard {
 public:
  FanotifyGuard(int fan_fd, int wake_fd, Decide decide, QuickDecide quick, int bound_ms)
      : fan_(fan_fd),
        wake_(wake_fd),
        decide_(std::move(decide)),
        quick_(std::move(quick)),
        bound_(std::chrono::milliseconds(bound_ms)) {
    reader_ = std::thread([this] { read_loop(); });
    for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { work_loop(); });
  }
  ~FanotifyGuard() override { stop(); }

  bool guard(const std::vector<NativePath>& roots, std::string* error) override {
    {
      std::lock_guard lock(mutex_);
      roots_ = std::make_shared<const std::vector<NativePath>>(roots);
    }
    std::size_t marked = 0;
    std::string last_error = "no folder to guard";
    for (const NativePath& root : roots) {
      if (mark_file_system(root, last_error)) ++marked;
    }
    if (marked == 0 && error) *error = last_error;
    return marked > 0;
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    cv_.notify_all();
    reader_.join();
    for (auto& w : workers_) w.join();
    std::deque<std::shared_ptr<Request>> left;
    {
      std::lock_guard lock(mutex_);
      left.swap(timeline_);
      queue_.clear();
    }
    for (auto& r : left) answer(*r, false);
    left.clear();
    ::close(fan_);  // the kernel allows whatever is still pending
    ::close(wake_);
  }

 private:
  void answer(Request& r, bool deny) {
    std::lock_guard lock(r.mutex);
    if (r.answered) return;
    r.answered = true;
    fanotify_response resp{};
    resp.fd = r.fd;
    resp.response = deny ? FAN_DENY : FAN_ALLOW;
    while (::write(fan_, &resp, sizeof resp) < 0 && errno == EINTR) {
    }
  }

  void answer_now(int fd, bool deny) {
    fanotify_response resp{};
    resp.fd = fd;
    resp.response = deny ? FAN_DENY : FAN_ALLOW;
    while (::write(fan_, &resp, sizeof resp) < 0 && errno == EINTR) {
    }
  }

  // Marks the file system holding `root`, or its mount when the kernel
  // refuses file-system marks there.
  bool mark_file_system(const NativePath& root, std::string& error) {
    for (const unsigned int where : {FAN_MARK_FILESYSTEM, FAN_MARK_MOUNT}) {
      std::uint64_t mask = FAN_OPEN_PERM | (exec_supported_ ? FAN_OPEN_EXEC_PERM : 0);
      int rc = ::fanotify_mark(fan_, FAN_MARK_ADD | where, mask, AT_FDCWD, root.c_str());
      if (rc != 0 && errno == EINVAL && exec_supported_) {  // kernels before 5.0 lack exec permission events
        exec_supported_ = false;
        mask &= ~static_cast<std::uint64_t>(FAN_OPEN_EXEC_PERM);
        rc = ::fanotify_mark(fan_, FAN_MARK_ADD | where, mask, AT_FDCWD, root.c_str());
      }
      if (rc == 0) return true;
      error = error_text(errno);
      if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return false;
    }
    return false;
  }

  // Asks the kernel not to deliver opens of this file again, when no user
  // but root can change it (owned by root, writable by nobody else; an ACL
  // granting write shows in the group bits).
  void ignore_if_root_only(int fd, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return;
    if (ignore_marks_ >= kMaxIgnoreMarks) {
      ::fanotify_mark(fan_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);  // inode marks only; file-system marks stay
      ignore_marks_ = 0;
    }
    const std::uint64_t mask = FAN_OPEN_PERM | (exec_supported_ ? FAN_OPEN_EXEC_PERM : 0);
    const unsigned int flags = FAN_MARK_ADD | FAN_MARK_IGNORED_MASK | FAN_MARK_IGNORED_SURV_MODIFY;
    int rc = ::fanotify_mark(fan_, flags | (evictable_ ? FAN_MARK_EVICTABLE : 0u), mask, fd, nullptr);
    if (rc != 0 && errno == EINVAL && evictable_) {  // kernels before 5.19
      evictable_ = false;
      rc = ::fanotify_mark(fan_, flags, mask, fd, nullptr);
    }
    if (rc == 0) {
      ++ignore_marks_;
    } else if (errno == ENOSPC) {
      ignore_marks_ = kMaxIgnoreMarks;  // flushed before the next one
    }
  }

  // Answers requests past their deadline with allow and forgets answered ones;
  // returns the milliseconds until the next deadline (-1: none).
  int expire() {
    std::vector<std::shared_ptr<Request>> late;
    int next = -1;
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      while (!timeline_.empty()) {
        auto& front = timeline_.front();
        bool answered;
        {
          std::lock_guard rl(front->mutex);
          answered = front->answered;
        }
        if (!answered && front->deadline > now) {
          next = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(front->deadline - now).count()) + 1;
          break;
        }
        if (!answered) late.push_back(front);
        timeline_.pop_front();
      }
    }
    for (auto& r : late) answer(*r, false);
    return next;
  }

  void read_loop() {
    // Every open on the marked file systems waits for this thread: it runs
    // ahead of ordinary work so a busy machine does not make all opens slow.
    raise_priority(kReaderNice);
    const int self = static_cast<int>(::getpid());
    alignas(fanotify_event_metadata) char buf[8192];
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
      }
      const int wait_ms = expire();
      pollfd fds[2] = {{fan_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int n = ::poll(fds, 2, wait_ms < 0 ? 1000 : wait_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents & POLLIN) continue;  // stopping: the loop head sees it
      if (!(fds[0].revents & POLLIN)) continue;
      const ssize_t got = ::read(fan_, buf, sizeof buf);
      if (got <= 0) continue;
      const auto* md = reinterpret_cast<const fanotify_event_metadata*>(buf);
      ssize_t len = got;
      std::vector<std::shared_ptr<Request>> fresh;
      std::shared_ptr<const std::vector<NativePath>> roots;
      {
        std::lock_guard lock(mutex_);
        roots = roots_;
      }
      while (FAN_EVENT_OK(md, len)) {
        if (md->vers == FANOTIFY_METADATA_VERSION && md->fd >= 0) {
          const bool perm = (md->mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM)) != 0;
          if (!perm) {
            ::close(md->fd);
          } else if (md->pid == self) {
            answer_now(md->fd, false);
            ::close(md->fd);
          } else {
            handle(*md, roots, fresh);
          }
        }
        md = FAN_EVENT_NEXT(md, len);
      }
      if (fresh.empty()) continue;
      std::vector<std::shared_ptr<Request>> refused;
      {
        std::lock_guard lock(mutex_);
        for (auto& r : fresh) {
          if (queue_.size() >= kMaxQueued) {
            refused.push_back(r);
            continue;
          }
          queue_.push_back(r);
          timeline_.push_back(r);
        }
      }
      cv_.notify_all();
      for (auto& r : refused) answer(*r, false);
    }
  }

  // One open by another process: answered here unless `decide` must judge
  // it, in which case it joins `fresh`.
  void handle(const fanotify_event_metadata& md, const std::shared_ptr<const std::vector<NativePath>>& roots,
              std::vector<std::shared_ptr<Request>>& fresh) {
    AccessRequest req;
    req.fd = md.fd;
    req.pid = md.pid;
    req.exec = (md.mask & FAN_OPEN_EXEC_PERM) != 0;
    struct stat st {};
    if (!path_of(md.fd, req.path) || !within_any(req.path, roots)) {
      // Outside the roots (or nothing to name): allowed before anything else.
      answer_now(md.fd, false);
      if (!req.path.empty() && ::fstat(md.fd, &st) == 0) ignore_if_root_only(md.fd, st);
      ::close(md.fd);
      return;
    }
    if (::fstat(md.fd, &st) != 0) {
      answer_now(md.fd, false);
      ::close(md.fd);
      return;
    }
    fill_file_status(st, req.file);
    const Quick q = quick_answer(req);
    if (q != Quick::Ask) {
      answer_now(md.fd, q == Quick::Deny);
      ::close(md.fd);
      return;
    }
    auto r = std::make_shared<Request>();
    r->fd = md.fd;
    r->request = std::move(req);
    r->deadline = Clock::now() + bound_;
    fresh.push_back(std::move(r));
  }

  static bool within_any(const NativePath& path, const std::shared_ptr<const std::vector<NativePath>>& roots) {
    if (!roots) return false;
    for (const NativePath& root : *roots)
      if (path_is_within(path, root)) return true;
    return false;
  }

  Quick quick_answer(const AccessRequest& req) {
    if (!quick_) return Quick::Ask;
    try {
      return quick_(req);
    } catch (...) {
      return Quick::Ask;
    }
  }

  static bool path_of(int fd, NativePath& out) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return false;
    out.assign(target, static_cast<std::size_t>(n));
    return true;
  }

  void work_loop() {
    raise_priority(kWorkerNice);
    for (;;) {
      std::shared_ptr<Request> r;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        if (stopped_) return;
        r = std::move(queue_.front());
        queue_.pop_front();
      }
      {
        std::lock_guard rl(r->mutex);
        if (r->answered) continue;  // timed out while queued
      }
      bool deny = false;
      try {
        deny = decide_(r->request);
      } catch (...) {
        deny = false;
      }
      answer(*r, deny);
    }
  }

  int fan_;
  int wake_;
  Decide decide_;
  QuickDecide quick_;
  Clock::duration bound_;
  std::atomic<bool> exec_supported_{true};
  bool evictable_ = true;            // reading thread only
  std::size_t ignore_marks_ = 0;     // reading thread only
  std::shared_ptr<const std::vector<NativePath>> roots_;  // under mutex_
  std::thread reader_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::deque<std::shared_ptr<Request>> queue_;     // waiting for a worker
  std::deque<std::shared_ptr<Request>> timeline_;  // in arrival order, until answered
};

}  // namespace

std::unique_ptr<AccessGuard> AccessGuard::create(Decide decide, int answer_within_ms, std::string* why_not,
                                                 QuickDecide quick) {
  if (::geteuid() != 0) {
    if (why_not) *why_not = "not running as root";
    return nullptr;
  }
  const int fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
  if (fd < 0) {
    if (why_not) *why_not = "the kernel refused fanotify permission events: " + error_text(errno);
    return nullptr;
  }
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    if (why_not) *why_not = "couldn't create an event descriptor: " + error_text(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<FanotifyGuard>(fd, wake, std::move(decide), std::move(quick), answer_within_ms);
}

bool read_opened_file(const AccessRequest& request, std::int64_t limit, Bytes& out) {
  struct stat st {};
  if (request.fd < 0 || ::fstat(request.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 || st.st_size > limit)
    return false;
  try {
    out.assign(static_cast<std::size_t>(st.st_size), 0);
  } catch (...) {
    return false;
  }
  std::size_t got = 0;
  for (;;) {
    std::uint8_t extra;
    std::uint8_t* at = got < out.size() ? out.data() + got : &extra;
    const std::size_t want = got < out.size() ? out.size() - got : 1;
    const ssize_t n = ::pread(request.fd, at, want, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return got == out.size();
    if (got >= out.size()) return false;  // the file grew while it was read
    got += static_cast<std::size_t>(n);
  }
}
