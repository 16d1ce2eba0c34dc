// ember::PE over generated images damaged by hand: each case breaks one
// structure and expects the exact warning (or exception) the parser gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ember/pe.h"
#include "tests/ember/pe_builder.h"

namespace {

using test::PEBuilder;
using ::testing::Contains;
using ::testing::HasSubstr;

// Builds small PE32 and PE32+ images with test::PEBuilder, damages one structure per case, and
// checks that ember::PE reports a given warning string without throwing. The helper writers place
// well-known PE structures at fixed RVAs, so a case only has to overwrite the one field it breaks.
// warning_cases pairs each damage with its image kind and expected text. The parameterized
// PEWarning test gives every case a fresh builder, applies the damage, parses the image and looks
// for the text among the warnings. The baseline test first shows that the undamaged images parse
// with no warnings.
constexpr std::uint32_t kFar = 0x900000;  // an RVA in no section and beyond the file

// Gives PEBuilder::at(rva) as decimal text, the form in which the corrupt-header messages print
// file offsets; the debug cases use the same form directly, as "8192" for 0x2000.
std::string off(std::uint32_t rva) { return std::to_string(PEBuilder::at(rva)); }
// Builds the message for a structure too short for its header; quoted selects the variant whose
// exception text is in single quotes, which the resource and version cases expect.
std::string corrupt(const std::string& name, const std::string& offset, bool quoted = false) {
  return "Corrupt header \"" + name + "\" at file offset " + offset +
         (quoted ? ". Exception: 'Data length less than expected header length.'"
                 : ". Exception: Data length less than expected header length.");
}

// One import descriptor at `rva` followed by a zero descriptor.
void import_descriptor(PEBuilder& b, std::uint32_t rva, std::uint32_t oft, std::uint32_t name, std::uint32_t ft) {
  // Writes the 20-byte IMAGE_IMPORT_DESCRIPTOR: OriginalFirstThunk at 0, TimeDateStamp and
  // ForwarderChain zero, Name at 12 and FirstThunk at 16. The 20 zeroed bytes after it form the
  // terminating descriptor.
  const std::size_t o = PEBuilder::at(rva);
  b.w32(o, oft);
  b.w32(o + 4, 0);
  b.w32(o + 8, 0);
  b.w32(o + 12, name);
  b.w32(o + 16, ft);
  b.zero(o + 20, 20);
}

// A thunk table of `values` and its terminator at `rva`.
void thunks(PEBuilder& b, std::uint32_t rva, const std::vector<std::uint64_t>& values) {
  // Each value advances o by b.thunk(), so the stride follows what the builder reports for its
  // image kind. The final zero write is the terminator, so the table takes one slot more than
  // values holds.
  std::size_t o = PEBuilder::at(rva);
  for (const auto v : values) {
    b.wt(o, v);
    o += b.thunk();
  }
  b.wt(o, 0);
}

// A hint/name entry is a zero hint word, followed at +2 by the name.
void hint_name(PEBuilder& b, std::uint32_t rva, const std::string& name) {
  b.w16(PEBuilder::at(rva), 0);
  b.wstr(PEBuilder::at(rva) + 2, name);
}

// Imports `names` from `dll`: descriptor at 0x1100, ILT 0x1200, IAT 0x1300,
// dll name 0x1400, hint/name entries from 0x1500.
void simple_imports(PEBuilder& b, const std::string& dll, const std::vector<std::string>& names) {
  // t collects each hint/name RVA: three names give 0x1500, 0x1520 and 0x1540. A name longer than
  // the 0x20 spacing minus the 2-byte hint runs into the next entry.
  std::vector<std::uint64_t> t;
  std::uint32_t r = 0x1500;
  for (const auto& n : names) {
    hint_name(b, r, n);
    t.push_back(r);
    r += 0x20;
  }
  // The ILT and IAT get identical contents, so both tables list the same symbols.
  thunks(b, 0x1200, t);
  thunks(b, 0x1300, t);
  b.wstr(PEBuilder::at(0x1400), dll);
  import_descriptor(b, 0x1100, 0x1200, 0x1400, 0x1300);
  // Directory 1 is 40 bytes: the one descriptor plus its zero terminator.
  b.dir(1, 0x1100, 40);
}

// Export directory at 0x2000 (size 0x800): functions 0x2100, names 0x2300,
// ordinals 0x2500, strings from 0x2600 (in the .rdata section).
struct Export {
  std::string name;  // empty: by ordinal only
  // Stored in this entry's slot of the function table.
  std::uint32_t address;
};
// Unnamed entries take a function slot but no name or ordinal slot. Each ordinal is the entry's
// index in list, not biased by Base 1. A nonzero functions_count replaces list.size() as
// NumberOfFunctions.
void exports(PEBuilder& b, const std::vector<Export>& list, std::uint32_t functions_count = 0) {
  const std::size_t d = PEBuilder::at(0x2000);
  b.zero(d, 40);
  std::uint32_t named = 0;
  // named becomes NumberOfNames, so only non-empty names are counted.
  for (const auto& e : list) named += !e.name.empty();
  b.w32(d + 16, 1);  // Base
  // NumberOfFunctions sits at 20 and NumberOfNames at 24, followed by the three table RVAs at 28,
  // 32 and 36 of the 40-byte directory.
  b.w32(d + 20, functions_count ? functions_count : static_cast<std::uint32_t>(list.size()));
  b.w32(d + 24, named);
  b.w32(d + 28, 0x2100);
  b.w32(d + 32, 0x2300);
  b.w32(d + 36, 0x2500);
  std::uint32_t s = 0x2600, n = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    b.w32(PEBuilder::at(0x2100) + 4 * i, list[i].address);
    if (list[i].name.empty()) continue;
    b.w32(PEBuilder::at(0x2300) + 4 * n, s);
    b.w16(PEBuilder::at(0x2500) + 2 * n, static_cast<std::uint16_t>(i));
    b.wstr(PEBuilder::at(s), list[i].name);
    // Steps past the name and one terminator byte, so the strings pack end to end. For example,
    // {"good", "bad name"} puts "good" at 0x2600 and "bad name" at 0x2605.
    s += static_cast<std::uint32_t>(list[i].name.size() + 1);
    ++n;
  }
  // Size 0x800 covers 0x2000 up to 0x27FF, so the tables and strings stay inside the directory
  // while the strings end before 0x2800.
  b.dir(0, 0x2000, 0x800);
}

// A resource directory header with `named` + `ids` entries at file offset o.
void res_dir(PEBuilder& b, std::size_t o, std::uint16_t named, std::uint16_t ids) {
  // A 16-byte IMAGE_RESOURCE_DIRECTORY: named-entry count at 12 and id-entry count at 14;
  // characteristics, timestamp and version stay zero.
  b.zero(o, 16);
  b.w16(o + 12, named);
  b.w16(o + 14, ids);
}
// The first dword is an id or, with the high bit set, a name offset. The second is an offset from
// the resource directory start: a subdirectory when its high bit is set, a data entry otherwise.
void res_entry(PEBuilder& b, std::size_t o, std::uint32_t name, std::uint32_t offset_to_data) {
  b.w32(o, name);
  b.w32(o + 4, offset_to_data);
}
// A 16-byte data entry: data RVA and size, with code page and reserved left zero.
void res_data(PEBuilder& b, std::size_t o, std::uint32_t rva, std::uint32_t size) {
  b.zero(o, 16);
  b.w32(o, rva);
  b.w32(o + 4, size);
}

