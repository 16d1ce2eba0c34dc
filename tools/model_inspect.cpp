// model-inspect: shows why the detection models scored a file as they did,
// for researchers and support.
//
//   model-inspect [--models DIR] [--top N] FILE...
//
// For each file: its kind, the model a scan applies to it and the score; the
// features that contributed most to the score (group, index, readable name,
// value, contribution along the trees' decision paths; hashed bins list the
// file's own names that fall into them); what the PE parser saw (headers,
// sections, import and export counts, overlay, warnings); and the eight
// Authenticode values with the signers' names. DIR defaults to the program's
// model folder; the loader's log is printed first. Exit status 0 when every
// file could be read, 1 otherwise, 2 on wrong usage.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ai/detector.h"
#include "ai/model.h"
#include "ai/model_explainer.h"
#include "core/data_directory.h"
#include "ember/authenticode.h"
#include "ember/feature_names.h"
#include "ember/features.h"
#include "ember/pe.h"
#include "platform/file_system.h"
#include "platform/encoding.h"
#include "platform/sha256.h"

namespace {

// Verdict cut-offs for the model score: a score of at least 0.8 is malware, at least 0.55 is
// suspicious, and anything lower is clean. For example, 0.7 is reported as suspicious.
constexpr double kSuspicious = 0.55;
constexpr double kMalware = 0.8;
// Equal to 536870912 bytes. A larger file is reported as not scored and is never read.
constexpr std::int64_t kContentLimit = 512LL * 1024 * 1024;

// Printable form of a name taken from a hostile file: control bytes and
// non-ASCII bytes as \xNN, at most 80 bytes.
std::string printable(const std::string& s) {
  // Only the first 80 bytes are examined. Each escaped byte grows to four characters, so the
  // output can be longer than 80 characters.
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < 80; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The backslash is escaped too, so a literal backslash in a name cannot be mistaken for the
    // start of an escape. For example, "a\b" prints as a\x5cb.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (s.size() > 80) out += "...";
  return out;
}

// The file's own strings that a hashed feature bin holds, for the groups whose
// strings the file's record or its PE parse can name.
class BinNames {
 public:
  // Builds a map from feature index to the file's strings that hash into that bin. Import keys go
  // into the function bins (1024 bins, from offset 258) and their libraries into the library bins
  // (256 bins, from offset 2). The set of libraries means a library shared by many imports is
  // added once.
  BinNames(const ember::FeatureInfo& info, const ember::PE* pe) {
    std::set<std::string> libraries;
    for (const std::string& key : info.imports) {
      add(ember::kImportsOffset + 258 + ember::hashed_bin(key, 1024), key);
      // When the key has no ':', find returns npos and the whole key is taken as the library.
      libraries.insert(key.substr(0, key.find(':')));
    }
    for (const std::string& lib : libraries) add(ember::kImportsOffset + 2 + ember::hashed_bin(lib, 256), lib);
    // Without a PE parse, only the import bins get names. Section and export names need the parsed
    // PE.
    if (!pe) return;
    for (const ember::SectionHeader& s : pe->sections()) {
      const std::string name = s.clean_name();
      // Each section name is added to three bins, at offsets 11, 61 and 111 of the sections group,
      // each hashed over 50 bins.
      for (std::size_t group : {11u, 61u, 111u}) add(ember::kSectionsOffset + group + ember::hashed_bin(name, 50), name);
    }
    if (pe->has_exports()) {
      for (const ember::ExportSymbol& e : pe->exports().symbols) {
        // An export with no name, or an empty name, stands as "ordinal" plus its number, so
        // ordinal 7 becomes "ordinal7". Names are cut to 10000 bytes before hashing.
        const std::string s = e.name && !e.name->empty() ? e.name->substr(0, 10000) : "ordinal" + std::to_string(e.ordinal);
        add(ember::kExportsOffset + 1 + ember::hashed_bin(s, 128), s);
      }
    }
  }
  // Returns an empty string for an index with no names. Otherwise it lists up to three names in
  // the set's sorted order, so five names give " [a, b, c, +2 more]".
  std::string of(std::size_t index) const {
    const auto it = names_.find(index);
    if (it == names_.end()) return "";
    std::string out;
    std::size_t shown = 0;
    for (const std::string& n : it->second) {
      // The test is true at the fourth name, which then gets summarised instead of printed.
      if (shown++ == 3) {
        out += ", +" + std::to_string(it->second.size() - 3) + " more";
        break;
      }
      out += (out.empty() ? "" : ", ") + printable(n);
    }
    return " [" + out + "]";
  }

