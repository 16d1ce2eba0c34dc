/*
 * Turns a feature-vector index into its group, its position inside that group and a readable name.
 * `feature_name` looks the index up in a table of group offsets and counts, then hands the
 * position in the group to a naming helper or name table for that group. Each name table must list
 * its entries in vector order, because it is indexed by position alone. `hashed_bin` runs the
 * feature hasher over a single string and reports the first bin it touched.
 */
#include "ember/feature_names.h"

#include <cstdio>
#include <iterator>

#include "ember/feature_hasher.h"
#include "ember/features.h"
#include "ember/pe_features.h"

namespace ember {
namespace {

// Indexed directly by position in the Header group, so it must hold exactly kHeaderCount names in
// vector order.
constexpr const char* kHeaderNames[kHeaderCount] = {
    "TimeDateStamp", "NumberOfSections", "NumberOfSymbols", "SizeOfOptionalHeader", "PointerToSymbolTable",
    "machine code", "subsystem code", "MajorImageVersion", "MinorImageVersion", "MajorLinkerVersion",
    "MinorLinkerVersion", "MajorOperatingSystemVersion", "MinorOperatingSystemVersion", "MajorSubsystemVersion",
    "MinorSubsystemVersion", "SizeOfCode", "SizeOfHeaders", "SizeOfImage", "SizeOfInitializedData",
    "SizeOfUninitializedData", "SizeOfStackReserve", "SizeOfStackCommit", "SizeOfHeapReserve", "SizeOfHeapCommit",
    "AddressOfEntryPoint", "BaseOfCode", "ImageBase", "SectionAlignment", "CheckSum", "NumberOfRvaAndSizes",
    "Characteristics RELOCS_STRIPPED", "Characteristics EXECUTABLE_IMAGE", "Characteristics LINE_NUMS_STRIPPED",
    "Characteristics LOCAL_SYMS_STRIPPED", "Characteristics AGGRESIVE_WS_TRIM", "Characteristics LARGE_ADDRESS_AWARE",
    "Characteristics bit 6", "Characteristics BYTES_REVERSED_LO", "Characteristics 32BIT_MACHINE",
    "Characteristics DEBUG_STRIPPED", "Characteristics REMOVABLE_RUN_FROM_SWAP", "Characteristics NET_RUN_FROM_SWAP",
    "Characteristics SYSTEM", "Characteristics DLL", "Characteristics UP_SYSTEM_ONLY",
    "Characteristics BYTES_REVERSED_HI", "DllCharacteristics HIGH_ENTROPY_VA", "DllCharacteristics DYNAMIC_BASE",
    "DllCharacteristics FORCE_INTEGRITY", "DllCharacteristics NX_COMPAT", "DllCharacteristics NO_ISOLATION",
    "DllCharacteristics NO_SEH", "DllCharacteristics NO_BIND", "DllCharacteristics APPCONTAINER",
    "DllCharacteristics WDM_DRIVER", "DllCharacteristics GUARD_CF", "DllCharacteristics TERMINAL_SERVER_AWARE",
    "DOS e_magic", "DOS e_cblp", "DOS e_cp", "DOS e_crlc", "DOS e_cparhdr", "DOS e_minalloc", "DOS e_maxalloc",
    "DOS e_ss", "DOS e_sp", "DOS e_csum", "DOS e_ip", "DOS e_cs", "DOS e_lfarlc", "DOS e_ovno", "DOS e_oemid",
    "DOS e_oeminfo", "DOS e_lfanew"};

// Each directory owns two adjacent positions, Size at the even one and VirtualAddress at the odd
// one; for example, position 3 reads "data directory IMPORT VirtualAddress".
constexpr const char* kDirectoryNames[16] = {
    "EXPORT", "IMPORT", "RESOURCE", "EXCEPTION", "SECURITY", "BASERELOC", "DEBUG", "ARCHITECTURE",
    "GLOBALPTR", "TLS", "LOAD_CONFIG", "BOUND_IMPORT", "IAT", "DELAY_IMPORT", "COM_DESCRIPTOR", "RESERVED"};

// Indexed by position in the Authenticode group, in vector order.
constexpr const char* kAuthenticodeNames[kAuthenticodeCount] = {
    "signatures", "self-issued certificate inside a chain", "signature without program name",
    "signature without timestamp", "signature parse error", "most certificates in one signature",
    "latest countersignature time", "countersignature time minus TimeDateStamp"};

// The 77 labels of the string patterns, in vector order.
constexpr const char* kStringLabels[kStringPatternCount] = {
    ".click(", "/EmbeddedFile", "/FlateDecode", "/URI", "/bin/", "/dev/", "/proc/", "/tmp/", "/usr/", "<script",
    "Invoke-Command", "Invoke-Expression", "Start-process", "base64", "base64string", "btc_wallet", "cache",
    "certificate", "clipboard", "command", "connect", "cookie", "create", "crypt", "debug", "decode", "delete",
    "desktop", "directory", "disk", "dos_msg", "download", "email_addr", "encode", "enum", "environment", "exit",
    "file", "file_path", "ftp", "get", "hidden", "hostname", "html", "http", "http://", "https://", "install",
    "internet", "ipv4_addr", "ipv6_addr", "javascript", "keyboard", "mac_addr", "memory", "module", "mutex",
    "onlick", "password", "post", "powershell", "privilege", "process", "registry_key", "remote", "resource",
    "security", "service", "shell", "snapshot", "system", "thread", "token", "url", "useragent", "wallet",
    "window"};

// Both numbers are always passed to snprintf; a format with a single %zu simply ignores `b`.
// Anything longer than 159 characters is cut off.
std::string format(const char* fmt, std::size_t a, std::size_t b = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

// The first three positions have fixed names, and later ones name file bytes counted from 0; for
// example, i = 5 gives "byte 2 of the file".
std::string general_name(std::size_t i) {
  static constexpr const char* kNames[] = {"file size", "entropy of the whole file", "parsed as PE"};
  if (i < std::size(kNames)) return kNames[i];
  return format("byte %zu of the file", i - std::size(kNames));
}

std::string strings_name(std::size_t i) {
  if (i == 0) return "printable strings";
  if (i == 1) return "average string length";
  if (i == 2) return "printable characters in strings";
  // Positions 3 to 98 cover characters 0x20 to 0x7F; for example, i = 36 gives c = 0x41, 'A'.
  // Character 0x7F is not printable, so it is named by its code.
  if (i < 99) {
    const std::size_t c = 0x20 + (i - 3);
    if (c == 0x7F) return "share of character 0x7f in strings";
    char buf[64];
    std::snprintf(buf, sizeof buf, "share of character '%c' in strings", static_cast<char>(c));
    return buf;
  }
  if (i == 99) return "entropy of string characters";
  // Positions from kStringPatternsIndex on take the pattern labels in order.
  return std::string("strings matching \"") + kStringLabels[i - kStringPatternsIndex] + "\"";
}

std::string sections_name(std::size_t i) {
  static constexpr const char* kFirst[] = {
      "sections", "sections of size 0", "sections without name", "readable and executable sections",
      "writable sections", "largest section or overlay entropy", "smallest section or overlay entropy",
      "largest section or overlay share of file", "smallest section or overlay share of file",
      "largest raw/virtual size ratio", "smallest raw/virtual size ratio"};
  // After the 11 fixed counts come four 50-bin hash groups, a 10-bin group, and then three overlay
  // values at positions 221 to 223.
  if (i < std::size(kFirst)) return kFirst[i];
  // For example, i = 70 falls in the virtual-size group and names bin 70 - 61 = 9.
  if (i < 61) return format("section name hash bin %zu, weighted by raw size", i - 11);
  if (i < 111) return format("section name hash bin %zu, weighted by virtual size", i - 61);
  if (i < 161) return format("section name hash bin %zu, weighted by entropy", i - 111);
  if (i < 211) return format("section name:flag hash bin %zu", i - 161);
  if (i < 221) return format("entry-point section name hash bin %zu", i - 211);
  static constexpr const char* kOverlay[] = {"overlay size", "overlay share of file", "overlay entropy"};
  return kOverlay[i - 221];
}

std::string imports_name(std::size_t i) {
  if (i == 0) return "imported functions";
  if (i == 1) return "imported libraries";
  // Library bins occupy positions 2 to 257 (256 bins), and function bins start at 258; for
  // example, i = 790 gives "imported function hash bin 532".
  if (i < 258) return format("imported library hash bin %zu", i - 2);
  return format("imported function hash bin %zu", i - 258);
}

std::string directories_name(std::size_t i) {
  // Positions 0 to 31 belong to the 16 directories in pairs, so the two relocation facts come
  // after them.
  if (i == 32) return "base relocations parsed";
  if (i == 33) return "dynamic relocations in load configuration";
  return std::string("data directory ") + kDirectoryNames[i / 2] + (i % 2 ? " VirtualAddress" : " Size");
}

std::string warnings_name(std::size_t i) {
  // The last position of the group counts warning kinds. Every earlier position takes its text
  // from warning_pattern_text.
  if (i == kWarningsCount - 1) return "distinct warning kinds";
  return "parser warning \"" + std::string(warning_pattern_text(static_cast<int>(i))) + "\"";
}

}  // namespace

// The groups are checked in order, and the first range that contains `index` decides the name. An
// index past every group returns the default FeatureName, with group "" and an empty name.
FeatureName feature_name(std::size_t index) {
  struct Group {
    const char* name;
    std::size_t offset, count;
  };
  static constexpr Group kGroups[] = {
      {"General", kGeneralOffset, kGeneralCount},
      {"Byte histogram", kByteHistogramOffset, kByteHistogramCount},
      {"Byte-entropy histogram", kByteEntropyOffset, kByteEntropyCount},
      {"Strings", kStringsOffset, kStringsCount},
      {"Header", kHeaderOffset, kHeaderCount},
      {"Sections", kSectionsOffset, kSectionsCount},
      {"Imports", kImportsOffset, kImportsCount},
      {"Exports", kExportsOffset, kExportsCount},
      {"Data directories", kDataDirectoriesOffset, kDataDirectoriesCount},
      {"Rich header", kRichHeaderOffset, kRichHeaderCount},
      {"Authenticode", kAuthenticodeOffset, kAuthenticodeCount},
      {"Parser warnings", kWarningsOffset, kWarningsCount},
  };
  FeatureName out;
  for (std::size_t g = 0; g < std::size(kGroups); ++g) {
    const Group& group = kGroups[g];
    if (index < group.offset || index >= group.offset + group.count) continue;
    const std::size_t i = index - group.offset;
    out.group = group.name;
    out.index_in_group = i;
    // The case numbers are positions in kGroups, so reordering that table means renumbering these
    // cases as well.
    switch (g) {
      case 0: out.name = general_name(i); break;
      case 1: out.name = format("share of byte 0x%02zx", i); break;
      // The row is i / 16 and the nibble is i % 16, matching the table[16 * e + k] layout of the
      // byte-entropy table; for example, i = 37 gives bin 2 with nibble 5.
      case 2: out.name = format("windows of entropy bin %zu: bytes with high nibble %zx", i / 16, i % 16); break;
      case 3: out.name = strings_name(i); break;
      case 4: out.name = kHeaderNames[i]; break;
      case 5: out.name = sections_name(i); break;
      case 6: out.name = imports_name(i); break;
      // Position 0 of both the Exports group and the Rich header group is a count, so the hash
      // bins start at position 1.
      case 7: out.name = i == 0 ? std::string("export hash bins") : format("exported name hash bin %zu", i - 1); break;
      case 8: out.name = directories_name(i); break;
      case 9: out.name = i == 0 ? std::string("Rich header entries") : format("Rich comp-id hash bin %zu", i - 1); break;
      case 10: out.name = kAuthenticodeNames[i]; break;
      default: out.name = warnings_name(i); break;
    }
    return out;
  }
  return out;
}

// Builds a hasher with `bins` bins, passing true as its second argument, and adds `s` once with
// weight 1.0. It returns the first nonzero bin, and the sign of that bin's value.
std::size_t hashed_bin(std::string_view s, std::size_t bins, int* sign) {
  FeatureHasher h(bins, true);
  h.add(s, 1.0);
  for (std::size_t b = 0; b < h.bins().size(); ++b) {
    if (h.bins()[b] == 0.0) continue;
    if (sign) *sign = h.bins()[b] < 0 ? -1 : 1;
    return b;
  }
  // When every bin stays zero, bin 0 is reported with sign +1.
  if (sign) *sign = 1;
  return 0;
}

}  // namespace ember
