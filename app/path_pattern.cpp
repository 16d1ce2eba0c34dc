#include "app/path_pattern.h"

namespace {

// Whether the pattern element at `pi` matches byte `c`; `next` is set to the
// element that follows it.
bool element_matches(std::string_view p, std::size_t pi, unsigned char c, std::size_t& next) {
  if (p[pi] == '?') {
    next = pi + 1;
    return true;
  }
  if (p[pi] == '[') {
    std::size_t i = pi + 1;
    const bool negate = i < p.size() && (p[i] == '!' || p[i] == '^');
    if (negate) ++i;
    const std::size_t first = i;
    bool found = false;
    while (i < p.size() && (p[i] != ']' || i == first)) {
      const auto lo = static_cast<unsigned char>(p[i]);
      if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
        const auto hi = static_cast<unsigned char>(p[i + 2]);
        found = found || (lo <= c && c <= hi);
        i += 3;
      } else {
        found = found || lo == c;
        ++i;
      }
    }
    if (i < p.size()) {  // the set is closed
      next = i + 1;
      return found != negate;
    }
  }
  next = pi + 1;
  return static_cast<unsigned char>(p[pi]) == c;
}

}  // namespace

bool path_pattern_match(std::string_view pattern, std::string_view path) {
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t pi = 0, si = 0;
  std::size_t star_pi = kNone, star_si = 0;  // the latest "*" and where its match ends so far
  while (si < path.size()) {
    if (pi < pattern.size()) {
      if (pattern[pi] == '*') {
        star_pi = ++pi;
        star_si = si;
        continue;
      }
      std::size_t next = 0;
      if (element_matches(pattern, pi, static_cast<unsigned char>(path[si]), next)) {
        pi = next;
        ++si;
        continue;
      }
    }
    if (star_pi == kNone) return false;
    pi = star_pi;  // let the latest "*" take one more byte
    si = ++star_si;
  }
  while (pi < pattern.size() && pattern[pi] == '*') ++pi;
  return pi == pattern.size();
}
