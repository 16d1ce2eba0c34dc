// Recursive inspection of containers held in memory — ZIP (JAR, APK), tar,
// cpio, ar, 7z, RAR, CAB, ISO 9660, LHA, XAR, the compressed-file formats,
// and ZIP or 7z archives appended to an executable — within the entry,
// size, total and depth limits of ScanOptions and one shared
// ExtractionBudget. The format is recognised by content, never by name.
//
// Every member is scanned with Scanner::scan_buffer at depth + 1 under its
// stored name; a compressed file that holds no archive is one member named
// after the file without its compression suffix. A malware member decides
// the container (no further member is visited); the first suspicious member
// is adopted unless the container already is suspicious; the adopted
// member's path goes into `inner` (nested members joined by "!") and the
// detail reads "Inside archive: <inner> — <detail>". Anything that keeps a
// member from being seen — limits, encryption, unsupported methods or
// formats, damage, a member's own error — sets `incomplete` and, on an
// otherwise clean container, turns it into an error naming the first
// problem.
//
// Memory: at most one member per nesting level, never larger than
// max_member_bytes; members are streamed out of the decoder into that
// buffer, so no container is ever decompressed whole. Work: a member that is
// passed over in a compressed stream still has to be decoded, so those
// bytes count against max_total_bytes like extracted ones; when the total
// runs out the visit ends there. Nothing is thrown.
#pragma once

#include <string>

#include "av/scan_options.h"
#include "av/scan_result.h"
#include "platform/bytes.h"

namespace av {

class Scanner;

// True when the bytes begin with a ZIP signature ("PK" and 03 04, 05 06 or 07 08).
bool looks_like_zip(ByteSpan bytes);

// The archive step of the scan pipeline: recognises the container in
// `bytes` and scans its members into `parent`. `name` is the file's name
// (its path, or its member name inside an archive); it only names the
// single member of a compressed file. Does nothing when archive scanning is
// off or the bytes are no container.
void inspect_archive(const Scanner& scanner, ByteSpan bytes, ScanResult& parent, const ScanOptions& options,
                     ExtractionBudget& budget, int depth, const std::string& name);

// The same step for bytes that begin with a ZIP signature; anything else is left alone.
void inspect_zip(const Scanner& scanner, ByteSpan bytes, ScanResult& parent, const ScanOptions& options,
                 ExtractionBudget& budget, int depth);

}  // namespace av
