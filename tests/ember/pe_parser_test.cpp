// ember::PE construction failures and the parsed values at the edges the
// parser's limits define, over generated images.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ember/pe.h"
#include "tests/ember/pe_builder.h"

namespace {

using test::PEBuilder;
using ::testing::Contains;
using ::testing::Not;

// Counts exact occurrences, used to check that a warning is given once rather than once per
// trigger.
std::size_t count_of(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
}

// ---------------------------------------------------------------- construction failures

struct ThrowCase {
  // Seeds the test name; characters other than letters and digits become '_' at instantiation.
  const char* name;
  // Builds the file bytes anew for each run.
  std::function<std::string()> make;
  bool not_pe;  // NotPE rather than PEFormatError
  // Must equal what() exactly.
  std::string message;
};

// Starts from PEBuilder's image (PE32+ when plus is set), applies one damaging edit and returns
// the bytes.
std::string image(const std::function<void(PEBuilder&)>& damage, bool plus = false) {
  PEBuilder b(plus);
  damage(b);
  return b.file;
}

// Cases run roughly in the order of the check each trips. 63 bytes is one short of the 64-byte DOS
// header, and 0x4D5A written where e_magic (0x5A4D, "MZ") belongs reads "ZM". An e_lfanew past the
// end is refused outright, while one equal to the file size passes that check and fails at the NT
// headers. "PE" in the low half with other high bytes still fails, so all 32 bits are compared.
// 0x68636952 is "Rich".
std::vector<ThrowCase> throw_cases() {
  return {
      {"63 bytes", [] { return std::string(63, 'M'); }, false,
       "Unable to read the DOS Header, possibly a truncated file."},
      {"ZM", [] { return image([](PEBuilder& b) { b.w16(0, 0x4D5A); }); }, false,
       "Probably a ZM Executable (not a PE file)."},
      {"no MZ", [] { return image([](PEBuilder& b) { b.w16(0, 0x1234); }); }, false, "DOS Header magic not found."},
      {"e_lfanew past the end", [] { return image([](PEBuilder& b) { b.w32(60, 0x10000); }); }, false,
       "Invalid e_lfanew value, probably not a PE file"},
      {"e_lfanew at the end", [] { return image([](PEBuilder& b) { b.w32(60, static_cast<std::uint32_t>(b.file.size())); }); },
       false, "NT Headers not found."},
      {"100-byte MZ stub",
       [] {
         // e_lfanew 64 leaves only 36 bytes after it, still too few for the NT headers.
         std::string s(100, '\0');
         s[0] = 'M';
         s[1] = 'Z';
         s[60] = 64;
         return s;
       },
       false, "NT Headers not found."},
      {"NE signature", [] { return image([](PEBuilder& b) { b.w32(PEBuilder::kLfanew, 0x454E); }); }, false,
       "Invalid NT Headers signature."},
      {"other signature", [] { return image([](PEBuilder& b) { b.w32(PEBuilder::kLfanew, 0x12344550); }); }, false,
       "Invalid NT Headers signature."},
      {"file header cut", [] { return image([](PEBuilder& b) { b.file.resize(PEBuilder::kLfanew + 10); }); }, false,
       "File Header missing"},
      {"optional header cut", [] { return image([](PEBuilder& b) { b.file.resize(PEBuilder::kOpt + 40); }); }, false,
       "No Optional Header found, invalid PE32 or PE32+ file."},
      {"section entry cut", [] { return image([](PEBuilder& b) { b.file.resize(b.section(0) + 20); }); }, false,
       "Data length less than expected header length."},
      {"writable executable PAGE after another section",
       [] {
         return image([](PEBuilder& b) {
           // The second section is renamed "PAGE" (second name word zeroed) and given flags
           // 0xE0000020: code, execute, read and write. Directory 1 points at an empty import
           // descriptor at 0x1100. The same edit on the first section only warns
           // (WritableExecutablePageFirstIsOnlyAWarning).
           b.w32(b.section(1), 0x45474150);  // "PAGE"
           b.w32(b.section(1) + 4, 0);
           b.w32(b.section(1) + 36, 0xE0000020);
           b.dir(1, 0x1100, 40);
           b.zero(PEBuilder::at(0x1100), 20);
         });
       },
       true, "is_driver during section parsing"},
      {"ExDllCharacteristics too short",
       [] {
         return image([](PEBuilder& b) {
           // One 28-byte debug directory entry: Type (offset 12) is 20, SizeOfData stays 0, and
           // PointerToRawData (offset 24) is 0x2000.
           b.zero(PEBuilder::at(0x2000), 28);
           b.w32(PEBuilder::at(0x2000) + 12, 20);
           b.w32(PEBuilder::at(0x2000) + 24, 0x2000);
           b.dir(6, 0x2000, 28);
         });
       },
       true, "ExDllCharacteristics of None"},
      {"load config of 136 bytes",
       [] { return image([](PEBuilder& b) { b.w32(PEBuilder::at(0x2000), 136); b.dir(10, 0x2000, 136); }); }, true,
       "load config without DynamicValueRelocTableOffset"},
      {"PE32+ load config of 224 bytes",
       [] { return image([](PEBuilder& b) { b.w32(PEBuilder::at(0x2000), 224); b.dir(10, 0x2000, 224); }, true); }, true,
       "load config without DynamicValueRelocTableOffset"},
      {"dynamic relocation table cut short",
       [] {
         return image([](PEBuilder& b) {
           // In a 192-byte load config, offset 136 (DynamicValueRelocTableOffset) is 0xFFC and
           // offset 140 (its section) is 3. DynamicRelocationsFound fills the same two fields with
           // a readable table. The 136- and 224-byte cases above end exactly where that offset
           // field starts in PE32 and PE32+.
           b.zero(PEBuilder::at(0x2000), 192);
           b.w32(PEBuilder::at(0x2000), 192);
           b.w32(PEBuilder::at(0x2000) + 136, 0xFFC);
           b.w16(PEBuilder::at(0x2000) + 140, 3);
           b.dir(10, 0x2000, 192);
         });
       },
       true, "dynamic relocation table is None"},
      {"Rich signature without its header",
       [] { return image([](PEBuilder& b) { b.w32(0x80, 0x68636952); b.w32(0x84, 0x1234); }); }, true,
       "rich header IndexError"},
  };
}

// gtest prints each parameter by its name in failure output instead of its bytes.
void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

class PEThrows : public ::testing::TestWithParam<ThrowCase> {};

// The two exception types are caught separately so not_pe can say which is right. Any other
// exception escapes and fails the test, and a file that parses fails through FAIL.
TEST_P(PEThrows, WithTheMessage) {
  const ThrowCase& c = GetParam();
  const std::string file = c.make();
  try {
    ember::PE pe(as_bytes(file));
    FAIL() << "parsed";
  } catch (const ember::NotPE& e) {
    EXPECT_TRUE(c.not_pe);
    EXPECT_EQ(std::string(e.what()), c.message);
  } catch (const ember::PEFormatError& e) {
    EXPECT_FALSE(c.not_pe);
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

// gtest parameter names allow only letters, digits and underscores, so each case name is mapped
// character by character.
INSTANTIATE_TEST_SUITE_P(Unusable, PEThrows, ::testing::ValuesIn(throw_cases()),
                         [](const ::testing::TestParamInfo<ThrowCase>& i) {
                           std::string n;
                           for (const char ch : std::string(i.param.name))
                             n.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
                           return n;
                         });

// ---------------------------------------------------------------- headers and sections

TEST(PEHeaders, FieldsAndDirectoryTable) {
  // PE32+ image; 108 is NumberOfRvaAndSizes's offset in the 64-bit optional header.
  PEBuilder b(true);
  b.w32(PEBuilder::kOpt + 108, 0x20);  // NumberOfRvaAndSizes
  b.dir(15, 0x1234, 0x56);
  ember::PE pe(as_bytes(b.file));
  EXPECT_EQ(pe.dos_header().e_magic, 0x5A4D);
  EXPECT_EQ(pe.dos_header().e_lfanew, PEBuilder::kLfanew);
  EXPECT_EQ(pe.file_header().Machine, 0x8664);
  EXPECT_EQ(pe.optional_header().ImageBase, 0x140000000ull);
  // 112 bytes is the PE32+ optional header up to its data directory array.
  EXPECT_EQ(pe.optional_header().structure_size, 112u);
  EXPECT_EQ(pe.optional_header().file_offset, PEBuilder::kOpt);
  // The header claims 0x20 entries, but only 16 are read; the warning prints the claimed value in
  // hex.
  ASSERT_EQ(pe.data_directories().size(), 16u);  // at most 16 are read
  EXPECT_EQ(pe.data_directories()[15].VirtualAddress, 0x1234u);
  EXPECT_EQ(pe.data_directories()[15].index, 15u);
  EXPECT_THAT(pe.warnings(),
              Contains("Suspicious NumberOfRvaAndSizes in the Optional Header. Normal values are never larger than "
                       "0x10, the value is: 0x20"));
}

TEST(PEHeaders, ShortOptionalHeaderIsPadded) {
  PEBuilder b;
  // Cutting at 80 bytes keeps SizeOfImage (offset 56) but drops NumberOfRvaAndSizes (offset 92),
  // which then reads as zero, so no directory is parsed.
  b.file.resize(PEBuilder::kOpt + 80);
  ember::PE pe(as_bytes(b.file));
  EXPECT_THAT(pe.warnings(), Contains("Corrupt header \"IMAGE_OPTIONAL_HEADER\" at file offset 280. Exception: Data "
                                      "length less than expected header length."));
  EXPECT_EQ(pe.optional_header().SizeOfImage, 0x4000u);
  EXPECT_EQ(pe.optional_header().NumberOfRvaAndSizes, 0u);  // past the cut: zeros
  EXPECT_TRUE(pe.data_directories().empty());
}

TEST(PEHeaders, ShortOptionalHeader64IsPadded) {
  PEBuilder b(true);
  // 100 bytes keep ImageBase (offset 24) but not NumberOfRvaAndSizes at 108; the damage only warns
  // and the PE32+ type is kept.
  b.file.resize(PEBuilder::kOpt + 100);
  ember::PE pe(as_bytes(b.file));
  EXPECT_EQ(pe.pe_type(), ember::PE::kPE32Plus);
  EXPECT_THAT(pe.warnings(), Contains("Corrupt header \"IMAGE_OPTIONAL_HEADER64\" at file offset 280. Exception: "
                                      "Data length less than expected header length."));
  EXPECT_EQ(pe.optional_header().ImageBase, 0x140000000ull);
  EXPECT_EQ(pe.optional_header().NumberOfRvaAndSizes, 0u);
}

TEST(PEHeaders, AlignmentWarningsAreGivenOnce) {
  PEBuilder b;
  // Offset 36 is FileAlignment. 0x300 is above 0x200 and not a power of two; the message shows it
  // in hex without a prefix.
  b.w32(PEBuilder::kOpt + 36, 0x300);
  ember::PE pe(as_bytes(b.file));
  EXPECT_EQ(count_of(pe.warnings(), "If FileAlignment > 0x200 it should be a power of 2. Value: 300"), 1u);

  PEBuilder small;
  small.w32(PEBuilder::kOpt + 36, 0x100);  // below 0x200: no warning, raw starts still rounded to 0x200
  // Offset 20 of a section entry is PointerToRawData; 0x1500 rounded down to a multiple of 0x200
  // is 0x1400.
  small.w32(small.section(1) + 20, 0x1500);
  ember::PE pe2(as_bytes(small.file));
  for (const auto& w : pe2.warnings()) EXPECT_EQ(w.find("FileAlignment >"), std::string::npos) << w;
  EXPECT_EQ(pe2.sections()[1].raw_start(), 0x1400);

  PEBuilder sa;
  // Offset 32 is SectionAlignment; 0x200 is below 0x1000 and differs from FileAlignment 0x1000.
  sa.w32(PEBuilder::kOpt + 32, 0x200);
  sa.w32(PEBuilder::kOpt + 36, 0x1000);
  ember::PE pe3(as_bytes(sa.file));
  EXPECT_EQ(count_of(pe3.warnings(), "If SectionAlignment(0x200) < 0x1000 it should equal FileAlignment(0x1000)"), 1u);
}

TEST(PEHeaders, TooManySections) {
  PEBuilder b;
  // NumberOfSections (after the 4-byte signature and 2-byte Machine) claims 3000. 2100 entries are
  // written, so the limit ends the table before the data does.
  b.w16(PEBuilder::kLfanew + 6, 3000);
  b.zero(b.section(0), 40 * 2100);
  // 0x61742E stored little-endian is ".ta"; every other field is zero.
  for (int i = 0; i < 2100; ++i) b.w32(b.section(i), 0x61742E);  // ".ta", everything else zero
  ember::PE pe(as_bytes(b.file));
  EXPECT_THAT(pe.warnings(), Contains("Too many sections 3000 (>=2048)"));
  // Reading stops at 2048 sections; the warning shows the claimed count.
  EXPECT_EQ(pe.sections().size(), 2048u);
}

TEST(PESections, SortedStablyWithCachedRanges) {
  PEBuilder b;
  // Table order: .text 0x1000, .rdata 0x3000, .data 0x1000 (same address as .text).
  b.w32(b.section(1) + 12, 0x3000);
  b.w32(b.section(2) + 12, 0x1000);
  ember::PE pe(as_bytes(b.file));
  ASSERT_EQ(pe.sections().size(), 3u);
  EXPECT_EQ(pe.sections()[0].clean_name(), ".text");
  // The sort is stable: .text and .data share 0x1000 and keep their table order.
  EXPECT_EQ(pe.sections()[1].clean_name(), ".data");
  EXPECT_EQ(pe.sections()[2].clean_name(), ".rdata");
  // .text's next section is .data at the same address 0x1000, not .rdata.
  EXPECT_EQ(pe.sections()[0].next_section_virtual_address.value_or(0), 0x1000u);
  EXPECT_FALSE(pe.sections()[2].next_section_virtual_address.has_value());
  // The first section in sorted order that contains an RVA wins.
  EXPECT_EQ(pe.section_by_rva(0x1800), &pe.sections()[0]);
  EXPECT_EQ(pe.section_by_offset(0x2500), &pe.sections()[1]);
  // 0x3010 lies 0x10 into .rdata, whose raw data then starts at file offset 0x1400.
  EXPECT_EQ(pe.offset_from_rva(0x3010), 0x1410);
  EXPECT_EQ(pe.offset_from_rva(0x20), 0x20);  // outside every section: the RVA itself
  // 0x900000 lies outside every section and beyond SizeOfImage 0x4000; it throws instead of being
  // returned as is.
  EXPECT_THROW(pe.offset_from_rva(0x900000), ember::PEFormatError);
}

TEST(PESections, CleanNames) {
  PEBuilder b;
  const std::uint8_t raw[8] = {0, 'U', 'P', 'X', 0xC3, 0xA9, 0xFF, 0};  // NUL, "UPX", "é", invalid byte, NUL
  std::memcpy(&b.file[b.section(0)], raw, 8);
  ember::PE pe(as_bytes(b.file));
  // Both NULs and the invalid 0xFF byte are dropped, ASCII is lower-cased, and the valid two-byte
  // UTF-8 "é" is kept.
  EXPECT_EQ(pe.sections()[0].clean_name(), "upx\xC3\xA9");
}

TEST(PESections, WritableExecutablePageFirstIsOnlyAWarning) {
  PEBuilder b;
  // The same edit as the throwing "PAGE" case, but on the first section.
  b.w32(b.section(0), 0x45474150);  // "PAGE"
  b.w32(b.section(0) + 4, 0);
  b.w32(b.section(0) + 36, 0xE0000020);
  b.dir(1, 0x1100, 40);
  b.zero(PEBuilder::at(0x1100), 20);
  ember::PE pe(as_bytes(b.file));
  EXPECT_THAT(pe.warnings(), Contains("Suspicious flags set for section 0. Both IMAGE_SCN_MEM_WRITE and "
                                      "IMAGE_SCN_MEM_EXECUTE are set. This might indicate a packed executable."));
}

TEST(PESections, OverlayStartsAfterTheLastDescribedByte) {
  PEBuilder b;
  b.file.append(100, 'O');
  ember::PE pe(as_bytes(b.file));
  ASSERT_TRUE(pe.overlay_offset().has_value());
  // 0x3400 is where the image's described data ends, so the 100 appended 'O' bytes form the
  // overlay.
  EXPECT_EQ(*pe.overlay_offset(), 0x3400u);
}

// ---------------------------------------------------------------- imports and exports

void import_ordinals(PEBuilder& b, const std::string& dll, const std::vector<std::uint64_t>& values) {
  // Thunk array at RVA 0x1200, entries thunk() bytes apart, ended by a zero entry.
  std::size_t o = PEBuilder::at(0x1200);
  for (const auto v : values) {
    b.wt(o, v);
    o += b.thunk();
  }
  b.wt(o, 0);
  b.wstr(PEBuilder::at(0x1400), dll);
  const std::size_t d = PEBuilder::at(0x1100);
  // 40 zeroed bytes hold one 20-byte import descriptor and the all-zero descriptor that ends the
  // list.
  b.zero(d, 40);
  // OriginalFirstThunk (offset 0) and FirstThunk (offset 16) both point at the one array; Name
  // (offset 12) points at the DLL name at 0x1400.
  b.w32(d, 0x1200);
  b.w32(d + 12, 0x1400);
  b.w32(d + 16, 0x1200);
  b.dir(1, 0x1100, 40);
}

TEST(PEImports, OrdinalNamesFromTheBuiltInTables) {
  struct Case {
    std::string dll;
    std::uint64_t ordinal;
    std::optional<std::string> name;
  };
  // The cases cover a known ordinal, an unknown ordinal in a known table (named "ord" plus the
  // number), upper-case DLL names that still match, and a DLL without a table, which gets no name.
  const std::vector<Case> cases = {{"WS2_32.dll", 23, "socket"},
                                   {"oleaut32.dll", 9999, "ord9999"},
                                   {"OLEAUT32.DLL", 2, "SysAllocString"},
                                   {"wsock32.dll", 1142, "GetAcceptExSockaddrs"},
                                   {"kernel32.dll", 5, std::nullopt}};
  for (const bool plus : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.dll + " " + std::to_string(c.ordinal));
      PEBuilder b(plus);
      // ordinal_flag() sets the by-ordinal high bit for the builder's thunk width.
      import_ordinals(b, c.dll, {b.ordinal_flag() | c.ordinal});
      ember::PE pe(as_bytes(b.file));
      ASSERT_EQ(pe.imports().size(), 1u);
      ASSERT_EQ(pe.imports()[0].symbols.size(), 1u);
      const auto& s = pe.imports()[0].symbols[0];
      EXPECT_TRUE(s.by_ordinal);
      EXPECT_EQ(s.ordinal, c.ordinal);
      EXPECT_EQ(s.name, c.name);
      // ordinal_name called alone must give the same answer as the parsed import.
      EXPECT_EQ(ember::ordinal_name(c.dll, c.ordinal), c.name);
    }
  }
}

TEST(PEImports, LibraryNameWithABarIsInvalid) {
  PEBuilder b;
  // 0x80000005 is ordinal 5 with the PE32 by-ordinal bit.
  import_ordinals(b, "ker|nel32.dll", {0x80000005u});
  ember::PE pe(as_bytes(b.file));
  ASSERT_EQ(pe.imports().size(), 1u);
  // A '|' in the library name makes it "*invalid*".
  EXPECT_EQ(pe.imports()[0].dll, "*invalid*");
}

TEST(PEImports, SixteenthRepeatedThunkEmptiesTheTable) {
  PEBuilder b;
  // Hint/name entry at 0x1500: hint 0, then "f".
  b.w16(PEBuilder::at(0x1500), 0);
  b.wstr(PEBuilder::at(0x1502), "f");
  // Twenty thunks all name 0x1500; past 15 repeats the whole table is dropped with a warning.
  import_ordinals(b, "a.dll", std::vector<std::uint64_t>(20, 0x1500));
  ember::PE pe(as_bytes(b.file));
  EXPECT_FALSE(pe.has_imports());
  EXPECT_THAT(pe.warnings(), Contains("Damaged Import Table information. ILT and/or IAT appear to be broken. "
                                      "OriginalFirstThunk: 0x1200 FirstThunk: 0x1200"));

  PEBuilder ok;  // 15 repeats are still accepted
  ok.w16(PEBuilder::at(0x1500), 0);
  ok.wstr(PEBuilder::at(0x1502), "f");
  import_ordinals(ok, "a.dll", std::vector<std::uint64_t>(15, 0x1500));
  ember::PE pe2(as_bytes(ok.file));
  ASSERT_EQ(pe2.imports().size(), 1u);
  EXPECT_EQ(pe2.imports()[0].symbols.size(), 15u);
}

TEST(PEImports, ThunkSpreadBeyond128MiBEmptiesTheTable) {
  PEBuilder b;
  b.w16(PEBuilder::at(0x1500), 0);
  b.wstr(PEBuilder::at(0x1502), "f");
  // The middle thunk lies 0x8000001 bytes (just over 128 MiB) past the others, so the spread of
  // thunk values exceeds the limit and the table is dropped.
  import_ordinals(b, "a.dll", {0x1500, 0x1500 + 0x8000001ull, 0x1500});
  ember::PE pe(as_bytes(b.file));
  EXPECT_FALSE(pe.has_imports());
}

TEST(PEImports, PackerWarningNeedsExactlyTwoSuspiciousNames) {
  // Writes one hint/name entry per name, 0x20 bytes apart from 0x1500, imports them all from
  // KERNEL32.dll and returns the warnings.
  auto warnings_for = [](const std::vector<std::string>& names) {
    PEBuilder b;
    std::vector<std::uint64_t> t;
    std::uint32_t r = 0x1500;
    for (const auto& n : names) {
      b.w16(PEBuilder::at(r), 0);
      b.wstr(PEBuilder::at(r) + 2, n);
      t.push_back(r);
      r += 0x20;
    }
    import_ordinals(b, "KERNEL32.dll", t);
    ember::PE pe(as_bytes(b.file));
    return pe.warnings();
  };
  const std::string packer = "Imported symbols contain entries typical of packed executables.";
  EXPECT_THAT(warnings_for({"LoadLibraryA", "GetProcAddress"}), Contains(packer));
  // A third name, LoadLibraryW, removes the warning, so the count must be exactly two, not at
  // least two.
  EXPECT_THAT(warnings_for({"LoadLibraryA", "LoadLibraryW", "GetProcAddress"}), Not(Contains(packer)));
}

TEST(PEImports, ImportChainLoopEndsTheWalk) {
  // The thunk table runs into itself: its second entry points back at the table.
  PEBuilder b;
  b.w16(PEBuilder::at(0x1500), 0);
  b.wstr(PEBuilder::at(0x1502), "f");
  // In PE32 the second thunk sits at 0x1204, so its value 0x1204 points at itself inside the thunk
  // array. The first symbol is kept and the walk stops there.
  import_ordinals(b, "a.dll", {0x1500, 0x1204});
  ember::PE pe(as_bytes(b.file));
  EXPECT_THAT(pe.warnings(), Contains("Error parsing the import table. AddressOfData overlaps with THUNK_DATA for "
                                      "THUNK at RVA 0x1204"));
  ASSERT_EQ(pe.imports().size(), 1u);
  EXPECT_EQ(pe.imports()[0].symbols.size(), 1u);
}

void export_table(PEBuilder& b, std::uint32_t functions, std::uint32_t names, const std::function<std::uint32_t(std::uint32_t)>& address,
                  const std::function<std::string(std::uint32_t)>& name) {
  // Grows the last section by 0x40000 so the tables fit. The 8200-entry arrays at 0x4000, 0x10000
  // and 0x1A000 end at 0xC020, 0x18020 and 0x1E010, each before the next region.
  b.grow_last(0x40000);
  const std::size_t d = PEBuilder::at(0x3000);
  b.zero(d, 40);
  // Export directory fields: Base 1 (offset 16), NumberOfFunctions, NumberOfNames, then the RVAs
  // of the address, name and name-ordinal arrays.
  b.w32(d + 16, 1);
  b.w32(d + 20, functions);
  b.w32(d + 24, names);
  b.w32(d + 28, 0x4000);
  b.w32(d + 32, 0x10000);
  b.w32(d + 36, 0x1A000);
  std::uint32_t s = 0x20000;
  for (std::uint32_t i = 0; i < functions; ++i) b.w32(PEBuilder::at(0x4000) + 4 * i, address(i));
  for (std::uint32_t i = 0; i < names; ++i) {
    b.w32(PEBuilder::at(0x10000) + 4 * i, s);
    // Name i maps to function i; names are packed NUL-terminated from RVA 0x20000.
    b.w16(PEBuilder::at(0x1A000) + 2 * i, static_cast<std::uint16_t>(i));
    const std::string n = name(i);
    b.wstr(PEBuilder::at(s), n);
    s += static_cast<std::uint32_t>(n.size() + 1);
  }
  b.dir(0, 0x3000, 0x40);
}

TEST(PEExports, LimitsOnEntryCounts) {
  {
    PEBuilder b;
    export_table(b, 8200, 8200, [](std::uint32_t i) { return 0x1000 + i; },
                 [](std::uint32_t i) { return "f" + std::to_string(i); });
    ember::PE pe(as_bytes(b.file));
    EXPECT_THAT(pe.warnings(), Contains("Export directory contains more than 8192 symbol entries. Assuming corrupt."));
    EXPECT_EQ(pe.exports().symbols.size(), 8192u + 8u);  // 8192 named, then the 8 unnamed rest by ordinal
  }
  {
    PEBuilder b;
    export_table(b, 8200, 0, [](std::uint32_t i) { return 0x1000 + i; }, [](std::uint32_t) { return std::string(); });
    ember::PE pe(as_bytes(b.file));
    EXPECT_THAT(pe.warnings(), Contains("Export directory contains more than 8192 ordinal entries. Assuming corrupt."));
    EXPECT_EQ(pe.exports().symbols.size(), 8192u);
    // With Base 1, the sixth entry has ordinal 6.
    EXPECT_EQ(pe.exports().symbols[5].ordinal, 6u);
  }
  {
    PEBuilder b;  // 11 identical (name, address) pairs keep 10
    export_table(b, 1, 11, [](std::uint32_t) { return 0x1000; }, [](std::uint32_t) { return std::string("same"); });
    // Every name-ordinal is 0, so all 11 names point at the one function at 0x1000.
    for (std::uint32_t i = 0; i < 11; ++i) b.w16(PEBuilder::at(0x1A000) + 2 * i, 0);
    ember::PE pe(as_bytes(b.file));
    EXPECT_THAT(pe.warnings(),
                Contains("Export directory contains more than 10 repeated entries (same, 0x1000). Assuming corrupt."));
    EXPECT_EQ(pe.exports().symbols.size(), 10u);
  }
}

// ---------------------------------------------------------------- resources

TEST(PEResources, CycleBackToAnAncestorEndsQuietly) {
  PEBuilder b;
  const std::size_t r = PEBuilder::at(0x3000);
  b.zero(r, 0x40);
  // The root has one ID entry (NumberOfIdEntries at offset 14) with ID 3, whose high bit marks a
  // subdirectory at 0x18. That subdirectory has two ID entries, one leading back to the root and
  // one to itself.
  b.w16(r + 14, 1);
  b.w32(r + 16, 3);
  b.w32(r + 20, 0x80000018);
  b.w16(r + 0x18 + 14, 2);
  b.w32(r + 0x28, 1);
  b.w32(r + 0x2C, 0x80000000);  // back to the root
  b.w32(r + 0x30, 2);
  b.w32(r + 0x34, 0x80000018);  // to itself
  b.dir(2, 0x3000, 0x100);
  ember::PE pe(as_bytes(b.file));
  // Both loops end with no warning at all.
  EXPECT_TRUE(pe.warnings().empty()) << ::testing::PrintToString(pe.warnings());
}

TEST(PEResources, ZeroLengthNameIsNotRead) {
  PEBuilder b;
  const std::size_t r = PEBuilder::at(0x3000);
  b.zero(r, 0x60);
  // Offset 12 is NumberOfNamedEntries: one named entry whose name lies 0xFFE into the directory,
  // at RVA 0x3FFE.
  b.w16(r + 12, 1);
  b.w32(r + 16, 0x80000FFE);  // name at RVA 0x3ffe: length 0, text would be past the end
  // Its data offset 0x40, without the high bit, is a leaf: a data entry with RVA 0x3100 and size
  // 4.
  b.w32(r + 20, 0x40);
  b.w32(r + 0x40, 0x3100);
  b.w32(r + 0x44, 4);
  // Length 0 in the last two bytes below 0x4000; reading any name text would run past the image.
  b.w16(PEBuilder::at(0x3FFE), 0);
  b.dir(2, 0x3000, 0x100);
  ember::PE pe(as_bytes(b.file));
  EXPECT_TRUE(pe.warnings().empty()) << ::testing::PrintToString(pe.warnings());
}

// ---------------------------------------------------------------- relocations, load config, exceptions, Rich

TEST(PEDirectories, BaseRelocationBlocks) {
  struct Case {
    const char* name;
    std::uint32_t page, size;
    std::vector<std::uint16_t> entries;
    bool has;
    std::vector<std::string> warnings;
  };
  // One block at RVA 0x2000 per case. A page at SizeOfImage 0x4000 is accepted and one byte more
  // is refused. Each entry has its type in the top 4 bits and its offset below, so 0x3010 and
  // 0xA010 share offset 0x10 with different types, and only an identical pair warns.
  const std::vector<Case> cases = {
      {"empty block counts once", 0x1000, 0, {}, true, {}},
      {"page at SizeOfImage", 0x4000, 12, {0x3000, 0}, true, {}},
      {"same offset, other type", 0x1000, 12, {0x3010, 0xA010}, true, {}},
      {"same offset and type", 0x1000, 12, {0x3010, 0x3010}, true, {"Overlapping offsets in relocation data at RVA: 0x1010"}},
      {"page above SizeOfImage", 0x4001, 12, {0x3000, 0}, false,
       {"Invalid relocation information. VirtualAddress outside of Image: 0x4001"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PEBuilder b;
    const std::size_t o = PEBuilder::at(0x2000);
    b.w32(o, c.page);
    b.w32(o + 4, c.size);
    for (std::size_t i = 0; i < c.entries.size(); ++i) b.w16(o + 8 + 2 * i, c.entries[i]);
    // Eight zero bytes after the block end the block list.
    b.zero(o + 8 + 2 * c.entries.size(), 8);
    // A zero-size block gets an 8-byte directory, just its header.
    b.dir(5, 0x2000, c.size ? c.size : 8);
    ember::PE pe(as_bytes(b.file));
    EXPECT_EQ(pe.has_base_relocations(), c.has);
    // The whole warning list must match, so no other warning may appear.
    EXPECT_EQ(pe.warnings(), c.warnings);
  }
}

TEST(PEDirectories, LoadConfigurationSizes) {
  for (const bool plus : {false, true}) {
    // Sizes 64 and 100 parse without warnings in both formats.
    for (const std::uint32_t size : {64u, 100u}) {
      PEBuilder b(plus);
      b.zero(PEBuilder::at(0x2000), 0x200);
      b.w32(PEBuilder::at(0x2000), size);
      b.dir(10, 0x2000, size);
      ember::PE pe(as_bytes(b.file));
      EXPECT_TRUE(pe.has_load_config());
      EXPECT_FALSE(pe.has_dynamic_relocations());
      EXPECT_TRUE(pe.warnings().empty()) << ::testing::PrintToString(pe.warnings());
    }
  }
  // PE32 load configs of 132 or 140 bytes make the constructor throw NotPE.
  for (const std::uint32_t size : {132u, 140u}) {
    PEBuilder b;
    b.w32(PEBuilder::at(0x2000), size);
    b.dir(10, 0x2000, size);
    EXPECT_THROW(ember::PE pe(as_bytes(b.file)), ember::NotPE) << size;
  }
}

TEST(PEDirectories, DynamicRelocationsFound) {
  PEBuilder b;
  b.zero(PEBuilder::at(0x2000), 0x400);
  // Load config size 192, with offset 136 (DynamicValueRelocTableOffset) set to 0x300.
  b.w32(PEBuilder::at(0x2000), 192);
  b.w32(PEBuilder::at(0x2000) + 136, 0x300);
  b.w16(PEBuilder::at(0x2000) + 140, 2);  // section 2 in sorted order: RVA 0x2000
  const std::size_t t = PEBuilder::at(0x2300);
  // Table header: version 1 and size 20, that is the 8-byte entry header plus one 12-byte block.
  b.w32(t, 1);
  b.w32(t + 4, 8 + 12);
  b.w32(t + 8, 3);  // symbol 3
  b.w32(t + 12, 12);
  b.w32(t + 16, 0x1000);  // one relocation block of 12 bytes, entries of 4 bytes
  b.w32(t + 20, 12);
  b.w32(t + 24, 0x00000010);
  b.dir(10, 0x2000, 192);
  ember::PE pe(as_bytes(b.file));
  EXPECT_TRUE(pe.has_load_config());
  EXPECT_TRUE(pe.has_dynamic_relocations());
  EXPECT_TRUE(pe.warnings().empty()) << ::testing::PrintToString(pe.warnings());
}

TEST(PEDirectories, ExceptionDirectoryOnlyForX64) {
  PEBuilder b(false);  // x86: never parsed, even when unreadable
  b.w32(PEBuilder::at(0x2000), 0x1000);
  // Offset 8 of the entry would send the parser to unwind data far outside the image.
  b.w32(PEBuilder::at(0x2000) + 8, 0x900000);
  b.dir(3, 0x2000, 12);
  ember::PE pe(as_bytes(b.file));
  EXPECT_TRUE(pe.warnings().empty()) << ::testing::PrintToString(pe.warnings());
}

TEST(PEDirectories, RichHeader) {
  // Builds a Rich block at `at`: the "DanS" slot, three padding words and two (id, count) pairs,
  // all XORed with the key, then "Rich" and the key in the clear.
  auto with_rich = [](std::uint32_t dans, std::size_t at) {
    PEBuilder b;
    const std::uint32_t key = 0xA1B2C3D4;
    std::size_t o = at;
    b.w32(o, dans ^ key);
    b.w32(o + 4, key);
    b.w32(o + 8, key);
    b.w32(o + 12, key);
    b.w32(o + 16, 0x00FF0001 ^ key);
    b.w32(o + 20, 7 ^ key);
    b.w32(o + 24, 0x00AB0002 ^ key);
    b.w32(o + 28, 1 ^ key);
    b.w32(o + 32, 0x68636952);
    b.w32(o + 36, key);
    return b.file;
  };
  {
    // 0x536E6144 is "DanS" stored little-endian; the values come back decoded and in order.
    const std::string f = with_rich(0x536E6144, 0x80);
    ember::PE pe(as_bytes(f));
    EXPECT_TRUE(pe.has_rich_header());
    EXPECT_EQ(pe.rich_values(), (std::vector<std::uint32_t>{0x00FF0001, 7, 0x00AB0002, 1}));
    EXPECT_TRUE(pe.warnings().empty());
  }
  {
    // A wrong first word still yields the values, with one warning.
    const std::string f = with_rich(0x11111111, 0x80);
    ember::PE pe(as_bytes(f));
    EXPECT_TRUE(pe.has_rich_header());
    EXPECT_EQ(pe.rich_values().size(), 4u);
    EXPECT_EQ(pe.warnings(), std::vector<std::string>{"Rich Header is not in Microsoft format, possibly malformed"});
  }
  {
    const std::string f = with_rich(0x536E6144, 0x82);  // "Rich" not 4-byte aligned from 0x80
    ember::PE pe(as_bytes(f));
    EXPECT_FALSE(pe.has_rich_header());
    EXPECT_TRUE(pe.warnings().empty());
  }
}

// ---------------------------------------------------------------- hostile sizes stay fast

TEST(PEHostile, LargeCountsAreBoundedByTheData) {
  // Directory sizes and counts at their maximum over a small image: every walk
  // ends at the first unreadable structure.
  for (const bool plus : {false, true}) {
    PEBuilder b(plus);
    // All 16 directories claim 0xFFFFFFFF bytes at 0x1000, and 0xFFFF sections are claimed.
    for (int d = 0; d < 16; ++d) b.dir(d, 0x1000, 0xFFFFFFFF);
    b.w16(PEBuilder::kLfanew + 6, 0xFFFF);
    const auto t0 = std::chrono::steady_clock::now();
    // Either outcome, a parse or a runtime_error, passes; only the time is checked.
    try {
      ember::PE pe(as_bytes(b.file));
    } catch (const std::runtime_error&) {
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
  }
}

TEST(PEHostile, ManyLongResourceNamesAreScannedOnce) {
  // 28672 names, each announcing 65535 characters, at descending offsets into
  // a 512 KiB stretch without NUL bytes: each byte is scanned once, not once
  // per name.
  PEBuilder b;
  b.grow_last(0x80000);
  const std::size_t root = PEBuilder::at(0x3000);
  b.zero(root, 16);
  b.w16(root + 14, 8);
  for (int d = 0; d < 8; ++d) {
    // Each of the 8 subdirectories holds a 16-byte header and 4096 entries of 8 bytes, laid end to
    // end from 0x100.
    const std::uint32_t sub = 0x100 + static_cast<std::uint32_t>(d) * (16 + 8 * 4096);
    b.w32(root + 16 + 8 * d, static_cast<std::uint32_t>(d + 1));
    b.w32(root + 20 + 8 * d, 0x80000000u | sub);
    const std::size_t so = root + sub;
    b.zero(so, 16);
    b.w16(so + 12, 4096);
    for (std::uint32_t i = 0; i < 4096; ++i) {
      // Entry i of every subdirectory names offset 0x60000 − 2i, so name starts are two bytes
      // apart and share one run of 0xFFFF words.
      b.w32(so + 16 + 8 * i, 0x80000000u | (0x60000 - 2 * i));
      b.w32(so + 20 + 8 * i, 0x10);
    }
  }
  // 4098 words of 0xFFFF cover every name start plus two more; each start reads as a length of
  // 65535 with no NUL near it.
  for (int i = 0; i < 4096 + 2; ++i) b.w16(root + 0x60000 - 2 * 4096 + 2 * i, 0xFFFF);
  b.dir(2, 0x3000, 0x80000);
  const auto t0 = std::chrono::steady_clock::now();
  ember::PE pe(as_bytes(b.file));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.5);
  // 8 root entries plus 8 × 4096 name entries gives 32776.
  EXPECT_THAT(pe.warnings(),
              Contains("Error parsing the resources directory. The file contains at least 32776 entries (>32768)"));
}

// Time limits of the version-walk tests: far below what a walk per entry
// costs (tens of seconds), with room for the sanitizer build.
#ifdef KAV_SANITIZED
constexpr double kWalkSeconds = 3.0;
#else
constexpr double kWalkSeconds = 1.0;
#endif

// Version data whose StringTable holds String blocks every four bytes, each
// key and value an unterminated run reaching its 64K-unit maximum. The
// resource tree names that data `repeats` times.
std::string overlapping_version_strings(int repeats, bool distinct_sizes = false) {
  PEBuilder b;
  b.grow_last(0x80000);
  const std::size_t root = PEBuilder::at(0x3000);
  b.zero(root, 0x200);
  // Six RT_VERSION entries when the data is named many times, one otherwise; all lead to the same
  // name directory.
  b.w16(root + 14, static_cast<std::uint16_t>(repeats > 1 ? 6 : 1));
  for (int i = 0; i < (repeats > 1 ? 6 : 1); ++i) {
    b.w32(root + 16 + 8 * i, 16);  // RT_VERSION
    b.w32(root + 20 + 8 * i, 0x80000000u | 0x100);
  }
  const std::size_t names = root + 0x100;  // one name entry leading to the languages
  b.w16(names + 14, 1);
  b.w32(names + 16, 1);
  b.w32(names + 20, 0x80000000u | 0x200);
  // 24576 / 6 = 4096 language entries, so 6 × 4096 paths reach the data.
  const int languages = repeats > 1 ? repeats / 6 : 1;
  const std::size_t langs = root + 0x200;
  b.zero(langs, 16 + 8 * static_cast<std::size_t>(languages));
  b.w16(langs + 14, static_cast<std::uint16_t>(languages));
  for (int i = 0; i < languages; ++i) {
    b.w32(langs + 16 + 8 * static_cast<std::size_t>(i), 0x409);
    // With distinct_sizes each language gets its own data entry from 0x8400, past the language
    // directory's end at 0x8210, with size 0x8000 − 4i. Each walk then stops at a different
    // String; otherwise all share the entry at 0x180.
    b.w32(langs + 20 + 8 * static_cast<std::size_t>(i), distinct_sizes ? 0x8400 + 16 * static_cast<std::uint32_t>(i) : 0x180);
    if (distinct_sizes) {
      b.w32(root + 0x8400 + 16 * static_cast<std::size_t>(i), 0x30000);
      b.w32(root + 0x8404 + 16 * static_cast<std::size_t>(i), 0x8000 - 4 * static_cast<std::uint32_t>(i));
    }
  }
  const std::uint32_t d = 0x30000;
  b.zero(root + 0x180, 16);
  b.w32(root + 0x180, d);
  b.w32(root + 0x184, 0x8000);  // the raw data ends inside the table: one "String" warning
  const std::size_t v = PEBuilder::at(d);
  b.zero(v, 152);
  b.w16(v, 0xFFFF);
  // VS_VERSIONINFO with length 0xFFFF and a 52-byte value. The padded key brings StringFileInfo to
  // offset 92, its key brings StringTable to 128, and the table's key brings the first String to
  // 152. All three lengths reach past the data.
  b.w16(v + 2, 52);
  b.wu16str(v + 6, u"VS_VERSION_INFO");
  b.w16(v + 92, 0xFFF0);  // StringFileInfo
  b.w16(v + 96, 1);
  b.wu16str(v + 98, u"StringFileInfo");
  b.w16(v + 128, 0xFF00);  // StringTable
  b.w16(v + 132, 1);
  b.wu16str(v + 134, u"040904b0");
  for (std::size_t o = v + 152; o + 4 <= b.file.size(); o += 4) {
    b.w16(o, 4);  // Length 4: the next String starts four bytes on
    // Each String's value length 0xFFFF is the 64K-unit maximum.
    b.w16(o + 2, 0xFFFF);
  }
  b.dir(2, 0x3000, 0x80000);
  return b.file;
}

// The version walk's own warnings (the images above also draw byte-frequency
// and resource-size warnings).
std::vector<std::string> walk_warnings(const ember::PE& pe) {
  // Only warnings starting with "Corrupt header" come from the version walk.
  std::vector<std::string> out;
  for (const auto& w : pe.warnings())
    if (w.rfind("Corrupt header", 0) == 0) out.push_back(w);
  return out;
}

TEST(PEHostile, OverlappingVersionStringsAreMeasuredOnce) {
  const std::string once = overlapping_version_strings(1);
  auto t0 = std::chrono::steady_clock::now();
  const ember::PE single(as_bytes(once));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), kWalkSeconds / 2);
  const std::vector<std::string> walk = walk_warnings(single);
  // One String and one StringTable warning per walk.
  ASSERT_EQ(walk.size(), 2u);
  EXPECT_THAT(walk[0], ::testing::StartsWith("Corrupt header \"String\" at file offset "));
  EXPECT_THAT(walk[1], ::testing::StartsWith("Corrupt header \"StringTable\" at file offset "));

  // The same data named 24576 times gives the same warnings each time.
  const std::string many = overlapping_version_strings(24576);
  t0 = std::chrono::steady_clock::now();
  const ember::PE repeated(as_bytes(many));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), kWalkSeconds);
  const std::vector<std::string> walks = walk_warnings(repeated);
  ASSERT_EQ(walks.size(), 2u * 24576);
  // The warnings repeat the single walk's pair, in the same order, once per path.
  for (std::size_t i = 0; i < walks.size(); ++i) ASSERT_EQ(walks[i], walk[i % 2]) << i;
}