// A version resource: type 16 -> id 1 -> language 0x409 -> data entry at
// resource offset 0x60 describing `size` bytes at RVA `rva`; the resource
// directory is at 0x3000.
void version_resource(PEBuilder& b, std::uint32_t rva, std::uint32_t size) {
  // Each level is a 16-byte header plus one 8-byte entry, so the levels at 0x00, 0x18 and 0x30
  // follow each other without overlap. The data entry at 0x60 lies inside the 0x100-byte
  // directory.
  const std::size_t r = PEBuilder::at(0x3000);
  res_dir(b, r, 0, 1);
  res_entry(b, r + 16, 16, 0x80000018);
  res_dir(b, r + 0x18, 0, 1);
  res_entry(b, r + 0x28, 1, 0x80000030);
  res_dir(b, r + 0x30, 0, 1);
  res_entry(b, r + 0x40, 0x409, 0x60);
  res_data(b, r + 0x60, rva, size);
  b.dir(2, 0x3000, 0x100);
}

// A well-formed VS_VERSIONINFO block at file offset o; returns its length.
std::size_t version_block(PEBuilder& b, std::size_t o, const std::u16string& key = u"VS_VERSION_INFO") {
  // Rounds up to a multiple of 4, the boundary every child block and value starts on; 0x26 becomes
  // 0x28.
  auto align = [&](std::size_t x) { return (x + 3) & ~std::size_t{3}; };
  std::size_t p = o;
  // Follows the VS_VERSIONINFO header: wLength at 0 (patched last, once the end is known),
  // wValueLength 52 for the fixed info, wType 0, then the UTF-16 key at 6.
  b.w16(p + 2, 52);
  b.w16(p + 4, 0);
  b.wu16str(p + 6, key);
  // With the default 15-unit key plus terminator, 6 + 32 = 0x26 rounds to 0x28, the offset the
  // fixed-file-info case expects. Adding the 52-byte value gives 0x5C, where StringFileInfo
  // starts.
  p = align(p + 6 + 2 * (key.size() + 1));
  b.zero(p, 52);
  // Only the first dword of the 52-byte fixed info is set; the rest stays zero.
  b.w32(p, 0xFEEF04BD);
  p = align(p + 52);
  // StringFileInfo { StringTable "040904b0" { String "Name" = "Value" } }
  const std::size_t sfi = p;
  // Containers have wValueLength 0 at 2; wType 1 at 4 marks text.
  b.w16(sfi + 2, 0);
  b.w16(sfi + 4, 1);
  b.wu16str(sfi + 6, u"StringFileInfo");
  // The key lengths are fixed: "StringFileInfo" with terminator is 15 units, so st = sfi + 0x24.
  // Then 9 units put str at st + 0x18, and 5 units put the value at str + 0x10.
  const std::size_t st = align(sfi + 6 + 2 * 15);
  b.w16(st + 2, 0);
  b.w16(st + 4, 1);
  b.wu16str(st + 6, u"040904b0");
  const std::size_t str = align(st + 6 + 2 * 9);
  // wValueLength 6 counts "Value" and its terminator in UTF-16 units.
  b.w16(str + 2, 6);
  b.w16(str + 4, 1);
  b.wu16str(str + 6, u"Name");
  const std::size_t val = align(str + 6 + 2 * 5);
  b.wu16str(val, u"Value");
  // The value ends at val + 12, so str_end = str + 0x1C. StringFileInfo thus spans 0x5C to 0xB4
  // from o.
  const std::size_t str_end = align(val + 12);
  // Lengths are patched innermost first. Each reaches str_end because every container here holds
  // one child.
  b.w16(str, static_cast<std::uint16_t>(str_end - str));
  b.w16(st, static_cast<std::uint16_t>(str_end - st));
  b.w16(sfi, static_cast<std::uint16_t>(str_end - sfi));
  // VarFileInfo { Var "Translation" = 0x04b00409 }
  const std::size_t vfi = str_end;
  b.w16(vfi + 2, 0);
  b.w16(vfi + 4, 1);
  b.wu16str(vfi + 6, u"VarFileInfo");
  // var = vfi + 0x20, that is o + 0xD4, the offset the var-cut-short case cuts at.
  const std::size_t var = align(vfi + 6 + 2 * 12);
  // wValueLength 4 is the one 32-bit translation value; wType 0 marks binary.
  b.w16(var + 2, 4);
  b.w16(var + 4, 0);
  b.wu16str(var + 6, u"Translation");
  const std::size_t value = align(var + 6 + 2 * 12);
  b.w32(value, 0x04B00409);
  // end = var + 0x24 = o + 0xF8, so the block is 248 bytes, which fits the 16-bit wLength fields.
  const std::size_t end = value + 4;
  b.w16(var, static_cast<std::uint16_t>(end - var));
  b.w16(vfi, static_cast<std::uint16_t>(end - vfi));
  b.w16(o, static_cast<std::uint16_t>(end - o));
  return end - o;
}

// Relocation block at RVA 0x2000 with the given entries; directory 5.
void relocations(PEBuilder& b, std::uint32_t page, std::uint32_t block_size, const std::vector<std::uint16_t>& entries) {
  // Block header: page RVA at 0 and SizeOfBlock at 4, then 16-bit entries from 8. For example, two
  // entries make the 12-byte block of the page-outside-image case.
  const std::size_t o = PEBuilder::at(0x2000);
  b.w32(o, page);
  b.w32(o + 4, block_size);
  for (std::size_t i = 0; i < entries.size(); ++i) b.w16(o + 8 + 2 * i, entries[i]);
  // A zero block_size still gives the directory 8 bytes, the header alone.
  b.dir(5, 0x2000, block_size ? block_size : 8);
}

// One debug directory entry at 0x2000 of `type` whose payload is `payload` at file offset 0x2000.
void debug_entry(PEBuilder& b, std::uint32_t type, const std::string& payload, std::uint32_t size_of_data) {
  // IMAGE_DEBUG_DIRECTORY fields: Type at 12, SizeOfData at 16 and PointerToRawData at 24;
  // AddressOfRawData at 20 stays zero.
  const std::size_t o = PEBuilder::at(0x2000);
  b.zero(o, 28);
  b.w32(o + 12, type);
  b.w32(o + 16, size_of_data);
  b.w32(o + 24, 0x2000);
  // The payload goes to raw offset 0x2000 itself, matching PointerToRawData, not to
  // PEBuilder::at(0x2000); hence the expected messages say "8192" rather than use off().
  for (std::size_t i = 0; i < payload.size(); ++i) b.w8(0x2000 + i, static_cast<std::uint8_t>(payload[i]));
  b.dir(6, 0x2000, 28);
}

// Load configuration at 0x2000 declaring `size`.
void load_config(PEBuilder& b, std::uint32_t size) {
  // Zeroes 0x200 bytes first so every field after Size reads as zero; Size and the directory size
  // then agree.
  b.zero(PEBuilder::at(0x2000), 0x200);
  b.w32(PEBuilder::at(0x2000), size);
  b.dir(10, 0x2000, size);
}

