#include "app/service_mode.h"

#include <signal.h>

#include <chrono>
#include <set>
#include <cstdio>
#include <string>
#include <thread>

#include "core/protection_controller.h"
#include "platform/encoding.h"

std::atomic<bool> quit_requested{false};

namespace {

void on_quit_signal(int) { quit_requested.exchange(true); }

// Notices name watched folders, so each of their lines is escaped for the terminal.
void print_lines(const std::string& text) {
  if (text.empty()) return;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = text.find('\n', pos);
    std::fputs(escape_for_terminal(std::string_view(text).substr(pos, end - pos)).c_str(), stdout);
    std::fputc('\n', stdout);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  std::fflush(stdout);
}

}  // namespace

void install_quit_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int run_service(ProtectionController& controller) {
  // Before the line: whoever reacts to the line with a signal must find the handler in place.
  install_quit_handler();
  const Json state = controller.protection_state();
  const auto mode = state.find("mode");
  std::string line = "Keltharon Antivirus protection service running (";
  // The mode may come from the other process's heartbeat file.
  line += mode != state.end() && mode->is_string() ? escape_for_terminal(mode->get<std::string>()) : std::string();
  if (!controller.owner()) line += ", waiting for the app to hand over";
  line += ").\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);

  // What protection cannot do right now (no blocking, folders missing or left
  // unwatched, ownership impossible) is said once, when it is first known.
  std::set<std::string> shown;
  const auto print_summary = [&] {
    const Json summary = controller.protection_summary();
    for (const char* key : {"notes", "problems"}) {
      for (const Json& line : summary[key]) {
        if (line.is_string() && shown.insert(line.get<std::string>()).second) print_lines(line.get<std::string>());
      }
    }
  };
  print_summary();
  // What the model loader did: the models serving each file kind, and every
  // model file skipped or refused with its reason.
  std::string models = controller.model_log();
  while (!models.empty() && models.back() == '\n') models.pop_back();
  print_lines(models);

  while (!quit_requested.load()) {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    for (const std::string& notice : controller.take_notices()) print_lines(notice);
    print_summary();
  }
  return 0;
}
