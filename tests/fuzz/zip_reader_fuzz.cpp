// The archive reader and the recursive inspection under arbitrary bytes:
// never a crash, never an allocation beyond the member limit, never a budget
// past its limits, and an outcome that is consistent with itself.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ai/detector.h"
#include "av/archive_scanner.h"
#include "av/scanner.h"
#include "av/zip_reader.h"
#include "inspection_checks.h"

namespace {

using fuzz::kMemberLimit;

void read_directly(ByteSpan bytes) {
  av::ZipReader reader;
  if (!reader.open(bytes)) {
    if (reader.member_count() != 0) __builtin_trap();
    return;
  }
  std::vector<std::uint8_t> buffer;
  const std::uint64_t n = reader.member_count();
  for (std::uint64_t i = 0; i < n && i < 64; ++i) {
    av::ZipMember m;
    if (!reader.stat(i, m)) continue;
    if (m.name.size() > av::ZipReader::kMaxNameBytes) __builtin_trap();
    if (m.supported && m.encrypted) __builtin_trap();
    if (!m.supported || m.size > kMemberLimit) continue;
    buffer.resize(static_cast<std::size_t>(m.size));
    reader.extract(i, buffer);
  }
  av::ZipMember m;
  if (reader.stat(n, m)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan bytes(data, size);
  read_directly(bytes);
  fuzz::inspect_within_limits(av::looks_like_zip(bytes), [&](const av::Scanner& scanner, av::ScanResult& result,
                                                              const av::ScanOptions& options, av::ExtractionBudget& budget) {
    av::inspect_zip(scanner, bytes, result, options, budget, 0);
  });
  return 0;
}
