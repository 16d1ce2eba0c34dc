#include "av/zip_reader.h"

#include <zip.h>

#include <cstring>
#include <optional>

namespace av {
namespace {

constexpr std::uint32_t kDosDirectoryAttribute = 0x10;
constexpr std::size_t kEndRecord = 22;                  // end-of-central-directory record without comment
constexpr std::size_t kTailWindow = 65535 + kEndRecord;  // where an end record with the longest comment can start
constexpr int kMaxCostlyEnds = 2;

// Counts the end-of-central-directory records near the end of `b` whose
// directory the library would parse in full: it reads and cross-checks the
// whole directory of every candidate record, so a comment stuffed with copies
// of the end record would cost that work thousands of times over (minutes
// for a 500 KB file). A record counts when it has zip64 markers (the library
// then follows the zip64 locator), or when it declares entries and its
// directory fits before it and starts with a directory header. A record of
// an empty archive (no entries, as every empty ZIP stored as a member ends
// with) declares no directory and costs nothing to read. Counting stops at
// `enough`.
int costly_end_records(ByteSpan b, int enough) {
  if (b.size() < kEndRecord) return 0;
  const std::size_t first = b.size() > kTailWindow + kEndRecord ? b.size() - kTailWindow - kEndRecord : 0;
  int count = 0;
  for (std::size_t at = b.size() - kEndRecord + 1; at-- > first;) {
    if (b[at] != 'P' || b[at + 1] != 'K' || b[at + 2] != 5 || b[at + 3] != 6) continue;
    std::uint16_t entries = 0;
    std::uint32_t size = 0, offset = 0;
    read_le(b, at + 10, entries);
    read_le(b, at + 12, size);
    read_le(b, at + 16, offset);
    bool costly = entries == 0xFFFF || size == 0xFFFFFFFFu || offset == 0xFFFFFFFFu;
    if (!costly && entries > 0 && static_cast<std::uint64_t>(offset) + size <= at) {
      costly = static_cast<std::size_t>(offset) + 4 <= b.size() && b[offset] == 'P' && b[offset + 1] == 'K' &&
               b[offset + 2] == 1 && b[offset + 3] == 2;
    }
    if (costly && ++count >= enough) break;
  }
  return count;
}

// The entry count that the archive's own end record declares: the last record
// whose comment reaches exactly to the end of the bytes or, failing that, the
// last record at all (where extraction tools look first). Empty when there is
// none or the count is in a zip64 record.
std::optional<std::uint16_t> final_entry_count(ByteSpan b) {
  if (b.size() < kEndRecord) return std::nullopt;
  const std::size_t first = b.size() > kTailWindow ? b.size() - kTailWindow : 0;
  std::optional<std::uint16_t> last_seen;
  for (std::size_t at = b.size() - kEndRecord + 1; at-- > first;) {
    if (b[at] != 'P' || b[at + 1] != 'K' || b[at + 2] != 5 || b[at + 3] != 6) continue;
    std::uint16_t entries = 0, comment = 0;
    read_le(b, at + 10, entries);
    read_le(b, at + 20, comment);
    if (!last_seen) last_seen = entries;
    if (at + kEndRecord + comment == b.size()) {
      last_seen = entries;
      break;
    }
  }
  if (last_seen && *last_seen == 0xFFFF) return std::nullopt;
  return last_seen;
}

}  // namespace

struct ZipReader::Archive {
  zip_t* zip = nullptr;
  std::uint64_t count = 0;
  ~Archive() {
    if (zip) zip_discard(zip);
  }
};

ZipReader::ZipReader() = default;
ZipReader::~ZipReader() = default;

bool ZipReader::open(ByteSpan bytes) {
  archive_.reset();
  // More than a couple of end records with a directory of their own is not
  // an archive any tool writes; refusing it keeps opening linear in the input.
  if (costly_end_records(bytes, kMaxCostlyEnds + 1) > kMaxCostlyEnds) return false;
  zip_error_t error;
  zip_error_init(&error);
  // The buffer source reads the caller's bytes in place (no copy, no free).
  zip_source_t* source = zip_source_buffer_create(bytes.empty() ? nullptr : bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return false;
  }
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!zip) {
    zip_source_free(source);  // still ours when the open failed
    return false;
  }
  auto archive = std::make_unique<Archive>();
  archive->zip = zip;
  const zip_int64_t n = zip_get_num_entries(zip, 0);
  // The library picks among candidate end records by its own measure; an
  // archive whose chosen directory is not the one its final end record
  // declares reads differently in other tools and is refused.
  const std::optional<std::uint16_t> declared = final_entry_count(bytes);
  if (declared && n != static_cast<zip_int64_t>(*declared)) return false;
  archive->count = n > 0 ? static_cast<std::uint64_t>(n) : 0;
  archive_ = std::move(archive);
  return true;
}

std::uint64_t ZipReader::member_count() const { return archive_ ? archive_->count : 0; }

bool ZipReader::stat(std::uint64_t index, ZipMember& out) const {
  if (!archive_ || index >= archive_->count) return false;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_->zip, index, ZIP_FL_ENC_RAW, &st) != 0) return false;
  constexpr zip_uint64_t kNeeded =
      ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  if ((st.valid & kNeeded) != kNeeded || !st.name) return false;

  ZipMember m;
  // The library hands out the stored name with any NUL byte replaced by a
  // space, so the C string is the whole name.
  const std::size_t full = std::strlen(st.name);
  m.name.assign(st.name, full < kMaxNameBytes ? full : kMaxNameBytes);
  m.size = st.size;
  m.compressed_size = st.comp_size;
  m.crc = st.crc;
  m.method = st.comp_method;
  m.encrypted = st.encryption_method != ZIP_EM_NONE;
  m.supported = !m.encrypted && (m.method == ZIP_CM_STORE || m.method == ZIP_CM_DEFLATE);
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  const bool dos_directory =
      zip_file_get_external_attributes(archive_->zip, index, 0, &system, &attributes) == 0 &&
      (attributes & kDosDirectoryAttribute) != 0;
  m.directory = (full > 0 && st.name[full - 1] == '/') || dos_directory;
  out = std::move(m);
  return true;
}

bool ZipReader::extract(std::uint64_t index, std::span<std::uint8_t> out) const {
  if (!archive_ || index >= archive_->count) return false;
  zip_file_t* file = zip_fopen_index(archive_->zip, index, 0);
  if (!file) return false;
  bool ok = true;
  std::size_t got = 0;
  while (got < out.size()) {
    const zip_int64_t n = zip_fread(file, out.data() + got, out.size() - got);
    if (n <= 0) {
      ok = false;  // an error, or the data ended before the buffer was full
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (ok) {
    // One more read must report the end of the data: that is where the
    // library compares the CRC-32 and the size with the directory's, and a
    // member longer than the buffer shows up here as an extra byte.
    std::uint8_t extra;
    ok = zip_fread(file, &extra, 1) == 0;
  }
  if (zip_fclose(file) != 0) ok = false;
  return ok;
}

}  // namespace av