// PE32+ exception directory at 0x2000 of (begin, unwind) entries.
void runtime_functions(PEBuilder& b, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
  // Each 12-byte RUNTIME_FUNCTION holds begin, end = begin + 0x10 and the unwind info RVA. Entry i
  // sits at o + 12 * i, which the chained cases use to compute the offsets they expect.
  const std::size_t o = PEBuilder::at(0x2000);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    b.w32(o + 12 * i, entries[i].first);
    b.w32(o + 12 * i + 4, entries[i].first + 0x10);
    b.w32(o + 12 * i + 8, entries[i].second);
  }
  b.dir(3, 0x2000, static_cast<std::uint32_t>(12 * entries.size()));
}
// UNWIND_INFO at RVA: version, flags, codes (op, info) pairs, optional chained entry.
void unwind_info(PEBuilder& b, std::uint32_t rva, int version, int flags, const std::vector<std::uint8_t>& code_ops,
                 std::uint32_t chained = 0) {
  const std::size_t o = PEBuilder::at(rva);
  // The version fills the low three bits and the flags sit above them. Flag value 4 is the
  // chained-info flag, which makes the dword after the codes a chained function entry.
  b.w8(o, static_cast<std::uint8_t>(version | (flags << 3)));
  b.w8(o + 1, 0);
  // Byte 2 is the number of 2-byte unwind codes; prolog size and frame register stay zero.
  b.w8(o + 2, static_cast<std::uint8_t>(code_ops.size()));
  b.w8(o + 3, 0);
  for (std::size_t i = 0; i < code_ops.size(); ++i) {
    b.w8(o + 4 + 2 * i, 0);
    // Each code's first byte, the prolog offset, is 0; code_ops supplies the second byte.
    b.w8(o + 5 + 2 * i, code_ops[i]);
  }
  // The code array is padded to an even count: 0 codes give h = 4, and 1 or 2 codes give h = 8.
  const std::size_t h = 4 + 2 * ((code_ops.size() + 1) & ~std::size_t{1});
  // Only the begin RVA of the chained entry is written.
  b.w32(o + h, chained);
}

// A Rich header at 0x80 with the given (comp-id, count) pairs.
void rich(PEBuilder& b, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs, std::uint32_t key,
          std::uint32_t dans = 0x536E6144) {
  // Starts at file offset 0x80; the first dword is dans XOR key, then three dwords of key.
  std::size_t o = 0x80;
  b.w32(o, dans ^ key);
  b.w32(o + 4, key);
  b.w32(o + 8, key);
  b.w32(o + 12, key);
  o += 16;
  // Each id and count is XORed with key, 8 bytes per pair.
  for (const auto& [id, count] : pairs) {
    b.w32(o, id ^ key);
    b.w32(o + 4, count ^ key);
    o += 8;
  }
  // The closing marker dword is written unmasked, followed by the key itself.
  b.w32(o, 0x68636952);
  b.w32(o + 4, key);
}

// Constructs ember::PE over the file bytes and returns a copy of its warnings, so the PE object
// ends with the call.
std::vector<std::string> warnings_of(const std::string& file) {
  ember::PE pe(as_bytes(file));
  return pe.warnings();
}

// ---------------------------------------------------------------- baseline

TEST(PEGenerated, UndamagedImagesHaveNoWarnings) {
  // Both image kinds are checked. The three sections asserted below are what the null-section
  // case's NumberOfSections 4 exceeds.
  for (const bool plus : {false, true}) {
    PEBuilder b(plus);
    simple_imports(b, "KERNEL32.dll", {"GetTickCount", "Sleep", "ExitProcess"});
    ember::PE pe(as_bytes(b.file));
    // On failure, printing the warnings shows which structure the parser objected to.
    EXPECT_TRUE(pe.warnings().empty()) << ::testing::PrintToString(pe.warnings());
    EXPECT_EQ(pe.pe_type(), plus ? ember::PE::kPE32Plus : ember::PE::kPE32);
    ASSERT_EQ(pe.imports().size(), 1u);
    EXPECT_EQ(pe.imports()[0].dll, "KERNEL32.dll");
    ASSERT_EQ(pe.imports()[0].symbols.size(), 3u);
    EXPECT_EQ(pe.imports()[0].symbols[1].name.value_or(""), "Sleep");
    EXPECT_EQ(pe.sections().size(), 3u);
    EXPECT_FALSE(pe.overlay_offset().has_value());
  }
}

// ---------------------------------------------------------------- one warning per damage

struct WarningCase {
  // Also becomes the test name, so it must stay distinct once punctuation turns into '_'.
  const char* name;
  // true builds a PE32+ image.
  bool plus;
  // Runs once, on the case's own freshly built image.
  std::function<void(PEBuilder&)> damage;
  // Compared for equality with each warning, so it must be the full text.
  std::string expected;
};

