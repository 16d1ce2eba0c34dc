// Why a model gave one feature vector its score: each feature's share of the
// model's raw output (the sum the logistic turns into a probability).
// Along each tree's decision path, the change of the expected output from a
// node to the child taken is credited to the node's feature; a node's
// expected output is the plain mean of the leaves beneath it (model files
// carry no per-node sample counts). So bias + the sum of all contributions
// equals the model's raw output, and a feature no path tests contributes 0.
// Pure computation over a valid model; no state.
#pragma once

#include <span>
#include <vector>

#include "ai/model.h"

namespace ai {

struct Explanation {
  double bias = 0.0;                // the part no feature decides: every tree's root expectation
  std::vector<double> contribution; // per feature index, max_feature_idx + 1 entries
  double raw = 0.0;                 // bias + every contribution (before averaging and the logistic)
};

// Explains `model` (which must pass validate()) on `features`, which must have
// more than max_feature_idx entries.
Explanation explain(const Model& model, std::span<const float> features);

}  // namespace ai
