#include "av/archive_scanner.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "av/archive_reader.h"
#include "av/container_format.h"
#include "av/scanner.h"
#include "av/szdd_reader.h"
#include "av/zip_reader.h"

namespace av {
namespace {

const char* const kUnsupported = "encrypted, corrupt, or unsupported member: ";
const char* const kNesting = "nesting limit reached";
const char* const kEntryLimit = "entry limit reached";
const char* const kMemberLimit = "member exceeds the size limit";
const char* const kTotalLimit = "total extraction limit reached";

// Records one problem on the archive's result: always `incomplete`; in the
// detail only when nothing more important is said there already.
void note(ScanResult& parent, const std::string& problem) {
  parent.incomplete = true;
  if (parent.verdict == Verdict::Clean) {
    parent.verdict = Verdict::Error;
    parent.detail = "Archive scan incomplete: " + problem;
  } else if (parent.verdict == Verdict::Suspicious) {
    parent.detail += "; archive scan incomplete: " + problem;
  }
}

// Folds one member's outcome into the archive's; true when the archive is
// decided (a malware member) and no further member needs a look.
bool merge(ScanResult& parent, const ScanResult& member, const std::string& member_name) {
  parent.incomplete = parent.incomplete || member.incomplete;
  const bool adopt = member.verdict == Verdict::Malware ||
                     (member.verdict == Verdict::Suspicious &&
                      (parent.verdict == Verdict::Clean || parent.verdict == Verdict::Error));
  if (adopt) {
    parent.verdict = member.verdict;
    parent.name = member.name;
    parent.ai_score = member.ai_score;
    parent.inner = member.inner.empty() ? member_name : member_name + "!" + member.inner;
    parent.detail = "Inside archive: " + parent.inner + " \u2014 " + member.detail;
    return member.verdict == Verdict::Malware;
  }
  if (member.verdict == Verdict::Error) note(parent, member_name + ": " + member.detail);
  return false;
}

// One member's buffer, left uninitialised: pages the member's data never
// reaches (a declared size larger than the data) are never touched.
struct MemberBuffer {
  explicit MemberBuffer(std::uint64_t size) : data(new (std::nothrow) std::uint8_t[size ? size : 1]), size(size) {}
  std::span<std::uint8_t> span() const { return {data.get(), data ? static_cast<std::size_t>(size) : 0}; }
  std::unique_ptr<std::uint8_t[]> data;
  std::uint64_t size;
};

// The limits every format shares, checked in the order the notes are given.
struct Limits {
  const ScanOptions& options;
  ExtractionBudget& budget;

  bool entries_left() const {
    return options.max_entries > 0 && budget.entries < static_cast<std::uint64_t>(options.max_entries);
  }
  bool member_fits(std::uint64_t size) const {
    return options.max_member_bytes >= 0 && size <= static_cast<std::uint64_t>(options.max_member_bytes);
  }
  // What the total still allows; -1 when nothing at all.
  std::int64_t total_left() const {
    if (options.max_total_bytes < 0) return -1;
    const std::uint64_t total = static_cast<std::uint64_t>(options.max_total_bytes);
    return budget.bytes > total ? -1 : static_cast<std::int64_t>(total - budget.bytes);
  }
  // Notes the first limit `size` breaks; false when it fits both.
  bool refuse(ScanResult& parent, std::uint64_t size) const {
    if (!member_fits(size)) {
      note(parent, kMemberLimit);
      return true;
    }
    const std::int64_t left = total_left();
    if (left < 0 || size > static_cast<std::uint64_t>(left)) {
      note(parent, kTotalLimit);
      return true;
    }
    return false;
  }
};

// Scans one extracted member and merges it; true when the archive is decided.
bool scan_member(const Scanner& scanner, ByteSpan data, ScanResult& parent, const ScanOptions& options,
                 ExtractionBudget& budget, int depth, const std::string& name) {
  ScanResult member;
  scanner.scan_buffer(data, member, options, budget, depth + 1, name);
  return merge(parent, member, name);
}

// ---------------------------------------------------------------------------
// ZIP members the ZIP reader cannot decode (methods other than stored and
// deflate) are read through the archive library when it knows the method.
// The library walks the same directory; members are matched by name and
// size. The walk goes forward and starts over at most once per lookup, and
// all lookups of one archive together take a bounded number of steps.
class ZipFallback {
 public:
  ZipFallback(ByteSpan bytes, std::uint64_t members) : bytes_(bytes), steps_left_(4 * members + 16) {}

