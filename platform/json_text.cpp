/*
 * Wraps nlohmann::json so that parsing and member reads report failure through return values
 * instead of exceptions. parse_json makes two passes over the text: a tree-less SAX pass that only
 * counts nesting, and the real parse, which runs only when that count stays within kMaxJsonDepth.
 */
#include "platform/json_text.h"

namespace {

// Counts nesting while the library tokenizes, and stops the parse at the first
// level past the bound, so a deep document costs no more than its first
// kMaxJsonDepth + 1 brackets.
struct DepthLimit : nlohmann::json_sax<Json> {
  int depth = 0;
  bool too_deep = false;

  bool open() {
    // With the bound at 64, the 65th unclosed bracket sets too_deep and the false return stops the
    // tokenizer.
    if (++depth <= kMaxJsonDepth) return true;
    too_deep = true;
    return false;
  }
  bool close() {
    --depth;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  // Malformed text also stops the pass, with too_deep still false, so such text is reported as not
  // too deep.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

std::string dump_json(const Json& value, int indent) {
  // The replace handler writes U+FFFD for invalid UTF-8 instead of throwing; ensure_ascii is off,
  // so valid non-ASCII text is written as it is.
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

bool json_nests_too_deep(std::string_view text) {
  DepthLimit limit;
  // The parse result itself is ignored; only the flag set by the depth counter matters.
  Json::sax_parse(text.begin(), text.end(), &limit, nlohmann::detail::input_format_t::json, /*strict=*/true);
  return limit.too_deep;
}

std::optional<Json> parse_json(std::string_view text) {
  if (json_nests_too_deep(text)) return std::nullopt;
  // With exceptions off, a failed parse yields a discarded value rather than throwing.
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

bool optional_member(const Json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool optional_member(const Json& object, const char* key, std::int64_t& out) {
  const auto it = object.find(key);
  if (it == object.end()) return true;
  // The library stores non-negative integers as unsigned, so they are range-checked first;
  // 9223372036854775808 is refused. Floats fail both tests.
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(it->get<std::uint64_t>());
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}
