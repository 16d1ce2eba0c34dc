/*
 * Identifies a container from its leading bytes and, for executables, locates a ZIP or 7z archive
 * appended after the program. identify_container tries the ZIP signatures, then the fixed
 * signatures of kMagics in table order, then the checks that inspect more than fixed bytes (bzip2,
 * lzma_alone, LHA, tar, ISO 9660, ARJ), and finally the executable signatures. The first match
 * wins, and no match yields a default ContainerFormat of kind None. find_appended_archive searches
 * backward for a ZIP end record, then forward for a 7z start header, and checks each against the
 * file size before reporting where the archive starts.
 */
#include "av/container_format.h"

#include <cstring>
#include <string_view>

namespace av {
namespace {

// Testing at <= size first keeps size - at from wrapping, so an offset past the end just yields
// false, as the ISO check does on any file shorter than 32774 bytes.
bool starts_with(ByteSpan b, std::size_t at, std::string_view magic) {
  return at <= b.size() && b.size() - at >= magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// A tar header block: "ustar" at 257 (POSIX and GNU), or an old-style header
// whose checksum, counted with its own field as spaces, matches.
bool tar_header(ByteSpan b) {
  // A whole 512-byte block is needed. Without the ustar mark, a header whose first byte is NUL is
  // rejected. In the sum, the eight field bytes 148-155 count as spaces whatever they hold, adding
  // 8 × 32 = 256.
  if (b.size() < 512) return false;
  if (starts_with(b, 257, "ustar")) return true;
  if (b[0] == 0) return false;
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : b[i];
  unsigned stored = 0;
  std::size_t i = 148;
  while (i < 156 && b[i] == ' ') ++i;
  const std::size_t first = i;
  for (; i < 156 && b[i] >= '0' && b[i] <= '7'; ++i) stored = stored * 8 + (b[i] - '0');
  if (i == first) return false;
  for (; i < 156; ++i)
    if (b[i] != ' ' && b[i] != 0) return false;
  return stored == sum;
}

// An lzma_alone header: the usual property byte and a dictionary size of the
// form 2^n or 2^n + 2^(n-1), as the encoders write.
bool lzma_alone(ByteSpan b) {
  std::uint32_t dict = 0;
  // The four bytes after the property byte are the little-endian dictionary size. Only 2^n or 1.5
  // × 2^n for n from 12 to 31 pass: 8 MiB (2^23) and 12 MiB (2^23 + 2^22) match, while 10 MiB does
  // not.
  if (b.size() < 13 || b[0] != 0x5D || !read_le(b, 1, dict) || dict < 4096) return false;
  for (int n = 12; n < 32; ++n) {
    const std::uint32_t p = 1u << n;
    if (dict == p || dict == p + (p >> 1)) return true;
  }
  return false;
}

bool bzip2_stream(ByteSpan b) {
  // Beyond "BZh", byte 3 must be a level digit from 1 to 9 and one of the two six-byte markers
  // must follow at byte 4.
  if (b.size() < 10 || !starts_with(b, 0, "BZh") || b[3] < '1' || b[3] > '9') return false;
  return starts_with(b, 4, "\x31\x41\x59\x26\x53\x59") || starts_with(b, 4, "\x17\x72\x45\x38\x50\x90");
}

bool lha_header(ByteSpan b) {
  return b.size() >= 22 && b[2] == '-' && b[3] == 'l' && (b[4] == 'h' || b[4] == 'z') && b[6] == '-' && b[20] <= 3;
}

bool arj_header(ByteSpan b) {
  std::uint16_t size = 0;
  return b.size() >= 11 && b[0] == 0x60 && b[1] == 0xEA && read_le(b, 2, size) && size <= 2600 && b[4] >= 30 &&
         b[10] == 2;
}

constexpr std::size_t kIsoDescriptor = 32768;
using C = ContainerFormat::Compression;

struct Magic {
  std::size_t offset;
  std::string_view bytes;
  ContainerFormat format;
};

constexpr Magic kMagics[] = {
    {0, std::string_view("7z\xBC\xAF\x27\x1C", 6), {ContainerKind::Library, "7-Zip"}},
    {0, std::string_view("Rar!\x1A\x07\x00", 7), {ContainerKind::Library, "RAR"}},
    {0, std::string_view("Rar!\x1A\x07\x01\x00", 8), {ContainerKind::Library, "RAR5"}},
    {0, std::string_view("MSCF\0\0\0\0", 8), {ContainerKind::Library, "CAB"}},
    {0, "!<arch>\n", {ContainerKind::Library, "ar"}},
    {0, "070707", {ContainerKind::Library, "cpio"}},
    {0, "070701", {ContainerKind::Library, "cpio"}},
    {0, "070702", {ContainerKind::Library, "cpio"}},
    {0, std::string_view("\xC7\x71", 2), {ContainerKind::Library, "cpio"}},
    {0, std::string_view("\x71\xC7", 2), {ContainerKind::Library, "cpio"}},
    {0, std::string_view("xar!\0\x1C", 6), {ContainerKind::Library, "XAR"}},
    {0, std::string_view("\x1F\x8B\x08", 3), {ContainerKind::Library, "gzip", C::Gzip}},
    {0, std::string_view("\xFD\x37\x7A\x58\x5A\x00", 6), {ContainerKind::Library, "xz", C::Xz}},
    {0, std::string_view("\x28\xB5\x2F\xFD", 4), {ContainerKind::Library, "zstd", C::Zstd}},
    {0, std::string_view("\x04\x22\x4D\x18", 4), {ContainerKind::Library, "lz4", C::Lz4}},
    {0, std::string_view("\x02\x21\x4C\x18", 4), {ContainerKind::Library, "lz4", C::Lz4}},
    {0, std::string_view("\x1F\x9D", 2), {ContainerKind::Library, "compress", C::Compress}},
    {0, std::string_view("LZIP\x01", 5), {ContainerKind::Library, "lzip", C::Lzip}},
    {0, std::string_view("ITSF\x03\0\0\0", 8), {ContainerKind::Unsupported, "CHM"}},
    {0, std::string_view("SZDD\x88\xF0\x27\x33", 8), {ContainerKind::Szdd, "SZDD", C::Other}},
    {0, std::string_view("KWAJ\x88\xF0\x27\xD1", 8), {ContainerKind::Unsupported, "KWAJ", C::Other}},
};

// The CRC-32 of a few bytes (the 7z start header), bit by bit.
std::uint32_t crc32_small(ByteSpan b) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const std::uint8_t byte : b) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

constexpr std::size_t kEndRecord = 22;
// The 22-byte end record may be followed by a comment of up to 65535 bytes, so it has to start
// within the file's last 65535 + 22 bytes.
constexpr std::size_t kTailWindow = 65535 + kEndRecord;

// A ZIP whose end record closes the file (its comment reaches exactly to
// the end) and whose directory and first local record lie inside the file.
std::optional<AppendedArchive> appended_zip(ByteSpan b) {
  if (b.size() < kEndRecord) return std::nullopt;
  const std::size_t first = b.size() > kTailWindow ? b.size() - kTailWindow : 0;
  // Candidates run backward from b.size() - 22, the last place a whole record fits, down to the
  // window's start. Post-decrementing in the test lets position 0 be tried without wrapping; for a
  // 100-byte file the first candidate is 78.
  for (std::size_t at = b.size() - kEndRecord + 1; at-- > first;) {
    if (!starts_with(b, at, "PK\x05\x06")) continue;
    std::uint16_t entries = 0, comment = 0;
    std::uint32_t size = 0, offset = 0;
    read_le(b, at + 10, entries);
    read_le(b, at + 12, size);
    read_le(b, at + 16, offset);
    read_le(b, at + 20, comment);
    // The comment must reach exactly to the end of the file, and a record with no entries is
    // passed over, so stray signature bytes inside data are not accepted.
    if (at + kEndRecord + comment != b.size() || entries == 0) continue;
    const std::uint64_t directory_end = static_cast<std::uint64_t>(offset) + size;
    AppendedArchive found;
    found.format = {ContainerKind::Zip, "ZIP"};
    if (directory_end == at && starts_with(b, offset, "PK\x01\x02")) {
      // Offsets count from the file's start: the first member's local record
      // tells where the archive begins.
      std::uint32_t local = 0;
      // Bytes 42-45 of a central header hold the first member's local-record offset, and that
      // record must carry the local signature.
      if (!read_le(b, static_cast<std::size_t>(offset) + 42, local) || !starts_with(b, local, "PK\x03\x04")) continue;
      found.offset = local;
      found.offsets_from_file_start = true;
    } else if (directory_end < at) {
      // Here the offsets count from the archive's own start, which is the end record's position
      // minus the directory's extent. A 1000-byte stub followed by an archive whose 100-byte
      // directory starts at 500 puts the end record at 1600, so start = 1600 - 600 = 1000. A local
      // record must be at 1000 and a central header at 1500.
      const std::size_t start = at - static_cast<std::size_t>(directory_end);
      if (!starts_with(b, start, "PK\x03\x04") || !starts_with(b, start + offset, "PK\x01\x02")) continue;
      found.offset = start;
    } else {
      continue;
    }
    if (found.offset == 0) return std::nullopt;  // a plain archive, not one appended to a program
    return found;
  }
  return std::nullopt;
}

// A 7z archive whose start header checks out and whose directory ends
// inside the file.
std::optional<AppendedArchive> appended_7z(ByteSpan b) {
  static constexpr std::string_view kSignature("7z\xBC\xAF\x27\x1C", 6);
  const auto* begin = b.data();
  const auto* end = b.data() + b.size();
  // Starting one byte in means a 7z signature at offset 0 is never reported; the kMagics table
  // identifies that case. memchr jumps to each '7', and p moves past it before the checks, so each
  // candidate is tried once.
  for (const std::uint8_t* p = begin + 1; p < end;) {
    p = static_cast<const std::uint8_t*>(std::memchr(p, '7', static_cast<std::size_t>(end - p)));
    if (!p) break;
    const std::size_t at = static_cast<std::size_t>(p - begin);
    ++p;
    // The 32-byte start header must fit. Its CRC at byte 8 must cover the next-header offset and
    // size at bytes 12-31, and a next header of size zero is rejected.
    if (!starts_with(b, at, kSignature) || b.size() - at < 32) continue;
    std::uint32_t crc = 0;
    std::uint64_t next_offset = 0, next_size = 0;
    read_le(b, at + 8, crc);
    read_le(b, at + 12, next_offset);
    read_le(b, at + 20, next_size);
    if (crc != crc32_small(b.subspan(at + 12, 20)) || next_size == 0) continue;
    // room counts the bytes after the start header. Comparing next_size with room - next_offset
    // keeps next_offset + next_size, both read from the file, from overflowing.
    const std::uint64_t room = b.size() - at - 32;
    if (next_offset > room || next_size > room - next_offset) continue;
    return AppendedArchive{at, {ContainerKind::Library, "7-Zip"}};
  }
  return std::nullopt;
}

}  // namespace

ContainerFormat identify_container(ByteSpan b) {
  if (b.size() >= 4 && b[0] == 'P' && b[1] == 'K' &&
      ((b[2] == 3 && b[3] == 4) || (b[2] == 5 && b[3] == 6) || (b[2] == 7 && b[3] == 8))) {
    return {ContainerKind::Zip, "ZIP"};
  }
  for (const Magic& m : kMagics)
    if (starts_with(b, m.offset, m.bytes)) return m.format;
  if (bzip2_stream(b)) return {ContainerKind::Library, "bzip2", C::Bzip2};
  if (lzma_alone(b)) return {ContainerKind::Library, "lzma", C::Lzma};
  if (lha_header(b)) return {ContainerKind::Library, "LHA"};
  if (tar_header(b)) return {ContainerKind::Library, "tar"};
  if (starts_with(b, kIsoDescriptor + 1, "CD001")) return {ContainerKind::Library, "ISO 9660"};
  if (arj_header(b)) return {ContainerKind::Unsupported, "ARJ"};
  if (starts_with(b, 0, "MZ") || starts_with(b, 0, "\x7F" "ELF")) return {ContainerKind::Executable, "executable"};
  return {};
}

std::optional<AppendedArchive> find_appended_archive(ByteSpan executable) {
  // A ZIP takes precedence, and the forward 7z search runs only when no ZIP end record validates.
  if (auto zip = appended_zip(executable)) return zip;
  return appended_7z(executable);
}

}  // namespace av
