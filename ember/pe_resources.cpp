// The resource tree and version information of ember::PE. The walk keeps
// nothing but its warnings; depth (32), per-directory entries (4096), total
// entries (32768), a visited list against cycles, per-loop iteration caps
// (100000) and a step budget for all version walks of a file keep hostile
// trees bounded in time linear in the file size.
#include <algorithm>
#include <memory>

#include "ember/pe.h"
#include "ember/pe_util.h"

namespace ember {

namespace {

// Levels 0 through 32 are walked; parse_resources_directory rejects a call whose level is above
// this, so at most 33 nested directories are read.
constexpr int kMaxResourceDepth = 32;
// Compared with the sum of the named and id entry counts of one directory header, before any entry
// of it is read.
constexpr std::int64_t kMaxEntriesPerDirectory = 4096;
// Compared with resource_entries_total_, which accumulates over every directory of the file, so
// the directory that pushes the total past 32768 is abandoned whole.
constexpr std::int64_t kMaxResourceEntries = 32768;
// Bounds each of the outer block, string table and string loops of a version walk, independent of
// the shared step budget.
constexpr int kMaxLoop = 100000;
// Maximum units, or 131072 bytes, read for each key string of a version block.
constexpr std::int64_t kDefaultUnicodeMax = 65536;
// The version walks of one file take at most this many loop steps plus one
// per byte of the file. A version resource needs a few steps per string and
// the same data walked again is replayed, so real files stay far below it;
// without it, thousands of distinct entries naming overlapping hostile data
// cost time quadratic in the file size.
constexpr std::int64_t kVersionSteps = 1000000;

// Rounds base + offset up to a multiple of 4 and measures it from base rounded down to a multiple
// of 4. For base 0x1000 and offset 38: (38 + 0x1000 + 3) & ~3 = 0x1028, minus 0x1000 gives 40. The
// 32-bit masks also drop any bits above bit 31.
std::int64_t dword_align(std::int64_t offset, std::int64_t base) {
  return ((offset + base + 3) & 0xFFFFFFFCll) - (base & 0xFFFFFFFCll);
}

// Whether UTF-16LE bytes begin with the ASCII text `prefix`.
bool starts_with(ByteSpan units, std::u16string_view prefix) {
  // Each ASCII character needs two bytes, a low byte equal to it and a zero high byte.
  if (units.size() < 2 * prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (units[2 * i] != prefix[i] || units[2 * i + 1] != 0) return false;
  return true;
}

}  // namespace

// One level of the resource tree. Each kept entry either owns a subdirectory or carries the
// location of a data entry, never both.
struct PE::ResourceDirectory {
  struct Entry {
    // Raw Name field: with the high bit clear its low 16 bits are an id, otherwise the low 31 bits
    // are the offset of a counted name from the root.
    std::uint32_t name = 0;
    // With the high bit set the low 31 bits locate a subdirectory, otherwise a data entry, both
    // relative to the root.
    std::uint32_t offset_to_data = 0;
    bool is_id = false;
    std::unique_ptr<ResourceDirectory> directory;
    bool has_data = false;
    std::uint32_t data_rva = 0;
    std::uint32_t data_size = 0;
  };
  std::vector<Entry> entries;
};

// The root's rva is also the base for every relative offset in the tree. The returned tree is
// dropped; only the warnings and counters set during the walk remain.
void PE::parse_resources(std::int64_t rva) {
  std::vector<std::int64_t> visited;
  parse_resources_directory(rva, rva, 0, visited);
}

// ---------------------------------------------------------------- strings

std::int64_t PE::aligned_double_nul(std::int64_t x) {
  // Returns the first position y at or after x, with the same parity as x, where data_[y] and
  // data_[y + 1] are both zero, or the file size if none. nul_runs_[parity] maps each scanned
  // start to that answer, so every position of a recorded stretch shares its end and each byte is
  // scanned about once per parity.
  const auto size = static_cast<std::int64_t>(data_.size());
  auto& runs = nul_runs_[x & 1];
  auto next = runs.upper_bound(x);
  if (next != runs.begin()) {
    const auto prev = std::prev(next);
    // x lies inside a stretch already scanned, and the scan from there reached the same end.
    if (prev->first <= x && x <= prev->second) return prev->second;
  }
  // The scan can stop at the next recorded stretch, because from there on the answer is already
  // known.
  const std::int64_t stop = next == runs.end() ? size : next->first;
  std::int64_t found = size;
  std::int64_t y = x;
  for (; y + 1 < size; y += 2) {
    if (y == stop) break;
    if (data_[static_cast<std::size_t>(y)] == 0 && data_[static_cast<std::size_t>(y + 1)] == 0) break;
  }
  // Reaching the next stretch merges it into this one, so the map keeps disjoint stretches and
  // later lookups take one step.
  if (y + 1 < size && y == stop && next != runs.end()) {
    found = next->second;  // joined a stretch scanned before
    runs.erase(next);
  } else if (y + 1 < size) {
    // Otherwise the loop stopped on a zero pair, or ran out of file and found stays at the file
    // size.
    found = y;
  }
  runs.emplace(x, found);
  return found;
}

// The string ends at the first two zero bytes at an even distance from its
// start, or with the bytes read. In 2^18 bytes an odd-placed pair can occur
// at most 65536 times (a pair at odd p leaves byte p + 2 non-zero), so the
// reader's limit of 100000 searches never binds there and the search is the
// first even-placed pair alone. Beyond it the limit could only bind after
// 200000 units, letting the string run on past that pair. The first 256 bytes are one view;
// only when they hold no terminator and the maximum is larger is the rest
// fetched, which may throw and may lie elsewhere in the file.
PE::UnicodeText PE::unicode_string_at_rva(std::int64_t rva, std::int64_t max_chars) {
  // A zero maximum gives empty text without touching memory.
  if (max_chars == 0) return {};
  // This probe runs before the negative check, so a negative maximum still goes through the same
  // address check as a real read.
  data_at_rva(rva, 2);
  if (max_chars < 0) return {};
  const std::int64_t m = 2 * max_chars;
  const std::int64_t requested = std::min<std::int64_t>(m, 256);
  // The piece up to its first even-placed pair of zero bytes (setting
  // `ended`), or its whole units.
  auto up_to_terminator = [&](ByteSpan piece, bool& ended) {
    ended = false;
    if (piece.empty()) return piece;
    // The piece is a view into data_, so this is its file offset, and it gives the parity the
    // terminator search uses.
    const std::int64_t at = piece.data() - data_.data();
    const auto len = static_cast<std::int64_t>(piece.size());
    const std::int64_t p = aligned_double_nul(at);
    // The pair counts only when both of its bytes lie inside the piece. Without one, an odd
    // trailing byte is cut so the piece holds whole units.
    ended = p + 1 < at + len;
    return piece.first(static_cast<std::size_t>(ended ? p - at : len & ~std::int64_t{1}));
  };
  const ByteSpan first = data_at_rva(rva, requested);
  const auto len = static_cast<std::int64_t>(first.size());
  UnicodeText text;
  bool ended = false;
  text.head = up_to_terminator(first, ended);
  // The tail is read only when the head held no terminator, came back at its full 256 bytes, and
  // the maximum allows more. For max_chars 1000: m = 2000, the head covers 256 bytes and the tail
  // the next 1744 from rva + 256.
  if (!ended && len == requested && len < m) text.tail = up_to_terminator(data_at_rva(rva + len, m - len), ended);
  return text;
}

// Sums per unit: 1 below 0x80, 2 below 0x800, 6 for a surrogate unit, 3 otherwise. Sums of whole
// 256-byte blocks are cached per parity of the start offset, so the same data measured again costs
// little.
std::int64_t PE::rendered_length(ByteSpan units) {
  if (units.empty()) return 0;
  constexpr std::uint16_t kUnsummed = 0xFFFF;  // a block sums to at most 128 * 6
  const std::uint8_t* const base = data_.data();
  const std::int64_t parity = (units.data() - base) & 1;
  auto& blocks = rendered_blocks_[parity];
  // One sum slot per 256 bytes of the file, created on the first call for this parity.
  if (blocks.empty()) blocks.assign(data_.size() / 256 + 1, kUnsummed);
  auto unit = [](const std::uint8_t* b) -> std::int64_t {
    const unsigned c = b[0] | (b[1] << 8);
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    if (c >= 0xD800 && c <= 0xDFFF) return 6;
    return 3;
  };
  // Block k of a parity covers the bytes [parity + 256k, parity + 256k + 256).
  const std::uint8_t* x = units.data();
  const std::uint8_t* const end = x + (units.size() & ~std::size_t{1});
  std::int64_t n = 0;
  // Units up to the first block boundary are summed one by one. For a string at offset 300 of 600
  // bytes, 106 units lead up to 512, block 2 covers 512 to 768 from the cache, and the last 66
  // units are summed in the final loop.
  for (; x < end && ((x - base - parity) & 255) != 0; x += 2) n += unit(x);
  for (; end - x >= 256; x += 256) {
    std::uint16_t& sum = blocks[static_cast<std::size_t>((x - base - parity) >> 8)];
    if (sum == kUnsummed) {
      sum = 0;
      for (int i = 0; i < 256; i += 2) sum = static_cast<std::uint16_t>(sum + unit(x + i));
    }
    n += sum;
  }
  for (; x < end; x += 2) n += unit(x);
  return n;
}

// Memoized on (rva, max_chars). A failed read is stored as a summary with failed set, so a
// repeated bad key is not read again.
const PE::UnicodeSummary& PE::unicode_summary(std::int64_t rva, std::int64_t max_chars) {
  const auto key = std::make_pair(rva, max_chars);
  if (const auto it = unicode_cache_.find(key); it != unicode_cache_.end()) return it->second;
  UnicodeSummary u;
  try {
    const UnicodeText s = unicode_string_at_rva(rva, max_chars);
    u.rendered = rendered_length(s.head) + rendered_length(s.tail);
    // A string of 14 units or more has its first 128 in the head.
    u.string_file_info = s.units() >= 14 && starts_with(s.head, u"StringFileInfo");
    u.var_file_info = !u.string_file_info && s.units() >= 11 && starts_with(s.head, u"VarFileInfo");
  } catch (const PEFormatError&) {
    u.failed = true;
  }
  return unicode_cache_.emplace(key, u).first->second;
}

// The 16-bit count that precedes a resource name string, or 0 when it cannot be read in full.
std::int64_t PE::counted_string_length(std::int64_t rva) {
  try {
    const ByteSpan b = data_at_rva(rva, 2);
    if (b.size() < 2) return 0;
    return le16(b, 0);
  } catch (const PEFormatError&) {
    return 0;
  }
}

// ---------------------------------------------------------------- resource tree

std::optional<PE::ResourceDirectory> PE::parse_resources_directory(std::int64_t rva, std::int64_t base, int level,
                                                                    std::vector<std::int64_t>& visited) {
  // Only the outermost call seeds the path with the root, so a subdirectory pointing back to the
  // root is caught as a cycle.
  if (visited.empty()) visited.push_back(rva);
  if (level > kMaxResourceDepth) {
    warn("Error parsing the resources directory. Excessively nested table depth " + std::to_string(level) + " (>" +
         std::to_string(kMaxResourceDepth) + ")");
    return std::nullopt;
  }
  ByteSpan header;
  try {
    header = data_at_rva(rva, 16);
  } catch (const PEFormatError&) {
    warn("Invalid resources directory. Can't read directory data at RVA: " + hex_signed(rva));
    return std::nullopt;
  }
  const std::int64_t header_offset = offset_from_rva(rva);
  if (header.size() < 16) {
    warn("Corrupt header \"IMAGE_RESOURCE_DIRECTORY\" at file offset " + std::to_string(header_offset) +
         ". Exception: 'Data length less than expected header length.'");
    warn("Invalid resources directory. Can't parse directory data at RVA: " + hex_signed(rva));
    return std::nullopt;
  }
  // Named entries are counted at byte 12 and id entries at byte 14. Widening before the sum keeps
  // up to 131070 from wrapping.
  const std::int64_t count = static_cast<std::int64_t>(le16(header, 12)) + le16(header, 14);
  if (count > kMaxEntriesPerDirectory) {
    warn("Error parsing the resources directory. The directory contains " + std::to_string(count) + " entries (>" +
         std::to_string(kMaxEntriesPerDirectory) + ")");
    return std::nullopt;
  }
  // Added before any entry is read, so a directory that fails later still uses up its share of the
  // limit.
  resource_entries_total_ += count;
  if (resource_entries_total_ > kMaxResourceEntries) {
    warn("Error parsing the resources directory. The file contains at least " + std::to_string(resource_entries_total_) +
         " entries (>" + std::to_string(kMaxResourceEntries) + ")");
    return std::nullopt;
  }

  ResourceDirectory dir;
  std::vector<std::int64_t> names_to_render;
  std::optional<std::pair<std::int64_t, std::int64_t>> last_name;
  const auto file_size = static_cast<std::int64_t>(data_.size());
  std::int64_t pos = rva + 16;
  for (std::int64_t i = 0; i < count; ++i, pos += 8) {
    // Checked at the start of each entry once names or data have added up to more bytes than the
    // file holds; warned only once per file.
    if (!resource_size_warned_ && file_size < resource_bytes_total_) {
      resource_size_warned_ = true;
      warn("Resource size " + hex_signed(resource_bytes_total_) + " exceeds file size " + hex_signed(file_size) +
           ", overlapping resources found.");
    }
    const std::string invalid_entry =
        "Error parsing the resources directory, Entry " + std::to_string(i) + " is invalid, RVA = " + hex_signed(pos) + ". ";
    std::optional<ByteSpan> raw;
    try {
      raw = struct_at_rva("IMAGE_RESOURCE_DIRECTORY_ENTRY", pos, 8, true);
    } catch (const PEFormatError&) {
      warn(invalid_entry);
      break;
    }
    if (!raw) {
      warn(invalid_entry);
      break;
    }
    ResourceDirectory::Entry entry;
    entry.name = le32(*raw, 0);
    entry.offset_to_data = le32(*raw, 4);
    entry.is_id = (entry.name & 0x80000000u) == 0;
    const std::uint32_t id = entry.name & 0xFFFF;

    if (!entry.is_id) {
      // Name offsets, like data offsets, are relative to the root directory.
      const std::int64_t offset = base + (entry.name & 0x7FFFFFFFu);
      const std::int64_t length = counted_string_length(offset);
      resource_bytes_total_ += length;
      // Only the previous name of this directory is compared. A previous name at 0x100 with count
      // 8 covers (0x100, 0x108], so a name at 0x104 ends the loop; the previous name is then
      // dropped from rendering and the current one is never added.
      if (last_name && last_name->first < offset && offset <= last_name->second) {
        if (!names_to_render.empty()) names_to_render.pop_back();
        warn("Error parsing the resources directory, attempting to read entry name. Entry names overlap " +
             hex_signed(offset));
        break;
      }
      last_name = std::make_pair(offset, offset + length);
      names_to_render.push_back(offset);
    }

    if (entry.offset_to_data & 0x80000000u) {
      const std::int64_t target = base + (entry.offset_to_data & 0x7FFFFFFFu);
      // visited holds only the current path. It is pushed before the recursion and popped after,
      // so a target already on the path ends the loop silently, while the same subdirectory
      // reached from two parents is walked twice.
      if (std::find(visited.begin(), visited.end(), target) != visited.end()) break;
      visited.push_back(target);
      auto child = parse_resources_directory(target, base, level + 1, visited);
      visited.pop_back();
      // A failed subdirectory also ends this directory's loop, keeping the entries read before it.
      if (!child) break;
      // For id 6 at any level, every language leaf under the child's id subdirectories has its
      // data range probed, and each unreadable range gets a warning.
      if (entry.is_id && id == 6) {
        for (const auto& res : child->entries) {
          if (!res.directory || !res.is_id) continue;
          for (const auto& lang : res.directory->entries) {
            if (!lang.has_data) continue;
            try {
              data_at_rva(lang.data_rva, static_cast<std::int64_t>(lang.data_size));
            } catch (const PEFormatError&) {
              warn("Error parsing resource of type RT_STRING at RVA " + hex_signed(lang.data_rva) + " with size " +
                   std::to_string(lang.data_size));
            }
          }
        }
      }
      entry.directory = std::make_unique<ResourceDirectory>(std::move(*child));
    } else {
      // The high bit is clear here, so the offset needs no mask.
      const std::int64_t target = base + entry.offset_to_data;
      std::optional<ByteSpan> data_entry;
      try {
        // Probed first so an unreadable address gets this warning rather than the one
        // struct_at_rva would give.
        data_at_rva(target, 16);
      } catch (const PEFormatError&) {
        warn("Error parsing a resource directory data entry, the RVA is invalid: " + hex_signed(target));
        break;
      }
      data_entry = struct_at_rva("IMAGE_RESOURCE_DATA_ENTRY", target, 16, true);
      if (!data_entry) break;
      entry.has_data = true;
      entry.data_rva = le32(*data_entry, 0);
      entry.data_size = le32(*data_entry, 4);
      // Data sizes and name counts together feed the overlap warning above.
      resource_bytes_total_ += entry.data_size;
    }
    dir.entries.push_back(std::move(entry));

    // Checked after the entry is stored. Only the leaves under the first child of an id 16 entry
    // at the root are walked as version information.
    if (level == 0 && id == 16) {
      const auto& last = dir.entries.back();
      if (last.directory && !last.directory->entries.empty() && last.directory->entries[0].directory) {
        for (const auto& v : last.directory->entries[0].directory->entries)
          if (v.has_data) parse_version_information(v.data_rva, v.data_size);
      }
    }
  }

  // Names are read after the loop, each past its 2-byte count with the count as the maximum; only
  // the failure warning matters.
  for (const std::int64_t offset : names_to_render) {
    try {
      unicode_string_at_rva(offset + 2, counted_string_length(offset));
    } catch (const PEFormatError&) {
      warn("Failed rendering pascal string, attempting to read from RVA " + hex_signed(offset + 2));
    }
  }
  // Returned even when the loop stopped early, holding the entries read so far.
  return dir;
}

// ---------------------------------------------------------------- version information

void PE::parse_version_information(std::int64_t d, std::int64_t z) {
  // Memoized on (rva, size). A repeated entry replays the warnings its first walk gave instead of
  // walking again.
  const auto key = std::make_pair(d, z);
  if (const auto it = version_walks_.find(key); it != version_walks_.end()) {
    warnings_.insert(warnings_.end(), it->second.begin(), it->second.end());
    return;
  }
  // A negative budget means no walk of this file has run yet.
  if (version_steps_left_ < 0) version_steps_left_ = kVersionSteps + static_cast<std::int64_t>(data_.size());
  // Once the budget is spent, new walks are skipped, though cached ones above still replay.
  if (version_steps_left_ == 0) return;
  const std::size_t before = warnings_.size();
  // Captured so a walk that sets either one-time alignment flag is left out of the cache.
  const bool file_alignment_warned = file_alignment_warned_, section_alignment_warned = section_alignment_warned_;
  walk_version_information(d, z);
  // A walk cut short by the step budget, or one that gave a one-time
  // alignment warning, would not come out the same a second time.
  if (version_steps_left_ > 0 && file_alignment_warned == file_alignment_warned_ &&
      section_alignment_warned == section_alignment_warned_)
    version_walks_.emplace(key, std::vector<std::string>(warnings_.begin() + static_cast<std::ptrdiff_t>(before),
                                                         warnings_.end()));
}

// One step of a version walk's block, table or string loops; false once the
// file's budget is spent, after one warning.
bool PE::version_step() {
  // The step that brings the budget to zero fails. Walks return at once on false, and no new walk
  // starts at zero, so the warning appears once per file.
  if (--version_steps_left_ > 0) return true;
  version_steps_left_ = 0;
  warn("Too many steps parsing the version information (>" +
       std::to_string(kVersionSteps + static_cast<std::int64_t>(data_.size())) + "). Aborting.");
  return false;
}

void PE::walk_version_information(std::int64_t d, std::int64_t z) {
  std::int64_t start = 0;
  try {
    start = offset_from_rva(d);
  } catch (const PEFormatError&) {
    warn("Error parsing the version information, attempting to read OffsetToData with RVA: " + hex_signed(d));
    return;
  }
  // raw may hold fewer than z bytes, so every block read below checks its bounds against
  // raw.size().
  const ByteSpan raw = slice(start, start + z);
  auto corrupt = [&](const char* name, std::int64_t offset) {
    warn(std::string("Corrupt header \"") + name + "\" at file offset " + std::to_string(offset) +
         ". Exception: 'Data length less than expected header length.'");
  };
  // The 6-byte block header at offset o of the version data, or none.
  struct Block {
    std::uint16_t Length, ValueLength, Type;
  };
  auto block_at = [&](std::int64_t o) -> std::optional<Block> {
    // A block needs its 6 header bytes inside raw, counted from o.
    if (o < 0 || o > static_cast<std::int64_t>(raw.size()) || static_cast<std::int64_t>(raw.size()) - o < 6)
      return std::nullopt;
    const auto u = static_cast<std::size_t>(o);
    return Block{le16(raw, u), le16(raw, u + 2), le16(raw, u + 4)};
  };

  const auto vs = block_at(0);
  if (!vs) {
    corrupt("VS_VERSIONINFO", start);
    return;
  }
  // Only the key's head decides: it is VS_VERSION_INFO, or the warning shows
  // its first 64 units. Nothing longer is decoded.
  std::optional<std::u16string> key;
  {
    const std::int64_t rva = d + 6;
    std::int64_t max = kDefaultUnicodeMax;
    // The key may run to the end of its section, counting the larger of raw and virtual size. For
    // a section at 0x2000 with sizes 0x800 and 0x600 and a key at 0x2106, the limit is (0x2800 -
    // 0x2106) >> 1 = 893 units.
    if (const SectionHeader* s = section_by_rva(rva))
      max = (static_cast<std::int64_t>(s->VirtualAddress) + std::max(s->SizeOfRawData, s->VirtualSize) - rva) >> 1;
    try {
      const UnicodeText text = unicode_string_at_rva(rva, max);
      // At most 64 units are kept, and all of them lie in the head, which holds up to 128.
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(text.units(), 64));
      key.emplace(n, u'\0');
      for (std::size_t i = 0; i < n; ++i) (*key)[i] = static_cast<char16_t>(text.head[2 * i] | (text.head[2 * i + 1] << 8));
    } catch (const PEFormatError&) {
      warn("Error parsing the version information, attempting to read VS_VERSION_INFO string. Can't read unicode string "
           "at offset " +
           hex_signed(rva));
    }
  }
  if (!key) {
    warn("Invalid VS_VERSION_INFO block: None");
    return;
  }
  if (*key != u"VS_VERSION_INFO") {
    std::string shown;
    for (std::size_t i = 0; i < key->size(); ++i)
      shown.push_back((*key)[i] < 0x80 ? static_cast<char>((*key)[i]) : '?');
    warn("Invalid VS_VERSION_INFO block: " + shown);
    return;
  }
  // The fixed part follows the 6-byte header and the 16 units of "VS_VERSION_INFO" with its
  // terminator, 6 + 32 = 38, aligned; it needs the 52 bytes of VS_FIXEDFILEINFO.
  const std::int64_t f = dword_align(38, d);
  if (f < 0 || static_cast<std::int64_t>(raw.size()) - f < 52) {
    corrupt("VS_FIXEDFILEINFO", start + f);
    return;
  }

