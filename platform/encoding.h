// Hexadecimal and text conversions. Hex is always lower case. The UTF-8 to
// wide (UTF-32 here) conversions never fail: malformed input becomes U+FFFD.
// File names are not converted at all on this platform (see file_system.h);
// these functions serve text, not paths.
#pragma once

#include <string>
#include <string_view>

#include "platform/bytes.h"

std::string to_hex(ByteSpan bytes);
// Parses exactly 2n hex digits (either case) into n bytes; false on anything else.
bool from_hex(std::string_view hex, Bytes& out);

std::wstring utf8_to_wide(std::string_view utf8);
std::string wide_to_utf8(std::wstring_view wide);

bool is_valid_utf8(std::string_view s);
// The text with every malformed UTF-8 sequence replaced by U+FFFD; valid text is returned unchanged.
std::string display_utf8(std::string_view s);

// Text made safe to show on a terminal, one line per call: control characters
// (C0, DEL, C1), the characters that reorder or break a displayed line
// (bidirectional formatting controls, line and paragraph separators) and every
// byte that is not part of valid UTF-8 appear as visible escapes: "\n", "\r",
// "\t", "\x1b" for the other C0 controls and DEL, "\u009b" for the
// characters, "\xff" for a stray byte. Any other valid UTF-8 is unchanged.
std::string escape_for_terminal(std::string_view s);
// The same for JSON text from the JSON writer (which already escapes C0
// controls inside strings): DEL, C1 and the line-reordering characters are
// written as JSON's own "\u" escapes, so the document keeps its meaning once
// parsed and is safe to show.
std::string json_for_terminal(std::string_view json);
