// The real executable in --service mode: its line, its run until a signal,
// and its clean stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

// Needed because posix_spawn takes an explicit environment array: the child's environment is
// rebuilt from the test's own, plus the extra variables.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A child with standard output and error on one pipe; killed if still alive at the end.
class Child {
 public:
  // Standard input comes from /dev/null, and both output streams go to the write end of a
  // close-on-exec pipe. The dup2 copies onto 1 and 2 lose close-on-exec, so only they survive the
  // exec. If pipe2 fails, pid_ stays -1 and started() reports false.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    // posix_spawn does no PATH search, so argv[0] must be a usable path. The extra variables
    // follow the inherited ones in the array.
    if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its copy of the write end, or read() would never see end of file once
    // the child exits.
    close(p[1]);
    out_fd_ = p[0];
  }
  ~Child() {
    // exited_ stops the destructor from killing or reaping a pid that wait_exit already reaped,
    // whose number could since have been reused.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
  }
  bool started() const { return pid_ > 0; }

  // Reads output until it holds `lines` complete lines or `timeout_ms` passes.
  std::string read_lines(int lines, int timeout_ms) {
    // All output read so far accumulates in out_ and is returned whole, so a later call with a
    // larger count continues from earlier reads.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (count_lines() < lines) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd pfd{out_fd_, POLLIN, 0};
      // A poll timeout or an interrupted poll loops back; the deadline check above ends the loop.
      if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(out_fd_, buf, sizeof buf);
      // End of file or a read error stops early with whatever is buffered.
      if (n <= 0) break;
      out_.append(buf, static_cast<std::size_t>(n));
    }
    return out_;
  }

  // The exit status, or -1 while still running after `timeout_ms`.
  int wait_exit(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // Death by a signal maps to 128 plus the signal number, so SIGKILL reads as 137 and a
        // clean exit after SIGTERM reads as 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void signal(int sig) { kill(pid_, sig); }

 private:
  int count_lines() const {
    int n = 0;
    for (char c : out_) n += c == '\n';
    return n;
  }
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool exited_ = false;
  std::string out_;
};

const std::string kLineStart = "Keltharon Antivirus protection service running (";
const std::string kNoBlocking = "On-access blocking is unavailable (";

TEST(ServiceMode, RunsUntilSignalledAndStopsCleanly) {
  // Each of the two stop signals must end the service with status 0 within three seconds, each run
  // in a fresh data folder.
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    test::TempDir data;
    Child child({KAV_EXE, "--service"}, {"AV_DATA_DIR=" + data.path()});
    ASSERT_TRUE(child.started());
    const std::string out = child.read_lines(1, 15000);
    // rfind at position 0 asserts that the output begins with the start line.
    ASSERT_EQ(out.rfind(kLineStart, 0), 0u) << out;
    const std::string line = out.substr(0, out.find('\n'));
    // Blocking as root where the kernel grants it; otherwise one more line says why not.
    if (line == kLineStart + "watch).") {
      const std::string both = child.read_lines(2, 3000);
      EXPECT_NE(both.find("\n" + kNoBlocking), std::string::npos) << both;
    } else {
      EXPECT_EQ(line, kLineStart + "block).");
    }
    // It keeps running until told to stop.
    EXPECT_EQ(child.wait_exit(1200), -1) << "the service ended by itself";
    const auto t0 = Clock::now();
    child.signal(sig);
    EXPECT_EQ(child.wait_exit(5000), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  }
}

TEST(ServiceMode, WithoutRootSaysInOneLineThatItOnlyDetects) {
  // setpriv can only switch to user and group 65534 when the test itself runs as root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  test::TempDir data;
  // The data folder is made world-writable so the unprivileged user can write to it.
  ASSERT_EQ(chmod(data.path().c_str(), 0777), 0);
  Child child({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KAV_EXE, "--service"},
              {"AV_DATA_DIR=" + data.path()});
  ASSERT_TRUE(child.started());
  const std::string out = child.read_lines(2, 15000);
  // Compares exactly the first two lines, up to and including the second newline.
  EXPECT_EQ(out.substr(0, out.find('\n', out.find('\n') + 1) + 1),
            kLineStart + "watch).\n" + kNoBlocking + "not running as root); real-time protection detects and quarantines only.\n");
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(5000), 0);
}

// The model loader's log follows the start lines: one line per model file of
// the folder beside the program (the build tree's shipped models).
TEST(ServiceMode, PrintsTheModelLoaderLogAtStart) {
  test::TempDir data;
  Child child({KAV_EXE, "--service"}, {"AV_DATA_DIR=" + data.path()});
  ASSERT_TRUE(child.started());
  std::string out;
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  // Reads in half-second rounds until the last expected model line appears or 15 seconds pass.
  // Each round returns the whole output gathered so far.
  while (Clock::now() < deadline && out.find("loaded win64 [Win64] trees=") == std::string::npos)
    out = child.read_lines(16, 500);
  // Each expected text begins with a newline, so it must start a line of its own.
  for (const char* line : {"\nloaded elf [ELF] trees=", "\nloaded general [all] trees=", "\nloaded pdf [PDF] trees=",
                           "\nloaded win32 [Win32] trees=", "\nloaded win64 [Win64] trees="})
    EXPECT_NE(out.find(line), std::string::npos) << line << " missing in:\n" << out;
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(5000), 0);
}

}  // namespace