  std::int64_t s = dword_align(f + 52, d);
  for (int outer = 0; outer < kMaxLoop; ++outer) {
    if (!version_step()) return;
    const auto block = block_at(s);
    if (!block) {
      corrupt("StringFileInfo", start + s);
      warn("Error parsing StringFileInfo/VarFileInfo struct");
      return;
    }
    // Child block keys are skipped by their rendered length rather than their unit count: a key
    // rendered as 14 moves the table start to s + 6 + 30, then aligned.
    const UnicodeSummary block_key = unicode_summary(d + s + 6, kDefaultUnicodeMax);
    if (block_key.failed) {
      warn("Error parsing the version information, attempting to read StringFileInfo string. Can't read unicode string "
           "at offset " +
           hex_signed(d + s + 6));
      break;
    }
    // Only blocks of type 0 or 1 that carry no value have their children walked.
    const bool plain = block->Type <= 1 && block->ValueLength == 0;
    if (block_key.string_file_info) {
      if (plain) {
        std::int64_t t = dword_align(s + 6 + 2 * (block_key.rendered + 1), d);
        for (int tables = 0; tables < kMaxLoop; ++tables) {
          if (!version_step()) return;
          const auto table = block_at(t);
          if (!table) {
            corrupt("StringTable", start + t);
            break;
          }
          const UnicodeSummary table_key = unicode_summary(d + t + 6, kDefaultUnicodeMax);
          if (table_key.failed) {
            warn("Error parsing the version information, attempting to read StringTable string. Can't read unicode "
                 "string at offset " +
                 hex_signed(d + t + 6));
            break;
          }
          std::int64_t e = dword_align(t + 6 + 2 * (table_key.rendered + 1), d);
          // Strings are read only while they start inside the table's own Length.
          for (int strings = 0; strings < kMaxLoop && e < t + table->Length; ++strings) {
            if (!version_step()) return;
            const auto str = block_at(e);
            if (!str) {
              corrupt("String", start + e);
              break;
            }
            const UnicodeSummary str_key = unicode_summary(d + e + 6, kDefaultUnicodeMax);
            bool failed = str_key.failed;
            if (!failed) {
              try {
                // Also requires the key's rva to map to a file offset, even when the read itself
                // succeeded.
                offset_from_rva(d + e + 6);
              } catch (const PEFormatError&) {
                failed = true;
              }
            }
            if (failed) {
              warn("Error parsing the version information, attempting to read StringTable Key string. Can't read "
                   "unicode string at offset " +
                   hex_signed(d + e + 6));
              break;
            }
            // The value follows the key and its terminator and is read with ValueLength as the
            // maximum; a ValueLength of 0 reads nothing and cannot fail.
            const std::int64_t v = dword_align(2 * (str_key.rendered + 1) + e + 6, d);
            failed = unicode_summary(d + v, str->ValueLength).failed;
            if (!failed) {
              try {
                offset_from_rva(d + v);
              } catch (const PEFormatError&) {
                failed = true;
              }
            }
            if (failed) {
              warn("Error parsing the version information, attempting to read StringTable Value string. Can't read "
                   "unicode string at offset " +
                   hex_signed(d + v));
              break;
            }
            // A zero Length jumps to the table end, so a string header of zeros cannot hold the
            // loop in place.
            e = str->Length == 0 ? t + table->Length : dword_align(str->Length + e, d);
          }
          const std::int64_t next = dword_align(table->Length + t, d);
          // A table whose aligned Length does not advance stops the table loop.
          if (next == t) break;
          t = next;
          if (t >= block->Length) break;
        }
      }
    } else if (block_key.var_file_info) {
      if (plain) {
        // Only the first Var of the block is checked.
        const std::int64_t r = dword_align(s + 6 + 2 * (block_key.rendered + 1), d);
        if (!block_at(r)) {
          corrupt("Var", start + r);
        } else if (unicode_summary(d + r + 6, kDefaultUnicodeMax).failed) {
          warn("Error parsing the version information, attempting to read VarFileInfo Var string. Can't read unicode "
               "string at offset " +
               hex_signed(d + r + 6));
        }
      }
    }
    // A zero Length stops the walk, since the next block would be read at the same place.
    if (block->Length == 0) break;
    s = dword_align(block->Length + s, d);
    // Blocks are read only while they start inside the root block's Length, measured from the
    // start of the version data.
    if (s >= vs->Length) break;
  }
}

}  // namespace ember
