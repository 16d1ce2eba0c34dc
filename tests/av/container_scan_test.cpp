// Containers other than ZIP, made at test time by Debian's own tools, scanned
// through the whole pipeline (Scanner::scan_file) with a payload listed in a
// test feed: found inside every format, at every depth up to the limit and
// across mixed nestings; refused beyond it; encrypted and damaged containers
// incomplete with a reason; the peer antivirus's test files in a table.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ai/detector.h"
#include "av/archive_reader.h"
#include "av/container_format.h"
#include "av/scanner.h"
#include "av/signature_db.h"
#include "platform/encoding.h"
#include "platform/sha256.h"
#include "support/test_support.h"
#include "support/container_fixtures.h"
#include "support/zip_writer.h"

namespace {

// Separator between the member name and the reason in an "Inside archive" detail, as the clamav
// table's expected outcome builds it.
const std::string kDash = " \xE2\x80\x94 ";
// Reason text for a feed match; the clamav table expects it alone for a direct match and after the
// separator for a member.
const std::string kKnown = "Known malware (signature database)";

// Bytes no check but the feed flags: not a script, not a known file kind.
std::string listed_payload() {
  // A 23-byte text head, then 4000 generated bytes, 4023 in all; the feed lists the SHA-256 of
  // exactly these bytes, so any change to the recipe changes what is listed.
  std::string s = "KELTHARON-TEST-PAYLOAD\n";
  // Each byte is (i*131+7) mod 251, so values stay in 0..250: i=0 gives 7, i=1 gives 138, i=2
  // gives 269-251=18.
  for (int i = 0; i < 4000; ++i) s.push_back(static_cast<char>((i * 131 + 7) % 251));
  return s;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file in binary; a file that cannot be opened yields an empty string rather
  // than an error.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command in `dir`; the test fails when it does.
void make(const test::TempDir& dir, const std::string& command) {
  // An ASSERT in a helper returns only from the helper, so a failed command marks the test failed
  // while the caller goes on to scan.
  ASSERT_EQ(test::sh("cd '" + dir.path() + "' && " + command), 0) << command;
}

// Each test gets a fresh temp folder, signature database and scanner.
class ContainerScan : public ::testing::Test {
 protected:
  void SetUp() override {
    // The feed holds one entry, the payload's SHA-256 named Test.Payload, which is where the name
    // expect_found checks comes from.
    ASSERT_TRUE(db->load_bytes(as_bytes(av::encode_signature_feed(
        3, {{sha256(as_bytes(payload)), "Test.Payload"}}))));
    // Every shell command below builds its containers from in/payload.bin, so the file must exist
    // before the first make.
    dir.write("in/payload.bin", payload);
  }
  // Names are relative to the test folder.
  av::ScanResult scan(const std::string& name) { return scanner.scan_file(dir.file(name)); }
  // Expects the payload found at `inner`.
  void expect_found(const std::string& file, const std::string& inner) {
    // Each field is compared on its own, so a failure shows which one went wrong along with the
    // scanner's detail text.
    const av::ScanResult r = scan(file);
    EXPECT_EQ(r.verdict, av::Verdict::Malware) << file << ": " << r.detail;
    EXPECT_EQ(r.name, "Test.Payload") << file;
    // Nested members are joined with "!", outermost first, as in "l2.zip!l1.tar.gz!payload.bin".
    EXPECT_EQ(r.inner, inner) << file << ": " << r.detail;
    EXPECT_FALSE(r.incomplete) << file << ": " << r.detail;
  }

  // Computed once per fixture and used both for the feed digest and for in/payload.bin, so the two
  // always agree.
  const std::string payload = listed_payload();
  // Declared before scanner, which takes it by shared pointer, so feeds loaded into db later reach
  // the same scanner.
  std::shared_ptr<av::SignatureDB> db = std::make_shared<av::SignatureDB>();
  av::Scanner scanner{db, std::make_shared<ai::Detector>()};
  test::TempDir dir;
};

// One row per container: the file the command leaves behind, the command, and the inner path
// expected for the payload.
struct Made {
  const char* file;     // made in the test folder
  const char* command;  // shell command run there (the payload is in/payload.bin)
  const char* inner;    // where the payload is reported
};

TEST_F(ContainerScan, ThePayloadIsFoundInsideEveryFormat) {
  // These three are written by test fixtures rather than shell tools; their rows below run "true",
  // so only the scan happens.
  dir.write("p.lzh", test::lha_stored("payload.bin", payload));
  dir.write("payload.bi_", test::szdd_literal(payload, 'n'));
  dir.write("p.rar", test::rar4_stored("payload.bin", payload));
  // Rows run in order in one folder, so later rows use earlier output: p.rar.xz compresses p.rar,
  // and p.utf8.tar archives the copy the p.utf8.7z row makes; p.iso takes all of in/ before that
  // copy exists. An ISO 9660 image without -R or -J stores upper-case names, hence PAYLOAD.BIN. A
  // bare compressed file reports its name with the suffix dropped (payload.bin.gz gives
  // payload.bin); noext keeps its name.
  const std::vector<Made> made = {
      {"p.tar", "tar -cf p.tar -C in payload.bin", "payload.bin"},
      {"p.v7.tar", "tar --format=v7 -cf p.v7.tar -C in payload.bin", "payload.bin"},
      {"p.ustar.tar", "tar --format=ustar -cf p.ustar.tar -C in payload.bin", "payload.bin"},
      {"p.pax.tar", "tar --format=pax -cf p.pax.tar -C in payload.bin", "payload.bin"},
      {"p.tar.gz", "tar -czf p.tar.gz -C in payload.bin", "payload.bin"},
      {"p.tar.bz2", "tar -cjf p.tar.bz2 -C in payload.bin", "payload.bin"},
      {"p.tar.xz", "tar -cJf p.tar.xz -C in payload.bin", "payload.bin"},
      {"p.tar.lzma", "tar --lzma -cf p.tar.lzma -C in payload.bin", "payload.bin"},
      {"p.tar.zst", "tar --zstd -cf p.tar.zst -C in payload.bin", "payload.bin"},
      {"p.tar.lz4", "tar -I lz4 -cf p.tar.lz4 -C in payload.bin", "payload.bin"},
      {"p.tar.Z", "tar -Z -cf p.tar.Z -C in payload.bin", "payload.bin"},
      {"payload.bin.gz", "gzip -c in/payload.bin > payload.bin.gz", "payload.bin"},
      {"payload.bin.bz2", "bzip2 -c in/payload.bin > payload.bin.bz2", "payload.bin"},
      {"payload.bin.xz", "xz -c in/payload.bin > payload.bin.xz", "payload.bin"},
      {"payload.bin.lzma", "xz --format=lzma -c in/payload.bin > payload.bin.lzma", "payload.bin"},
      {"payload.bin.zst", "zstd -q -c in/payload.bin > payload.bin.zst", "payload.bin"},
      {"payload.bin.lz4", "lz4 -q -c in/payload.bin > payload.bin.lz4", "payload.bin"},
      {"payload.bin.Z", "compress -c in/payload.bin > payload.bin.Z", "payload.bin"},
      {"p.newc.cpio", "cd in && echo payload.bin | cpio --quiet -o -H newc > ../p.newc.cpio", "payload.bin"},
      {"p.odc.cpio", "cd in && echo payload.bin | cpio --quiet -o -H odc > ../p.odc.cpio", "payload.bin"},
      {"p.crc.cpio", "cd in && echo payload.bin | cpio --quiet -o -H crc > ../p.crc.cpio", "payload.bin"},
      {"p.bin.cpio", "cd in && echo payload.bin | cpio --quiet -o -H bin > ../p.bin.cpio", "payload.bin"},
      {"p.a", "cd in && ar rc ../p.a payload.bin", "payload.bin"},
      {"p.deb",
       "mkdir deb && echo 2.0 > deb/debian-binary && tar -czf deb/control.tar.gz -C deb debian-binary && "
       "tar -cJf deb/data.tar.xz -C in payload.bin && cd deb && ar rc ../p.deb debian-binary control.tar.gz data.tar.xz",
       "data.tar.xz!payload.bin"},
      {"p.7z", "cd in && 7z a -bd -bso0 ../p.7z payload.bin", "payload.bin"},
      {"p.bzip2.7z", "cd in && 7z a -bd -bso0 -m0=bzip2 ../p.bzip2.7z payload.bin", "payload.bin"},
      {"p.ppmd.7z", "cd in && 7z a -bd -bso0 -m0=ppmd ../p.ppmd.7z payload.bin", "payload.bin"},
      {"p.copy.7z", "cd in && 7z a -bd -bso0 -m0=copy ../p.copy.7z payload.bin", "payload.bin"},
      {"p.cab", "cd in && gcab -c ../p.cab payload.bin", "payload.bin"},
      {"p.mszip.cab", "cd in && gcab -z -c ../p.mszip.cab payload.bin", "payload.bin"},
      {"p.iso", "genisoimage -quiet -o p.iso in", "PAYLOAD.BIN"},
      {"p.rr.iso", "genisoimage -quiet -R -J -o p.rr.iso in", "payload.bin"},
      {"p.xar", "bsdtar --format xar -cf p.xar -C in payload.bin", "payload.bin"},
      {"p.lzh", "true", "payload.bin"},
      {"payload.bi_", "true", "payload.bin"},
      {"p.rar", "true", "payload.bin"},
      {"p.rar.xz", "xz -k p.rar", "payload.bin"},
      // Names beyond ASCII come through as UTF-8, whatever the locale.
      {"p.utf8.7z", "cp in/payload.bin 'in/p\xC3\xA4yload.bin' && cd in && 7z a -bd -bso0 ../p.utf8.7z 'p\xC3\xA4yload.bin'",
       "p\xC3\xA4yload.bin"},
      {"p.utf8.tar", "tar --format=pax -cf p.utf8.tar -C in 'p\xC3\xA4yload.bin'", "p\xC3\xA4yload.bin"},
      // ZIP members in methods the ZIP reader cannot decode.
      {"p.bzip2.zip", "cd in && zip -q -Z bzip2 ../p.bzip2.zip payload.bin", "payload.bin"},
      {"p.lzma.zip", "cd in && 7z a -bd -bso0 -tzip -mm=LZMA ../p.lzma.zip payload.bin", "payload.bin"},
      {"p.ppmd.zip", "cd in && 7z a -bd -bso0 -tzip -mm=PPMd ../p.ppmd.zip payload.bin", "payload.bin"},
      // Recognised by content, whatever the name says.
      {"tarball.txt", "tar -czf tarball.txt -C in payload.bin", "payload.bin"},
      {"noext", "xz -c in/payload.bin > noext", "noext"},
      {"disguised.zip", "cd in && 7z a -bd -bso0 ../disguised.7z payload.bin && mv ../disguised.7z ../disguised.zip",
       "payload.bin"},
  };
  // Each command is built and scanned in turn, so a failing format is reported by its file name
  // without stopping the rest.
  for (const Made& m : made) {
    make(dir, m.command);
    expect_found(m.file, m.inner);
  }
}

// Scanning l3.7z opens 7z, zip and tar.gz, three levels, and finds the payload; l4.tar puts a tar
// in front, so the tar.gz becomes a fourth level and is refused. The tar.gz counts as one level,
// since its payload is reported with no tar name between.
TEST_F(ContainerScan, MixedNestingsUpToTheDepthLimit) {
  make(dir, "tar -czf l1.tar.gz -C in payload.bin && zip -q l2.zip l1.tar.gz && 7z a -bd -bso0 l3.7z l2.zip && "
            "tar -cf l4.tar l3.7z");
  expect_found("l1.tar.gz", "payload.bin");
  expect_found("l2.zip", "l1.tar.gz!payload.bin");
  expect_found("l3.7z", "l2.zip!l1.tar.gz!payload.bin");
  const av::ScanResult deep = scan("l4.tar");
  EXPECT_EQ(deep.verdict, av::Verdict::Error);
  EXPECT_TRUE(deep.incomplete);
  // Every level above the refused one wraps the inner detail in its own prefix and member name, so
  // the whole chain is compared.
  EXPECT_EQ(deep.detail,
            "Archive scan incomplete: l3.7z: Archive scan incomplete: l2.zip: Archive scan incomplete: l1.tar.gz: "
            "Archive scan incomplete: nesting limit reached");

  // Compressed files inside compressed files: each layer is a level.
  make(dir, "gzip -c in/payload.bin > g1.gz && bzip2 -c g1.gz > g2.gz.bz2 && xz -c g2.gz.bz2 > g3.gz.bz2.xz && "
            "zstd -q -c g3.gz.bz2.xz > g4.gz.bz2.xz.zst");
  // Each dropped suffix names one level: g3.gz.bz2.xz opens to g3.gz.bz2, then g3.gz, then g3,
  // three levels; g4's zstd layer makes four, which is refused.
  expect_found("g3.gz.bz2.xz", "g3.gz.bz2!g3.gz!g3");
  const av::ScanResult layered = scan("g4.gz.bz2.xz.zst");
  EXPECT_EQ(layered.verdict, av::Verdict::Error);
  // Only the reason is checked; the prefixes ahead of it depend on the layers.
  EXPECT_NE(layered.detail.find("nesting limit reached"), std::string::npos) << layered.detail;

  // cpio inside an ISO image inside a cabinet, and a .deb's data inside a tar.
  make(dir, "mkdir iso && (cd in && echo payload.bin | cpio --quiet -o -H newc > ../iso/c.cpio) && "
            "genisoimage -quiet -R -o m.iso iso && gcab -c m.cab m.iso");
  // Three levels again: cabinet, ISO image, cpio archive.
  expect_found("m.cab", "m.iso!c.cpio!payload.bin");
}

TEST_F(ContainerScan, EncryptedAndDamagedContainersAreIncompleteWithAReason) {
  // -mhe=on also encrypts the 7-Zip header, so hidden.7z's member list cannot be read, while
  // locked.7z still lists payload.bin. The three ZIP files use a password, AES and Deflate64
  // member data.
  make(dir, "cd in && 7z a -bd -bso0 -pSECRET ../locked.7z payload.bin && "
            "7z a -bd -bso0 -pSECRET -mhe=on ../hidden.7z payload.bin && "
            "zip -q -P SECRET ../locked.zip payload.bin && "
            "7z a -bd -bso0 -tzip -pSECRET -mem=AES256 ../aes.zip payload.bin && "
            "7z a -bd -bso0 -tzip -mm=Deflate64 ../d64.zip payload.bin");
  // head keeps the first 300 or 100 bytes, so each archive starts correctly and breaks off part
  // way.
  make(dir, "tar -czf whole.tar.gz -C in payload.bin && head -c 300 whole.tar.gz > cut.tar.gz && "
            "cd in && 7z a -bd -bso0 ../whole.7z payload.bin && head -c 100 ../whole.7z > ../cut.7z");
  // The letter passed completes the name: 'e' makes cut.ex_ decode as cut.exe, as 'n' made
  // payload.bi_ into payload.bin; only 200 bytes are kept.
  dir.write("cut.ex_", test::szdd_literal(payload, 'e').substr(0, 200));
  struct Expect {
    const char* file;
    const char* detail;  // the whole detail, or its start when the library's reason follows
    // Set where the text after the prefix comes from the decoding library and is not fixed.
    bool reason_follows;
  };
  // The three ZIP cases share one message, so a password, AES and Deflate64 are not told apart in
  // the detail.
  const std::vector<Expect> cases = {
      {"locked.7z", "Archive scan incomplete: encrypted member: payload.bin", false},
      {"hidden.7z", "Archive scan incomplete: unreadable 7-Zip archive: ", true},
      {"locked.zip", "Archive scan incomplete: encrypted, corrupt, or unsupported member: payload.bin", false},
      {"aes.zip", "Archive scan incomplete: encrypted, corrupt, or unsupported member: payload.bin", false},
      {"d64.zip", "Archive scan incomplete: encrypted, corrupt, or unsupported member: payload.bin", false},
      {"cut.tar.gz", "Archive scan incomplete: unreadable gzip data: ", true},
      {"cut.7z", "Archive scan incomplete: unreadable 7-Zip archive: ", true},
      {"cut.ex_", "Archive scan incomplete: couldn't decode cut.exe: the compressed data is damaged or ends early", false},
  };
  for (const Expect& c : cases) {
    const av::ScanResult r = scan(c.file);
    EXPECT_EQ(r.verdict, av::Verdict::Error) << c.file << ": " << r.detail;
    EXPECT_TRUE(r.incomplete) << c.file;
    if (c.reason_follows) {
      // rfind with start 0 checks that the detail begins with the expected prefix.
      EXPECT_EQ(r.detail.rfind(c.detail, 0), 0u) << c.file << ": " << r.detail;
      // Requires text after the prefix, so an empty reason fails.
      EXPECT_GT(r.detail.size(), std::string(c.detail).size()) << c.file << ": the reason is missing";
    } else {
      EXPECT_EQ(r.detail, c.detail) << c.file;
    }
  }
  // The encrypted archive's header says so.
  EXPECT_NE(scan("hidden.7z").detail.find("ncrypt"), std::string::npos) << scan("hidden.7z").detail;
}

TEST_F(ContainerScan, SelfExtractingArchivesAreOpenedAndTheProgramStillScanned) {
  // "MZ" and 6000 more bytes, 6002 in all: every seventh byte from i=0 is zero and the rest are
  // letters, e.g. i=1 gives 'b', i=7 gives 0.
  std::string stub = "MZ";
  for (int i = 0; i < 6000; ++i) stub.push_back(static_cast<char>(i % 7 == 0 ? 0 : 'a' + i % 26));
  dir.write("stub.exe", stub);
  make(dir, "cd in && zip -q ../p.zip payload.bin && 7z a -bd -bso0 ../p.7z payload.bin");
  // zipsfx.exe is a plain concatenation; adjusted.exe is the same after zip -A rewrites its
  // offsets to count from the file's start; elfsfx appends the ZIP to a copy of /bin/true.
  make(dir, "cat stub.exe p.zip > zipsfx.exe && cp zipsfx.exe adjusted.exe && zip -q -A adjusted.exe && "
            "cat stub.exe p.7z > sevensfx.exe && cp /bin/true elfsfx && cat p.zip >> elfsfx");
  // Each of the four must yield the appended payload under the plain member name.
  for (const char* f : {"zipsfx.exe", "adjusted.exe", "sevensfx.exe", "elfsfx"}) expect_found(f, "payload.bin");

  // The program part is scanned as the file it is: its own listing decides first.
  ASSERT_TRUE(db->load_bytes(as_bytes(av::encode_signature_feed(
      5, {{sha256(as_bytes(payload)), "Test.Payload"}, {sha256(as_bytes(read_file(dir.file("zipsfx.exe")))), "Test.Sfx"}}))));
  const av::ScanResult r = scan("zipsfx.exe");
  EXPECT_EQ(r.name, "Test.Sfx");
  EXPECT_EQ(r.inner, "");
  // A program with no archive appended, and one whose "archive" is only a signature, stay clean.
  EXPECT_EQ(scan("stub.exe").verdict, av::Verdict::Clean);
  // The appended six bytes are the ones identify_container classes as Library below, followed by
  // zeros, so a signature with no readable archive behind it must leave the file clean, not
  // incomplete.
  dir.write("fake.exe", stub + std::string("7z\xBC\xAF\x27\x1C", 6) + std::string(40, '\0'));
  EXPECT_EQ(scan("fake.exe").verdict, av::Verdict::Clean) << scan("fake.exe").detail;
}

// identify_container gets only bytes and no file name, so words inside text, such as "ustar" and
// "7z", must not count.
TEST(ContainerFormat, OnlyContentDecides) {
  const std::vector<std::pair<std::string, av::ContainerKind>> cases = {
      {"plain text that mentions ustar and 7z", av::ContainerKind::None},
      {std::string(600, '\0'), av::ContainerKind::None},
      {"#!/bin/sh\necho hi\n", av::ContainerKind::None},
      {std::string("\x1F\x8B\x08", 3), av::ContainerKind::Library},
      {std::string("7z\xBC\xAF\x27\x1C", 6), av::ContainerKind::Library},
      {"PK\x03\x04", av::ContainerKind::Zip},
      {"MZ", av::ContainerKind::Executable},
      {std::string("\x60\xEA\x22\x00\x1E\x0B\x01\x02\x10\x00\x02", 11), av::ContainerKind::Unsupported},
  };
  // On failure the bytes themselves are printed beside the kind.
  for (const auto& [bytes, kind] : cases) EXPECT_EQ(av::identify_container(as_bytes(bytes)).kind, kind) << bytes;
}

// Containers built to exhaust memory or time, scanned by the real program:
// each ends within the limits, in well under 10 s and 400 MB. The sizes here
// exceed every limit while staying cheap to make; the benchmark
// (archive_bomb_bench) runs the same kinds at 10 GiB and 100,000 entries.
TEST(ContainerBombs, StayBoundedInTheRealProgram) {
  // Runs the built program (KAV_EXE) as a child under /usr/bin/time, so peak memory and wall time
  // can be read from its stderr.
  test::TempDir dir;
  const auto make_here = [&](const std::string& command) { make(dir, command); };
  make_here(test::compressed_zeros("gzip -1", 160, "zeros.gz"));
  make_here(test::compressed_zeros("xz -0", 160, "zeros.xz"));
  make_here(test::compressed_zeros("zstd -q", 160, "zeros.zst"));
  // The mtree lines from stdin describe 3000 empty files, which bsdtar packs into one 7-Zip
  // archive without creating them on disk.
  make_here("(echo '#mtree'; for i in $(seq 3000); do echo \"f$i type=file size=0\"; done) | "
            "bsdtar --format 7zip -cf entries.7z @-");
  // The header claims 1<<40 bytes, 1 TiB, while only 4096 bytes follow, so the claim alone must
  // trip the size limit.
  dir.write("claim.tar", test::tar_header("huge.bin", 1ull << 40) + std::string(4096, 'x'));
  // truncate makes a 1 TiB sparse file and tar -S stores its holes compactly, so the archive is
  // small while its member claims 1 TiB; the sparse file is removed once archived.
  make_here("gzip -c claim.tar > claim.tar.gz && truncate -s 1T sparse && tar -S -czf sparse.tar.gz sparse && rm sparse");
  // Self-similar nesting across formats, 16 copies per level: 4368 entries.
  // (The benchmark's variant runs into the byte total instead.)
  make_here("mkdir l0 l1 l2 && for i in $(seq 16); do echo $i > l0/f$i; done && tar -czf leaf.tar.gz -C l0 . && "
            "for i in $(seq 16); do cp leaf.tar.gz l1/leaf$i.tar.gz; done && "
            "(cd l1 && 7z a -bd -bso0 ../mid.7z .) && for i in $(seq 16); do cp mid.7z l2/mid$i.7z; done && "
            "(cd l2 && zip -q -0 ../nested.zip *)");
  struct Bomb {
    const char* file;
    const char* detail;
  };
  // nested.zip's expected text is only a start, "mid", which the prefix check below accepts.
  const std::vector<Bomb> bombs = {
      {"zeros.gz", "Archive scan incomplete: member exceeds the size limit"},
      {"zeros.xz", "Archive scan incomplete: member exceeds the size limit"},
      {"zeros.zst", "Archive scan incomplete: member exceeds the size limit"},
      {"entries.7z", "Archive scan incomplete: entry limit reached"},
      {"claim.tar", "Archive scan incomplete: member exceeds the size limit"},
      {"claim.tar.gz", "Archive scan incomplete: member exceeds the size limit"},
      {"sparse.tar.gz", "Archive scan incomplete: member exceeds the size limit"},
      {"nested.zip", "Archive scan incomplete: mid"},
  };
  for (const Bomb& b : bombs) {
    const std::string path = dir.file(b.file);
    // -f "peak %M KiB, %e s" writes the maximum resident size in KiB and the elapsed seconds to
    // stderr once the program ends.
    const test::RunResult r = test::run({"/usr/bin/time", "-f", "peak %M KiB, %e s", KAV_EXE, "--scan", path},
                                        {"AV_DATA_DIR=" + dir.file("data")}, 60000);
    // Exit status 2 is what every bomb here must produce.
    EXPECT_EQ(r.status, 2) << b.file << "\n" << r.out << r.err;
    // The output must start with "ERROR", two spaces, the path, two spaces and the expected
    // detail.
    EXPECT_EQ(r.out.rfind("ERROR  " + path + "  " + b.detail, 0), 0u) << b.file << "\n" << r.out;
    // Also checked for nested.zip, whose fixed prefix stops before any reason.
    EXPECT_NE(r.out.find(" limit"), std::string::npos) << b.file << "\n" << r.out;
    long peak_kib = 0;
    double seconds = 0;
    // rfind takes the last "peak " in stderr, the line /usr/bin/time writes after the program's
    // own output.
    ASSERT_EQ(std::sscanf(r.err.substr(r.err.rfind("peak ")).c_str(), "peak %ld KiB, %lf s", &peak_kib, &seconds), 2)
        << r.err;
#ifndef KAV_SANITIZED  // the sanitizers' shadow memory and slower code are not the program's
    // 400,000 KiB is roughly the 400 MB bound; 10 s the time bound.
    EXPECT_LT(peak_kib, 400 * 1000) << b.file;
    EXPECT_LT(seconds, 10.0) << b.file;
#endif
    // One summary line per bomb: peak in MiB, seconds, and the program's output.
    std::printf("%-14s peak %6.1f MiB  %5.2f s  %s", b.file, peak_kib / 1024.0, seconds, r.out.c_str());
  }
}

// Every file of Debian's clamav-testfiles (one small test program, clam.exe,
// in many containers and disguises), scanned with clam.exe's digest in the
// feed and the AI off: found inside every container read here, incomplete
// with a reason in every container that is recognised but not read in full,
// clean where the file is no container.
TEST_F(ContainerScan, ClamavTestFilesTable) {
  // The test stops here when the clamav-testfiles folder is absent.
  const std::string root = "/usr/share/clamav-testfiles";
  ASSERT_TRUE(std::filesystem::is_directory(root)) << "clamav-testfiles is not installed";
  const std::string clam = read_file(root + "/clam.exe");
  // Pins clam.exe to one known content, so the outcomes below apply to the installed files.
  ASSERT_EQ(to_hex(sha256(as_bytes(clam))), "71e7b604d18aefd839e51a39c88df8383bb4c071dc31f87f00a2b5df580d4495");
  ASSERT_TRUE(db->load_bytes(as_bytes(av::encode_signature_feed(4, {{sha256(as_bytes(clam)), "Test.Clam"}}))));
  // Options are copied, changed and set back; the AI is turned off so verdicts rest on the feed
  // entry.
  av::ScanOptions o = scanner.options();
  o.ai_enabled = false;
  scanner.set_options(o);

  struct Outcome {
    av::Verdict verdict;
    std::string inner;
    std::string detail;
  };
  // A member match: the inner path is the member name, and the detail is "Inside archive:
  // clam.exe", the separator and the feed reason.
  const Outcome inside{av::Verdict::Malware, "clam.exe", "Inside archive: clam.exe" + kDash + kKnown};
  // Error verdict, empty inner path, and the given reason after the fixed prefix.
  const auto incomplete = [](const std::string& why) { return Outcome{av::Verdict::Error, "", "Archive scan incomplete: " + why}; };
  const std::map<std::string, Outcome> expected = {
      {"clam.exe", {av::Verdict::Malware, "", kKnown}},
      {"clam.7z", inside},
      {"clam.bin-be.cpio", inside},
      {"clam.bin-le.cpio", inside},
      {"clam.newc.cpio", inside},
      {"clam.odc.cpio", inside},
      {"clam.bz2.zip", inside},
      {"clam.zip", inside},
      {"clam.cab", inside},
      {"clam.exe.bz2", inside},
      {"clam.tar.gz", inside},
      {"clam.arj", incomplete("ARJ archives cannot be opened")},
      {"clam.chm", incomplete("CHM archives cannot be opened")},
      {"clam.exe.szdd", {av::Verdict::Malware, "clam.exe.szdd", "Inside archive: clam.exe.szdd" + kDash + kKnown}},
      {"clam.d64.zip", incomplete("encrypted, corrupt, or unsupported member: clam.exe")},
      {"clam.impl.zip", incomplete("encrypted, corrupt, or unsupported member: CLAM.EXE")},
      {"clam_cache_emax.tgz",
       incomplete("clam01.tgz: Archive scan incomplete: clam02.tgz: Archive scan incomplete: clam03.tgz: Archive scan "
                  "incomplete: nesting limit reached")},
  };
  std::vector<std::string> files;
  // Every file in the folder is scanned, not just those in the map; unlisted ones must come out
  // clean.
  for (const auto& e : std::filesystem::directory_iterator(root)) files.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order; sorting keeps the printed table stable.
  std::sort(files.begin(), files.end());
  // At least 44 files must be present.
  ASSERT_GE(files.size(), 44u);
  for (const std::string& f : files) {
    const av::ScanResult r = scanner.scan_file(root + "/" + f);
    const auto it = expected.find(f);
    // Files missing from the map expect Clean with empty inner path and empty detail.
    const Outcome want = it != expected.end() ? it->second : Outcome{av::Verdict::Clean, "", ""};
    EXPECT_EQ(r.verdict, want.verdict) << f << ": " << r.detail;
    EXPECT_EQ(r.inner, want.inner) << f;
    EXPECT_EQ(r.detail, want.detail) << f;
    // incomplete must be set exactly when the expected verdict is Error.
    EXPECT_EQ(r.incomplete, want.verdict == av::Verdict::Error) << f;
    // An empty inner path means incomplete, a match on the file itself, or no container; otherwise
    // the match was inside.
    const char* outcome = r.inner.empty() ? (r.incomplete ? "incomplete" : r.verdict == av::Verdict::Malware ? "the file itself" : "not a container") : "detected inside";
    // One row of a pipe-separated table per file.
    std::printf("| %s | %s | %s |\n", f.c_str(), outcome, r.detail.c_str());
  }
}

}  // namespace