  ArchiveReader* find(const std::string& name, std::uint64_t size) {
    for (int pass = 0; pass < 2; ++pass) {
      if (!open_ && !reopen()) return nullptr;
      ArchiveEntry e;
      while (steps_left_ > 0) {
        --steps_left_;
        const ArchiveReader::Step step = reader_.next(e);
        if (step != ArchiveReader::Step::Entry) break;
        if (e.name == name && e.size && *e.size == size && !e.encrypted) return &reader_;
      }
      open_ = false;
      if (steps_left_ == 0) return nullptr;
    }
    return nullptr;
  }

 private:
  bool reopen() {
    open_ = reader_.open(bytes_, ArchiveReader::Formats::Zip);
    return open_;
  }
  ByteSpan bytes_;
  ArchiveReader reader_;
  bool open_ = false;
  std::uint64_t steps_left_;
};

// Reads exactly `out.size()` bytes of the current entry and checks that its
// data ends there (where the library checks CRCs).
bool read_exactly(ArchiveReader& reader, std::span<std::uint8_t> out) {
  if (reader.read(out) != static_cast<std::int64_t>(out.size())) return false;
  std::uint8_t extra;
  return reader.read({&extra, 1}) == 0;
}

void visit_zip(const Scanner& scanner, ByteSpan bytes, ScanResult& parent, const ScanOptions& options,
               ExtractionBudget& budget, int depth) {
  if (depth >= options.max_depth) {
    note(parent, kNesting);
    return;
  }
  ZipReader zip;
  if (!zip.open(bytes)) {
    note(parent, "invalid or unsupported ZIP archive");
    return;
  }
  const Limits limits{options, budget};
  const std::uint64_t count = zip.member_count();
  std::optional<ZipFallback> fallback;
  for (std::uint64_t index = 0; index < count; ++index) {
    if (!limits.entries_left()) {
      note(parent, kEntryLimit);
      break;
    }
    ++budget.entries;

    ZipMember m;
    if (!zip.stat(index, m)) {
      note(parent, "couldn't read an archive member");
      continue;
    }
    // A directory holds nothing to scan. An entry that is marked as one but
    // declares content is scanned like a file, so the mark cannot hide data.
    if (m.directory && m.size == 0) continue;
    const bool other_method = !m.supported && !m.encrypted;
    if ((!m.supported && !other_method) || (m.compressed_size == 0 && m.size != 0)) {
      note(parent, kUnsupported + m.name);
      continue;
    }
    ArchiveReader* library = nullptr;
    if (other_method) {
      if (!fallback) fallback.emplace(bytes, count);
      library = fallback->find(m.name, m.size);
      if (!library) {
        note(parent, kUnsupported + m.name);
        continue;
      }
    }
    if (limits.refuse(parent, m.size)) continue;
    // Charged before extracting: a failed extraction still used the budget.
    budget.bytes += m.size;

    MemberBuffer buffer(m.size);
    const bool extracted = buffer.data && (library ? read_exactly(*library, buffer.span()) : zip.extract(index, buffer.span()));
    if (!extracted) {
      note(parent, kUnsupported + m.name);
      continue;
    }
    if (scan_member(scanner, buffer.span(), parent, options, budget, depth, m.name)) break;
  }
}

// ---------------------------------------------------------------------------
// Containers read by the archive library, visited as a stream.

// Compression suffixes and what a file loses of its name when decompressed.
struct Suffix {
  std::string_view suffix;
  std::string_view replacement;
};
constexpr std::array<Suffix, 20> kSuffixes = {{
    {".tar.gz", ".tar"}, {".tgz", ".tar"},   {".taz", ".tar"},   {".gz", ""},     {".z", ""},
    {".tar.bz2", ".tar"}, {".tbz2", ".tar"}, {".tbz", ".tar"},   {".bz2", ""},    {".txz", ".tar"},
    {".xz", ""},          {".tlz", ".tar"},  {".lzma", ""},      {".lz", ""},     {".tzst", ".tar"},
    {".zst", ""},         {".lz4", ""},      {".gzip", ""},      {".bzip2", ""},  {".zstd", ""},
}};

// A name without its folders.
std::string base_name(const std::string& name) {
  const std::size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool ends_with_nocase(std::string_view s, std::string_view tail) {
  if (s.size() < tail.size()) return false;
  for (std::size_t i = 0; i < tail.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - tail.size() + i])) != tail[i]) return false;
  return true;
}

// The name of the one file inside a compressed file: the file's own name
// without its folders and its compression suffix ("x.tar.gz" holds "x.tar").
std::string decompressed_name(const std::string& name) {
  std::string base = base_name(name);
  for (const Suffix& s : kSuffixes) {
    if (base.size() > s.suffix.size() && ends_with_nocase(base, s.suffix)) {
      return base.substr(0, base.size() - s.suffix.size()) + std::string(s.replacement);
    }
  }
  return base;
}

