/*
 * Turns labelled file lists and folder trees into feature vectors and stores them in a binary
 * feature file. extract_samples asks an optional FeatureCache before reading each file and adds
 * new vectors to it. The cache is persisted in the same format, with each sample's path field
 * holding its path, size and mtime key. kind_matches selects which samples a model kind trains or
 * evaluates on.
 */
#include "tools/trainer/feature_set.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/file_system.h"

namespace trainer {
namespace {

// load_samples rejects any file whose first eight bytes differ from these.
constexpr char kMagic[8] = {'K', 'A', 'V', 'F', 'E', 'A', 'T', '1'};

// Copies the value's bytes in the machine's own byte order. load_samples reads them back the same
// way.
template <typename T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

// Holds the string by reference, so the string must outlive the reader. A read that needs more
// bytes than remain fails and leaves the position unchanged, so s_.size() - pos_ never wraps.
class Reader {
 public:
  explicit Reader(const std::string& s) : s_(s) {}
  template <typename T>
  bool get(T& v) {
    if (s_.size() - pos_ < sizeof(T)) return false;
    std::memcpy(&v, s_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  bool get_bytes(std::size_t n, void* dst) {
    if (s_.size() - pos_ < n) return false;
    std::memcpy(dst, s_.data() + pos_, n);
    pos_ += n;
    return true;
  }

 private:
  const std::string& s_;
  std::size_t pos_ = 0;
};

}  // namespace

// Each line is "0 path" or "1 path". A trailing CR is stripped, and blank lines and lines starting
// with '#' are skipped. On a bad line, entries from earlier lines stay appended to out.
bool read_list_file(const std::string& list, std::vector<std::pair<int, std::string>>& out, std::string* error) {
  std::ifstream in(list);
  if (!in) {
    if (error) *error = "cannot open " + list;
    return false;
  }
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // The length of at least 3 ensures a path of at least one character after the label and space.
    if (line.size() < 3 || (line[0] != '0' && line[0] != '1') || line[1] != ' ') {
      if (error) *error = list + ":" + std::to_string(n) + ": expected \"<0|1> <path>\"";
      return false;
    }
    out.emplace_back(line[0] - '0', line.substr(2));
  }
  return true;
}

// root/benign is walked with label 0 and root/malicious with label 1, appending to out.
void list_labelled_tree(const std::string& root, std::vector<std::pair<int, std::string>>& out) {
  for (int label : {0, 1}) {
    FolderWalk walk;
    walk.on_file = [&](const NativePath& f) { out.emplace_back(label, from_native(f)); };
    walk_folder(to_native(join_path(root, label ? "malicious" : "benign")), walk);
  }
}

// A change in size or modification time gives a new key, so a changed file misses the cache.
std::string FeatureCache::key(const std::string& path, std::int64_t size, std::int64_t mtime_ns) {
  return path + "\t" + std::to_string(size) + "\t" + std::to_string(mtime_ns);
}

bool FeatureCache::load(const std::string& path, std::string* error) {
  // A missing cache file is not an error; the cache simply starts empty.
  if (!path_exists(to_native(path))) return true;
  std::vector<Sample> all;
  if (!load_samples(path, all, error)) return false;
  // Stored paths are cache keys (see put). A duplicate key keeps the later sample.
  for (Sample& s : all) entries_[s.path] = std::move(s);
  return true;
}

bool FeatureCache::save(const std::string& path, std::string* error) const {
  std::vector<Sample> all;
  all.reserve(entries_.size());
  for (const auto& [k, s] : entries_) all.push_back(s);
  return save_samples(path, all, error);
}

const Sample* FeatureCache::find(const std::string& key) const {
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

// Stores a copy whose path is replaced by the key, so save and load round-trip the keys.
void FeatureCache::put(const std::string& key, const Sample& s) {
  Sample& e = entries_[key];
  e = s;
  e.path = key;
}

// Files that fail stat, are not regular, are under 4 bytes, or are above max_size are counted as
// skipped. On a cache hit, kind and features come from the cache while path and label come from
// the list. Cache entries are never removed, so save keeps old keys too.
std::vector<Sample> extract_samples(const std::vector<std::pair<int, std::string>>& files, std::int64_t max_size,
                                    std::size_t* skipped, FeatureCache* cache) {
  std::vector<Sample> out;
  std::size_t skip = 0;
  for (const auto& [label, path] : files) {
    FileStatus st;
    if (!file_status(to_native(path), st) || !st.regular || st.size < 4 || st.size > max_size) {
      ++skip;
      continue;
    }
    Sample s;
    s.path = path;
    s.label = label;
    const std::string key = FeatureCache::key(path, st.size, st.mtime_ns);
    if (const Sample* hit = cache ? cache->find(key) : nullptr) {
      s.kind = hit->kind;
      s.features = hit->features;
      ++cache->hits;
      out.push_back(std::move(s));
      continue;
    }
    std::string bytes = read_whole_file(to_native(path));
    // The file is checked again because its bytes may differ from what stat reported.
    if (bytes.size() < 4) {
      ++skip;
      continue;
    }
    ember::FeatureInfo info;
    s.features = ember::extract_features(as_bytes(bytes), &info);
    s.kind = info.kind;
    // A vector of the wrong length is skipped and not cached.
    if (s.features.size() != ember::kFeatureCount) {
      ++skip;
      continue;
    }
    if (cache) cache->put(key, s);
    out.push_back(std::move(s));
  }
  if (skipped) *skipped = skip;
  return out;
}

// The layout is the magic, a uint32 feature count, and a uint64 sample count. Each sample then has
// a uint8 label, a uint8 kind, a uint32 path length, the path bytes, and its floats. A path
// "a.exe" takes 11 bytes plus 4 per feature.
bool save_samples(const std::string& path, const std::vector<Sample>& samples, std::string* error) {
  std::string out(kMagic, sizeof kMagic);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(ember::kFeatureCount));
  put<std::uint64_t>(out, samples.size());
  for (const Sample& s : samples) {
    put<std::uint8_t>(out, static_cast<std::uint8_t>(s.label));
    put<std::uint8_t>(out, static_cast<std::uint8_t>(s.kind));
    put<std::uint32_t>(out, static_cast<std::uint32_t>(s.path.size()));
    out += s.path;
    out.append(reinterpret_cast<const char*>(s.features.data()), s.features.size() * sizeof(float));
  }
  if (!write_file_atomic(to_native(path), std::string_view(out))) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

// Appends to out. A failure part-way leaves the samples read so far in out.
bool load_samples(const std::string& path, std::vector<Sample>& out, std::string* error) {
  std::string data = read_whole_file(to_native(path));
  auto bad = [&] {
    if (error) *error = "not a feature file: " + path;
    return false;
  };
  if (data.size() < sizeof kMagic || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0) return bad();
  Reader r(data);
  char magic[8];
  std::uint32_t cols = 0;
  std::uint64_t count = 0;
  if (!r.get_bytes(8, magic) || !r.get(cols) || !r.get(count) || cols != ember::kFeatureCount) return bad();
  for (std::uint64_t i = 0; i < count; ++i) {
    Sample s;
    std::uint8_t label = 0, kind = 0;
    std::uint32_t len = 0;
    // A length above the whole file's size is rejected before resize, so a corrupt length cannot
    // force a huge allocation.
    if (!r.get(label) || !r.get(kind) || !r.get(len) || len > data.size()) return bad();
    s.path.resize(len);
    s.features.resize(cols);
    if (!r.get_bytes(len, s.path.data()) || !r.get_bytes(cols * sizeof(float), s.features.data())) return bad();
    s.label = label;
    s.kind = static_cast<ember::FileKind>(kind);
    out.push_back(std::move(s));
  }
  return true;
}

// Kinds 1 to 6 can match: "all" takes all of them and "PE" takes 1 to 3. Any other model kind must
// equal the kind's name. Kind 0 and values above 6 never match.
bool kind_matches(const std::string& model_kind, ember::FileKind kind) {
  int k = static_cast<int>(kind);
  if (model_kind == "all") return k >= 1 && k <= 6;
  if (model_kind == "PE") return k >= 1 && k <= 3;
  return k >= 1 && k <= 6 && model_kind == ember::file_kind_name(kind);
}

}  // namespace trainer
