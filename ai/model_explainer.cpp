#include "ai/model_explainer.h"

namespace ai {
namespace {

// Mean of the leaf values under each internal node (index = node), computed
// children first; leaves are their own value.
std::vector<double> node_means(const Tree& t) {
  const std::size_t n = t.split_feature.size();
  std::vector<double> sum(n, 0.0), count(n, 0.0);
  std::vector<bool> done(n, false);
  auto child = [&](std::int32_t c, double& s, double& k) {
    if (c < 0) {
      s += t.leaf_value[static_cast<std::size_t>(~c)];
      k += 1.0;
    } else {
      s += sum[static_cast<std::size_t>(c)];
      k += count[static_cast<std::size_t>(c)];
    }
  };
  // A valid tree's internal nodes form one tree rooted at 0: repeated passes
  // finish in at most depth rounds; each pass completes the nodes whose
  // children are complete.
  for (std::size_t round = 0; round <= n; ++round) {
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (done[i]) continue;
      const std::int32_t l = t.left_child[i], r = t.right_child[i];
      if ((l >= 0 && !done[static_cast<std::size_t>(l)]) || (r >= 0 && !done[static_cast<std::size_t>(r)])) continue;
      double s = 0.0, k = 0.0;
      child(l, s, k);
      child(r, s, k);
      sum[i] = s;
      count[i] = k;
      done[i] = true;
      changed = true;
    }
    if (!changed) break;
  }
  std::vector<double> mean(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) mean[i] = count[i] > 0 ? sum[i] / count[i] : 0.0;
  return mean;
}

}  // namespace

Explanation explain(const Model& model, std::span<const float> features) {
  Explanation e;
  e.contribution.assign(static_cast<std::size_t>(model.max_feature_idx + 1), 0.0);
  for (const Tree& t : model.trees) {
    if (t.num_leaves <= 1) {
      const double v = t.leaf_value.empty() ? 0.0 : t.leaf_value[0];
      e.bias += v;
      e.raw += v;
      continue;
    }
    const std::vector<double> mean = node_means(t);
    std::size_t node = 0;
    double expected = mean[0];
    e.bias += expected;
    for (std::int32_t step = 0; step < t.num_leaves; ++step) {
      const std::int32_t next = goes_left(t, node, features) ? t.left_child[node] : t.right_child[node];
      const double value = next < 0 ? t.leaf_value[static_cast<std::size_t>(~next)] : mean[static_cast<std::size_t>(next)];
      e.contribution[static_cast<std::size_t>(t.split_feature[node])] += value - expected;
      expected = value;
      if (next < 0) break;
      node = static_cast<std::size_t>(next);
    }
    e.raw += expected;
  }
  if (model.average_output && !model.trees.empty()) {
    const double n = static_cast<double>(model.trees.size());
    e.bias /= n;
    e.raw /= n;
    for (double& c : e.contribution) c /= n;
  }
  return e;
}

}  // namespace ai