 private:
  void add(std::size_t index, const std::string& s) { names_[index].insert(s); }
  // Each bin's names sit in a std::set, so they are deduplicated and sorted.
  std::map<std::size_t, std::set<std::string>> names_;
};

// Explains the model on the vector, keeps the nonzero contributions and sorts them by magnitude,
// largest first. It then prints at most top of them. The logistic of the raw output is recomputed
// and compared with the detector's score.
void print_contributions(const ai::Model& model, const std::vector<float>& features, const BinNames& bins,
                         std::size_t top, double score) {
  const ai::Explanation e = ai::explain(model, features);
  std::vector<std::size_t> order;
  // Features whose contribution is exactly zero are dropped, so the count in the summary line
  // covers only features that moved the output.
  for (std::size_t i = 0; i < e.contribution.size(); ++i)
    if (e.contribution[i] != 0.0) order.push_back(i);
  // std::sort is not stable, so features with equal magnitude appear in no fixed order.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::fabs(e.contribution[a]) > std::fabs(e.contribution[b]);
  });
  std::printf("  raw output %.4f = bias %.4f + contributions of %zu features (logistic: %.4f)\n", e.raw, e.bias,
              order.size(), 1.0 / (1.0 + std::exp(-model.sigmoid * e.raw)));
  // A gap above 1e-9 means the recomputed vector or model does not reproduce the score the
  // detector reported.
  if (std::fabs(1.0 / (1.0 + std::exp(-model.sigmoid * e.raw)) - score) > 1e-9)
    std::printf("  note: the contributions do not add up to the score\n");
  std::printf("  top contributions (toward malware +, toward clean -):\n");
  std::printf("    %-9s %-28s %-17s %5s  %s\n", "contrib", "group", "value", "index", "name");
  for (std::size_t k = 0; k < order.size() && k < top; ++k) {
    const std::size_t i = order[k];
    const ember::FeatureName n = ember::feature_name(i);
    // snprintf truncates a group label longer than 39 characters instead of overflowing.
    char group[40];
    std::snprintf(group, sizeof group, "%s %zu", n.group, n.index_in_group);
    // bins.of gives an empty string for features that are not hashed bins, so only those bins show
    // names.
    std::printf("    %+9.4f %-28s %-17.9g %5zu  %s%s\n", e.contribution[i], group, static_cast<double>(features[i]), i,
                n.name.c_str(), bins.of(i).c_str());
  }
}

// The high bits give read (0x40000000), write (0x80000000) and execute (0x20000000); the low bits
// name the contents. For example, 0x60000020 gives "r-x code".
std::string section_flags(std::uint32_t c) {
  std::string f;
  f += (c & 0x40000000u) ? 'r' : '-';
  f += (c & 0x80000000u) ? 'w' : '-';
  f += (c & 0x20000000u) ? 'x' : '-';
  if (c & 0x20) f += " code";
  if (c & 0x40) f += " data";
  if (c & 0x80) f += " bss";
  if (c & 0x02000000) f += " discardable";
  return f;
}