TEST(PEHostile, DistinctVersionDataShareOneStepBudget) {
  // 24576 entries name the data with 4096 different sizes, each walk failing
  // at a different String: the walks together stop at the file's step budget.
  const std::string once = overlapping_version_strings(1);
  const std::string many = overlapping_version_strings(24576, true);
  const auto t0 = std::chrono::steady_clock::now();
  const ember::PE pe(as_bytes(many));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), kWalkSeconds);
  const std::vector<std::string>& w = pe.warnings();
  // The budget the message reports is 1,000,000 steps plus the file's size in bytes.
  const std::string budget =
      "Too many steps parsing the version information (>" + std::to_string(1000000 + many.size()) + "). Aborting.";
  const auto stop = std::find(w.begin(), w.end(), budget);
  ASSERT_NE(stop, w.end());
  // The budget warning appears exactly once.
  EXPECT_EQ(std::count(w.begin(), w.end(), budget), 1);
  // After it only walks already made are repeated.
  const std::set<std::string> walked(w.begin(), stop);
  // After the budget runs out, every warning repeats one made before it, so no new walk runs.
  for (auto it = stop + 1; it != w.end(); ++it) EXPECT_TRUE(walked.count(*it)) << *it;
  // Before the budget ran out the walks were whole: the first is the one of
  // the image naming the data once.
  const std::vector<std::string> first = walk_warnings(ember::PE(as_bytes(once)));
  ASSERT_EQ(first.size(), 2u);
  // The single-naming image's pair must appear before the budget stop as two consecutive warnings.
  const auto at = std::find(w.begin(), stop, first[0]);
  ASSERT_NE(at, stop);
  EXPECT_EQ(*(at + 1), first[1]);
}

}  // namespace
