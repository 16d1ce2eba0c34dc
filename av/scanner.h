// Turns one file into one ScanResult: reads it within the size limits, hashes
// it, runs the signature feed, the built-in signature, the script review, the
// AI detector with its trust exemption, and the archive inspection, in that
// order. Every failure comes back as verdict error with a one-sentence detail.
// Unchanged files (the same file version, see FileVersion: device, inode,
// size, last-write and status-change times — a file replaced by another of the
// same size and times is scanned again — with the same feed version and
// options) are answered from a cache of up to 200000 results.
// Callers that ask about one file version while it is being scanned wait for
// that scan and share its result, so a file is read once however many threads
// (the watcher, the check on open, a scan job) ask at the same moment.
// Detected content whose SHA-256 the user allowed (see AllowList) comes back
// clean, its detail saying so. Thread-safe; the lock is never held while a
// file is read.
#pragma once

#include <condition_variable>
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

class AllowList;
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

  // Content on this list is answered as allowed by the user (may be null).
  void set_allow_list(std::shared_ptr<AllowList> allowed);
  // Turns a detection of allowed content into a clean result saying so.
  void apply_allow_list(ScanResult& result) const;

  std::size_t cache_size() const;
  // The cached result of an unchanged file, found without opening any file;
  // false when answering would need a scan. The second form answers only for
  // the given version of the file.
  bool cached_result(const NativePath& path, ScanResult& out) const;
  bool cached_result(const NativePath& path, const FileVersion& version, ScanResult& out) const;

 private:
  struct CacheEntry {
    FileVersion version;
    std::uint64_t feed_version = 0;
    std::uint64_t generation = 0;
    ScanResult result;
  };
  // A scan in progress, which later askers about the same version join.
  struct InFlight {
    FileVersion version;
    bool done = false;
    ScanResult result;
    std::condition_variable cv;
  };

  ScanResult scan_unshared(const NativePath& path, ScanResult result, const FileVersion& version,
                           const ScanOptions& options, std::uint64_t feed_version, std::uint64_t generation);
  void hash_only(InputFile& file, std::int64_t size, ScanResult& result) const;
  void store(const NativePath& path, const ScanResult& result, const FileVersion& version,
             std::uint64_t feed_version, std::uint64_t generation);
  // Allow-list answer without opening a file; nothing when it would need one.
  bool allowed_without_reading(ScanResult& result) const;

  std::shared_ptr<SignatureDB> db_;
  std::shared_ptr<ai::Detector> detector_;
  ScanOptions options_;
  std::uint64_t generation_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, CacheEntry> cache_;
  std::map<std::string, std::shared_ptr<InFlight>> in_flight_;
  std::shared_ptr<AllowList> allowed_;  // set before use, then read-only
};

}  // namespace av