// Prints the header fields, each section with its entropy and flags, and the import, export and
// directory counts. It then prints the overlay, up to 20 warnings, and the Authenticode summary
// computed from the raw bytes.
void print_pe(const ember::PE& pe, ByteSpan bytes) {
  const ember::FileHeader& f = pe.file_header();
  const ember::OptionalHeader& o = pe.optional_header();
  std::printf("  PE parser:\n");
  std::printf("    Machine 0x%04x, Magic 0x%03x, Subsystem %u, TimeDateStamp %u, Characteristics 0x%04x, "
              "DllCharacteristics 0x%04x\n",
              f.Machine, o.Magic, o.Subsystem, f.TimeDateStamp, f.Characteristics, o.DllCharacteristics);
  std::printf("    AddressOfEntryPoint 0x%x, ImageBase 0x%llx, SizeOfImage 0x%x, SizeOfHeaders 0x%x, CheckSum 0x%x, "
              "linker %u.%u, OS %u.%u, subsystem %u.%u\n",
              o.AddressOfEntryPoint, static_cast<unsigned long long>(o.ImageBase), o.SizeOfImage, o.SizeOfHeaders,
              o.CheckSum, o.MajorLinkerVersion, o.MinorLinkerVersion, o.MajorOperatingSystemVersion,
              o.MinorOperatingSystemVersion, o.MajorSubsystemVersion, o.MinorSubsystemVersion);
  // Printing both counts shows any difference between the sections the parser kept and the count
  // the header claims.
  std::printf("    sections (%zu of NumberOfSections %u):\n", pe.sections().size(), f.NumberOfSections);
  for (const ember::SectionHeader& s : pe.sections())
    std::printf("      %-10s VA 0x%08x vsize 0x%08x raw 0x%08x at 0x%08x entropy %.3f %s\n",
                ("\"" + printable(s.clean_name()) + "\"").c_str(), s.VirtualAddress, s.VirtualSize, s.SizeOfRawData,
                s.PointerToRawData, ember::byte_entropy(s.data()), section_flags(s.Characteristics).c_str());
  std::size_t functions = 0;
  for (const ember::ImportDescriptor& d : pe.imports()) functions += d.symbols.size();
  std::printf("    imports: %zu libraries, %zu functions; exports: %zu%s\n", pe.imports().size(), functions,
              pe.has_exports() ? pe.exports().symbols.size() : 0, pe.has_exports() ? "" : " (no export directory)");
  std::printf("    data directories: %zu; base relocations %s; load configuration %s; Rich header %s (%zu entries)\n",
              pe.data_directories().size(), pe.has_base_relocations() ? "yes" : "no",
              pe.has_load_config() ? "yes" : "no", pe.has_rich_header() ? "yes" : "no", pe.rich_values().size() / 2);
  // An overlay is shown only when an offset exists and lies strictly inside the file. An offset at
  // or past the end prints "none".
  if (const auto overlay = pe.overlay_offset(); overlay && *overlay < bytes.size())
    std::printf("    overlay: %llu bytes from offset 0x%llx\n", static_cast<unsigned long long>(bytes.size() - *overlay),
                static_cast<unsigned long long>(*overlay));
  else
    std::printf("    overlay: none\n");
  std::printf("    warnings (%zu):\n", pe.warnings().size());
  for (std::size_t i = 0; i < pe.warnings().size() && i < 20; ++i)
    std::printf("      %s\n", printable(pe.warnings()[i]).c_str());
  // Warnings beyond the first 20 are only counted.
  if (pe.warnings().size() > 20) std::printf("      ... %zu more\n", pe.warnings().size() - 20);

  // The header's TimeDateStamp is passed in because the last value is a countersignature time
  // taken relative to it.
  const ember::AuthenticodeSummary a = ember::authenticode_summary(bytes, f.TimeDateStamp);
  static constexpr const char* kNames[8] = {"signatures", "self-issued certificate in chain", "missing program name",
                                            "missing timestamp", "parse error (or no certificate table)",
                                            "most certificates in one signature", "latest countersignature time",
                                            "countersignature time - TimeDateStamp"};
  std::printf("  Authenticode:\n");
  // The kNames order matches the order of a.values. Values are printed as whole numbers.
  for (int i = 0; i < 8; ++i) std::printf("    %-40s %.0f\n", kNames[i], a.values[static_cast<std::size_t>(i)]);
  std::printf("    signers:");
  if (a.names.empty()) std::printf(" none");
  for (const std::string& n : a.names) std::printf(" \"%s\"", printable(n).c_str());
  std::printf("\n");
}