enum class PassOver { Done, OutOfBudget, Failed };

// Decodes the rest of the current entry without keeping it, charging every
// byte to the total: a stream can only be passed over by decoding it.
PassOver pass_over(ArchiveReader& reader, const Limits& limits) {
  std::array<std::uint8_t, 65536> scratch;
  for (;;) {
    const std::int64_t left = limits.total_left();
    if (left <= 0) {
      // Nothing left to spend: done only when the entry's data has ended.
      std::uint8_t probe;
      const std::int64_t n = reader.read({&probe, 1});
      return n == 0 ? PassOver::Done : n < 0 ? PassOver::Failed : PassOver::OutOfBudget;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, scratch.size()));
    const std::int64_t n = reader.read({scratch.data(), want});
    if (n < 0) return PassOver::Failed;
    limits.budget.bytes += static_cast<std::uint64_t>(n);
    if (n < static_cast<std::int64_t>(want)) return PassOver::Done;
  }
}

ArchiveReader::Compression compression_of(const ContainerFormat& format) {
  using From = ContainerFormat::Compression;
  using To = ArchiveReader::Compression;
  switch (format.compression) {
    case From::Gzip: return To::Gzip;
    case From::Bzip2: return To::Bzip2;
    case From::Xz: return To::Xz;
    case From::Lzma: return To::Lzma;
    case From::Lzip: return To::Lzip;
    case From::Zstd: return To::Zstd;
    case From::Lz4: return To::Lz4;
    case From::Compress: return To::Compress;
    case From::None:
    case From::Other: break;
  }
  return To::None;
}

void visit_library(const Scanner& scanner, ByteSpan bytes, const ContainerFormat& format, ScanResult& parent,
                   const ScanOptions& options, ExtractionBudget& budget, int depth, const std::string& name) {
  if (depth >= options.max_depth) {
    note(parent, kNesting);
    return;
  }
  const std::string what = format.name;
  ArchiveReader reader;
  if (!reader.open(bytes, ArchiveReader::Formats::Containers, compression_of(format))) {
    note(parent, "unreadable " + what + " data: " + reader.error());
    return;
  }
  ArchiveEntry e;
  ArchiveReader::Step step = reader.next(e);
  if (step == ArchiveReader::Step::End && format.compression != ContainerFormat::Compression::None) {
    // Decompressed data that an archive format takes for an empty archive
    // (a tar end marker is only zeros) is read as the one file it is, so
    // nothing after such a start goes unseen.
    if (!reader.open(bytes, ArchiveReader::Formats::Raw, compression_of(format))) {
      note(parent, "unreadable " + what + " data: " + reader.error());
      return;
    }
    step = reader.next(e);
  }
  const Limits limits{options, budget};
  bool first = true;
  for (;; step = reader.next(e)) {
    if (step == ArchiveReader::Step::End) break;
    if (step == ArchiveReader::Step::Failed) {
      note(parent, (first ? "unreadable " : "damaged ") + what + " archive: " + reader.error());
      break;
    }
    first = false;
    if (!limits.entries_left()) {
      note(parent, kEntryLimit);
      break;
    }
    ++budget.entries;
    const std::string member = reader.single_file() ? decompressed_name(name) : e.name;

    // Only file content is scanned; whatever data another kind of entry
    // carries is still decoded past within the budget.
    const bool content = e.has_data || (!e.directory && e.size && *e.size > 0);
    std::optional<std::uint64_t> fits;  // the member's size when it may be extracted
    if (content && e.encrypted) {
      note(parent, "encrypted member: " + member);
    } else if (content && e.size) {
      if (!limits.refuse(parent, *e.size)) fits = e.size;
    } else if (content) {
      // No recorded size: decoded into a buffer as large as the limits allow.
      const std::int64_t left = limits.total_left();
      if (!limits.member_fits(0)) {
        note(parent, kMemberLimit);
      } else if (left < 0) {
        note(parent, kTotalLimit);
      } else {
        const std::uint64_t cap = std::min<std::uint64_t>(static_cast<std::uint64_t>(options.max_member_bytes),
                                                          static_cast<std::uint64_t>(left));
        MemberBuffer buffer(cap + 1);
        if (!buffer.data) {
          note(parent, kMemberLimit);
          break;
        }
        const std::int64_t n = reader.read(buffer.span());
        if (n < 0) {
          note(parent, "couldn't decode " + member + ": " + reader.error());
          break;
        }
        const std::uint64_t got = static_cast<std::uint64_t>(n);
        budget.bytes += std::min(got, cap);
        if (got > cap) {
          note(parent, cap == static_cast<std::uint64_t>(options.max_member_bytes) ? kMemberLimit : kTotalLimit);
          break;  // the rest of the stream would be decoded for nothing
        }
        if (scan_member(scanner, buffer.span().first(static_cast<std::size_t>(got)), parent, options, budget, depth,
                        member)) {
          break;
        }
        continue;
      }
    }

    if (fits) {
      budget.bytes += *fits;  // charged before extracting, as for ZIP members
      MemberBuffer buffer(*fits);
      if (!buffer.data) {
        note(parent, kMemberLimit);
        break;
      }
      if (!read_exactly(reader, buffer.span())) {
        note(parent, "couldn't decode " + member + ": " + reader.error());
        continue;
      }
      if (scan_member(scanner, buffer.span(), parent, options, budget, depth, member)) break;
      continue;
    }
    const PassOver passed = pass_over(reader, limits);
    if (passed == PassOver::OutOfBudget) {
      note(parent, kTotalLimit);
      break;
    }
    if (passed == PassOver::Failed) {
      // An encrypted member was noted above; what follows it stays unseen.
      if (!(content && e.encrypted)) note(parent, "couldn't decode " + member + ": " + reader.error());
      break;
    }
  }
}

