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

// Compact when indent < 0, otherwise indented by that many spaces.
std::string dump_json(const Json& value, int indent = -1);
// The parsed value, or nothing when the text is not one JSON document.
std::optional<Json> parse_json(std::string_view text);

// An optional member of an object read from disk: absent leaves `out` as it
// is (true); present with another type, or an integer outside 64-bit signed
// range, is false.
bool optional_member(const Json& object, const char* key, std::string& out);
bool optional_member(const Json& object, const char* key, std::int64_t& out);
