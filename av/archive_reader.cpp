#include "av/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>

#include "platform/text_locale.h"

namespace av {

struct ArchiveReader::Handle {
  archive* a = nullptr;
  bool single = false;
  bool failed = false;  // the stream is unusable after a fatal error
  ~Handle() {
    if (a) archive_read_free(a);
  }
};

namespace {

// Registers the one decompression filter asked for, and only when its
// decoder is built into the library: otherwise the library would start an
// external program for it. False when it is not available.
bool enable_filter(archive* a, ArchiveReader::Compression c) {
  using C = ArchiveReader::Compression;
  switch (c) {
    case C::None: return true;
    case C::Gzip: return archive_zlib_version() && archive_read_support_filter_gzip(a) == ARCHIVE_OK;
    case C::Bzip2: return archive_bzlib_version() && archive_read_support_filter_bzip2(a) == ARCHIVE_OK;
    case C::Xz: return archive_liblzma_version() && archive_read_support_filter_xz(a) == ARCHIVE_OK;
    case C::Lzma: return archive_liblzma_version() && archive_read_support_filter_lzma(a) == ARCHIVE_OK;
    case C::Lzip: return archive_liblzma_version() && archive_read_support_filter_lzip(a) == ARCHIVE_OK;
    case C::Zstd: return archive_libzstd_version() && archive_read_support_filter_zstd(a) == ARCHIVE_OK;
    case C::Lz4: return archive_liblz4_version() && archive_read_support_filter_lz4(a) == ARCHIVE_OK;
    case C::Compress: return archive_read_support_filter_compress(a) == ARCHIVE_OK;  // the library's own decoder
  }
  return false;
}

// Formats that read nothing but the bytes given: mtree, which names files
// on disk, and the thin variants of other formats are never enabled.
void enable_formats(archive* a, bool compressed) {
  archive_read_support_format_tar(a);
  archive_read_support_format_gnutar(a);
  archive_read_support_format_cpio(a);
  archive_read_support_format_ar(a);
  archive_read_support_format_7zip(a);
  archive_read_support_format_rar(a);
  archive_read_support_format_rar5(a);
  archive_read_support_format_cab(a);
  archive_read_support_format_iso9660(a);
  archive_read_support_format_lha(a);
  archive_read_support_format_xar(a);
  // Last resort of the bidding: a compressed stream that is no archive.
  if (compressed) archive_read_support_format_raw(a);
}

std::string one_line(const char* text) {
  std::string s = text ? text : "";
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s;
}

}  // namespace

ArchiveReader::ArchiveReader() = default;
ArchiveReader::~ArchiveReader() = default;

bool ArchiveReader::open(ByteSpan bytes, Formats formats, Compression compression) {
  const Utf8TextScope utf8;  // names are converted to the locale's character set
  handle_ = std::make_unique<Handle>();
  handle_->a = archive_read_new();
  if (!handle_->a) {
    handle_->failed = true;
    return false;
  }
  archive* a = handle_->a;
  if (formats == Formats::Zip) archive_read_support_format_zip_seekable(a);
  else if (formats == Formats::Raw) archive_read_support_format_raw(a);
  else enable_formats(a, compression != Compression::None);
  if (!enable_filter(a, compression)) {
    archive_set_error(a, EILSEQ, "No decoder for this compression is available");
    handle_->failed = true;
    return false;
  }
  // The library reads the caller's bytes in place.
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  if (archive_read_open_memory(a, data, bytes.size()) != ARCHIVE_OK) {
    handle_->failed = true;
    return false;
  }
  return true;
}

ArchiveReader::Step ArchiveReader::next(ArchiveEntry& out) {
  if (!handle_ || handle_->failed) return Step::Failed;
  const Utf8TextScope utf8;
  archive_entry* entry = nullptr;
  const int rc = archive_read_next_header(handle_->a, &entry);
  if (rc == ARCHIVE_EOF) return Step::End;
  if (rc < ARCHIVE_WARN || !entry) {
    handle_->failed = true;
    return Step::Failed;
  }
  // A raw stream is an archive only when a decompression filter sits under it.
  handle_->single = archive_format(handle_->a) == ARCHIVE_FORMAT_RAW;
  if (handle_->single && archive_filter_code(handle_->a, 0) == ARCHIVE_FILTER_NONE) {
    handle_->failed = true;
    archive_set_error(handle_->a, EILSEQ, "Not a compressed file");
    return Step::Failed;
  }
  ArchiveEntry e;
  if (!handle_->single) {
    const char* name = archive_entry_pathname(entry);
    if (!name) name = archive_entry_pathname_utf8(entry);
    if (name) e.name.assign(name, std::min(std::strlen(name), kMaxNameBytes));
  }
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0 && !handle_->single) {
    e.size = static_cast<std::uint64_t>(archive_entry_size(entry));
  }
  const auto type = archive_entry_filetype(entry);
  e.directory = type == AE_IFDIR;
  e.has_data = type == AE_IFREG || handle_->single;
  e.encrypted = archive_entry_is_data_encrypted(entry) != 0;
  out = std::move(e);
  return Step::Entry;
}

std::int64_t ArchiveReader::read(std::span<std::uint8_t> out) {
  if (!handle_ || handle_->failed) return -1;
  const Utf8TextScope utf8;
  std::size_t got = 0;
  while (got < out.size()) {
    const la_ssize_t n = archive_read_data(handle_->a, out.data() + got, out.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (n == ARCHIVE_FATAL) handle_->failed = true;
      return -1;
    }
    got += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(got);
}

bool ArchiveReader::single_file() const { return handle_ && handle_->single; }

std::string ArchiveReader::error() const {
  if (!handle_ || !handle_->a) return "the archive library could not be started";
  const std::string text = one_line(archive_error_string(handle_->a));
  return text.empty() ? "unreadable data" : text;
}

}  // namespace av
