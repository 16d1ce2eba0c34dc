// Recognises containers by their content, never by a file name: a few
// header bytes decide (a tar header's checksum, an ISO 9660 volume
// descriptor at 32 KiB), so files that are no container cost next to
// nothing. For executables, finds a ZIP or 7z archive appended to the
// program (self-extracting archives) by the archive's own end or start
// records, checked against the file's size. Pure functions over bytes.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/bytes.h"

namespace av {

enum class ContainerKind {
  None,
  Zip,          // read by the ZIP reader
  Library,      // read by the archive library (ArchiveReader)
  Executable,   // a program that may carry an appended archive
  Szdd,         // a file compressed by COMPRESS.EXE, read by the SZDD reader
  Unsupported,  // a container that no reader here opens
};

struct ContainerFormat {
  ContainerKind kind = ContainerKind::None;
  const char* name = "";  // the format's name as shown to users, such as "7-Zip" or "gzip"
  // For a compressed-file format, which one (it may hold one file or an
  // archive); None for archives.
  enum class Compression { None, Gzip, Bzip2, Xz, Lzma, Lzip, Zstd, Lz4, Compress, Other } compression = Compression::None;
};

ContainerFormat identify_container(ByteSpan bytes);

// An archive appended to an executable: where it starts and what it is.
struct AppendedArchive {
  std::size_t offset = 0;
  ContainerFormat format;
  // For a ZIP: the archive's recorded offsets count from the start of the
  // whole file (the stub included) rather than from `offset`.
  bool offsets_from_file_start = false;
};

std::optional<AppendedArchive> find_appended_archive(ByteSpan executable);

}  // namespace av
