// What on-access blocking costs other programs. A child process (the watcher
// never asks about its own process) times each operation, first with no
// watcher and then with a blocking watcher on one folder:
//   - opening a clean file inside the watched folder whose verdict is cached;
//   - the first open of a clean file there (the file is read and scanned);
//   - opening files outside the watched folder on the same file system, one
//     that only root can change (the kernel stops asking after the first
//     open) and one another user owns (asked about, answered at once);
//   - creating a 4 KiB file inside the watched folder.
// Prints the median, 90th and 99th percentiles of each and what the watcher
// adds. Usage: realtime_open_bench [count]  (default 5000; opens x4)
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ai/detector.h"
#include "av/realtime.h"
#include "av/scanner.h"
#include "av/signature_db.h"
#include "platform/random.h"

namespace {

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Runs op(i) for i in [0, count) in a forked child and returns the
// nanoseconds each took; empty when the child failed. `op` must not allocate
// (the parent has threads): it gets prepared paths only.
std::vector<std::int64_t> time_in_child(int count, const std::function<bool(int)>& op) {
  std::vector<std::int64_t> times(static_cast<std::size_t>(count));
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(120);  // never outlive a stuck run
    for (int i = 0; i < count; ++i) {
      const std::int64_t t0 = now_ns();
      if (!op(i)) _exit(3);
      times[static_cast<std::size_t>(i)] = now_ns() - t0;
    }
    const char* p = reinterpret_cast<const char*>(times.data());
    std::size_t left = times.size() * sizeof(std::int64_t);
    while (left > 0) {
      const ssize_t n = write(fds[1], p, left);
      if (n <= 0) _exit(4);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  char* p = reinterpret_cast<char*>(times.data());
  std::size_t left = times.size() * sizeof(std::int64_t);
  while (left > 0) {
    const ssize_t n = read(fds[0], p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (left != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return times;
}

bool open_close(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

const char kBlock[4096] = {'c'};

bool create_file(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, kBlock, sizeof kBlock) == static_cast<ssize_t>(sizeof kBlock);
  return close(fd) == 0 && ok;
}

bool write_file(const std::string& path, std::size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const std::string content(size, 'c');
  const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  return std::fclose(f) == 0 && ok;
}

struct Summary {
  double median_us = 0, p90_us = 0, p99_us = 0;
};
Summary summarize(std::vector<std::int64_t> t) {
  if (t.empty()) return {};
  std::sort(t.begin(), t.end());
  const auto at = [&](double q) { return static_cast<double>(t[static_cast<std::size_t>(q * (t.size() - 1))]) / 1000.0; };
  return {at(0.5), at(0.9), at(0.99)};
}

struct Measure {
  const char* what;
  std::vector<std::int64_t> without, with;
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
  const int opens = count * 4;
  const std::string root = std::filesystem::temp_directory_path().string() + "/kav-open-bench-" + random_hex(6);
  const std::string watched = root + "/watched", outside = root + "/outside", data = root + "/data";
  for (const std::string& d : {watched, outside, data, watched + "/fresh-a", watched + "/fresh-b",
                               watched + "/create-a", watched + "/create-b"})
    std::filesystem::create_directories(d);
  const std::string cached = watched + "/clean.txt";
  const std::string root_only = outside + "/root-only.txt";
  const std::string users = outside + "/users.txt";
  std::vector<std::string> fresh_a, fresh_b, create_a, create_b;
  bool ok = write_file(cached, 64 * 1024) && write_file(root_only, 64 * 1024) && write_file(users, 64 * 1024);
  for (int i = 0; i < count && ok; ++i) {
    fresh_a.push_back(watched + "/fresh-a/f" + std::to_string(i));
    fresh_b.push_back(watched + "/fresh-b/f" + std::to_string(i));
    create_a.push_back(watched + "/create-a/f" + std::to_string(i));
    create_b.push_back(watched + "/create-b/f" + std::to_string(i));
    ok = write_file(fresh_a.back(), 16 * 1024) && write_file(fresh_b.back(), 16 * 1024);
  }
  const bool as_root = geteuid() == 0;
  if (!ok || (as_root && chown(users.c_str(), 65534, 65534) != 0)) {
    std::puts("couldn't prepare the files");
    std::filesystem::remove_all(root);
    return 1;
  }

  std::vector<Measure> m = {
      {"clean cached open, watched folder", {}, {}},
      {"first open of a clean file, watched folder", {}, {}},
      {"open outside, file only root can change", {}, {}},
      {"open outside, file another user owns", {}, {}},
      {"create a 4 KiB file, watched folder", {}, {}},
  };
  const auto run_all = [&](bool guarded) {
    const auto& fresh = guarded ? fresh_b : fresh_a;
    const auto& create = guarded ? create_b : create_a;
    const auto slot = [&](std::size_t k) -> std::vector<std::int64_t>& { return guarded ? m[k].with : m[k].without; };
    slot(0) = time_in_child(opens, [&](int) { return open_close(cached.c_str()); });
    slot(1) = time_in_child(count, [&](int i) { return open_close(fresh[static_cast<std::size_t>(i)].c_str()); });
    slot(2) = time_in_child(opens, [&](int) { return open_close(root_only.c_str()); });
    slot(3) = time_in_child(opens, [&](int) { return open_close(users.c_str()); });
    slot(4) = time_in_child(count, [&](int i) { return create_file(create[static_cast<std::size_t>(i)].c_str()); });
  };

  run_all(false);
  auto scanner = std::make_shared<av::Scanner>(std::make_shared<av::SignatureDB>(), std::make_shared<ai::Detector>());
  av::Realtime rt(scanner, av::Realtime::QuarantineFn(), data);
  rt.set_paths({watched});
  rt.start();
  if (!rt.blocking) {
    std::printf("on-access blocking unavailable, nothing to measure: %s\n", rt.notice().c_str());
    rt.stop();
    std::filesystem::remove_all(root);
    return 0;
  }
  scanner->scan_file(cached);  // the verdict is cached, as for any file opened before
  run_all(true);
  rt.stop();
  std::filesystem::remove_all(root);

  std::printf("%d opens of one file, %d distinct files (clean, 64/16 KiB); times per operation in microseconds\n",
              opens, count);
  std::printf("%-44s %27s   %27s   %s\n", "", "no watcher (median p90 p99)", "blocking (median p90 p99)",
              "added median, ratio");
  for (const Measure& x : m) {
    if (x.without.empty() || x.with.empty()) {
      std::printf("%-44s run failed\n", x.what);
      continue;
    }
    const Summary a = summarize(x.without), b = summarize(x.with);
    std::printf("%-44s %8.1f %8.1f %8.1f   %8.1f %8.1f %8.1f   %+8.1f us, %.2fx\n", x.what, a.median_us, a.p90_us,
                a.p99_us, b.median_us, b.p90_us, b.p99_us, b.median_us - a.median_us,
                a.median_us > 0 ? b.median_us / a.median_us : 0.0);
  }
  if (!as_root) std::puts("(not root: the \"another user owns\" file is this user's own)");
  return 0;
}
