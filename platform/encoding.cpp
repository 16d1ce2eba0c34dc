/*
 * Converts bytes to lower-case hex and back, converts between UTF-8 and wide strings, and rewrites
 * text for display on a terminal or inside JSON output. Every text routine walks its input with
 * decode_one, which yields one code point or -1 and always consumes at least one byte, so each
 * loop advances. append_utf8 re-encodes a code point. The two terminal functions share
 * unsafe_to_show and differ only in how they escape what it flags.
 */
#include "platform/encoding.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one code point starting at s[i]; advances i past it. Returns -1 for a
// malformed sequence, consuming the maximal invalid prefix (at least one byte).
long decode_one(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) { ++i; return b0; }
  int len = 0;
  long cp = 0;
  // These bounds apply only to the second byte and are reset after it: E0 needs A0 or more (no
  // overlong 3-byte forms), ED stops at 9F (no surrogates), F0 needs 90 or more and F4 stops at 8F
  // (nothing past U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3; cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4; cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else { ++i; return -1; }
  std::size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    if (j >= s.size()) { i = j; return -1; }
    const auto b = static_cast<unsigned char>(s[j]);
    // The offending byte is left unconsumed so it starts the next decode; for E0 80 80, only E0 is
    // consumed here, then each 80 fails alone.
    if (b < lo || b > hi) { i = j; return -1; }
    lo = 0x80; hi = 0xBF;
    // For C3 A9, cp starts at 3 and becomes (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

// Callers pass at most 0x10FFFF, either a decoded code point or a clamped one, so four bytes
// always suffice; 0xE9 becomes C3 A9.
void append_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) out += static_cast<char>(cp);
  else if (cp < 0x800) { out += static_cast<char>(0xC0 | (cp >> 6)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
  else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Valid characters that a terminal would act on or that reorder the line.
bool unsafe_to_show(long cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_escape(std::string& out, const char* prefix, unsigned long value, int digits) {
  out += prefix;
  // Writes exactly `digits` hex digits, most significant first, so 0x9B with four digits gives
  // "009b".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0x0F];
}

}  // namespace

std::string to_hex(ByteSpan bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
  }
  return out;
}

bool from_hex(std::string_view hex, Bytes& out) {
  if (hex.size() % 2 != 0) return false;
  // The bytes are built in a local so that `out` stays untouched when a digit is rejected; an
  // empty string succeeds with `out` emptied.
  Bytes bytes(hex.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  out = std::move(bytes);
  return true;
}

std::wstring utf8_to_wide(std::string_view utf8) {
  std::wstring out;
  // Each code point takes at least one byte, so the byte count bounds the result.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const long cp = decode_one(utf8, i);
    out += static_cast<wchar_t>(cp < 0 ? 0xFFFD : cp);
  }
  return out;
}

std::string wide_to_utf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (wchar_t wc : wide) {
    auto cp = static_cast<unsigned long>(wc);
    // UTF-8 cannot encode surrogates or values past U+10FFFF, so these become U+FFFD.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    append_utf8(out, cp);
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (decode_one(s, i) < 0) return false;
  }
  return true;
}

std::string display_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const long cp = decode_one(s, i);
    append_utf8(out, cp < 0 ? 0xFFFD : static_cast<unsigned long>(cp));
  }
  return out;
}

std::string escape_for_terminal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const long cp = decode_one(s, i);
    if (cp < 0) {
      // Each byte of the rejected prefix is escaped on its own; a truncated E2 82 at the end
      // becomes "\xe2\x82".
      for (std::size_t k = start; k < i; ++k) append_escape(out, "\\x", static_cast<unsigned char>(s[k]), 2);
    } else if (!unsafe_to_show(cp)) {
      // The original bytes are copied, not re-encoded.
      out.append(s, start, i - start);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp <= 0x7F) {
      append_escape(out, "\\x", static_cast<unsigned long>(cp), 2);
    } else {
      append_escape(out, "\\u", static_cast<unsigned long>(cp), 4);
    }
  }
  return out;
}

std::string json_for_terminal(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    const std::size_t start = i;
    const long cp = decode_one(json, i);
    if (cp < 0) {
      // A JSON escape for U+FFFD keeps the output valid JSON, where raw replacement bytes would
      // need re-encoding.
      out += "\\ufffd";
    } else if (cp >= 0x7F && unsafe_to_show(cp)) {  // C0 is the writer's own business
      append_escape(out, "\\u", static_cast<unsigned long>(cp), 4);
    } else {
      out.append(json, start, i - start);
    }
  }
  return out;
}
