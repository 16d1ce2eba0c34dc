// The checks every archive fuzz target makes of one inspection under small
// limits: the budget never passes them, bytes that are no container are left
// alone, and the outcome is consistent with itself.
#pragma once

#include <cstdint>
#include <memory>

#include "ai/detector.h"
#include "av/scanner.h"

namespace fuzz {

constexpr std::uint64_t kMemberLimit = 1 << 20;

// Runs `inspect(scanner, result, options, budget)` on a fresh result named
// "fuzz.bin" and traps on any broken promise; `container` says whether the
// bytes are a container the inspection may touch.
template <typename Inspect>
void inspect_within_limits(bool container, Inspect&& inspect) {
  static const av::Scanner scanner(nullptr, std::make_shared<ai::Detector>());
  av::ScanOptions options;
  options.max_member_bytes = kMemberLimit;
  options.max_total_bytes = 8 << 20;
  options.max_entries = 200;
  av::ScanResult result;
  result.path = "fuzz.bin";
  av::ExtractionBudget budget;
  inspect(scanner, result, options, budget);

  if (budget.entries > static_cast<std::uint64_t>(options.max_entries)) __builtin_trap();
  if (budget.bytes > static_cast<std::uint64_t>(options.max_total_bytes)) __builtin_trap();
  if (!container && (result.verdict != av::Verdict::Clean || result.incomplete)) __builtin_trap();
  if (result.verdict == av::Verdict::Clean && (result.incomplete || !result.detail.empty())) __builtin_trap();
  if (!result.inner.empty() && !result.is_threat()) __builtin_trap();
}

}  // namespace fuzz
