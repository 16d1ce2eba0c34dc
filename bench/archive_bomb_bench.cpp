// Scans archives built to exhaust memory or time with the default limits and
// prints, per archive, the scan time, the outcome, the extraction budget used
// and the peak resident memory the scan added (VmHWM after the scan minus
// VmRSS before it; the peak is reset through /proc/self/clear_refs first).
// One member is held per nesting level, so archives whose members are small
// archives stay within the member limit plus a small constant; the "chain"
// archive, an archive member that itself holds a large member, holds one
// large buffer per level and is shown for comparison.
// The second table scans files made by Debian's tools (gzip, xz, bsdtar,
// tar, 7z, zip) through Scanner::scan_file: 10 GiB of zeros in gzip and in
// xz, a 7z with 100,000 entries, tars whose member claims 1 TiB, and
// self-similar archives nested across formats that run into the byte total.
// Making them takes about a minute; `archive_bomb_bench --zip-only` skips them.
// Between the two tables, two lines show what the archive step costs on
// 64 MiB that are no container: text, and a program searched for an
// appended archive.
//   archive_bomb_bench [--zip-only]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ai/detector.h"
#include "av/archive_scanner.h"
#include "av/scanner.h"
#include "platform/random.h"
#include "tests/support/container_fixtures.h"
#include "tests/support/zip_writer.h"

namespace {

using test::ZipEntry;
using test::zip;

constexpr std::uint64_t MiB = 1024 * 1024;

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}

bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

struct Fixture {
  const char* name;
  std::string bytes;
  bool within_member_limit;  // expected to stay within the member limit plus a constant
};

