// model-trainer: builds the detection models from a labelled corpus.
//
//   model-trainer extract (--tree ROOT | --list FILE)... --out FEATURES [--max-size BYTES] [--cache FILE]
//   model-trainer train --features FEATURES... --kind KIND --name NAME [--rules FILE] [--max-auc X]
//                       [--audit-only] [--avm OUT.avm] [--text OUT.txt] [--rounds N] [--depth N] [--eta X]
//                       [--subsample X] [--colsample X] [--min-child-weight X] [--scale-pos-weight X] [--seed N]
//   model-trainer eval --features FEATURES... --kind KIND --model FILE [--threshold X] [--show]
//   model-trainer eval-set --models DIR (--list FILE | --features FEATURES...) [--threshold X]... [--show]
//
// extract runs the program's own feature extractor over every file (with
// --cache, files unchanged since an earlier run are not read again); train
// audits the vectors of one file kind ("Win32", "Win64", ".NET", "ELF", "APK",
// "PDF", "PE" or "all") for leaks — it prints the features that best separate
// the classes on their own and refuses to train when one reaches --max-auc
// (0.95) unless the rules file allows it with a reason; features the rules
// file ignores are never split on — then fits XGBoost, converts the trees
// exactly and writes the model files, refusing to write when the converted
// model's score differs from XGBoost's by more than 1e-6 on any training
// vector; eval scores a held-out set with a model file and prints its
// detection figures; eval-set scores files (or their extracted vectors) with
// the detector over a whole model folder, exactly as a scan would (model
// chosen per file kind), and prints the figures per kind and in total at each
// threshold.
#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "tools/trainer/feature_set.h"
#include "ai/detector.h"
#include "ai/model.h"
#include "ai/model_writer.h"
#include "ember/feature_names.h"
#include "tools/trainer/leak_audit.h"
#include "tools/trainer/xgb_booster.h"

namespace {

struct Args {
  std::string command;
  std::multimap<std::string, std::string> opts;
  std::vector<std::string> all(const std::string& k) const {
    std::vector<std::string> v;
    auto [a, b] = opts.equal_range(k);
    for (auto it = a; it != b; ++it) v.push_back(it->second);
    return v;
  }
  std::string get(const std::string& k, const std::string& def = "") const {
    auto it = opts.find(k);
    return it == opts.end() ? def : it->second;
  }
  bool has(const std::string& k) const { return opts.count(k) != 0; }
};

int usage() {
  std::fprintf(stderr,
               "usage: model-trainer extract (--tree ROOT | --list FILE)... --out FEATURES [--max-size BYTES] [--cache FILE]\n"
               "       model-trainer train --features FEATURES... --kind KIND --name NAME [--rules FILE] [--max-auc X]\n"
               "                           [--audit-only] [--avm FILE] [--text FILE] [--rounds N] [--depth N] [--eta X]\n"
               "                           [--subsample X] [--colsample X] [--min-child-weight X]\n"
               "                           [--scale-pos-weight X] [--seed N]\n"
               "       model-trainer eval --features FEATURES... --kind KIND --model FILE [--threshold X] [--show]\n"
               "       model-trainer eval-set --models DIR (--list FILE | --features FEATURES...) [--threshold X]...\n"
               "                              [--show]\n");
  return 2;
}

std::string describe_feature(int index) {
  const ember::FeatureName n = ember::feature_name(static_cast<std::size_t>(index));
  return std::to_string(index) + " (" + n.group + " " + std::to_string(n.index_in_group) + ": " + n.name + ")";
}

bool load_all(const Args& a, std::vector<trainer::Sample>& out) {
  for (const std::string& f : a.all("--features")) {
    std::string err;
    if (!trainer::load_samples(f, out, &err)) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return false;
    }
  }
  return true;
}