// Returns false only when the path is not a readable regular file or the read comes up short.
// Oversized, unscored and non-PE files still count as read. The PE is parsed apart from the
// detector, so its failure message can be shown.
bool inspect(const ai::Detector& detector, const std::string& path, std::size_t top) {
  std::printf("%s\n", printable(path).c_str());
  FileStatus st;
  if (!file_status(to_native(path), st) || !st.regular) {
    std::printf("  cannot read: not a regular file\n\n");
    return false;
  }
  // Scans do not score files over the content limit; neither is one read here.
  if (st.size > kContentLimit) {
    std::printf("  size %lld bytes: not scored, scans do not score files over 512 MiB\n\n", static_cast<long long>(st.size));
    // An oversized file still counts as read for the exit status.
    return true;
  }
  const std::string bytes = read_whole_file(to_native(path));
  // A size different from the one stat reported, for example because the file changed in between
  // or the read was cut short, counts as a failure.
  if (static_cast<std::int64_t>(bytes.size()) != st.size) {
    std::printf("  cannot read the whole file\n\n");
    return false;
  }
  const ByteSpan span = as_bytes(bytes);
  std::printf("  size %zu bytes, sha256 %s\n", bytes.size(), to_hex(sha256(span)).c_str());

  const ai::DetectorResult r = detector.score(span);
  std::printf("  kind %s%s%s\n", ember::file_kind_name(r.info.kind), r.info.is_pe ? " (PE parsed)" : "",
              r.info.is_dll ? ", DLL" : "");
  std::unique_ptr<ember::PE> pe;
  std::string not_pe;
  try {
    // A parse failure surfaces as an exception, whose message is kept for the "not a PE" line.
    pe = std::make_unique<ember::PE>(span);
  } catch (const std::exception& e) {
    not_pe = e.what();
  }
  if (!r.valid) {
    // Kind Other means the file is outside the detector's kinds. Any other kind means the folder
    // holds no model for it.
    std::printf("  model: none applies (%s)\n", r.info.kind == ember::FileKind::Other
                                                     ? "the detector examines PE, ELF, APK and PDF files only"
                                                     : "no model for this kind in the folder");
  } else {
    const char* verdict = r.score >= kMalware ? "malware" : r.score >= kSuspicious ? "suspicious" : "clean";
    std::printf("  model %s, score %.4f: %s at the default thresholds (suspicious %.2f, malware %.2f)\n",
                r.model.c_str(), r.score, verdict, kSuspicious, kMalware);
    // The model and the features are fetched again here instead of taken from the score call. The
    // check at 115 reports any mismatch between the two.
    const auto model = detector.model_for(r.info);
    const std::vector<float> features = ember::extract_features(span, nullptr);
    // pe may be null, in which case BinNames names only the import bins.
    print_contributions(*model, features, BinNames(r.info, pe.get()), top, r.score);
  }
  if (pe) {
    print_pe(*pe, span);
  } else {
    std::printf("  PE parser: not a PE (%s)\n", printable(not_pe).c_str());
  }
  std::printf("\n");
  return true;
}

}  // namespace

// A "--" option other than the two known ones, or --models or --top given as the last argument,
// clears the file list and leads to the usage message with exit 2. --top goes through atol and a
// floor of 1, so "--top 0" or "--top x" means 1. An argument with a single dash is taken as a
// file.
int main(int argc, char** argv) {
  std::string models;
  std::size_t top = 15;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--models") == 0 && i + 1 < argc) {
      models = argv[++i];
    } else if (std::strcmp(argv[i], "--top") == 0 && i + 1 < argc) {
      top = static_cast<std::size_t>(std::max(1L, std::atol(argv[++i])));
    } else if (argv[i][0] == '-' && argv[i][1] == '-') {
      files.clear();
      break;
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.empty()) {
    std::fputs("usage: model-inspect [--models DIR] [--top N] FILE...\n", stderr);
    return 2;
  }
  const NativePath folder = models.empty() ? models_dir() : to_native(models);
  ai::Detector detector;
  std::string log;
  // The result of load is not checked. The log is printed before any file, and files are inspected
  // either way.
  detector.load(folder, &log);
  std::printf("models from %s:\n%s\n", from_native(folder).c_str(), log.c_str());
  bool ok = true;
  // inspect runs before the && so every file is inspected even after a failure. Any failure gives
  // exit status 1.
  for (const std::string& f : files) ok = inspect(detector, f, top) && ok;
  return ok ? 0 : 1;
}
