// Turns one file into one ScanResult: reads it within the size limits, hashes
// it, runs the signature feed, the built-in signature, the script review, the
// AI detector with its trust exemption, and the archive inspection, in that
// order. Every failure comes back as verdict error with a one-sentence detail.
// Unchanged files (same device, inode, size, last-write and status-change
// times, feed version and options) are answered from a cache of up to 200000
// results; a file replaced by another of the same size and times is scanned. Thread-safe; the lock is
// never held while a file is read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "av/scan_options.h"
#include "av/scan_result.h"
#include "platform/bytes.h"
#include "platform/file_system.h"

class InputFile;

namespace ai {
class Detector;
}

namespace av {

class SignatureDB;

class Scanner {
 public:
  Scanner(std::shared_ptr<SignatureDB> db, std::shared_ptr<ai::Detector> detector);

  // Replaces the options, bumps the options generation and empties the cache.
  void set_options(const ScanOptions& options);
  ScanOptions options() const;

  ScanResult scan_file(const NativePath& path);

  // The content pipeline over bytes already in memory; fills `result` in place.
  // `member` is the name inside an archive (empty at depth 0). `source` is the
  // status of the open file the bytes were read from: the trust exemption is
  // granted only while `result.path` still names that very file version, and
  // never when `source` is absent.
  void scan_buffer(ByteSpan bytes, ScanResult& result, const ScanOptions& options, ExtractionBudget& budget,
                   int depth, const std::string& member, const FileStatus* source = nullptr) const;

  std::size_t cache_size() const;
  // The cached result of an unchanged file, found without opening the file;
  // false when answering would need a scan.
  bool cached_result(const NativePath& path, ScanResult& out) const;

 private:
  struct CacheEntry {
    FileStatus version;  // compared with same_file_version
    std::uint64_t feed_version = 0;
    std::uint64_t generation = 0;
    ScanResult result;
  };

  void hash_only(InputFile& file, std::int64_t size, ScanResult& result) const;
  void store(const NativePath& path, const ScanResult& result, const FileStatus& version, std::uint64_t feed_version,
             std::uint64_t generation);

  std::shared_ptr<SignatureDB> db_;
  std::shared_ptr<ai::Detector> detector_;
  ScanOptions options_;
  std::uint64_t generation_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, CacheEntry> cache_;
};

}  // namespace av