// A file compressed by COMPRESS.EXE: one member, named after the file with
// its final "_" given back the character it stands for.
void visit_szdd(const Scanner& scanner, ByteSpan bytes, ScanResult& parent, const ScanOptions& options,
                ExtractionBudget& budget, int depth, const std::string& name) {
  if (depth >= options.max_depth) {
    note(parent, kNesting);
    return;
  }
  const Limits limits{options, budget};
  if (!limits.entries_left()) {
    note(parent, kEntryLimit);
    return;
  }
  ++budget.entries;
  std::string member = base_name(name);
  if (!member.empty() && member.back() == '_' && szdd_missing_char(bytes) != '\0') member.back() = szdd_missing_char(bytes);
  const std::uint64_t size = szdd_declared_size(bytes).value_or(0);
  if (limits.refuse(parent, size)) return;
  budget.bytes += size;
  MemberBuffer buffer(size);
  if (!buffer.data || !szdd_expand(bytes, buffer.span())) {
    note(parent, "couldn't decode " + member + ": the compressed data is damaged or ends early");
    return;
  }
  scan_member(scanner, buffer.span(), parent, options, budget, depth, member);
}

}  // namespace

bool looks_like_zip(ByteSpan b) {
  return b.size() >= 4 && b[0] == 'P' && b[1] == 'K' &&
         ((b[2] == 3 && b[3] == 4) || (b[2] == 5 && b[3] == 6) || (b[2] == 7 && b[3] == 8));
}

void inspect_zip(const Scanner& scanner, ByteSpan bytes, ScanResult& parent, const ScanOptions& options,
                 ExtractionBudget& budget, int depth) {
  if (!options.scan_archives || !looks_like_zip(bytes)) return;
  visit_zip(scanner, bytes, parent, options, budget, depth);
}

void inspect_archive(const Scanner& scanner, ByteSpan bytes, ScanResult& parent, const ScanOptions& options,
                     ExtractionBudget& budget, int depth, const std::string& name) {
  if (!options.scan_archives) return;
  const ContainerFormat format = identify_container(bytes);
  switch (format.kind) {
    case ContainerKind::None:
      return;
    case ContainerKind::Zip:
      visit_zip(scanner, bytes, parent, options, budget, depth);
      return;
    case ContainerKind::Library:
      visit_library(scanner, bytes, format, parent, options, budget, depth, name);
      return;
    case ContainerKind::Unsupported:
      if (depth >= options.max_depth) note(parent, kNesting);
      else note(parent, std::string(format.name) + " archives cannot be opened");
      return;
    case ContainerKind::Szdd:
      visit_szdd(scanner, bytes, parent, options, budget, depth, name);
      return;
    case ContainerKind::Executable:
      break;
  }
  // A program with an archive appended: the program itself was scanned as a
  // file; the archive's members are scanned as the program's members.
  const std::optional<AppendedArchive> appended = find_appended_archive(bytes);
  if (!appended) return;
  if (appended->format.kind == ContainerKind::Zip) {
    visit_zip(scanner, appended->offsets_from_file_start ? bytes : bytes.subspan(appended->offset), parent, options,
              budget, depth);
  } else {
    visit_library(scanner, bytes.subspan(appended->offset), appended->format, parent, options, budget, depth, name);
  }
}

}  // namespace av
