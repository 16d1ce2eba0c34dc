/*
 * Keeps the list in memory in step with its JSON file. Every public call but contains_cached takes
 * the mutex and calls refresh_locked first, which rereads the file only when its version differs
 * from the one last read or written. Changes are built on a copy and written whole by save_locked,
 * and items_ and loaded_ take the new contents only after the write succeeds.
 */
#include "av/allow_list.h"

#include <algorithm>

#include "platform/encoding.h"

namespace av {
namespace {

std::optional<AllowedItem> item_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  AllowedItem item;
  if (!optional_member(value, "sha256", item.sha256) || !optional_member(value, "path", item.path) ||
      !optional_member(value, "name", item.name) || !optional_member(value, "allowed_at", item.allowed_at))
    return std::nullopt;
  if (!AllowList::valid_sha256(item.sha256)) return std::nullopt;
  return item;
}

}  // namespace

AllowList::AllowList(NativePath file) : file_(std::move(file)) {
  std::lock_guard lock(mutex_);
  refresh_locked();
}

bool AllowList::valid_sha256(const std::string& text) {
  Bytes raw;
  // The round trip through from_hex and to_hex refuses any spelling to_hex would not produce, so
  // each digest has one accepted form.
  return text.size() == 64 && from_hex(text, raw) && to_hex(raw) == text;
}

Json AllowList::item_json(const AllowedItem& item) {
  Json j = Json::object();
  j["sha256"] = item.sha256;
  j["path"] = item.path;
  j["name"] = item.name;
  j["allowed_at"] = item.allowed_at;
  return j;
}

std::optional<FileVersion> AllowList::on_disk() const {
  FileStatus st;
  if (!file_status(file_, st, /*follow=*/false) || !st.regular) return std::nullopt;
  return file_version(st);
}

void AllowList::refresh_locked() {
  const std::optional<FileVersion> now = on_disk();
  // Equal versions, including two absent files, skip the read; a missing or non-regular file
  // empties the list.
  if (now == loaded_) return;
  items_.clear();
  loaded_ = now;
  // loaded_ is set before the size and parse checks, so an oversized or malformed file is not
  // reread on each call until it changes.
  if (!now || now->size > kMaxFileBytes) return;
  const std::string text = read_whole_file(file_);
  // The file may have grown between the status query and the read, so the size is checked again.
  if (static_cast<std::int64_t>(text.size()) > kMaxFileBytes) return;
  const std::optional<Json> doc = parse_json(text);
  if (!doc || !doc->is_array()) return;
  for (const Json& value : *doc) {
    if (items_.size() >= kMaxEntries) break;
    std::optional<AllowedItem> item = item_from_json(value);
    if (!item) continue;
    // Of duplicate digests, the first entry in the file is kept.
    if (std::none_of(items_.begin(), items_.end(), [&](const AllowedItem& i) { return i.sha256 == item->sha256; }))
      items_.push_back(std::move(*item));
  }
}

bool AllowList::save_locked(const std::vector<AllowedItem>& items) {
  Json doc = Json::array();
  for (const AllowedItem& item : items) doc.push_back(item_json(item));
  if (!write_file_atomic(file_, dump_json(doc, 2))) return false;
  items_ = items;
  // Taking the version after the write keeps this process's own save from looking like another
  // process's change.
  loaded_ = on_disk();
  return true;
}

bool AllowList::contains(const std::string& sha256) {
  std::lock_guard lock(mutex_);
  refresh_locked();
  return std::any_of(items_.begin(), items_.end(), [&](const AllowedItem& i) { return i.sha256 == sha256; });
}

std::optional<bool> AllowList::contains_cached(const std::string& sha256) const {
  const std::optional<FileVersion> now = on_disk();
  std::lock_guard lock(mutex_);
  // The status query runs before the lock is taken; a changed file yields no answer, and the
  // caller must use contains instead.
  if (now != loaded_) return std::nullopt;
  return std::any_of(items_.begin(), items_.end(), [&](const AllowedItem& i) { return i.sha256 == sha256; });
}

bool AllowList::add(const AllowedItem& item) {
  if (!valid_sha256(item.sha256)) return false;
  std::lock_guard lock(mutex_);
  refresh_locked();
  std::vector<AllowedItem> next = items_;
  std::erase_if(next, [&](const AllowedItem& i) { return i.sha256 == item.sha256; });
  // The old entry is removed first, so refreshing a listed digest works on a full list: 10000
  // entries drop to 9999, then grow back to 10000.
  if (next.size() >= kMaxEntries) return false;
  next.push_back(item);
  return save_locked(next);
}

bool AllowList::remove(const std::string& sha256, AllowedItem* removed) {
  std::lock_guard lock(mutex_);
  refresh_locked();
  std::vector<AllowedItem> next = items_;
  const auto it = std::find_if(next.begin(), next.end(), [&](const AllowedItem& i) { return i.sha256 == sha256; });
  if (it == next.end()) return false;
  if (removed) *removed = *it;
  next.erase(it);
  return save_locked(next);
}

std::vector<AllowedItem> AllowList::list() {
  std::lock_guard lock(mutex_);
  refresh_locked();
  return items_;
}

}  // namespace av
