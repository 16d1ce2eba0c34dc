/*
 * Turns one file into one ScanResult. scan_file checks the name's status and answers from the
 * cache when the file version, feed version and options generation all match. Otherwise it joins a
 * scan of the same version already in progress, or registers its own InFlight and calls
 * scan_unshared. scan_unshared either hashes an oversized file through hash_only, or reads the
 * file whole and runs scan_buffer, then hands the result to store. mutex_ guards options_,
 * generation_, cache_ and in_flight_ and is never held while a file is read. The allow list is
 * applied to each returned copy, so cached results stay unallowed.
 */
#include "av/scanner.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "ai/detector.h"
#include "av/allow_list.h"
#include "av/archive_scanner.h"
#include "av/script_review.h"
#include "av/signature_db.h"
#include "av/trust_check.h"
#include "platform/encoding.h"
#include "platform/file_stream.h"
#include "platform/sha256.h"

namespace av {
namespace {

// Size of the single reused buffer that hash_only reads through, so a file above the content limit
// is never held whole in memory.
constexpr std::size_t kChunk = 1048576;
// store empties the whole cache once it holds more than this many entries, rather than evicting
// one, so the cache peaks one entry above the limit.
constexpr std::size_t kCacheLimit = 200000;

const char* const kNotRegular = "Not a readable regular file";
const char* const kNoSize = "Couldn't read the file";
const char* const kNoOpen = "Couldn't open the file";
const char* const kChanged = "Couldn't read the complete file, or the file changed during scanning";
const char* const kTooBig = "Signature hash checked; content scan skipped because the file exceeds the size limit";
const char* const kKnown = "Known malware (signature database)";

// Only verdict and detail change; path, size and any sha256 already set stay as they were.
void set_error(ScanResult& r, const char* detail) {
  r.verdict = Verdict::Error;
  r.detail = detail;
}

// Reads until `n` bytes arrived or the stream ends; returns the count read,
// or -1 on a hard error.
std::int64_t read_full(InputFile& file, std::uint8_t* buf, std::size_t n) {
  // Short reads are retried; a zero return ends the loop early, so callers compare the count with
  // n to detect a file that shrank.
  std::size_t got = 0;
  while (got < n) {
    const std::int64_t r = file.read(buf + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<std::int64_t>(got);
}

// True when the stream is at its end.
bool at_eof(InputFile& file) {
  // Consumes one byte if there is one; a read error returns -1, which also counts as not at the
  // end.
  std::uint8_t peek;
  return read_full(file, &peek, 1) == 0;
}

// The format must hold exactly one double conversion; a score of 0.873 with "%.0f%%" gives "87%".
std::string percent_text(const char* format, double score) {
  char buf[96];
  std::snprintf(buf, sizeof buf, format, score * 100.0);
  return buf;
}

}  // namespace

Scanner::Scanner(std::shared_ptr<SignatureDB> db, std::shared_ptr<ai::Detector> detector)
    : db_(std::move(db)), detector_(std::move(detector)) {}

void Scanner::set_options(const ScanOptions& options) {
  std::lock_guard lock(mutex_);
  options_ = options;
  // Any scan that snapshotted the old generation fails the generation check in store, so its
  // result is never cached under the new options.
  ++generation_;
  cache_.clear();
}

ScanOptions Scanner::options() const {
  std::lock_guard lock(mutex_);
  return options_;
}

std::size_t Scanner::cache_size() const {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

void Scanner::set_allow_list(std::shared_ptr<AllowList> allowed) { allowed_ = std::move(allowed); }

namespace {

// The detail is built before the name is cleared, because it quotes the detection name.
void mark_allowed(ScanResult& result) {
  result.detail = "Allowed by the user (detected as " + result.name + ")";
  result.verdict = Verdict::Clean;
  result.name.clear();
}

}  // namespace

void Scanner::apply_allow_list(ScanResult& result) const {
  // Error results made before hashing have an empty sha256 and pass through unchanged, as do
  // results that are not threats.
  if (allowed_ && result.is_threat() && !result.sha256.empty() && allowed_->contains(result.sha256))
    mark_allowed(result);
}

bool Scanner::allowed_without_reading(ScanResult& result) const {
  // True means answered: with no list, no threat or no hash, the result needs no allow decision.
  // An empty contains_cached answer makes the caller treat the entry as a miss.
  if (!allowed_ || !result.is_threat() || result.sha256.empty()) return true;
  const std::optional<bool> allowed = allowed_->contains_cached(result.sha256);
  if (!allowed) return false;
  if (*allowed) mark_allowed(result);
  return true;
}

bool Scanner::cached_result(const NativePath& path, ScanResult& out) const {
  FileStatus st;
  if (!file_status(path, st, /*follow=*/true) || !st.regular) return false;
  return cached_result(path, file_version(st), out);
}

bool Scanner::cached_result(const NativePath& path, const FileVersion& version, ScanResult& out) const {
  // Without a database the feed version is 0; once the database reports a new version, every older
  // entry misses.
  const std::uint64_t feed_version = db_ ? db_->version() : 0;
  ScanResult found;
  {
    std::lock_guard lock(mutex_);
    // Entries are keyed by the converted path string, so two spellings of one file are cached
    // separately.
    const auto it = cache_.find(from_native(path));
    if (it == cache_.end() || it->second.version != version || it->second.feed_version != feed_version ||
        it->second.generation != generation_) {
      return false;
    }
    found = it->second.result;
  }
  if (!allowed_without_reading(found)) return false;
  out = std::move(found);
  return true;
}

ScanResult Scanner::scan_file(const NativePath& path) {
  ScanResult result;
  result.path = from_native(path);

  FileStatus st;
  if (!file_status(path, st, /*follow=*/true) || !st.regular) {
    set_error(result, kNotRegular);
    return result;
  }
  // A negative size means the status could not report one; scanning stops before any open.
  if (st.size < 0) {
    set_error(result, kNoSize);
    return result;
  }
  result.size = st.size;
  const FileVersion version = file_version(st);
  // Taken before the read: if the feed changes mid-scan, the entry is stored under the old version
  // and misses on the next lookup.
  const std::uint64_t feed_version = db_ ? db_->version() : 0;

  ScanOptions options;
  std::uint64_t generation;
  std::shared_ptr<InFlight> mine;
  {
    std::unique_lock lock(mutex_);
    // Options and generation are copied under the lock so a concurrent set_options cannot change
    // them partway through this scan.
    options = options_;
    generation = generation_;
    const auto it = cache_.find(result.path);
    if (it != cache_.end() && it->second.version == version && it->second.feed_version == feed_version &&
        it->second.generation == generation) {
      result = it->second.result;
      lock.unlock();
      apply_allow_list(result);
      return result;
    }
    // The same version already being read: wait for that read instead of a second one.
    if (const auto running = in_flight_.find(result.path);
        running != in_flight_.end() && running->second->version == version) {
      const std::shared_ptr<InFlight> other = running->second;
      // wait releases mutex_ while blocked, so the owner can take it to publish; the shared_ptr
      // keeps the InFlight alive after its erase.
      other->cv.wait(lock, [&] { return other->done; });
      result = other->result;
      lock.unlock();
      apply_allow_list(result);
      return result;
    } else if (running == in_flight_.end()) {
      mine = std::make_shared<InFlight>();
      mine->version = version;
      in_flight_.emplace(result.path, mine);
    }
  }
  result = scan_unshared(path, std::move(result), version, options, feed_version, generation);
  if (mine) {
    std::lock_guard lock(mutex_);
    // Publishing happens under the lock before notify_all, so each waiter's predicate sees done
    // and the finished result.
    mine->result = result;
    mine->done = true;
    // The entry is erased only while it still points to this scan's InFlight.
    if (const auto it = in_flight_.find(result.path); it != in_flight_.end() && it->second == mine) in_flight_.erase(it);
    mine->cv.notify_all();
  }
  // Applied to this caller's copy only; the cached and shared results keep the detection.
  apply_allow_list(result);
  return result;
}

ScanResult Scanner::scan_unshared(const NativePath& path, ScanResult result, const FileVersion& version,
                                  const ScanOptions& options, std::uint64_t feed_version, std::uint64_t generation) {
  // Size comes from the name's earlier status; the read must match it exactly.
  const std::int64_t size = version.size;
  // Opening never waits (the name may lead to a FIFO or device by now), and
  // only a regular file is read.
  InputFile file;
  FileStatus opened;
  if (!file.open(path) || !file.status(opened) || !opened.regular) {
    set_error(result, kNoOpen);
    return result;
  }
  // What was read is judged, and cached, as the version the open file had;
  // the name's earlier status only chose whether to read at all.
  const bool same_as_queried = file_version(opened) == version;

  // A negative limit means content is never read: a 20-byte file with a limit of 10 gets
  // hash_only, and so does any file with a limit of -1.
  if (options.max_content_bytes < 0 || size > options.max_content_bytes) {
    hash_only(file, size, result);
    file.close();
  } else {
    Bytes content;
    bool ok = true;
    // An allocation failure for a very large file becomes the kChanged error rather than an
    // exception.
    try {
      content.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    // A file that shrank gives a short count; one that grew leaves a byte for at_eof to find; both
    // become errors.
    ok = ok && read_full(file, content.data(), content.size()) == static_cast<std::int64_t>(content.size()) &&
         at_eof(file);
    file.close();
    if (!ok) {
      set_error(result, kChanged);
      return result;
    }
    // A fresh budget for each top-level file, shared by every nested archive scan below it.
    ExtractionBudget budget;
    // The opened file's status is passed as source, which is what permits the trust exemption in
    // scan_buffer.
    scan_buffer(content, result, options, budget, 0, std::string(), &opened);
  }
  if (same_as_queried) store(path, result, file_version(opened), feed_version, generation);
  return result;
}

void Scanner::hash_only(InputFile& file, std::int64_t size, ScanResult& result) const {
  // One reused buffer aligned to 32 bytes.
  struct Free { void operator()(void* p) const { std::free(p); } };
  std::unique_ptr<std::uint8_t, Free> buf(static_cast<std::uint8_t*>(std::aligned_alloc(32, kChunk)));
  if (!buf) {
    set_error(result, kChanged);
    return;
  }
  Sha256 hasher;
  std::int64_t total = 0;
  bool hard_error = false;
  // A zero read ends the loop early; the total is checked against size afterwards.
  while (total < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(size - total, kChunk));
    const std::int64_t got = read_full(file, buf.get(), want);
    if (got < 0) { hard_error = true; break; }
    if (got == 0) break;
    hasher.update(buf.get(), static_cast<std::size_t>(got));
    total += got;
  }
  // On any mismatch sha256 stays unset, so the error result cannot match the allow list.
  if (hard_error || total != size || !at_eof(file)) {
    set_error(result, kChanged);
    return;
  }
  const Digest digest = hasher.finish();
  result.sha256 = to_hex(digest);
  std::string name;
  if (db_ && db_->lookup(digest, name)) {
    result.verdict = Verdict::Malware;
    result.name = name;
    result.detail = kKnown;
  } else {
    // A hash that is not in the feed still yields an Error verdict with sha256 set, so store never
    // caches it and it is hashed again on the next scan.
    set_error(result, kTooBig);
  }
}

void Scanner::scan_buffer(ByteSpan bytes, ScanResult& result, const ScanOptions& options, ExtractionBudget& budget,
                          int depth, const std::string& member, const FileStatus* source) const {
  // At depth above 0 this hashes the archive member's bytes, not the outer file.
  const Digest digest = sha256(bytes);
  result.sha256 = to_hex(digest);

  std::string name;
  // Each signature match returns at once, so no later stage runs.
  if (db_ && db_->lookup(digest, name)) {
    result.verdict = Verdict::Malware;
    result.name = name;
    result.detail = kKnown;
    return;
  }
  if (builtin_signature_match(bytes, name)) {
    result.verdict = Verdict::Malware;
    result.name = name;
    result.detail = "Matched a built-in signature";
    return;
  }

  const ScriptReview review = review_script(bytes, depth > 0 ? member : result.path);
  if (review.is_script) result.file_type = review.kind;
  // An incomplete review marks Error but the pipeline continues; findings, the AI or an archive
  // verdict may overwrite the verdict later.
  if (review.incomplete) {
    result.incomplete = true;
    result.verdict = Verdict::Error;
    result.detail = "Static script review incomplete: input limit, encoded script, or unsupported bytes";
  }
  if (!review.findings.empty()) {
    result.verdict = Verdict::Suspicious;
    result.name = "Script/Review." + review.findings.front().id;
    std::string detail = "Review required (heuristic, not proof of malware): ";
    for (std::size_t i = 0; i < review.findings.size(); ++i) {
      if (i) detail += "; ";
      detail += review.findings[i].id + ": " + review.findings[i].description;
    }
    if (review.incomplete) detail += "; static script review incomplete";
    result.detail = detail;
  }
  // Gates only whether the trust exemption may overwrite detail; review findings keep their
  // Suspicious verdict either way.
  const bool review_clean = review.findings.empty() && !review.incomplete;

  if (options.ai_enabled && detector_ && detector_->ready() && options.max_content_bytes >= 0 &&
      static_cast<std::uint64_t>(bytes.size()) <= static_cast<std::uint64_t>(options.max_content_bytes)) {
    const ai::DetectorResult scored = detector_->score(bytes);
    result.file_type = ember::file_kind_name(scored.info.kind);
    if (scored.valid) {
      const double s = scored.score;
      result.ai_score = s;
      // Trust checks run only for top-level files with a path and a source status, and only when
      // the score reaches ai_suspicious.
      if (s >= options.ai_suspicious && result.inner.empty() && !result.path.empty() && source != nullptr) {
        const NativePath native = to_native(result.path);
        FileStatus st;
        // Trust is asked about the bytes that were read: the name must still
        // lead to that very file version, and each check proves it again.
        if (file_status(native, st, true) && st.regular && same_file_version(st, *source)) {
          std::string publisher;
          if (is_signed_by_trusted_publisher(native, publisher, source)) {
            if (review_clean) result.detail = "Signed by " + (publisher.empty() ? std::string("a trusted publisher") : publisher);
            // Returning here skips both the AI verdict and the archive inspection.
            return;
          }
          if (is_operating_system_file(native, source)) {
            // A score of -1 marks an operating-system file instead of a model score.
            result.ai_score = -1.0;
            if (review_clean) result.detail = "Operating-system file";
            return;
          }
        }
      }
      const std::string kind = ember::file_kind_name(scored.info.kind);
      // With ai_malicious 0.9 and ai_suspicious 0.6, a score of 0.95 gives Malware and returns; a
      // score of 0.75 gives Suspicious and continues to the archive inspection.
      if (s >= options.ai_malicious) {
        result.verdict = Verdict::Malware;
        result.name = kind + "/AI.Malicious";
        result.detail = percent_text("AI model, %.0f%% confident this is malware", s);
        return;
      }
      if (s >= options.ai_suspicious) {
        result.verdict = Verdict::Suspicious;
        result.name = kind + "/AI.Suspicious";
        result.detail = percent_text("AI model flagged this as suspicious (%.0f%%)", s);
      }
    }
  }

  // Archive inspection is reached only when no earlier stage returned.
  if (options.scan_archives) inspect_archive(*this, bytes, result, options, budget, depth, depth > 0 ? member : result.path);
}

void Scanner::store(const NativePath& path, const ScanResult& result, const FileVersion& version,
                    std::uint64_t feed_version, std::uint64_t generation) {
  // Error results are never cached, so the next request scans again.
  if (result.verdict == Verdict::Error) return;
  // The name must still lead to the version that was read, unchanged since.
  FileStatus after;
  // The name must still lead to the version that was read; otherwise the result is returned but
  // not remembered.
  if (!file_status(path, after, true) || file_version(after) != version) return;
  std::lock_guard lock(mutex_);
  // A set_options call during the scan makes this result stale, so it is dropped.
  if (generation != generation_) return;
  if (cache_.size() > kCacheLimit) cache_.clear();
  cache_[result.path] = CacheEntry{version, feed_version, generation, result};
}

}  // namespace av
