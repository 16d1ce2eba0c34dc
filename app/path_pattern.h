// Shell-style patterns matched against a whole path, for the console scan's
// exclusions. "*" matches any run of bytes, "/" included (so "*/cache" names a
// folder called cache anywhere); "?" matches one byte; "[abc]", "[a-z]" and
// "[!abc]" (or "[^abc]") match one byte of a set; a "[" without its "]" is an
// ordinary byte. There is no escape character: "[*]" matches a literal "*".
// Work is bounded by the product of the two lengths.
#pragma once

#include <string_view>

bool path_pattern_match(std::string_view pattern, std::string_view path);