int run_extract(const Args& a) {
  std::vector<std::pair<int, std::string>> files;
  for (const std::string& root : a.all("--tree")) trainer::list_labelled_tree(root, files);
  for (const std::string& list : a.all("--list")) {
    std::string err;
    if (!trainer::read_list_file(list, files, &err)) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
  }
  if (!a.has("--out")) return usage();
  std::size_t skipped = 0;
  std::string err;
  trainer::FeatureCache cache;
  const bool cached = a.has("--cache");
  if (cached && !cache.load(a.get("--cache"), &err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  // The scanner scores files up to its 512 MiB content limit; so does the corpus.
  auto samples = trainer::extract_samples(files, std::atoll(a.get("--max-size", "536870912").c_str()), &skipped,
                                          cached ? &cache : nullptr);
  if (!trainer::save_samples(a.get("--out"), samples, &err) || (cached && !cache.save(a.get("--cache"), &err))) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  if (cached) std::printf("%zu of %zu files taken from the cache\n", cache.hits, samples.size());
  std::map<std::string, std::pair<int, int>> per_kind;
  for (const auto& s : samples) (s.label ? per_kind[ember::file_kind_name(s.kind)].second : per_kind[ember::file_kind_name(s.kind)].first)++;
  std::printf("extracted %zu files (%zu skipped) into %s\n", samples.size(), skipped, a.get("--out").c_str());
  for (const auto& [k, c] : per_kind) std::printf("  %-6s benign %d malicious %d\n", k.c_str(), c.first, c.second);
  return 0;
}

int run_train(const Args& a) {
  std::vector<trainer::Sample> samples;
  if (!a.has("--kind") || !a.has("--name") || !load_all(a, samples)) return usage();
  const std::string kind = a.get("--kind");
  std::string err;
  trainer::FeatureRules rules;
  if (a.has("--rules") && !trainer::load_feature_rules(a.get("--rules"), static_cast<int>(ember::kFeatureCount), rules, &err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  trainer::Matrix x;
  x.cols = ember::kFeatureCount;
  std::vector<float> y;
  int benign = 0, malicious = 0;
  for (const auto& s : samples) {
    if (!trainer::kind_matches(kind, s.kind)) continue;
    x.values.insert(x.values.end(), s.features.begin(), s.features.end());
    y.push_back(static_cast<float>(s.label));
    (s.label ? malicious : benign)++;
  }
  if (benign == 0 || malicious == 0) {
    std::fprintf(stderr, "kind %s: need both classes (benign %d, malicious %d)\n", kind.c_str(), benign, malicious);
    return 1;
  }

  // The leak audit, over the features the model may use.
  const double max_auc = std::atof(a.get("--max-auc", "0.95").c_str());
  const auto audit = trainer::single_feature_auc(x, y, rules.ignored);
  std::printf("leak audit %s (%s): %d benign, %d malicious; strongest single features (AUC):\n", a.get("--name").c_str(),
              kind.c_str(), benign, malicious);
  for (std::size_t i = 0; i < audit.size() && i < 10; ++i) {
    const auto& f = audit[i];
    const auto allowed = rules.allowed.find(f.feature);
    std::printf("  %.4f  %s, higher in %s%s\n", f.auc, describe_feature(f.feature).c_str(),
                f.malicious_higher ? "malicious" : "benign", allowed != rules.allowed.end() ? " [allowed]" : "");
  }
  for (const auto& [index, reason] : rules.ignored)
    std::printf("  ignored %s: %s\n", describe_feature(index).c_str(), reason.c_str());
  for (const auto& f : audit) {
    if (f.auc < max_auc) break;
    if (rules.allowed.count(f.feature)) continue;
    std::fprintf(stderr,
                 "kind %s: feature %s alone separates the classes (AUC %.4f >= %.2f): no model written. Fix the "
                 "corpus, or allow the feature in the rules file with a written reason.\n",
                 kind.c_str(), describe_feature(f.feature).c_str(), f.auc, max_auc);
    return 1;
  }
  if (a.has("--audit-only")) return 0;

  // Ignored features are missing for XGBoost, so no tree can split on them.
  for (std::size_t r = 0; r < x.rows(); ++r)
    for (const auto& [index, reason] : rules.ignored)
      x.values[r * x.cols + static_cast<std::size_t>(index)] = std::numeric_limits<float>::quiet_NaN();

  trainer::TrainParams p;
  p.rounds = std::atoi(a.get("--rounds", "150").c_str());
  p.max_depth = std::atoi(a.get("--depth", "5").c_str());
  p.eta = std::atof(a.get("--eta", "0.1").c_str());
  p.subsample = std::atof(a.get("--subsample", "0.9").c_str());
  p.colsample = std::atof(a.get("--colsample", "0.5").c_str());
  p.min_child_weight = std::atof(a.get("--min-child-weight", "2").c_str());
  p.scale_pos_weight = std::atof(a.get("--scale-pos-weight", "1").c_str());
  p.seed = std::atoi(a.get("--seed", "1").c_str());
  // Starting from the class prior lets the trees spend their splits on the
  // difference between the classes rather than on their proportion.
  p.base_score = std::min(0.95, std::max(0.05, static_cast<double>(malicious) / (benign + malicious)));
  ai::Model model;
  double diff = 0.0;
  if (!trainer::train_and_convert(x, y, p, static_cast<int>(ember::kFeatureCount) - 1, a.get("--name"), x, 1e-6,
                                  model, &diff, &err)) {
    std::fprintf(stderr, "kind %s: %s\n", kind.c_str(), err.c_str());
    return 1;
  }
  for (const ai::Tree& t : model.trees)
    for (const std::int32_t f : t.split_feature)
      if (rules.ignored.count(f)) {
        std::fprintf(stderr, "kind %s: a tree splits on ignored feature %d\n", kind.c_str(), f);
        return 1;
      }
  for (const auto& [opt, format] : {std::pair{"--avm", ai::ModelFormat::Binary}, std::pair{"--text", ai::ModelFormat::Text}}) {
    if (!a.has(opt)) continue;
    if (!ai::save_model(model, to_native(a.get(opt)), format, &err)) {
      std::fprintf(stderr, "%s: %s\n", a.get(opt).c_str(), err.c_str());
      return 1;
    }
    // What was written must be what was checked: reload and compare.
    ai::Model back;
    if (!back.load(to_native(a.get(opt)), &err)) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    for (std::size_t r = 0; r < x.rows(); ++r) {
      std::span<const float> row(x.values.data() + r * x.cols, x.cols);
      if (back.predict(row) != model.predict(row)) {
        std::fprintf(stderr, "%s: reloaded model scores row %zu differently\n", a.get(opt).c_str(), r);
        return 1;
      }
    }
  }
  std::printf("trained %s on %d benign + %d malicious vectors: %zu trees, max |converted - xgboost| = %.3g\n",
              a.get("--name").c_str(), benign, malicious, model.trees.size(), diff);
  return 0;
}

int run_eval(const Args& a) {
  std::vector<trainer::Sample> samples;
  if (!a.has("--kind") || !a.has("--model") || !load_all(a, samples)) return usage();
  ai::Model model;
  std::string err;
  if (!model.load(to_native(a.get("--model")), &err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  const double threshold = std::atof(a.get("--threshold", "0.8").c_str());
  const std::string kind = a.get("--kind");
  int n[2] = {0, 0}, hit[2] = {0, 0};
  for (const auto& s : samples) {
    if (!trainer::kind_matches(kind, s.kind)) continue;
    double score = model.predict(s.features);
    ++n[s.label];
    if (score >= threshold) {
      ++hit[s.label];
      if (a.has("--show") && s.label == 0) std::printf("  false positive %.4f %s\n", score, s.path.c_str());
    } else if (a.has("--show") && s.label == 1) {
      std::printf("  missed %.4f %s\n", score, s.path.c_str());
    }
  }
  auto pct = [](int k, int total) { return total ? 100.0 * k / total : 0.0; };
  std::printf("%s kind=%s threshold=%.2f benign=%d false_positives=%d (%.3f%%) malicious=%d detected=%d (%.2f%%)\n",
              a.get("--model").c_str(), kind.c_str(), threshold, n[0], hit[0], pct(hit[0], n[0]), n[1], hit[1],
              pct(hit[1], n[1]));
  return 0;
}

int run_eval_set(const Args& a) {
  if (!a.has("--models") || (!a.has("--list") && !a.has("--features"))) return usage();
  ai::Detector detector;
  std::string log, err;
  detector.load(to_native(a.get("--models")), &log);
  std::fputs(log.c_str(), stdout);
  if (!detector.ready()) {
    std::fprintf(stderr, "no usable model in %s\n", a.get("--models").c_str());
    return 1;
  }
  std::vector<double> thresholds;
  for (const std::string& t : a.all("--threshold")) thresholds.push_back(std::atof(t.c_str()));
  if (thresholds.empty()) thresholds.push_back(0.8);
  std::sort(thresholds.begin(), thresholds.end());
  struct Count {
    int n[2] = {0, 0};
    std::vector<int> hit[2];
    double worst_benign = 0.0;
  };
  std::map<std::string, Count> per;  // by "model kind"; "(not scored)" when no model applied
  auto record = [&](int label, const std::string& path, const ember::FeatureInfo& info, bool valid, double score,
                    const std::string& model) {
    const std::string key = valid ? model + " " + ember::file_kind_name(info.kind) : "(not scored)";
    for (const std::string& k : {key, std::string("total")}) {
      Count& c = per[k];
      for (auto& h : c.hit) h.resize(thresholds.size(), 0);
      ++c.n[label];
      for (std::size_t t = 0; t < thresholds.size(); ++t)
        if (valid && score >= thresholds[t]) ++c.hit[label][t];
      if (valid && label == 0) c.worst_benign = std::max(c.worst_benign, score);
    }
    if (a.has("--show") && valid && (score >= thresholds.front()) != (label == 1))
      std::printf("  %s %.4f [%s] %s\n", label ? "missed" : "benign at or above threshold", score, model.c_str(), path.c_str());
  };
  if (a.has("--features")) {
    std::vector<trainer::Sample> samples;
    if (!load_all(a, samples)) return 1;
    for (const auto& s : samples) {
      ember::FeatureInfo info;
      info.kind = s.kind;
      info.is_pe = static_cast<int>(s.kind) >= 1 && static_cast<int>(s.kind) <= 3;
      const auto model = detector.model_for(info);
      const bool valid = model && model->max_feature_idx < static_cast<std::int64_t>(s.features.size());
      record(s.label, s.path, info, valid, valid ? model->predict(s.features) : 0.0, valid ? model->name : "");
    }
  } else {
    std::vector<std::pair<int, std::string>> files;
    if (!trainer::read_list_file(a.get("--list"), files, &err)) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    for (const auto& [label, path] : files) {
      std::string bytes = read_whole_file(to_native(path));
      const ai::DetectorResult r = detector.score(as_bytes(bytes));
      record(label, path, r.info, r.valid, r.score, r.model);
    }
  }
  auto pct = [](int k, int total) { return total ? 100.0 * k / total : 0.0; };
  for (const auto& [k, c] : per) {
    std::printf("%-16s benign=%d", k.c_str(), c.n[0]);
    for (std::size_t t = 0; t < thresholds.size(); ++t)
      std::printf(" fp@%.2f=%d (%.3f%%)", thresholds[t], c.hit[0][t], pct(c.hit[0][t], c.n[0]));
    std::printf(" max_benign=%.4f malicious=%d", c.worst_benign, c.n[1]);
    for (std::size_t t = 0; t < thresholds.size(); ++t)
      std::printf(" det@%.2f=%d (%.2f%%)", thresholds[t], c.hit[1][t], pct(c.hit[1][t], c.n[1]));
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  Args a;
  a.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string k = argv[i];
    if (k == "--show" || k == "--audit-only") {
      a.opts.emplace(k, "1");
      continue;
    }
    if (k.rfind("--", 0) != 0 || i + 1 >= argc) return usage();
    a.opts.emplace(k, argv[++i]);
  }
  if (a.command == "extract") return run_extract(a);
  if (a.command == "train") return run_train(a);
  if (a.command == "eval") return run_eval(a);
  if (a.command == "eval-set") return run_eval_set(a);
  return usage();
}