// Other warnings may appear as well; a case only needs its own text among them.
std::vector<WarningCase> warning_cases() {
  std::vector<WarningCase> c;
  // Headers and sections.
  c.push_back({"byte frequency", false, [](PEBuilder& b) { b.file.append(0x3400, '\xcc'); },
               "Byte 0xcc makes up 50.0000% of the file's contents. This may indicate truncation / malformation."});
  // 0x107 matches neither the PE32 nor the PE32+ Optional Header magic.
  c.push_back({"invalid magic", false, [](PEBuilder& b) { b.w16(PEBuilder::kOpt, 0x107); },
               "Invalid type 0x0107 in Optional Header."});
  // AddressOfEntryPoint (offset 16) is 0x1000, below SizeOfHeaders (offset 60) of 0x1200.
  c.push_back({"entry point before headers end", false, [](PEBuilder& b) { b.w32(PEBuilder::kOpt + 16, 0x1000); b.w32(PEBuilder::kOpt + 60, 0x1200); },
               "SizeOfHeaders is smaller than AddressOfEntryPoint: this file cannot run under Windows 8."});
  // NumberOfRvaAndSizes sits at offset 92 of a PE32 Optional Header.
  c.push_back({"NumberOfRvaAndSizes", false, [](PEBuilder& b) { b.w32(PEBuilder::kOpt + 92, 0x20); },
               "Suspicious NumberOfRvaAndSizes in the Optional Header. Normal values are never larger than 0x10, the value is: 0x20"});
  // FileAlignment (offset 36) 0x300 is above 0x200 and not a power of two; the message prints it
  // without 0x.
  c.push_back({"FileAlignment not a power of two", false, [](PEBuilder& b) { b.w32(PEBuilder::kOpt + 36, 0x300); },
               "If FileAlignment > 0x200 it should be a power of 2. Value: 300"});
  // SectionAlignment (offset 32) 0x200 is below 0x1000, yet FileAlignment is 0x1000.
  c.push_back({"SectionAlignment below a page", false,
               [](PEBuilder& b) { b.w32(PEBuilder::kOpt + 32, 0x200); b.w32(PEBuilder::kOpt + 36, 0x1000); },
               "If SectionAlignment(0x200) < 0x1000 it should equal FileAlignment(0x1000)"});
  // NumberOfSections (offset 6 from kLfanew) becomes 4 while the builder writes three headers, so
  // header 3 reads as null bytes.
  c.push_back({"null section entry", false, [](PEBuilder& b) { b.w16(PEBuilder::kLfanew + 6, 4); },
               "Invalid section 3. Contents are null-bytes."});
  // SizeOfOptionalHeader (offset 20) is chosen so that kLfanew + 24 + it = 0x8000. The file is
  // then cut to 0x8000, so the section table starts exactly at the end of the file.
  c.push_back({"section table past the end", false,
               [](PEBuilder& b) { b.w16(PEBuilder::kLfanew + 20, 0x8000 - 24 - PEBuilder::kLfanew); b.file.resize(0x8000); },
               "Invalid section 0. No data in the file (is this corkami's virtsectblXP?)."});
  // SizeOfRawData (section offset 16) 0x2000 is more than the 0x3400-byte file holds.
  c.push_back({"raw data past the end", false, [](PEBuilder& b) { b.w32(b.section(2) + 16, 0x2000); },
               "Error parsing section 2. SizeOfRawData is larger than file."});
  // PointerToRawData (offset 20) 0x10000 lies past the end; SizeOfRawData 0 leaves the pointer as
  // the only fault.
  c.push_back({"raw pointer past the end", false, [](PEBuilder& b) { b.w32(b.section(2) + 20, 0x10000); b.w32(b.section(2) + 16, 0); },
               "Error parsing section 2. PointerToRawData points beyond the end of the file."});
  // VirtualSize (offset 8) 0x10000001 is one more than 256 MiB = 0x10000000.
  c.push_back({"huge virtual size", false, [](PEBuilder& b) { b.w32(b.section(2) + 8, 0x10000001); },
               "Suspicious value found parsing section 2. VirtualSize is extremely large > 256MiB."});
  // VirtualAddress (offset 12) 0x10001000 is above 0x10000000.
  c.push_back({"virtual address too high", false, [](PEBuilder& b) { b.w32(b.section(2) + 12, 0x10001000); },
               "Suspicious value found parsing section 2. VirtualAddress is beyond 0x10000000."});
  // 0x1401 is odd, so it is not a multiple of any FileAlignment above 1.
  c.push_back({"unaligned raw pointer", false, [](PEBuilder& b) { b.w32(b.section(1) + 20, 0x1401); },
               "Error parsing section 1. PointerToRawData should normally be a multiple of FileAlignment, this might "
               "imply the file is trying to confuse tools which parse this incorrectly."});
  // Three faults in section 1 at once: VirtualSize above 256 MiB, an unaligned PointerToRawData
  // and SizeOfRawData 0x8000 past the file. The parser gives up on the section instead of listing
  // each.
  c.push_back({"three problems in one section", false,
               [](PEBuilder& b) { b.w32(b.section(1) + 8, 0x20000000); b.w32(b.section(1) + 20, 0x1401); b.w32(b.section(1) + 16, 0x8000); },
               "Too many warnings parsing section. Aborting."});
  // Characteristics (offset 36) 0xE0000020 sets the execute 0x20000000, read 0x40000000 and write
  // 0x80000000 bits along with code 0x20.
  c.push_back({"writable and executable", false, [](PEBuilder& b) { b.w32(b.section(0) + 36, 0xE0000020); },
               "Suspicious flags set for section 0. Both IMAGE_SCN_MEM_WRITE and IMAGE_SCN_MEM_EXECUTE are set. This "
               "might indicate a packed executable."});
  // Growing section 2's VirtualSize to 0x100000 keeps RVA 0x13000 inside a section even though the
  // file has no bytes there.
  c.push_back({"entry point beyond the file", false,
               [](PEBuilder& b) { b.w32(b.section(2) + 8, 0x100000); b.w32(PEBuilder::kOpt + 16, 0x13000); },
               "Possibly corrupt file. AddressOfEntryPoint lies outside the file. AddressOfEntryPoint: 0x13000"});
  // Unlike the case above, 0x90000 lies in no section at all.
  c.push_back({"entry point outside the sections", false, [](PEBuilder& b) { b.w32(PEBuilder::kOpt + 16, 0x90000); },
               "AddressOfEntryPoint lies outside the sections' boundaries. AddressOfEntryPoint: 0x90000"});

  // Imports.
  c.push_back({"import directory unreadable", false, [](PEBuilder& b) { b.dir(1, kFar, 40); },
               "Error parsing the import directory at RVA: 0x900000"});
  // A 20-byte descriptor at 0x1FF6 reaches 10 bytes past 0x2000; the message gives off(0x1FF6) in
  // decimal.
  c.push_back({"import descriptor cut short", false, [](PEBuilder& b) { b.dir(1, 0x1FF6, 40); },
               corrupt("IMAGE_IMPORT_DESCRIPTOR", off(0x1FF6))});
  // With OriginalFirstThunk and FirstThunk both 0, the descriptor has neither lookup table.
  c.push_back({"import tables missing", false, [](PEBuilder& b) { b.wstr(PEBuilder::at(0x1400), "a.dll"); import_descriptor(b, 0x1100, 0, 0x1400, 0); b.dir(1, 0x1100, 40); },
               "Damaged Import Table information. ILT and/or IAT appear to be broken. OriginalFirstThunk: 0x0 FirstThunk: 0x0"});
  // Both tables point at kFar, which no section or file byte backs.
  c.push_back({"thunk table unreadable", false, [](PEBuilder& b) { b.wstr(PEBuilder::at(0x1400), "a.dll"); import_descriptor(b, 0x1100, kFar, 0x1400, kFar); b.dir(1, 0x1100, 40); },
               "Error parsing the import table. Invalid data at RVA: 0x900000"});
  // The single thunk is rewritten to 0x1200, its own address, so its hint/name data would overlap
  // the thunk table.
  c.push_back({"thunk points into its table", false, [](PEBuilder& b) { simple_imports(b, "a.dll", {"f"}); thunks(b, 0x1200, {0x1200}); },
               "Error parsing the import table. AddressOfData overlaps with THUNK_DATA for THUNK at RVA 0x1200"});
  // Both thunks now hold kFar. The reported RVA 0x1114 is 0x1100 + 20, just past the one
  // descriptor.
  c.push_back({"hint/name entry unreadable", false, [](PEBuilder& b) { simple_imports(b, "a.dll", {"f"}); thunks(b, 0x1200, {kFar}); thunks(b, 0x1300, {kFar}); },
               "Error parsing the import directory. Invalid Import data at RVA: 0x1114 (Invalid entries, aborting parsing.)"});
  c.push_back({"too many bad descriptors", false,
               [](PEBuilder& b) {
                 b.wstr(PEBuilder::at(0x1400), "a.dll");
                 // Eight descriptors at 20-byte steps, none with thunk tables. The eighth, at
                 // 0x1100 + 7 × 20 = 0x118C, is the one reported.
                 for (std::uint32_t i = 0; i < 8; ++i) import_descriptor(b, 0x1100 + 20 * i, 0, 0x1400, 0);
                 // 200 bytes cover ten descriptor slots, so the directory size does not end the
                 // walk before the eighth.
                 b.dir(1, 0x1100, 200);
               },
               "Too many errors parsing the import directory. Invalid import data at RVA: 0x118c"});
  // Importing these two functions triggers this warning even though nothing else is damaged.
  c.push_back({"packer imports", false, [](PEBuilder& b) { simple_imports(b, "KERNEL32.dll", {"LoadLibraryA", "GetProcAddress"}); },
               "Imported symbols contain entries typical of packed executables."});
  c.push_back({"excessive imports", false,
               [](PEBuilder& b) {
                 b.grow_last(0x10000);
                 // 8200 thunks with the high bit set import ordinal 1 each. The message reports
                 // 8193, the first count over 8192.
                 std::vector<std::uint64_t> t(8200, 0x80000001u);
                 thunks(b, 0x3000, t);
                 b.wstr(PEBuilder::at(0x1400), "a.dll");
                 import_descriptor(b, 0xB100, 0x3000, 0x1400, 0);  // after its table: no tighter bound
                 b.dir(1, 0xB100, 40);
               },
               "Excessive number of imports 8193 (>8192)"});

  c.push_back({"thunk table past its bound", false,
               [](PEBuilder& b) {
                 // 1200 ordinal thunks from 0x1200 reach far past the bound the descriptor sets.
                 thunks(b, 0x1200, std::vector<std::uint64_t>(1200, 0x80000001u));
                 // The DLL name moves to 0x1180 because the long table now covers 0x1400.
                 b.wstr(PEBuilder::at(0x1180), "a.dll");
                 import_descriptor(b, 0x1100, 0x1200, 0x1180, 0);  // FirstThunk 0 bounds the table to 0x1114 bytes
                 b.dir(1, 0x1100, 40);
               },
               "Error parsing the import table. Entries go beyond bounds."});

  // Delay imports.
  c.push_back({"delay directory unreadable", false, [](PEBuilder& b) { b.dir(13, kFar, 32); },
               "Error parsing the Delay import directory at RVA: 0x900000"});
  c.push_back({"delay hint/name unreadable", false,
               [](PEBuilder& b) {
                 // Delay-load descriptor: Attributes 1 at 0, DLL name RVA at 4, IAT RVA at 12 and
                 // name table RVA at 16. The 64 bytes hold it plus a zero terminator.
                 const std::size_t o = PEBuilder::at(0x1100);
                 b.zero(o, 64);
                 b.w32(o, 1);
                 b.w32(o + 4, 0x1400);
                 b.w32(o + 12, 0x1300);
                 b.w32(o + 16, 0x1200);
                 b.wstr(PEBuilder::at(0x1400), "d.dll");
                 thunks(b, 0x1200, {kFar});
                 thunks(b, 0x1300, {kFar});
                 // The reported RVA 0x1120 is 0x1100 + 32, the slot after the one 32-byte
                 // descriptor.
                 b.dir(13, 0x1100, 64);
               },
               "Error parsing the Delay import directory. Invalid import data at RVA: 0x1120 (Invalid entries, aborting parsing.)"});
  c.push_back({"too many bad delay descriptors", false,
               [](PEBuilder& b) {
                 // Eight descriptors with Attributes 1 and every RVA zero. The eighth, at 0x1100 +
                 // 7 × 32 = 0x11E0, is reported.
                 for (std::uint32_t i = 0; i < 8; ++i) {
                   const std::size_t o = PEBuilder::at(0x1100 + 32 * i);
                   b.zero(o, 32);
                   b.w32(o, 1);
                 }
                 // A zero descriptor at 0x1200 ends the 256-byte list after the eighth.
                 b.zero(PEBuilder::at(0x1200), 32);
                 b.dir(13, 0x1100, 256);
               },
               "Too many errors parsing the Delay import directory. Invalid import data at RVA: 0x11e0"});
  c.push_back({"too many symbols before delay imports", false,
               [](PEBuilder& b) {
                 b.grow_last(0x10000);
                 // 8189 regular ordinal imports sit just under the 8192 limit, so the delay
                 // imports added below push the count to the 8193 in the message.
                 thunks(b, 0x3000, std::vector<std::uint64_t>(8189, 0x80000001u));
                 b.wstr(PEBuilder::at(0x1400), "a.dll");
                 import_descriptor(b, 0xB100, 0x3000, 0x1400, 0);
                 b.dir(1, 0xB100, 40);
                 // The delay descriptor at 0x1800 reuses the DLL name at 0x1400, with name table
                 // 0x1900 and IAT 0x1A00 holding two ordinal thunks each.
                 const std::size_t o = PEBuilder::at(0x1800);
                 b.zero(o, 64);
                 b.w32(o, 1);
                 b.w32(o + 4, 0x1400);
                 b.w32(o + 12, 0x1A00);
                 b.w32(o + 16, 0x1900);
                 thunks(b, 0x1900, {0x80000001u, 0x80000002u});
                 thunks(b, 0x1A00, {0x80000001u, 0x80000002u});
                 b.dir(13, 0x1800, 64);
               },
               "Error, too many imported symbols 8193 (>8192)"});

  // Bound imports (file offsets).
  c.push_back({"bound imports cut short", false, [](PEBuilder& b) { b.dir(11, 0x33FC, 8); },
               "The Bound Imports directory exists but can't be parsed."});
  // Bound-import RVAs are used as file offsets, so after appending 64 bytes the descriptor at
  // 0x3400 lies past every section's raw data.
  c.push_back({"bound imports after every section", false, [](PEBuilder& b) { b.file.append(64, '\x41'); b.dir(11, 0x3400, 8); },
               "RVA of IMAGE_BOUND_IMPORT_DESCRIPTOR points to an invalid address: 3408"});

  c.push_back({"bound forwarder reference cut short", false,
               [](PEBuilder& b) {
                 // Descriptor at file offset 0x33F4: TimeDateStamp, OffsetModuleName 0x10 and one
                 // forwarder ref. That ref would fill 0x33FC to 0x3404, past the 0x3400-byte file.
                 b.w32(0x33F4, 0x12345678);
                 b.w16(0x33F8, 0x10);
                 b.w16(0x33FA, 1);
                 b.dir(11, 0x33F4, 16);
               },
               "Failed to process directory \"IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT\": IMAGE_BOUND_FORWARDER_REF cannot be read"});

  // Exports.
  c.push_back({"export directory unreadable", false, [](PEBuilder& b) { b.dir(0, kFar, 40); },
               "Error parsing export directory at RVA: 0x900000"});
  // A 40-byte directory at 0x1FF0 crosses 0x2000 after 16 bytes.
  c.push_back({"export directory cut short", false, [](PEBuilder& b) { b.dir(0, 0x1FF0, 40); },
               corrupt("IMAGE_EXPORT_DIRECTORY", off(0x1FF0))});
  // Eleven identical named entries exceed the limit of ten repeats.
  c.push_back({"repeated export entries", false,
               [](PEBuilder& b) { exports(b, std::vector<Export>(11, {"dup", 0x1000})); },
               "Export directory contains more than 10 repeated entries (dup, 0x1000). Assuming corrupt."});
  // The space in "bad name" makes the name table invalid, and the warning reports it by its RVA
  // 0x2300.
  c.push_back({"export name with a space", false, [](PEBuilder& b) { exports(b, {{"good", 0x1000}, {"bad name", 0x1010}}); },
               "RVA AddressOfNames in the export directory points to an invalid address: 0x2300"});
  // 130 ordinal-only entries at one address exceed 120 repeats.
  c.push_back({"repeated ordinal exports", false, [](PEBuilder& b) { exports(b, std::vector<Export>(130, {"", 0x1000})); },
               "Export directory contains more than 120 repeated ordinal entries (0x1000). Assuming corrupt."});
  c.push_back({"function table cut short", false,
               [](PEBuilder& b) {
                 // NumberOfFunctions 20 needs 80 bytes from 0x3F8, ten times what remains.
                 exports(b, {{"", 0x1000}});
                 b.w32(PEBuilder::at(0x2000) + 20, 20);
                 b.w32(PEBuilder::at(0x2000) + 28, 0x3F8);  // in the header bytes, 8 bytes before their end
               },
               "RVA AddressOfFunctions in the export directory points to an invalid address: 0x3f8"});

  // Resources.
  c.push_back({"resource directory unreadable", false, [](PEBuilder& b) { b.dir(2, kFar, 16); },
               "Invalid resources directory. Can't read directory data at RVA: 0x900000"});
  // A 16-byte directory at 0x3FF8 gets only 8 bytes. This case and the next each check one of the
  // two warnings this damage gives.
  c.push_back({"resource directory cut short", false, [](PEBuilder& b) { b.dir(2, 0x3FF8, 16); },
               "Invalid resources directory. Can't parse directory data at RVA: 0x3ff8"});
  c.push_back({"resource directory cut short (header)", false, [](PEBuilder& b) { b.dir(2, 0x3FF8, 16); },
               corrupt("IMAGE_RESOURCE_DIRECTORY", off(0x3FF8), true)});
  // 2000 named plus 3000 id entries make 5000, over the 4096 allowed for one directory.
  c.push_back({"too many entries in a directory", false,
               [](PEBuilder& b) { res_dir(b, PEBuilder::at(0x3000), 2000, 3000); b.dir(2, 0x3000, 16); },
               "Error parsing the resources directory. The directory contains 5000 entries (>4096)"});
  c.push_back({"too many entries in the file", false,
               [](PEBuilder& b) {
                 // Nine root entries all point to one subdirectory at resource offset 0xFF0 with
                 // 4096 entries. The total reaches 9 + 8 × 4096 = 32777, the first count over
                 // 32768.
                 const std::size_t r = PEBuilder::at(0x3000);
                 res_dir(b, r, 0, 9);
                 for (int i = 0; i < 9; ++i) res_entry(b, r + 16 + 8 * i, static_cast<std::uint32_t>(i + 1), 0x80000FF0);
                 res_dir(b, PEBuilder::at(0x3FF0), 0, 4096);
                 b.dir(2, 0x3000, 0x1000);
               },
               "Error parsing the resources directory. The file contains at least 32777 entries (>32768)"});
  // The one declared entry would be read at 0x3FF0 + 16 = 0x4000, the RVA the message gives.
  c.push_back({"resource entry cut short", false,
               [](PEBuilder& b) { res_dir(b, PEBuilder::at(0x3FF0), 0, 1); b.dir(2, 0x3FF0, 16); },
               "Error parsing the resources directory, Entry 0 is invalid, RVA = 0x4000. "});
  c.push_back({"nested too deep", false,
               [](PEBuilder& b) {
                 // 34 directories at 0x20 steps, each entry pointing to the next with the
                 // subdirectory bit; depth 33 is the first past 32.
                 for (std::uint32_t i = 0; i < 34; ++i) {
                   const std::size_t o = PEBuilder::at(0x3000 + 0x20 * i);
                   res_dir(b, o, 0, 1);
                   res_entry(b, o + 16, 1, 0x80000000u | (0x20 * (i + 1)));
                 }
                 b.dir(2, 0x3000, 0x800);
               },
               "Error parsing the resources directory. Excessively nested table depth 33 (>32)"});
  c.push_back({"overlapping entry names", false,
               [](PEBuilder& b) {
                 const std::size_t r = PEBuilder::at(0x3000);
                 res_dir(b, r, 2, 0);
                 // Both entries have the name bit set. The first name, at 0x100, has length 10, so
                 // it spans 2 + 20 bytes up to 0x116 and covers the second name at 0x104; 0x3000 +
                 // 0x104 = 0x3104.
                 res_entry(b, r + 16, 0x80000100, 0x80);
                 res_entry(b, r + 24, 0x80000104, 0x80);
                 res_data(b, r + 0x80, 0x3200, 4);
                 b.w16(r + 0x100, 10);
                 b.dir(2, 0x3000, 0x200);
               },
               "Error parsing the resources directory, attempting to read entry name. Entry names overlap 0x3104"});
  c.push_back({"string table data unreadable", false,
               [](PEBuilder& b) {
                 const std::size_t r = PEBuilder::at(0x3000);
                 res_dir(b, r, 0, 1);
                 // Type id 6 is reported as RT_STRING; its data entry gives kFar and 16 bytes.
                 res_entry(b, r + 16, 6, 0x80000018);
                 res_dir(b, r + 0x18, 0, 1);
                 res_entry(b, r + 0x28, 1, 0x80000030);
                 res_dir(b, r + 0x30, 0, 1);
                 res_entry(b, r + 0x40, 0x409, 0x60);
                 res_data(b, r + 0x60, kFar, 16);
                 b.dir(2, 0x3000, 0x100);
               },
               "Error parsing resource of type RT_STRING at RVA 0x900000 with size 16"});
  c.push_back({"data entry unreadable", false,
               [](PEBuilder& b) {
                 const std::size_t r = PEBuilder::at(0x3000);
                 res_dir(b, r, 0, 1);
                 // Without the subdirectory bit, 0x00900000 names a data entry at resource offset
                 // 0x900000, that is 0x3000 + 0x900000 = 0x903000.
                 res_entry(b, r + 16, 3, 0x00900000);
                 b.dir(2, 0x3000, 0x100);
               },
               "Error parsing a resource directory data entry, the RVA is invalid: 0x903000"});
  c.push_back({"data entry cut short", false,
               [](PEBuilder& b) {
                 const std::size_t r = PEBuilder::at(0x3000);
                 res_dir(b, r, 0, 1);
                 // The data entry at 0x3000 + 0xFF8 = 0x3FF8 has only 8 of its 16 bytes.
                 res_entry(b, r + 16, 3, 0xFF8);
                 b.dir(2, 0x3000, 0x100);
               },
               corrupt("IMAGE_RESOURCE_DATA_ENTRY", off(0x3FF8), true)});
  c.push_back({"resource sizes beyond the file", false,
               [](PEBuilder& b) {
                 const std::size_t r = PEBuilder::at(0x3000);
                 res_dir(b, r, 0, 2);
                 // Two ids share one data entry whose size, 0x10000000, far exceeds the
                 // 0x3400-byte file.
                 res_entry(b, r + 16, 3, 0x40);
                 res_entry(b, r + 24, 4, 0x40);
                 res_data(b, r + 0x40, 0x3100, 0x10000000);
                 b.dir(2, 0x3000, 0x100);
               },
               "Resource size 0x10000000 exceeds file size 0x3400, overlapping resources found."});
  c.push_back({"entry name unreadable", false,
               [](PEBuilder& b) {
                 const std::size_t r = PEBuilder::at(0x3000);
                 res_dir(b, r, 1, 0);
                 // Name offset 0xFFE has the name bit set. The length word 4 at 0x3FFE means the
                 // characters would start at 0x4000.
                 res_entry(b, r + 16, 0x80000FFE, 0x40);
                 res_data(b, r + 0x40, 0x3100, 4);
                 b.w16(PEBuilder::at(0x3FFE), 4);
                 b.dir(2, 0x3000, 0x100);
               },
               "Failed rendering pascal string, attempting to read from RVA 0x4000"});

  // Version information.
  c.push_back({"version data unreadable", false, [](PEBuilder& b) { version_resource(b, kFar, 0x100); },
               "Error parsing the version information, attempting to read OffsetToData with RVA: 0x900000"});
  // A whole block is written, but the data entry grants it only 4 bytes, less than the 6-byte
  // header.
  c.push_back({"version block cut short", false,
               [](PEBuilder& b) { version_block(b, PEBuilder::at(0x3200)); version_resource(b, 0x3200, 4); },
               corrupt("VS_VERSIONINFO", off(0x3200), true)});
  // Six bytes at 0x3FFA hold exactly the header, so the key would start at 0x4000. This case and
  // the next expect two warnings from the same damage.
  c.push_back({"version key unreadable", false, [](PEBuilder& b) { version_resource(b, 0x3FFA, 6); },
               "Invalid VS_VERSION_INFO block: None"});
  c.push_back({"version key unreadable (reason)", false, [](PEBuilder& b) { version_resource(b, 0x3FFA, 6); },
               "Error parsing the version information, attempting to read VS_VERSION_INFO string. Can't read unicode "
               "string at offset 0x4000"});
  c.push_back({"version key running out of the image", false,
               [](PEBuilder& b) {
                 // Raw data announced past the end of the file: the section
                 // spans its virtual size, the key's maximum its raw size. The
                 // key's first 256 bytes are the last of the section; reading
                 // on fails, though the 64 units shown are all there.
                 b.w32(b.section(2) + 16, 0x2000);
                 // The key starts at 0x3EFA + 6 = 0x3F00, the offset in the message.
                 version_resource(b, 0x3EFA, 0x100);
               },
               "Error parsing the version information, attempting to read VS_VERSION_INFO string. Can't read unicode "
               "string at offset 0x3f00"});
  c.push_back({"wrong version key", false,
               [](PEBuilder& b) {
                 // An 81-unit key of 'K's ending in a non-ASCII unit; the message shows only its
                 // first 64 units.
                 version_block(b, PEBuilder::at(0x3200), std::u16string(80, u'K') + u"\u00e9");
                 version_resource(b, 0x3200, 0x200);
               },
               "Invalid VS_VERSION_INFO block: " + std::string(64, 'K')});
  // 60 bytes end before the fixed info at 0x28 is complete, which would take until 0x28 + 52 =
  // 0x5C.
  c.push_back({"fixed file info cut short", false,
               [](PEBuilder& b) { version_block(b, PEBuilder::at(0x3200)); version_resource(b, 0x3200, 60); },
               corrupt("VS_FIXEDFILEINFO", off(0x3228), true)});
  // 0x5C + 2 leaves just 2 bytes of the StringFileInfo header.
  c.push_back({"string file info cut short", false,
               [](PEBuilder& b) { version_block(b, PEBuilder::at(0x3200)); version_resource(b, 0x3200, 0x5C + 2); },
               "Error parsing StringFileInfo/VarFileInfo struct"});
  // The StringTable starts at 0x5C + 0x24, so a size of 0x5C + 0x28 gives it only 4 of its 6
  // header bytes.
  c.push_back({"string table cut short", false,
               [](PEBuilder& b) { version_block(b, PEBuilder::at(0x3200)); version_resource(b, 0x3200, 0x5C + 0x28); },
               corrupt("StringTable", off(0x3200 + 0x5C + 0x24), true)});
  // The String block at 0x5C + 0x24 + 0x18 gets 2 bytes.
  c.push_back({"string cut short", false,
               [](PEBuilder& b) { version_block(b, PEBuilder::at(0x3200)); version_resource(b, 0x3200, 0x5C + 0x24 + 0x18 + 2); },
               corrupt("String", off(0x3200 + 0x5C + 0x24 + 0x18), true)});

  // The Var block at 0xD4 gets 2 bytes, while everything before it is complete.
  c.push_back({"var cut short", false,
               [](PEBuilder& b) { version_block(b, PEBuilder::at(0x3200)); version_resource(b, 0x3200, 0xD4 + 2); },
               corrupt("Var", off(0x3200 + 0xD4), true)});

  // Relocations.
  c.push_back({"relocations unreadable", false, [](PEBuilder& b) { b.dir(5, kFar, 16); },
               "Invalid relocation information. Can't read data at RVA: 0x900000"});
  // An 8-byte block header at 0x3FFC has only 4 bytes.
  c.push_back({"relocation block cut short", false, [](PEBuilder& b) { b.dir(5, 0x3FFC, 16); },
               corrupt("IMAGE_BASE_RELOCATION", off(0x3FFC))});
  // Page 0x5000 lies outside the image; entries 0x3000 and 0 fill the 12-byte block.
  c.push_back({"relocation page outside the image", false, [](PEBuilder& b) { relocations(b, 0x5000, 12, {0x3000, 0}); },
               "Invalid relocation information. VirtualAddress outside of Image: 0x5000"});
  // SizeOfBlock 0x100000 appears in decimal as 1048576.
  c.push_back({"relocation block too large", false, [](PEBuilder& b) { relocations(b, 0x1000, 0x100000, {}); },
               "Invalid relocation information. SizeOfBlock too large: 1048576"});
  // The entry with type 3 and offset 0x010 appears twice, both times addressing 0x1000 + 0x10 =
  // 0x1010.
  c.push_back({"overlapping relocations", false, [](PEBuilder& b) { relocations(b, 0x1000, 16, {0x3010, 0x3020, 0x3010, 0}); },
               "Overlapping offsets in relocation data at RVA: 0x1010"});
  // A block header at 0x3FF8 with SizeOfBlock 16 puts its entries at 0x4000 and beyond.
  c.push_back({"relocation entries unreadable", false,
               [](PEBuilder& b) { b.w32(PEBuilder::at(0x3FF8), 0x1000); b.w32(PEBuilder::at(0x3FFC), 16); b.dir(5, 0x3FF8, 16); },
               "Bad RVA in relocation data: 0x4000"});

  // Debug, TLS.
  c.push_back({"debug directory unreadable", false, [](PEBuilder& b) { b.dir(6, kFar, 28); },
               "Invalid debug information. Can't read data at RVA: 0x900000"});
  // A 28-byte entry at 0x3FF0 gets 16 bytes.
  c.push_back({"debug entry cut short", false, [](PEBuilder& b) { b.dir(6, 0x3FF0, 28); },
               corrupt("IMAGE_DEBUG_DIRECTORY", off(0x3FF0))});
  // A CodeView entry with a 14-byte payload; the message gives PointerToRawData in decimal, 8192.
  c.push_back({"CodeView record cut short", false, [](PEBuilder& b) { debug_entry(b, 2, "RSDS0123456789", 14); },
               corrupt("CV_INFO_PDB70", "8192")});
  // An 8-byte CodeView payload of this kind is reported as CV_INFO_PDB20.
  c.push_back({"old CodeView record cut short", false, [](PEBuilder& b) { debug_entry(b, 2, "NB10abcd", 8); },
               corrupt("CV_INFO_PDB20", "8192")});
  // Type 4 with 8 bytes is reported as IMAGE_DEBUG_MISC.
  c.push_back({"misc record cut short", false, [](PEBuilder& b) { debug_entry(b, 4, "12345678", 8); },
               corrupt("IMAGE_DEBUG_MISC", "8192")});
  // 24 bytes is the PE32 TLS directory size.
  c.push_back({"TLS directory unreadable", false, [](PEBuilder& b) { b.dir(9, kFar, 24); },
               "Invalid TLS information. Can't read data at RVA: 0x900000"});
  // In a PE32+ image the TLS directory is 40 bytes; at 0x3FF0 it gets 16.
  c.push_back({"TLS directory cut short", true, [](PEBuilder& b) { b.dir(9, 0x3FF0, 40); },
               corrupt("IMAGE_TLS_DIRECTORY", off(0x3FF0))});

  // Load configuration and dynamic relocations.
  c.push_back({"load config of an unknown image type", false,
               [](PEBuilder& b) { b.w16(PEBuilder::kOpt, 0x107); load_config(b, 64); },
               "Don't know how to parse LOAD_CONFIG information for non-PE32/PE32+ file"});
  c.push_back({"load config unreadable", false, [](PEBuilder& b) { b.dir(10, kFar, 64); },
               "Invalid LOAD_CONFIG information. Can't read data at RVA: 0x900000"});
  // Size 64 at 0x3FE0 leaves only 32 of the declared bytes before 0x4000.
  c.push_back({"load config cut short", false, [](PEBuilder& b) { b.w32(PEBuilder::at(0x3FE0), 64); b.dir(10, 0x3FE0, 64); },
               corrupt("IMAGE_LOAD_CONFIG_DIRECTORY", off(0x3FE0))});
  c.push_back({"dynamic relocation table version 2", false,
               [](PEBuilder& b) {
                 // With 2 in the field at offset 140, the offset 0x300 at 136 leads to 0x2300,
                 // where version 2 is written. The next case shows the same pairing, with kFar
                 // becoming 0x902000.
                 load_config(b, 192);
                 b.w32(PEBuilder::at(0x2000) + 136, 0x300);
                 b.w16(PEBuilder::at(0x2000) + 140, 2);
                 b.w32(PEBuilder::at(0x2300), 2);
                 b.w32(PEBuilder::at(0x2304), 0);
               },
               "No parsing available for IMAGE_DYNAMIC_RELOCATION_TABLE.Version = 2"});
  c.push_back({"dynamic relocation table unreadable", false,
               [](PEBuilder& b) {
                 load_config(b, 192);
                 // kFar with 2 at offset 140 gives RVA kFar + 0x2000 = 0x902000.
                 b.w32(PEBuilder::at(0x2000) + 136, kFar);
                 b.w16(PEBuilder::at(0x2000) + 140, 2);
               },
               "Invalid IMAGE_DYNAMIC_RELOCATION_TABLE information. Can't read data at RVA: 0x902000"});
  c.push_back({"function override header cut short", false,
               [](PEBuilder& b) {
                 b.w32(b.section(2) + 8, 0x2000);  // RVA 0x4000 stays in the section, without raw data
                 load_config(b, 192);
                 // Offset 0xFF0 with 3 at 140 puts the table at 0x3FF0: version 1, size 12, then
                 // an entry whose fields end at 0x4000, where the function override header would
                 // start.
                 b.w32(PEBuilder::at(0x2000) + 136, 0xFF0);
                 b.w16(PEBuilder::at(0x2000) + 140, 3);
                 b.w32(PEBuilder::at(0x3FF0), 1);
                 b.w32(PEBuilder::at(0x3FF4), 12);
                 b.w32(PEBuilder::at(0x3FF8), 7);
                 b.w32(PEBuilder::at(0x3FFC), 0);
               },
               "Invalid function override header. Can't read data at RVA: 0x4000"});

  c.push_back({"bdd info cut short", false,
               [](PEBuilder& b) {
                 b.w32(b.section(2) + 8, 0x2000);  // RVA 0x4000 stays in the section, without raw data
                 load_config(b, 192);
                 // The table at 0x3FE8 declares size 8. Its entry's zeroed override header at
                 // 0x3FF8 has no entries, so the bdd info is read at 0x3FFC and runs past 0x4000.
                 b.w32(PEBuilder::at(0x2000) + 136, 0xFE8);
                 b.w16(PEBuilder::at(0x2000) + 140, 3);
                 b.w32(PEBuilder::at(0x3FE8), 1);
                 b.w32(PEBuilder::at(0x3FEC), 8);
                 b.w32(PEBuilder::at(0x3FF0), 7);
                 b.w32(PEBuilder::at(0x3FF4), 0);
                 b.w32(PEBuilder::at(0x3FF8), 0);  // function override header: no entries
                 b.w32(PEBuilder::at(0x3FFC), 0);
               },
               "Invalid bdd info. Can't read data at RVA: 0x3ffc"});

  // Exception directory (x64).
  c.push_back({"unwind version 3", true,
               [](PEBuilder& b) { unwind_info(b, 0x2400, 3, 0, {}); runtime_functions(b, {{0x1000, 0x2400}}); },
               "Unsupported version of UNWIND_INFO at 0x" + [] { char s[16]; std::snprintf(s, sizeof s, "%zx", PEBuilder::at(0x2400)); return std::string(s); }()});
  // The first code slot holds 0x07, which the parser does not know. The message gives the offset
  // of the code array, 4 bytes into UNWIND_INFO.
  c.push_back({"unknown unwind code", true,
               [](PEBuilder& b) { unwind_info(b, 0x2400, 1, 0, {0x07, 0x00}); runtime_functions(b, {{0x1000, 0x2400}}); },
               "Unknown UNWIND_CODE at 0x" + [] { char s[16]; std::snprintf(s, sizeof s, "%zx", PEBuilder::at(0x2400) + 4); return std::string(s); }()});
  c.push_back({"chained entry used twice", true,
               [](PEBuilder& b) {
                 // The second and third runtime functions share the chained unwind info at 0x2440.
                 // The third, at 0x2000 + 2 × 12 = +24, is where the chained entry is met a second
                 // time.
                 unwind_info(b, 0x2400, 1, 0, {});
                 unwind_info(b, 0x2440, 1, 4, {}, 0x1000);
                 runtime_functions(b, {{0x1000, 0x2400}, {0x1100, 0x2440}, {0x1200, 0x2440}});
               },
               "Failed parsing FunctionEntry of UNWIND_INFO at " + [] { char s[16]; std::snprintf(s, sizeof s, "%zx", PEBuilder::at(0x2000) + 24); return std::string(s); }() +
                   ": Chained function entry cannot be changed"});
  // The chained entry names begin RVA 0x1F00, but the only runtime function begins at 0x1100.
  c.push_back({"chained entry missing", true,
               [](PEBuilder& b) { unwind_info(b, 0x2440, 1, 4, {}, 0x1F00); runtime_functions(b, {{0x1100, 0x2440}}); },
               "FunctionEntry of UNWIND_INFO at " + [] { char s[16]; std::snprintf(s, sizeof s, "%zx", PEBuilder::at(0x2000)); return std::string(s); }() +
                   " points to an entry that does not exist"});
  // The unwind info RVA kFar cannot be fetched.
  c.push_back({"unwind data unreadable", true, [](PEBuilder& b) { runtime_functions(b, {{0x1000, kFar}}); },
               "Failed to process directory \"IMAGE_DIRECTORY_ENTRY_EXCEPTION\": data at RVA 0x900000 can't be fetched"});

  // Rich header.
  c.push_back({"Rich header not from the usual linker", false,
               [](PEBuilder& b) { rich(b, {{0x00010000, 3}}, 0x11223344, 0x12345678); },
               "Rich Header is not in Microsoft format, possibly malformed"});
  return c;
}

