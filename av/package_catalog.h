// The package manager's record of installed files and their digests, used as
// a catalog: a file counts as catalog-signed when the database lists its path
// with a digest equal to the file's current content. Paths are compared in
// canonical form (folder links such as /lib -> usr/lib resolved), so every
// spelling of an installed file finds its entry. The index is read once and
// reread only when the database folder changes. Thread-safe; a
// missing or unreadable database lists nothing.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/file_system.h"

namespace av {

class PackageCatalog {
 public:
  // `info_dir` holds one "<package>.md5sums" file per package, each line
  // "<32 hex digits>  <path without its leading slash>".
  explicit PackageCatalog(NativePath info_dir);

  // True, with the owning package's name, when the canonical form of `path`
  // is listed and the file's MD5 digest matches the listed one. With
  // `expected`, the file hashed must be that file version.
  bool verify(const NativePath& path, std::string& package, const FileStatus* expected = nullptr);

  // The catalog over the system's package database.
  static PackageCatalog& system();

 private:
  struct Entry {
    std::string md5;
    std::string package;
  };
  void refresh_locked();

  NativePath info_dir_;
  std::mutex mutex_;
  std::int64_t loaded_mtime_ = -1;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace av
