// JSON text in and out without exceptions. Objects are written with their keys
// in ascending byte order; text that is not valid UTF-8 (a file name, say) is
// written with U+FFFD in place of each malformed sequence rather than failing.
#pragma once

#include <nlohmann/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using Json = nlohmann::json;

// The deepest nesting of arrays and objects accepted from outside (a document
// holding one array is depth 1). Every document the program writes stays far
// below it; deeper input is refused before any tree is built, because copying,
// writing or comparing a tree recurses once per level.
constexpr int kMaxJsonDepth = 64;

// Compact when indent < 0, otherwise indented by that many spaces.
std::string dump_json(const Json& value, int indent = -1);
// The parsed value, or nothing when the text is not one JSON document or nests
// deeper than kMaxJsonDepth. Time and memory are linear in the text's length.
std::optional<Json> parse_json(std::string_view text);

// An optional member of an object read from disk: absent leaves `out` as it
// is (true); present with another type, or an integer outside 64-bit signed
// range, is false.
bool optional_member(const Json& object, const char* key, std::string& out);
bool optional_member(const Json& object, const char* key, std::int64_t& out);
// True when `text` nests arrays and objects deeper than kMaxJsonDepth, found
// without building a tree (text that is not JSON may still answer false).
bool json_nests_too_deep(std::string_view text);
