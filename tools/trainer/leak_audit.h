// The leak audit of a training set: how well each feature alone separates the
// two classes (the area under the ROC curve of ranking the rows by that one
// value), and the written rules that exclude a feature from training or allow
// it to separate the classes alone.
//
// A corpus in which one feature alone tells the classes apart (AUC near 1)
// almost always carries an accident of how it was made — a build date, a
// linker, a size limit — that real files will not share; the trainer refuses
// to write such a model unless a rule says why that feature is sound.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tools/trainer/xgb_booster.h"

namespace trainer {

struct FeatureSeparation {
  int feature = 0;
  double auc = 0.5;               // max(AUC, 1 - AUC): 0.5 says nothing, 1.0 separates perfectly
  bool malicious_higher = false;  // larger values come with the malicious class
};

// The separation of every column of `x` by the labels `y` (0/1), strongest
// first (ties by feature index). Ties in value share their rank; NaN ranks
// below every number. Columns in `skip` are left out.
std::vector<FeatureSeparation> single_feature_auc(const Matrix& x, const std::vector<float>& y,
                                                  const std::map<int, std::string>& skip = {});

// "ignore INDEX REASON" (never trained on) and "allow INDEX REASON" (may
// separate the classes alone) lines; blank lines and "#" comments skipped.
// Every rule needs a reason; indices must lie in [0, feature_count).
struct FeatureRules {
  std::map<int, std::string> ignored;
  std::map<int, std::string> allowed;
};
bool load_feature_rules(const std::string& path, int feature_count, FeatureRules& out, std::string* error);

}  // namespace trainer
