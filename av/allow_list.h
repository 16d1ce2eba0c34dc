// Files the user chose to keep although the engine detects them: SHA-256
// digests of their content, each with the path and detection name it was
// allowed under, kept in one JSON file in the data directory ("allowed.json",
// written with write_file_atomic). The scanner answers "allowed by the user"
// for detected content on the list, so scans, the watcher and the check on
// open all leave it alone; taking an entry off makes the content count as
// detected again at once.
//
// The file is read defensively: anything but a well-formed entry is skipped,
// at most kMaxEntries are kept and a file larger than kMaxFileBytes is not
// read at all. Another process (the desktop application and the service
// share the data directory) may change the file: `contains` notices that and
// reads it again; `contains_cached` never opens a file and says when it
// cannot answer without reading. Thread-safe; a failed save leaves the list
// in memory as it was.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/json_text.h"

namespace av {

struct AllowedItem {
  std::string sha256;            // 64 lower-case hex characters
  std::string path;              // where the file was when it was allowed
  std::string name;              // the detection name it was allowed under
  std::int64_t allowed_at = 0;   // ms since 1970
};

class AllowList {
 public:
  static constexpr std::size_t kMaxEntries = 10000;
  static constexpr std::int64_t kMaxFileBytes = 8 * 1024 * 1024;

  explicit AllowList(NativePath file);

  bool contains(const std::string& sha256);
  // The answer from the list in memory, or nothing when the file changed
  // since it was read (only a status query is made, never an open).
  std::optional<bool> contains_cached(const std::string& sha256) const;

  // Adds the digest (or refreshes its entry) and saves. False when the digest
  // is not 64 lower-case hex characters, the list is full, or saving failed.
  bool add(const AllowedItem& item);
  // Takes the digest off and saves; the removed entry in `removed`. False when
  // it was not listed or saving failed.
  bool remove(const std::string& sha256, AllowedItem* removed = nullptr);
  std::vector<AllowedItem> list();

  // {"sha256", "path", "name", "allowed_at"}.
  static Json item_json(const AllowedItem& item);
  static bool valid_sha256(const std::string& text);

 private:
  void refresh_locked();
  bool save_locked(const std::vector<AllowedItem>& items);
  std::optional<FileVersion> on_disk() const;

  NativePath file_;
  mutable std::mutex mutex_;
  std::vector<AllowedItem> items_;
  std::optional<FileVersion> loaded_;  // the file's version when last read or written
};

}  // namespace av
