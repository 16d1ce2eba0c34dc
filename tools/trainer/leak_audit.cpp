/*
 * Scores how well each feature column alone separates the two labels, using a rank-sum AUC, and
 * parses the written rules that exclude or allow features. The rule parser stops at the first bad
 * line and reports it as "path:line: message".
 */
#include "tools/trainer/leak_audit.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>
#include <sstream>

namespace trainer {

std::vector<FeatureSeparation> single_feature_auc(const Matrix& x, const std::vector<float>& y,
                                                  const std::map<int, std::string>& skip) {
  const std::size_t rows = x.rows();
  double positives = 0;
  for (float v : y) positives += v > 0.5f ? 1 : 0;
  const double negatives = static_cast<double>(rows) - positives;
  std::vector<FeatureSeparation> out;
  // With only one class present the AUC is undefined, so no column is scored.
  if (positives == 0 || negatives == 0) return out;
  std::vector<std::size_t> order(rows);
  std::vector<float> column(rows);
  for (std::size_t c = 0; c < x.cols; ++c) {
    if (skip.count(static_cast<int>(c))) continue;
    for (std::size_t r = 0; r < rows; ++r) {
      const float v = x.values[r * x.cols + c];
      // NaN compares unequal even to itself, which would break both the sort and the tie grouping;
      // as -infinity it sorts below every number and all NaNs form one tie group.
      column[r] = std::isnan(v) ? -INFINITY : v;
    }
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return column[a] < column[b]; });
    // Mann-Whitney: the sum of the positive rows' ranks, ties sharing their mean rank.
    double rank_sum = 0;
    for (std::size_t i = 0; i < rows;) {
      std::size_t j = i;
      while (j < rows && column[order[j]] == column[order[i]]) ++j;
      // Sorted positions i..j-1 hold 1-based ranks i+1..j, so their mean is ((i+1)+j)/2; for
      // example, three equal values at positions 2..4 each get rank 4.
      const double mean_rank = (static_cast<double>(i + 1) + static_cast<double>(j)) / 2.0;
      for (std::size_t k = i; k < j; ++k)
        if (y[order[k]] > 0.5f) rank_sum += mean_rank;
      i = j;
    }
    // Subtracting the smallest possible positive rank sum P(P+1)/2 and dividing by P*N gives the
    // AUC; with P=2, N=2 and positives at ranks 3 and 4, that is (7-3)/4 = 1.
    const double auc = (rank_sum - positives * (positives + 1) / 2.0) / (positives * negatives);
    out.push_back({static_cast<int>(c), std::max(auc, 1.0 - auc), auc > 0.5});
  }
  // Columns were pushed in ascending order, so a stable sort keeps ties ordered by feature index.
  std::stable_sort(out.begin(), out.end(), [](const FeatureSeparation& a, const FeatureSeparation& b) { return a.auc > b.auc; });
  return out;
}

bool load_feature_rules(const std::string& path, int feature_count, FeatureRules& out, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    const std::string where = path + ":" + std::to_string(n) + ": ";
    std::istringstream words(line);
    std::string verb;
    if (!(words >> verb) || verb[0] == '#') continue;
    long index = -1;
    std::string reason;
    if (!(words >> index)) {
      if (error) *error = where + "expected \"ignore|allow INDEX REASON\"";
      return false;
    }
    std::getline(words, reason);
    reason.erase(0, reason.find_first_not_of(" \t"));
    if (verb != "ignore" && verb != "allow") {
      if (error) *error = where + "unknown rule \"" + verb + "\"";
      return false;
    }
    if (index < 0 || index >= feature_count) {
      if (error) *error = where + "feature index out of range";
      return false;
    }
    if (reason.empty()) {
      if (error) *error = where + "a rule needs a written reason";
      return false;
    }
    (verb == "ignore" ? out.ignored : out.allowed)[static_cast<int>(index)] = reason;
  }
  return true;
}

}  // namespace trainer
