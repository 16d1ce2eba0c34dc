// Read-only, forward-only access to the archives and compressed files that
// the archive library reads, held in memory: tar in its variants, cpio, ar,
// 7z, RAR and RAR5, CAB, ISO 9660, LHA and XAR, each also inside gzip,
// bzip2, xz, lzma, lzip, zstd, lz4 or compress; a compressed file that holds
// no archive comes through as one entry without a name. A second mode reads
// ZIP members whose compression method the ZIP reader cannot decode, and a
// third reads decompressed bytes as one entry whatever they hold.
//
// The archive bytes are never copied and must outlive the reader. Data is
// handed out only into buffers the caller supplies, so nothing here holds a
// member whole; the library's own decoders keep a bounded window. No
// external program is ever started and no file is ever opened: only decoders
// built into the library are enabled. Failures are values: an entry or a
// read reports what went wrong with the library's sentence. Not thread-safe;
// one reader per archive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/bytes.h"

namespace av {

struct ArchiveEntry {
  // The name as the library delivers it: UTF-8 where the format records the
  // character set (7z, RAR5, XAR, pax, Joliet), the stored bytes otherwise;
  // at most kMaxNameBytes long; empty for a compressed file that holds no archive.
  std::string name;
  std::optional<std::uint64_t> size;  // declared size, when the format records one
  bool directory = false;
  bool has_data = false;  // a regular file (symbolic links, devices and the like carry no content)
  bool encrypted = false;
};

class ArchiveReader {
 public:
  static constexpr std::size_t kMaxNameBytes = 511;

  enum class Formats {
    Containers,  // every archive and compressor listed above
    Zip,         // ZIP archives only, read through their central directory
    Raw,         // the decompressed bytes as one entry, whatever they hold
  };
  // The one compression layer read under the archive: each layer of a file
  // compressed twice is a container of its own.
  enum class Compression { None, Gzip, Bzip2, Xz, Lzma, Lzip, Zstd, Lz4, Compress };
  enum class Step { Entry, End, Failed };

  ArchiveReader();
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // Opens `bytes`; false when none of the enabled formats reads them (see
  // error()), or when the decoder for `compression` is not built into the
  // library. A previous archive is closed first.
  bool open(ByteSpan bytes, Formats formats, Compression compression = Compression::None);
  // The next entry; Failed when the listing cannot go on (damage,
  // truncation, encryption of the archive's own records).
  Step next(ArchiveEntry& out);
  // Reads the current entry's data into `out` from where the last read
  // stopped: the count of bytes stored (less than out.size() only at the end
  // of the data), or -1 when the data cannot be decoded.
  std::int64_t read(std::span<std::uint8_t> out);
  // True when the bytes turned out to be one compressed file rather than an
  // archive (known after the first entry).
  bool single_file() const;
  // The library's last sentence about a failure, on one line.
  std::string error() const;

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace av
