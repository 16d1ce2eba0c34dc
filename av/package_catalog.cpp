/*
 * Builds an index from the package database's md5sums files, keyed by canonical path, and confirms
 * a file by hashing its current content with MD5. verify takes the mutex, lets refresh_locked
 * reload the index when the database folder's modification time differs from the loaded one,
 * copies the matching entry, and hashes outside the lock.
 */
#include "av/package_catalog.h"

#include <openssl/evp.h>

#include <vector>

#include "platform/encoding.h"
#include "platform/file_stream.h"

namespace av {
namespace {

// MD5 of a file, streamed through one open file; empty when it cannot be
// read, or when `expected` is given and the open file is another version.
std::string file_md5(const NativePath& path, const FileStatus* expected) {
  InputFile file;
  FileStatus opened;
  // Type and version come from the opened handle, so the bytes hashed belong to the same file that
  // was compared with `expected`.
  if (!file.open(path) || !file.status(opened) || !opened.regular) return {};
  if (expected != nullptr && !same_file_version(opened, *expected)) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string out;
  if (ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1) {
    std::vector<unsigned char> buf(1 << 16);
    bool ok = true;
    for (;;) {
      const std::int64_t n = file.read(buf.data(), buf.size());
      // A read error clears ok and ends the loop, and the context is still freed. Any failure
      // returns an empty string, which never equals a stored digest.
      if (n < 0) ok = false;
      if (n <= 0) break;
      if (EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n)) != 1) ok = false;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (ok && EVP_DigestFinal_ex(ctx, md, &len) == 1) out = to_hex(ByteSpan(md, len));
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

}  // namespace

PackageCatalog::PackageCatalog(NativePath info_dir) : info_dir_(std::move(info_dir)) {}

PackageCatalog& PackageCatalog::system() {
  static PackageCatalog catalog("/var/lib/dpkg/info");
  return catalog;
}

void PackageCatalog::refresh_locked() {
  FileStatus st;
  // -2 marks a missing or non-folder database. loaded_mtime_ starts at -1, so the first call
  // always loads, and a database that disappears empties the index once and stays empty until the
  // folder returns.
  const std::int64_t mtime = file_status(info_dir_, st) && st.directory ? st.mtime_ns : -2;
  if (mtime == loaded_mtime_) return;
  loaded_mtime_ = mtime;
  entries_.clear();
  std::vector<DirEntry> files;
  if (mtime == -2 || !list_directory(info_dir_, files)) return;
  // Listed folders in canonical form, each resolved once.
  std::unordered_map<std::string, std::string> folders;
  // Only the folder part is resolved. "lib/x86_64-linux-gnu/libc.so.6" gives folder
  // "/lib/x86_64-linux-gnu", which is canonicalised once into the cache (or kept as listed if that
  // fails), and then "/libc.so.6" is appended.
  const auto canonical_entry = [&](std::string_view listed) {
    const std::size_t slash = listed.find_last_of('/');
    std::string folder = "/";
    if (slash != std::string_view::npos) folder.append(listed.substr(0, slash));
    auto it = folders.find(folder);
    if (it == folders.end()) {
      NativePath canonical;
      it = folders.emplace(folder, canonical_path(folder, canonical) ? from_native(canonical) : folder).first;
    }
    std::string key = it->second;
    if (key.empty() || key.back() != '/') key.push_back('/');
    key.append(slash == std::string_view::npos ? listed : listed.substr(slash + 1));
    return key;
  };
  const std::string suffix = ".md5sums";
  for (const DirEntry& f : files) {
    if (!f.regular || f.name.size() <= suffix.size() ||
        f.name.compare(f.name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string package = f.name.substr(0, f.name.size() - suffix.size());
    if (const auto colon = package.find(':'); colon != std::string::npos) package.resize(colon);  // drop ":arch"
    const std::string text = read_whole_file(join_path(info_dir_, f.name));
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + pos, end - pos);
      pos = end + 1;
      // "<md5>  <path>": 32 hex digits, two spaces, a path without its leading slash.
      if (line.size() < 35 || line[32] != ' ' || line[33] != ' ') continue;
      Bytes digest;
      if (!from_hex(line.substr(0, 32), digest)) continue;
      // The digest is re-encoded with to_hex so its case matches file_md5's output. A path listed
      // again in a later file overwrites the earlier entry.
      entries_[canonical_entry(line.substr(34))] = Entry{to_hex(digest), package};
    }
  }
}

bool PackageCatalog::verify(const NativePath& path, std::string& package, const FileStatus* expected) {
  NativePath canonical;
  // A path that cannot be canonicalised never verifies, and `package` is written only on success.
  if (!canonical_path(path, canonical)) return false;
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    refresh_locked();
    const auto it = entries_.find(from_native(canonical));
    if (it == entries_.end()) return false;
    entry = it->second;
  }
  // The canonical name is hashed: it is the path the database vouches for.
  if (file_md5(canonical, expected) != entry.md5) return false;
  package = entry.package;
  return true;
}

}  // namespace av
