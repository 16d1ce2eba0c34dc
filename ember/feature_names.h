// Readable names of the feature-vector positions, for the people who read a
// model or a file's score (the inspection tool, the trainer's leak audit).
// Names only: what each value holds is fixed by ember/features.h and
// ember/pe_features.h. Hashed positions are named by their bin; which strings
// of one file fall into a bin is hashed_bin() below.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ember {

struct FeatureName {
  const char* group = "";        // "General", "Byte histogram", ..., "Parser warnings"; "" out of range
  std::size_t index_in_group = 0;
  std::string name;              // e.g. "TimeDateStamp", "imported function hash bin 532"
};

// The group, position in the group and readable name of vector index `index`.
FeatureName feature_name(std::size_t index);

// The bin a hashed group puts `s` into with `bins` bins, and the sign a signed
// group gives it (+1 or -1), as the feature extractor computes them.
std::size_t hashed_bin(std::string_view s, std::size_t bins, int* sign = nullptr);

}  // namespace ember
