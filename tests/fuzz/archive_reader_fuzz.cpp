// The container recognition, the archive library's reader and the recursive
// inspection of every container kind under arbitrary bytes: never a crash,
// never a budget past its limits, never an allocation beyond the member
// limit, and an outcome that is consistent with itself.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ai/detector.h"
#include "av/archive_reader.h"
#include "av/archive_scanner.h"
#include "av/container_format.h"
#include "av/scanner.h"
#include "inspection_checks.h"

namespace {

using fuzz::kMemberLimit;

// Walks the entries the library lists, reading a bounded amount of each.
void read_directly(ByteSpan bytes, av::ArchiveReader::Formats formats, av::ArchiveReader::Compression compression) {
  av::ArchiveReader reader;
  if (!reader.open(bytes, formats, compression)) return;
  std::vector<std::uint8_t> buffer(4096);
  av::ArchiveEntry e;
  for (int i = 0; i < 64 && reader.next(e) == av::ArchiveReader::Step::Entry; ++i) {
    if (e.name.size() > av::ArchiveReader::kMaxNameBytes) __builtin_trap();
    std::uint64_t total = 0;
    for (std::int64_t n; total < kMemberLimit && (n = reader.read(buffer)) > 0; total += static_cast<std::uint64_t>(n)) {
      if (n > static_cast<std::int64_t>(buffer.size())) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan bytes(data, size);
  const av::ContainerFormat format = av::identify_container(bytes);
  using C = av::ArchiveReader::Compression;
  // The first byte picks the compression layer, so every decoder is reached.
  static constexpr C kLayers[] = {C::None, C::Gzip, C::Bzip2, C::Xz, C::Lzma, C::Lzip, C::Zstd, C::Lz4, C::Compress};
  const C layer = size ? kLayers[data[0] % 9] : C::None;
  read_directly(bytes, av::ArchiveReader::Formats::Containers, layer);
  if (format.kind == av::ContainerKind::Zip) read_directly(bytes, av::ArchiveReader::Formats::Zip, C::None);
  if (const auto appended = av::find_appended_archive(bytes)) {
    if (appended->offset >= size) __builtin_trap();
  }

  fuzz::inspect_within_limits(format.kind != av::ContainerKind::None,
                              [&](const av::Scanner& scanner, av::ScanResult& result, const av::ScanOptions& options,
                                  av::ExtractionBudget& budget) {
                                av::inspect_archive(scanner, bytes, result, options, budget, 0, result.path);
                              });
  return 0;
}