// gtest finds this PrintTo by argument-dependent lookup, so failures print the case name instead
// of the raw struct.
void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

class PEWarning : public ::testing::TestWithParam<WarningCase> {};

TEST_P(PEWarning, IsProduced) {
  const WarningCase& w = GetParam();
  PEBuilder b(w.plus);
  w.damage(b);
  std::vector<std::string> warnings;
  // ASSERT_NO_THROW ends the case if the constructor throws, since there are then no warnings to
  // inspect.
  ASSERT_NO_THROW(warnings = warnings_of(b.file));
  // Contains with a string tests each warning for equality, so the expected text must match in
  // full.
  EXPECT_THAT(warnings, Contains(w.expected)) << ::testing::PrintToString(warnings);
}

// Each name becomes the test name, with every non-alphanumeric character replaced by '_'. For
// example, "version key unreadable (reason)" becomes version_key_unreadable__reason_. gtest
// requires such names to be distinct.
INSTANTIATE_TEST_SUITE_P(Damaged, PEWarning, ::testing::ValuesIn(warning_cases()),
                         [](const ::testing::TestParamInfo<WarningCase>& i) {
                           std::string n;
                           // The cast to unsigned char is needed because std::isalnum is undefined
                           // for negative char values.
                           for (const char ch : std::string(i.param.name)) n.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
                           return n;
                         });

}  // namespace
