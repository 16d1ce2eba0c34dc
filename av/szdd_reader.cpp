/*
 * Expands SZDD-compressed data held in memory. szdd_declared_size validates the 14-byte header and
 * reads the little-endian size at offset 10. szdd_missing_char returns byte 9, and szdd_expand
 * decodes the LZSS stream into the caller's buffer.
 */
#include "av/szdd_reader.h"

#include <array>
#include <cstring>

namespace av {
namespace {

constexpr std::size_t kHeader = 14;
constexpr std::uint8_t kMagic[8] = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33};
constexpr std::size_t kWindow = 4096;

}  // namespace

std::optional<std::uint32_t> szdd_declared_size(ByteSpan b) {
  std::uint32_t size = 0;
  if (b.size() < kHeader || std::memcmp(b.data(), kMagic, sizeof kMagic) != 0 || b[8] != 'A' || !read_le(b, 10, size)) {
    return std::nullopt;
  }
  return size;
}

char szdd_missing_char(ByteSpan b) { return b.size() >= kHeader ? static_cast<char>(b[9]) : '\0'; }

bool szdd_expand(ByteSpan b, std::span<std::uint8_t> out) {
  if (!szdd_declared_size(b)) return false;
  // LZSS over a 4 KiB window that starts filled with spaces; a flag byte's
  // bits, lowest first, say literal (1) or a 12-bit position and 4-bit length (0).
  std::array<std::uint8_t, kWindow> window;
  window.fill(' ');
  // Writing starts 16 bytes before the window's end, and the positions in back-references are
  // taken relative to this layout.
  std::size_t pos = kWindow - 16;
  std::size_t in = kHeader;
  std::size_t produced = 0;
  const auto emit = [&](std::uint8_t c) {
    out[produced++] = c;
    window[pos] = c;
    pos = (pos + 1) % kWindow;
  };
  // The loop stops when the output is full or the input runs out; a short stream then fails the
  // final size check.
  while (produced < out.size() && in < b.size()) {
    const std::uint8_t flags = b[in++];
    for (int bit = 0; bit < 8 && produced < out.size(); ++bit) {
      if (flags & (1u << bit)) {
        if (in >= b.size()) return false;
        emit(b[in++]);
        continue;
      }
      if (b.size() - in < 2) return false;
      // Bytes 0x34, 0x12 give from = 0x34 | (0x10 << 4) = 0x134 and length = 2 + 3 = 5.
      const std::size_t from = b[in] | ((b[in + 1] & 0xF0u) << 4);
      const std::size_t length = (b[in + 1] & 0x0Fu) + 3;
      in += 2;
      // Copying one byte at a time lets an overlapping reference repeat bytes it has just written.
      for (std::size_t k = 0; k < length && produced < out.size(); ++k) emit(window[(from + k) % kWindow]);
    }
  }
  return produced == out.size();
}

}  // namespace av
