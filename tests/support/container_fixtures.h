// Container fixtures that no Debian tool writes as needed: tar headers with
// any declared size (base-256 sizes up to 2^88), stored LHA and RAR
// archives, an SZDD file, and
// shell recipes that make large runs of zeros compressed cheaply (one small
// compressed block repeated: gzip, xz and zstd accept concatenated streams).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/support/zip_writer.h"

namespace test {

// One 512-byte tar header (GNU magic) declaring `size` bytes of `type` ('0'
// a file, '5' a folder); sizes beyond the octal field are written in base 256.
inline std::string tar_header(const std::string& name, std::uint64_t size, char type = '0') {
  std::string h(512, '\0');
  const auto put = [&h](std::size_t at, const std::string& field) { h.replace(at, field.size(), field); };
  put(0, name.substr(0, 99));
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  if (size < (1ull << 33)) {
    char octal[12];
    std::snprintf(octal, sizeof octal, "%011llo", static_cast<unsigned long long>(size));
    put(124, octal);
  } else {
    h[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  }
  put(136, "14000000000");
  h[156] = type;
  put(257, std::string("ustar  \0", 8));
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  char check[8];
  std::snprintf(check, sizeof check, "%06o", sum);
  put(148, std::string(check, 6) + '\0');
  return h;
}

// A stored LHA archive (level-0 header, method -lh0-).
inline std::string lha_stored(const std::string& name, const std::string& data) {
  std::uint16_t crc = 0;
  for (const unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  std::string h = "-lh0-";
  put32(h, static_cast<std::uint32_t>(data.size()));
  put32(h, static_cast<std::uint32_t>(data.size()));
  put32(h, 0x5A210000);  // a DOS date and time
  h.push_back(0x20);     // attribute
  h.push_back(0);        // header level
  h.push_back(static_cast<char>(name.size()));
  h += name;
  put16(h, crc);
  unsigned sum = 0;
  for (const unsigned char c : h) sum += c;
  return std::string(1, static_cast<char>(h.size())) + std::string(1, static_cast<char>(sum & 0xFF)) + h + data +
         std::string(1, '\0');
}

// A RAR (version 4) archive storing `data` uncompressed under `name`.
inline std::string rar4_stored(const std::string& name, const std::string& data) {
  const auto block = [](const std::string& body_after_type, std::uint8_t type, std::uint16_t flags) {
    std::string h;
    h.push_back(static_cast<char>(type));
    put16(h, flags);
    put16(h, static_cast<std::uint32_t>(7 + body_after_type.size()));
    h += body_after_type;
    std::string out;
    put16(out, crc32_of(h) & 0xFFFF);
    return out + h;
  };
  std::string file;
  put32(file, static_cast<std::uint32_t>(data.size()));  // packed size
  put32(file, static_cast<std::uint32_t>(data.size()));  // unpacked size
  file.push_back(3);                                     // made on Unix
  put32(file, crc32_of(data));
  put32(file, 0x5A210000);  // a DOS date and time
  file.push_back(20);       // version needed
  file.push_back(0x30);     // stored
  put16(file, static_cast<std::uint32_t>(name.size()));
  put32(file, 0x81A4);  // a regular file's mode
  file += name;
  return std::string("Rar!\x1A\x07\x00", 7) + block(std::string(6, '\0'), 0x73, 0) + block(file, 0x74, 0x8000) + data +
         block("", 0x7B, 0x4000);
}

// An SZDD file (COMPRESS.EXE) holding `data` as literals only; `missing` is
// the character the file name's final "_" stands for.
inline std::string szdd_literal(const std::string& data, char missing) {
  std::string s("SZDD\x88\xF0\x27\x33", 8);
  s.push_back('A');
  s.push_back(missing);
  put32(s, static_cast<std::uint32_t>(data.size()));
  for (std::size_t i = 0; i < data.size(); i += 8) {
    s.push_back(static_cast<char>(0xFF));
    s += data.substr(i, 8);
  }
  return s;
}

// A shell command that writes `mib` MiB of zeros compressed by `compressor`
// ("gzip -1", "xz -0", "zstd -q") to `out`: 16 MiB compressed once, repeated.
inline std::string compressed_zeros(const std::string& compressor, std::uint64_t mib, const std::string& out) {
  return "head -c 16M /dev/zero | " + compressor + " -c > " + out + ".part && : > " + out + " && for i in $(seq " +
         std::to_string((mib + 15) / 16) + "); do cat " + out + ".part; done >> " + out + " && rm " + out + ".part";
}

}  // namespace test
