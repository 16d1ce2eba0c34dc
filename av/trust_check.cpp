#include "av/trust_check.h"

#include <map>
#include <new>
#include <mutex>
#include <tuple>

#include "av/authenticode_verifier.h"
#include "av/package_catalog.h"
#include "platform/file_stream.h"

namespace av {
namespace {

constexpr std::int64_t kMaxVerifyBytes = 536870912;
constexpr std::size_t kCacheLimit = 4096;

// Verification results by path and file version (device, inode, size, both
// times): a signature check reads and hashes the whole file, and the same
// files are rescanned often; a replaced file is a new version.
using TrustKey =
    std::tuple<std::string, std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t>;
struct TrustCache {
  std::mutex mutex;
  std::map<TrustKey, std::pair<bool, std::string>> entries;
};

TrustCache& cache() {
  static TrustCache c;
  return c;
}

// The image as read through one open file that is `version`; false when the
// name now leads elsewhere or the file cannot be read whole.
bool read_version(const NativePath& path, const FileStatus& version, std::string& out) {
  InputFile file;
  FileStatus opened;
  if (!file.open(path) || !file.status(opened) || !same_file_version(opened, version)) return false;
  try {
    out.assign(static_cast<std::size_t>(version.size), '\0');
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::size_t got = 0;
  while (got < out.size()) {
    const std::int64_t r = file.read(reinterpret_cast<std::uint8_t*>(out.data()) + got, out.size() - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool check_signature(const NativePath& path, const FileStatus& version, std::string& publisher) {
  std::string package;
  if (PackageCatalog::system().verify(path, package, &version)) {
    publisher = package + " (Debian package)";
    return true;
  }
  std::string content;
  if (!read_version(path, version, content)) return false;
  if (content.size() < 2 || content[0] != 'M' || content[1] != 'Z') return false;
  return verify_authenticode(as_bytes(content), TrustStore{}, publisher);
}

}  // namespace

bool is_signed_by_trusted_publisher(const NativePath& path, std::string& publisher, const FileStatus* expected) {
  FileStatus st;
  if (!file_status(path, st) || !st.regular || st.size > kMaxVerifyBytes) return false;
  if (expected != nullptr && !same_file_version(st, *expected)) return false;
  const TrustKey key{from_native(path), st.device, st.inode, st.size, st.mtime_ns, st.ctime_ns};
  {
    std::lock_guard lock(cache().mutex);
    const auto it = cache().entries.find(key);
    if (it != cache().entries.end()) {
      if (it->second.first) publisher = it->second.second;
      return it->second.first;
    }
  }
  std::string name;
  const bool ok = check_signature(path, st, name);
  // A file that changed during the check proves nothing about either version.
  FileStatus after;
  if (!file_status(path, after) || !same_file_version(after, st)) return false;
  {
    std::lock_guard lock(cache().mutex);
    if (cache().entries.size() >= kCacheLimit) cache().entries.clear();
    cache().entries[key] = {ok, name};
  }
  if (ok) publisher = name;
  return ok;
}

bool is_operating_system_file(const NativePath& path, const FileStatus* expected) {
  NativePath canonical;
  if (!weakly_canonical_path(path, canonical)) return false;
  static const char* const kSystemFolders[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32",
                                               "/boot", "/opt"};
  bool inside = false;
  for (const char* folder : kSystemFolders)
    inside = inside || (canonical.size() > std::string_view(folder).size() && path_is_within(canonical, folder));
  if (!inside || expected == nullptr) return inside;
  FileStatus st;
  return file_status(canonical, st, /*follow=*/false) && st.regular && same_file_version(st, *expected);
}

}  // namespace av