std::vector<Fixture> fixtures() {
  std::vector<Fixture> f;
  // 1 GiB of zeros in one member: refused by its declared size.
  f.push_back({"ratio-1GiB", zip({{.name = "zeros.bin", .data = "", .run = 1024 * MiB, .crc = 0}}), true});
  // 127 MiB of zeros, declared truthfully: extracted whole.
  f.push_back({"ratio-127MiB", zip({{.name = "zeros.bin", .data = "", .run = 127 * MiB}}), true});
  // 1 GiB of zeros declared as 1000 bytes.
  f.push_back({"understated", zip({{.name = "liar.bin", .data = "", .run = 1024 * MiB, .declared_size = 1000, .crc = 0}}), true});
  // 16 bytes declared as 128 MiB.
  f.push_back({"overstated", zip({{.name = "liar.bin", .data = "0123456789abcdef", .declared_size = 128 * MiB}}), true});
  // 16 x 16 x 16 members of 16 MiB (64 GiB declared in all); at each level
  // the 16 directory records share one local record, so the file stays small.
  const auto sixteen = [](const std::string& name, const std::string& data, std::uint64_t run) {
    std::vector<ZipEntry> e{{.name = name, .data = data, .run = run}};
    for (int i = 1; i < 16; ++i) e.push_back({.name = name, .shares = 0});
    return zip(e);
  };
  const std::string leaf = sixteen("zeros.bin", "", 16 * MiB);
  const std::string mid = sixteen("leaf.zip", leaf, 0);
  f.push_back({"nested-16^3", sixteen("mid.zip", mid, 0), true});
  // 3000 directory records sharing one local record of 100 MiB.
  std::vector<ZipEntry> overlap{{.name = "shared0", .data = "", .run = 100 * MiB}};
  for (int i = 1; i < 3000; ++i) overlap.push_back({.name = "shared" + std::to_string(i), .shares = 0});
  f.push_back({"overlap", zip(overlap), true});
  // Ten levels of nesting.
  std::string deep = zip({{.name = "eicar.com", .data = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"}});
  for (int i = 0; i < 10; ++i) deep = zip({{.name = "level" + std::to_string(i) + ".zip", .data = deep}});
  f.push_back({"deep-10", deep, true});
  // 65535 empty members.
  f.push_back({"entries-65535", zip(std::vector<ZipEntry>(65535, ZipEntry{.name = "e", .data = ""})), true});
  // An archive member (deflated) that stores a 120 MiB member: two large buffers at once.
  const std::string stored = zip({{.name = "zeros.bin", .data = "", .run = 120 * MiB, .method = 0}});
  f.push_back({"chain-2x120MiB", zip({{.name = "inner.zip", .data = stored}}), false});
  return f;
}

struct Measured {
  double seconds;
  long added_kib;
};

template <typename Scan>
Measured measure(Scan&& scan) {
  malloc_trim(0);
  const bool reset = reset_peak();
  const long before = status_kib("VmRSS");
  const auto t0 = std::chrono::steady_clock::now();
  scan();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {seconds, reset ? status_kib("VmHWM") - before : -1};
}

// Files made by Debian's tools, scanned from disk.
void tool_made(av::Scanner& scanner) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kav-bomb-bench-" + random_hex(8));
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  {
    std::FILE* f = std::fopen((d + "/claim.tar").c_str(), "wb");
    const std::string tar = test::tar_header("huge.bin", 1ull << 40) + std::string(1 << 20, 'x');
    if (f) {
      std::fwrite(tar.data(), 1, tar.size(), f);
      std::fclose(f);
    }
  }
  const std::string make =
      "cd '" + d + "' && " + test::compressed_zeros("gzip -1", 10240, "zeros10G.gz") + " && " +
      test::compressed_zeros("xz -0", 10240, "zeros10G.xz") + " && " +
      "(echo '#mtree'; seq -f 'f%g type=file size=0' 100000) | bsdtar --format 7zip -cf entries100k.7z @- && "
      "gzip -c claim.tar > claim.tar.gz && truncate -s 1T sparse && tar -S -czf sparse1T.tar.gz sparse && rm sparse && "
      "mkdir l0 l1 l2 && for i in 1 2 3 4 5 6 7 8; do truncate -s 16M l0/z$i; done && tar -czf leaf.tar.gz -C l0 . && "
      "for i in 1 2 3 4 5 6 7 8; do cp leaf.tar.gz l1/leaf$i.tar.gz; done && (cd l1 && 7z a -bd -bso0 -m0=copy ../mid.7z .) && "
      "for i in 1 2 3 4 5 6 7 8; do cp mid.7z l2/mid$i.7z; done && (cd l2 && zip -q -0 ../nested-8GiB.zip *) && "
      "rm -r l0 l1 l2 leaf.tar.gz mid.7z";
  std::printf("making the tool-made fixtures...\n");
  std::fflush(stdout);
  if (std::system(make.c_str()) != 0) {
    std::printf("could not make the fixtures (gzip, xz, bsdtar, tar, 7z and zip are needed)\n");
    std::filesystem::remove_all(dir);
    return;
  }
  for (const char* name : {"zeros10G.gz", "zeros10G.xz", "entries100k.7z", "claim.tar", "claim.tar.gz", "sparse1T.tar.gz",
                           "nested-8GiB.zip"}) {
    const std::string path = d + "/" + name;
    av::ScanResult r;
    const Measured m = measure([&] { r = scanner.scan_file(path); });
    std::printf("%-16s %9ju bytes  %6.2f s  peak +%7.1f MiB  %s %s| %.110s\n", name,
                static_cast<std::uintmax_t>(std::filesystem::file_size(path)), m.seconds, m.added_kib / 1024.0,
                av::verdict_name(r.verdict), r.incomplete ? "incomplete " : "", r.detail.c_str());
  }
  std::filesystem::remove_all(dir);
}

// What the archive step costs on files that are no container: the format
// check on a text file, and on a program, the search for an appended archive.
void non_containers(const av::Scanner& scanner) {
  std::string text(64 * MiB, 'a');
  std::string program = "MZ";
  std::uint32_t x = 12345;
  while (program.size() < 64 * MiB) {
    x = x * 1103515245u + 12345u;
    program.push_back(static_cast<char>(x >> 24));
  }
  for (const auto& [name, bytes] : {std::pair<const char*, const std::string*>{"text-64MiB", &text}, {"program-64MiB", &program}}) {
    av::ScanResult r;
    av::ExtractionBudget budget;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) av::inspect_archive(scanner, as_bytes(*bytes), r, av::ScanOptions{}, budget, 0, name);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 10;
    std::printf("archive step on %-14s %8.3f ms  %s\n", name, ms, av::verdict_name(r.verdict));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const av::Scanner scanner(nullptr, std::make_shared<ai::Detector>());
  const av::ScanOptions options;
  const long member_limit_kib = options.max_member_bytes / 1024;
  std::printf("limits: member %lld MiB, total %lld MiB, entries %d, depth %d\n",
              static_cast<long long>(options.max_member_bytes / MiB), static_cast<long long>(options.max_total_bytes / MiB),
              options.max_entries, options.max_depth);
  long worst_kib = 0;
  const std::vector<Fixture> all = fixtures();
  std::printf("process RSS with every archive built, before the scans: %.1f MiB\n", status_kib("VmRSS") / 1024.0);
  for (const Fixture& fx : all) {
    av::ScanResult r;
    r.path = std::string(fx.name) + ".zip";
    av::ExtractionBudget budget;
    const Measured m = measure([&] { scanner.scan_buffer(as_bytes(fx.bytes), r, options, budget, 0, std::string()); });
    if (fx.within_member_limit && m.added_kib > worst_kib) worst_kib = m.added_kib;
    std::printf("%-15s %8zu bytes  %6.2f s  entries %5llu  extracted %4llu MiB  peak +%7.1f MiB  %s %s| %.110s\n", fx.name,
                fx.bytes.size(), m.seconds, static_cast<unsigned long long>(budget.entries),
                static_cast<unsigned long long>(budget.bytes / MiB), m.added_kib / 1024.0, av::verdict_name(r.verdict),
                r.incomplete ? "incomplete " : "", r.detail.c_str());
  }
  std::printf("largest peak added by the archives other than chain-2x120MiB: %.1f MiB; member limit %ld MiB; excess over the limit %.1f MiB\n",
              worst_kib / 1024.0, member_limit_kib / 1024, std::max(0L, worst_kib - member_limit_kib) / 1024.0);
  non_containers(scanner);
  if (argc > 1 && std::string(argv[1]) == "--zip-only") return 0;
  av::Scanner files(nullptr, std::make_shared<ai::Detector>());
  tool_made(files);
  return 0;
}
